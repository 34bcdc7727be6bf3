// dal database watch: what storage does, on a database's own thread, when
// the watch finds its file taken from under it (WriteBackIfMoved), and what
// the stop does then (WriteBackAtStop). The files' side of it is in
// db_files.h; the marks in db_marks.h.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dal/db_files.h"
#include "dal/db_marks.h"
#include "util/clock.h"
#include "util/error.h"

namespace dal {

// How often the watch looks whether main.db and alert.db are still the files
// storage opened.
inline constexpr std::chrono::seconds kWatchPeriod{1};

struct HeldRecord;  // db_guard.h

// A database file as its thread opened it, which the watch thread looks at.
struct WatchedFile {
  OpenedDatabaseFile Get() {
    std::lock_guard lock(mu);
    return opened;
  }
  void Set(OpenedDatabaseFile f) {
    std::lock_guard lock(mu);
    opened = std::move(f);
  }
  std::shared_ptr<HeldRecord> Record() {
    std::lock_guard lock(mu);
    return record;
  }
  void SetRecord(std::shared_ptr<HeldRecord> r) {
    std::lock_guard lock(mu);
    record = std::move(r);
  }
  std::mutex mu;
  OpenedDatabaseFile opened;           // guarded by mu; set by the database's thread after each open
  std::shared_ptr<HeldRecord> record;  // guarded by mu; its record, made at each open
  // A write-back waits on the database thread's queue: the watch posts no other.
  std::atomic<bool> posted{false};
  // The database thread's own (then the stop's): a write-back that failed,
  // or whose copy was removed again as it landed, was said (each once
  // until one succeeds).
  bool failSaid = false;
  bool againSaid = false;
  // The database thread's own (then the stop's): the mark made while what
  // the server holds is at no path (empty: none), and the path whose file
  // was replaced in a folder made anew with the copy the server went on
  // with (empty: never), for which the stop fails.
  std::string lostMark;
  std::pair<std::string, std::string> replacedInNewFolder;
  // Whether lostMark names a mark: the watch has the database's thread
  // look (and take the mark away) once the file is back in place.
  std::atomic<bool> marked{false};
  // The database thread's own (then the stop's): the files the server held
  // before it went on with a copy written back, which may come back to
  // the path (moved away and back): none is a restore.
  std::vector<FileIdentity> former;
  void SetMark(std::string mark) {
    lostMark = std::move(mark);
    marked.store(!lostMark.empty());
  }
};

// StorageOptions::writtenBackForTest.
using CopyHook = std::function<void(const std::string& copy)>;

// Opens the copy written back at its path, making no file.
template <typename Handle>
using Opener = std::function<std::pair<std::unique_ptr<Handle>, util::Error>(const std::string& path)>;

// On the thread that owns handle, while storage runs: when the file it holds
// is no longer at its path, what it holds is written to the path (free) or
// beside it (another file there), with one line, and the handle goes on with
// that copy, opened by open(path), which makes no file: only when what it
// opened is the very copy made (the path may have been emptied, or filled,
// again as the copy landed). Otherwise the copy goes, the handle stays, and
// the watch's next look tries again.
// Instantiated for MainDB and AlertDB.
template <typename Handle>
void WriteBackIfMoved(std::unique_ptr<Handle>& handle, WatchedFile& w, util::Clock& clock, const Opener<Handle>& open,
                      const CopyHook& landed, const std::string& name, const MarkFolders& folders);

// At the stop, on the thread that closes handle: when the file it holds is no
// longer at its path, what it holds is written back there (or beside it), or
// else into fallbackDir as name.kept-<UTC time>, or said lost. An error (said
// in one line) unless it was written back; either way handle may be closed.
// The mark name.lost-<UTC time> (in directory, else in fallbackDir) stands
// while the copy is tried and stays when none was made: a disk too full for
// any copy may be too full for the line as well, and the next start must not
// begin empty in silence.
template <typename Handle>
util::Error WriteBackAtStop(Handle& handle, WatchedFile& w, util::Clock& clock, const std::string& name,
                            const MarkFolders& folders, const CopyHook& landed);

// The line of a database file replaced inside a storage folder that was
// itself removed and made anew; atStop: the stop's, which fails.
void SayReplacedInNewFolder(const std::string& path, const std::string& copy, bool atStop);

}  // namespace dal
