// dal database files: the start-up checks of a storage directory, and what
// storage does when a database file is taken from under it while it runs.
//
// The start-up checks: an operator's permission mistake (a main.db copied in
// read-only, a tree restored by another user) would otherwise let the server
// start and store nothing, and SQLite would then create main.db-shm read-only
// as well, which keeps the server broken after main.db itself is mended. And
// a directory whose main.db is missing while its data is not (series files, a
// copy storage kept of main.db) must not start with a new, empty main.db: it
// would give new series the ids of the stored ones; nor with a new, empty
// alert.db while a copy storage kept of it waits to be put back.
//
// A database file removed while the server runs (the storage folder emptied)
// or replaced (a backup restored over it) leaves the server's connection on a
// file no longer at its path: what it writes would be lost at the next start,
// or the restored file would be overwritten. Storage records the file each
// connection holds (IdentifyOpened), looks at the path every second
// (StateAtPath, on the watch thread), and when the file is not there any more
// has the database's own thread ask the connection itself (LookAtPath), copy
// what it holds (WriteBack) to the path when it is free, else beside it, and
// go on with that copy: only the very copy it made (a path emptied again
// meanwhile is never filled with a new file). A replacing file is never
// written; one that stands in a folder made anew since the file was opened
// (FolderMadeAnew) is no restore of the file alone, but likely another
// server's. At the stop, a copy that cannot be made there goes to a fallback
// folder (WriteCopyInto). An empty mark (MarkLost) stands while what the
// server holds is at no path: made by the watch when it finds a file removed
// (before it tries to write it back), and by the stop while it tries; it goes
// once a copy is in place, and stays while none can be made (or when the
// server was killed meanwhile).
//
// A journal (JournalsAt) left at the path of a database that is gone is that
// lost file's: SQLite would read it into the next file put there. The start
// moves it aside (MoveJournalsAside) while the database is missing, with the
// record of the file a server last held there (RecordHeld: device, inode and
// birth time, and what the file held, written at each open and kept up to
// date), and makes no new, empty file there while it stands aside (a server
// held data in the lost file). The very file put back (moved away by
// mistake, then the server killed), or an exact copy of it, is known by that
// record (OrphanedSetsOf: it holds what the record says) and gets its
// journals back (GiveBack); another file (a saved copy, one copied onto the
// very inode too) never does, and the start says so; where nothing tells
// (no record), the start is refused with both ways. A journal still at the
// path of another file than the one recorded, the recorded file's own, is
// moved aside the same way. While a mark (LostMarksOf) says that the file
// the journal stands beside may not be the one it belongs to, the start is
// refused. A mark names the storage folder it stands for (MarkIsFor): a
// fallback folder may be shared by servers.
//
// A file the server held before it went on with a copy written back, moved
// back to the path while it runs, is no restore: it is set aside (SetAside)
// and what the server holds goes to the path.
//
// FindUnwritableDatabaseFile, FindDataWithoutDatabase, JournalsAt,
// LostMarksOf, MoveJournalsAside, OrphanedSetsOf, GiveBack and ReadHeld are
// called by Storage::Start (the owner's thread) before any database is
// opened: they only look at files, or move journals. The others run on the
// thread that owns the connection they are given, but for IdentityAt,
// StateAtPath, FolderMadeAnew, DescribeFolder, MarkIsFor and MarkLost, which
// any thread may call; RecordHeld and SetAside run on a database's thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dal/sqlite.h"
#include "util/error.h"

