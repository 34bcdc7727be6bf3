// dal database files: the start-up check that this process can write both
// databases, and what storage does when one is taken from under it while it
// runs.
//
// The start-up check: an operator's permission mistake (a main.db copied in
// read-only, a tree restored by another user) would otherwise let the server
// start and store nothing, and SQLite would then create main.db-shm read-only
// as well, which keeps the server broken after main.db itself is mended.
//
// A database file removed while the server runs (the storage folder emptied)
// or replaced (a backup restored over it) leaves the server's connection on a
// file no longer at its path: what it writes would be lost at the next start,
// or the restored file would be overwritten. Storage records what it opened
// (IdentifyOpened), looks at the path every second (StateAtPath, on the
// watch thread), and when the file is not there any more has the database's
// own thread copy what the connection holds (WriteBack) to the path when it
// is free, else beside it, then go on with that copy. A replacing file is
// never written.
//
// FindUnwritableDatabaseFile is called by Storage::Start (the owner's
// thread) before any database is opened: it only opens and closes files. The
// others run on the thread that owns the connection they are given, but for
// IdentityAt and StateAtPath, which any thread may call.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "dal/sqlite.h"
#include "util/error.h"

namespace dal {

// The database files of a storage directory, in the order they are checked.
inline constexpr const char* kDatabaseFiles[] = {"main.db",  "main.db-wal",  "main.db-shm",
                                                 "alert.db", "alert.db-wal", "alert.db-shm"};

struct UnwritableFile {
  std::string path;    // directory + the file's name
  std::string reason;  // "permission denied", "read-only file system", ...
};

// The first database file of directory (ending in "/") that cannot be
// written: one that exists but does not open for writing, or one that is
// missing while the directory does not let this process create it. Nothing
// when every one can be written.
std::optional<UnwritableFile> FindUnwritableDatabaseFile(const std::string& directory);

// A file as the file system knows it: device and inode.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
// The file at path (a link followed); none when nothing is there.
std::optional<FileIdentity> IdentityAt(const std::string& path);

// A database file storage keeps open, as it found it at its path right after
// the open: the file, its write-ahead journal and its shared index.
struct OpenedDatabaseFile {
  std::string path;
  std::optional<FileIdentity> db;
  std::optional<FileIdentity> wal;
  std::optional<FileIdentity> shm;
};
OpenedDatabaseFile IdentifyOpened(const std::string& path);

enum class PathState {
  kInPlace,   // the file at the path is the one opened (or nothing was known of it)
  kRemoved,   // nothing is at the path
  kReplaced,  // another file is
};
PathState StateAtPath(const OpenedDatabaseFile& opened);

// Where WriteBack put its copy.
struct WrittenBack {
  std::string path;
  bool atPath = false;  // at the opened file's path; else beside it
  FileIdentity made;    // the copy
};
// Copies what `from` holds (SQLite's backup of the connection's current
// state) into a new file, made with mode 0600 and synced: at opened.path when
// nothing is there (its directory made, mode 0700, when it is gone), else
// beside it at opened.path + ".kept-<now, UTC>". Never replaces a file.
// Journal and index files still at the path that are the very ones opened
// with `from` are removed first (the new file would take them for its own),
// and `from` is told to leave the path alone when it closes (SQLite would
// otherwise remove the journal and index by name: another file's by then).
std::pair<WrittenBack, util::Error> WriteBack(sqlite::Database& from, const OpenedDatabaseFile& opened,
                                              std::chrono::system_clock::time_point now);

// Removes a copy WriteBack made that storage could not open after all, while
// the file at its path is still that copy, so that the path is as it was.
void RemoveWrittenBack(const WrittenBack& copy);

}  // namespace dal
