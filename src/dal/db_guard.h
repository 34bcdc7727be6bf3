// dal database guard: the start's look at main.db and alert.db before
// anything opens them (LookBeforeOpening, SayMissing), and the record of the
// file each connection holds (RecordOpened), which that look reads after a
// kill. The look runs on the owner's thread in Storage::Start; RecordOpened
// on the database's own thread. What it looks at is in db_files.h.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dal/db_files.h"
#include "dal/db_marks.h"

namespace dal {

// The start's look at database name in at.directory before anything opens
// it; false when the start is refused (said in a line).
bool LookBeforeOpening(const MarkFolders& at, const std::string& name, std::chrono::system_clock::time_point now);

// The start's line for a database missing while something of it is kept
// (newest first) or, main.db, while its series files are there: what is
// there and what to do.
void SayMissing(const DataWithoutDatabase& d, const std::string& directory);

// The record of the file a database's connection holds, kept up to date.
struct HeldRecord;

// Records the file a database's connection holds (RecordHeld), for a start
// after a kill: said when it cannot be, as a start then cannot tell the very
// file put back from a saved copy. Given conn (on its thread, right after it
// opened the file), the record tells what the file holds as well (its
// digest), and conn's checkpoints are storage's from then on: one each time
// the write-ahead journal holds kCheckpointFrames (as SQLite's own automatic
// checkpoint would); the record says which pages it may write before it
// runs, and what the file holds after it, before any later write can begin
// the journal anew. former: the files the server held at the path before it
// went on with this one, a copy written back (HeldFile::former).
std::shared_ptr<HeldRecord> RecordOpened(const MarkFolders& at, const std::string& name,
                                         const OpenedDatabaseFile& opened, sqlite::Database* conn = nullptr,
                                         const std::vector<FileIdentity>& former = {});

// Another program may write the file too (the sqlite3 tool's checkpoint),
// which no checkpoint of storage's tells. The watch's look (any thread):
// whether the file at the path was changed since its record told what it
// holds. Then, on the connection's thread, RefreshRecord makes the record
// anew from the whole file.
bool WrittenSince(const HeldRecord& record);
void RefreshRecord(HeldRecord& record, sqlite::Database& conn);

// The frames of write-ahead journal that make a checkpoint (the databases'
// "wal_autocheckpoint").
inline constexpr int kCheckpointFrames = 100;

// Tests stop storage's checkpoints at their steps ("begun": the record says
// which pages it may write; "written": the file written, the record not yet
// made anew) to see what a kill there leaves. One hook per process; none by
// default.
void SetCheckpointHookForTest(std::function<void(std::string_view step, const std::string& path)> hook);
void CheckpointStepForTest(std::string_view step, const std::string& path);

}  // namespace dal
