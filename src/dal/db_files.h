// dal database files: the start-up check that this process can write both
// databases. An operator's permission mistake (a main.db copied in read-only,
// a tree restored by another user) would otherwise let the server start and
// store nothing, and SQLite would then create main.db-shm read-only as well,
// which keeps the server broken after main.db itself is mended.
//
// Called by Storage::Start (the owner's thread) before any database is
// opened: it only opens and closes files, never writes them.
#pragma once

#include <optional>
#include <string>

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

}  // namespace dal