namespace dal {

// The database files of a storage directory, in the order they are checked.
inline constexpr const char* kDatabaseFiles[] = {"main.db",  "main.db-wal",  "main.db-shm",
                                                 "alert.db", "alert.db-wal", "alert.db-shm"};

// A file as the file system knows it: device and inode, and the time it was
// made (nanoseconds; 0 where the file system does not tell it), which tells
// a new file that took the inode number of a removed one from that one.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t born = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
// The file at path (a link followed); none when nothing is there.
std::optional<FileIdentity> IdentityAt(const std::string& path);
// The last time the file with identity id at path was written or its
// attributes changed (nanoseconds, as the kernel stamps it); none when
// another file, or none, is there.
std::optional<std::int64_t> ChangedAt(const std::string& path, const FileIdentity& id);
// Whether the file with identity at is the very file recorded: one device
// and inode, and a birth time that tells (without one, a file made later
// may have taken the inode number of a removed one).
bool SameFile(const FileIdentity& recorded, const FileIdentity& at);

// The records and marks a start reads are small text files storage writes;
// anything else at their names (a FIFO, a device, a link, a large file) is
// never waited on nor read whole.
inline constexpr std::size_t kMaxSmallFile = 64 * 1024;
// Reads the small regular file at path into text, without waiting: an error
// (naming the file and what it is) for anything else or a missing file.
util::Error ReadSmallFile(const std::string& path, std::string* text);

// The file a server last opened for a database: what a start reads after a
// kill to tell the very file put back from a saved copy. Kept in the storage
// folder as "<name>.held" (text: the file's name in the folder, its device,
// inode and birth time), written anew, synced, each time a server opens a
// file for the database.
struct HeldFile {
  std::string file;  // the name the server held it under: name, or a copy beside it ("main.db.kept-...")
  FileIdentity id;
  std::optional<FileIdentity> wal;  // its write-ahead journal, when there was one as it was opened
  // What the file held when its write-ahead journal last began anew, or
  // when another program last wrote it (a DigestText; empty: not known):
  // the file any journal of it is read into.
  std::string digest;
  // While a checkpoint writes the file: what the pages it may write held
  // before (a PagesSum; empty: none runs). Cut short by a kill, it leaves
  // the file holding what digest says but for those pages, whose content
  // the journal holds.
  std::string checkpoint;
  // The files the server held at the path before it went on with this one,
  // a copy written back (they were moved away, or replaced): put back at the
  // path, such a file is not this one, and its journals are not its own.
  std::vector<FileIdentity> former;
};
std::string HeldRecordPath(const std::string& directory, const std::string& name);
// Writes the record of database name in directory (ending in "/"), whole or
// not at all, synced unless sync is false (then it outlives a kill, not
// always a power cut); when it cannot be written, the record there before
// is removed (it would name another file) and the error returned.
util::Error RecordHeld(const std::string& directory, const std::string& name, const HeldFile& held,
                       bool sync = true);
// The record at path (HeldRecordPath, or one moved aside); none when it is
// missing or says nothing readable.
std::optional<HeldFile> ReadHeld(const std::string& path);

struct UnwritableFile {
  std::string path;    // directory + the file's name
  std::string reason;  // "permission denied", "read-only file system", ...
};

// The first database file of directory (ending in "/") that cannot be
// written: one that exists but does not open for writing, or one that is
// missing while the directory does not let this process create it. Nothing
// when every one can be written.
std::optional<UnwritableFile> FindUnwritableDatabaseFile(const std::string& directory);

// A storage folder as its marks name it: its absolute path, the folder
// itself and the host it is used from (two servers in containers may give
// their folders one path).
// And what that folder alone holds: its own name, a random one kept in it
// (kFolderNameFile), which two folders of one path on one host (servers in
// containers sharing the host's network and a log folder) never share.
struct StorageFolder {
  std::string path;  // absolute, ending in "/"
  std::optional<FileIdentity> id;
  std::string host;
  std::string name;  // kFolderNameFile's; empty when the folder has none that can be read
};
// The file that gives a storage folder its own name: "folder <32 hex digits>".
inline constexpr const char* kFolderNameFile = "korvane.folder";
// The storage folder directory (ending in "/"), as it is now.
StorageFolder DescribeFolder(const std::string& directory);
// The name kept in directory (ending in "/"), or a new random one written
// there (synced) when it has none: what a start calls before any mark can
// name it. Empty, with why, when none can be read or written.
std::pair<std::string, util::Error> NameFolder(const std::string& directory);
// Writes name into directory when its kFolderNameFile is missing (the folder
// emptied, or made anew, while the server ran), never replacing a file; the
// watch calls it each time it looks, before it has anything marked.
util::Error KeepFolderName(const std::string& directory, const std::string& name);
// The name of database name's marks and copies in a fallback folder that
// servers may share: "<name>.<folder's name>" (name alone when the folder
// has none), so that each server finds only its own.
std::string NameInFallback(const StorageFolder& folder, const std::string& name);
// Whether the mark at path stands for folder: it names the folder's own name;
// or, a mark that names none (an earlier version's), the folder itself, or
// its path from the same host (a folder made anew). A mark that names no
// folder at all (of an earlier version, or cut short) is taken for anyone's.
bool MarkIsFor(const std::string& path, const StorageFolder& folder);

// A record or mark a start would read that is not a small regular file (a
// FIFO would hold the start before any line; a large one would be read
// whole): what it is, in words.
struct UnreadableFile {
  std::string path;
  std::string what;  // "a FIFO, not a regular file", ...
};
// Those of directory (kFolderNameFile, "<name>.held", the records moved
// aside with journals) and, for main.db and alert.db, the marks in
// fallbackDirectory that are read to tell whose they are.
std::vector<UnreadableFile> FindUnreadableRecords(const std::string& directory, const std::string& fallbackDirectory);

// What storage kept of a database it could not leave at its path: a copy of
// what it held ("<name>.kept-<UTC time>", beside the path or in the fallback
// folder; a copy of a copy adds its own ".kept-<UTC time>"), or the mark left
// while no copy stood anywhere ("<name>.lost-<UTC time>", an empty file): by
// a stop that could write none, or by a watch whose server was killed before
// it could write the file back. A "-2", "-3"... after the time was made later
// in the same second.
struct KeptCopy {
  std::string path;
  bool lost = false;  // a mark: nothing of what the server held could be written
  std::string when;   // "2024-01-02 03:04:05 UTC", as its name tells; empty when it tells none
};

// A database of a storage directory that is missing while storage kept
// something of it, while the journal of the file that was there stands moved
// aside, or (main.db) while its series files are there.
struct DataWithoutDatabase {
  std::string name;  // "main.db" or "alert.db"
  std::string path;  // directory + name
  // Every copy and mark of it in the directory and the fallback folder,
  // newest first (their journals, "-wal", "-shm", "-journal", and a copy
  // still being written are none).
  std::vector<KeptCopy> kept;
  // main.db: a series file ("<id mod 100>/<id>.db"); empty when there is none.
  std::string seriesFile;
  // The journals of the file that was at the path, moved aside by a start
  // (MoveJournalsAside), in the directory: a server held that file open
  // when it was killed, so it held data.
  std::vector<std::string> orphaned;
};
// main.db, then alert.db, each when it is missing from directory (ending in
// "/") while something of it is kept there or in fallbackDirectory (ending
// in "/", or empty: where the stop puts what it cannot write back), its
// journals moved aside stand in directory, or main.db's series files are
// there. Empty when none is.
// A mark in fallbackDirectory counts only when it is for directory's folder
// (MarkIsFor).
std::vector<DataWithoutDatabase> FindDataWithoutDatabase(const std::string& directory,
                                                         const std::string& fallbackDirectory,
                                                         const StorageFolder& folder);

// The marks of database name ("<name>.lost-<UTC time>") in directory and in
// fallbackDirectory (both ending in "/"; the latter may be empty), newest
// first; of those in fallbackDirectory, only folder's own (MarkIsFor).
std::vector<KeptCopy> LostMarksOf(const std::string& directory, const std::string& fallbackDirectory,
                                  const std::string& name, const StorageFolder& folder);

// Whether nothing is at path (a path that cannot be looked at is not missing).
bool Missing(const std::string& path);

// The journals of the database at path that stand there: path + "-wal",
// "-shm", "-journal", in that order.
std::vector<std::string> JournalsAt(const std::string& path);

// A journal moved aside: to "<journal>.orphaned-<UTC time>[-N]" (never
// replacing a file), or err when it could not be.
struct MovedJournal {
  std::string from;
  std::string to;
  util::Error err;
};
// Moves each of JournalsAt(path) aside, named by now, with the record of the
// file a server last held at path (HeldRecordPath), which tells whose they
// are: all under one "<UTC time>[-N]" where the names are free.
std::vector<MovedJournal> MoveJournalsAside(const std::string& path, std::chrono::system_clock::time_point now);

// The journals of database name that starts moved aside in directory
// together (one "<UTC time>[-N]"), with the record moved with them.
struct OrphanedSet {
  std::string suffix;                 // what follows ".orphaned-"
  std::vector<std::string> journals;  // "-wal", "-shm", "-journal", in that order
  std::string record;                 // the record moved with them; empty when none was
  std::optional<HeldFile> held;       // what it says; none when it is missing or unreadable
  // Whether they belong to the file with identity id at the path of name.
  // Its own: the file at the path holds what the record says the file held
  // (holds(record, its write-ahead journal moved aside); whatever its
  // identity: a copy put back is its own, an older copy written over the
  // very inode is not), or, where the record tells not what it held, the
  // record names that very file (its identity with a birth time); held
  // under that name, and the write-ahead journal is the one the server had
  // beside it. Another's: the record names another name, or another
  // journal. Unknown: nothing tells.
  enum class Whose { kIts, kAnother, kUnknown };
  using Holds = std::function<bool(const HeldFile& record, const std::string& wal)>;
  Whose Of(const std::string& name, const std::optional<FileIdentity>& id, const Holds& holds) const;
};
// Whether the file with identity id is the one record tells of, its
// write-ahead journal at wal: it holds what the record says the file held
// (holds), or, where the record tells not what it held, it is the very file
// (SameFile).
bool KnownByRecord(const HeldFile& record, const FileIdentity& id, const OrphanedSet::Holds& holds,
                   const std::string& wal);
// Newest first.
std::vector<OrphanedSet> OrphanedSetsOf(const std::string& directory, const std::string& name);
// Puts the set's journals back at path + "-wal" ... (never replacing a file)
// and removes its record: the file at path is the one they belong to.
// The journals that could not be put back, with why.
std::vector<MovedJournal> GiveBack(const std::string& path, const OrphanedSet& set);

// Sets the file at path aside as "<path>.<kind>-<now, UTC>[-N]" (never
// replacing a file) when it is still the file with identity id; the name it
// went under, or an error (nothing moved, or the file moved put back).
std::pair<std::string, util::Error> SetAside(const std::string& path, const FileIdentity& id, const char* kind,
                                             std::chrono::system_clock::time_point now);


enum class PathState {
  kInPlace,   // the file at the path is the one the connection holds (or the path cannot be looked at)
  kRemoved,   // nothing is at the path
  kReplaced,  // another file is (or one storage does not know)
};

// Where the file connection conn holds stands against path, as the connection
// itself tells (it compares its own open file with the path); held is that
// file when it is at the path. A path that changes while it is looked at is
// taken as in place, held unknown: it is looked at again. On conn's thread.
struct PathLook {
  PathState state = PathState::kInPlace;
  std::optional<FileIdentity> held;
};
PathLook LookAtPath(sqlite::Database& conn, const std::string& path);

// A database file storage keeps open: the file its connection holds (none
// when it was not at its path as it was looked at: never taken for in place),
// the write-ahead journal and shared index found at the path beside it, and
// the folder it was opened in.
struct OpenedDatabaseFile {
  std::string path;
  std::optional<FileIdentity> db;
  std::optional<FileIdentity> wal;
  std::optional<FileIdentity> shm;
  std::optional<FileIdentity> folder;
};
// Right after conn opened path, on conn's thread.
OpenedDatabaseFile IdentifyOpened(sqlite::Database& conn, const std::string& path);
// From what was recorded, on any thread (the watch's): the file at the path
// against the one opened. A file not known is never in place: kReplaced when
// something is at the path, and the connection's thread looks (LookAtPath).
PathState StateAtPath(const OpenedDatabaseFile& opened);
// Whether the folder at the path's directory is another than the one the
// file was opened in: removed and made anew since. False when either is not
// known.
bool FolderMadeAnew(const OpenedDatabaseFile& opened);

// Where WriteBack or WriteCopyInto put its copy.
struct WrittenBack {
  std::string path;
  bool atPath = false;  // at the opened file's path; else beside it (or in another folder)
  FileIdentity made;    // the copy
  // The copy held (a path-only descriptor, which neither reads nor locks) as
  // long as this lives, so that no other file can take its inode number while
  // storage makes sure that what it opens is this copy.
  std::shared_ptr<const int> pin;
};
// Copies what `from` holds (SQLite's backup of the connection's current
// state) into a new file, made with mode 0600 and synced: at opened.path when
// nothing is there (its directory made, mode 0700, when it is gone), else
// beside it at opened.path + ".kept-<now, UTC>". Never replaces a file.
// Journal and index files still at the path that are the very ones opened
// with `from` are removed first (the new file would take them for its own),
// once `from` has copied what its journal holds into its own file (a file
// moved away keeps all it held until then, should it be put back after a
// kill), and `from` is told to leave the path alone when it closes (SQLite would
// otherwise remove the journal and index by name: another file's by then).
std::pair<WrittenBack, util::Error> WriteBack(sqlite::Database& from, const OpenedDatabaseFile& opened,
                                              std::chrono::system_clock::time_point now);
// The same copy, made in directory (an existing folder, ending in "/") as
// name + ".kept-<now, UTC>": where the stop puts what it could not write back.
std::pair<WrittenBack, util::Error> WriteCopyInto(sqlite::Database& from, const std::string& directory,
                                                  const std::string& name,
                                                  std::chrono::system_clock::time_point now);

// Makes the empty mark "<name>.lost-<now, UTC>" in directory (ending in "/";
// made, mode 0700, when it is gone) and returns its path. The watch makes it
// when it finds a database removed, the stop before it copies a database
// taken from under it, each before the copy is tried; either removes it once
// a copy is in place,
// so that a server killed meanwhile, or a stop that can write no copy (a
// full disk, the log's included), still leaves what the next start needs to
// know: a new file takes no room but its entry.
// A mark tells the storage folder it stands for (its text), so that servers
// whose fallback folders are one take only their own.
std::pair<std::string, util::Error> MarkLost(const std::string& directory, const std::string& name,
                                             std::chrono::system_clock::time_point now, const StorageFolder& owner);

// Whether the copy is still at its path (not removed or replaced since).
bool StillThere(const WrittenBack& copy);

// Removes a copy WriteBack made that storage could not open after all, while
// the file at its path is still that copy, so that the path is as it was.
void RemoveWrittenBack(const WrittenBack& copy);

// Removes the journal and index at opened.path while they are still the ones
// recorded: those of a connection that went for good, told to leave them
// (a new file at the path would read them as its own).
void RemoveJournals(const OpenedDatabaseFile& opened);

}  // namespace dal
