// Opening a series file for its writer: the files' paths, the set-up script
// that makes a new file (page size, write-ahead journal, table) and the
// settings of each connection, and how a file is opened: kept open by its
// writer, or opened for one write or purge (locked exclusively, its emptied
// journal kept between such opens). A lock another connection holds on the
// file, or a disk without room for it, is reported to the writer (the lock
// after a brief wait), which holds the file's samples and tries again later
// (series_writer.h). And how a file found at a new series' path is moved aside.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "dal/sqlite.h"
#include "util/error.h"
#include "util/log_limiter.h"

namespace dal {

// Unqualified, the table is found in a file attached for one write too: the
// connection it is attached to has an empty in-memory database of its own.
inline constexpr const char* kInsertSql = "INSERT OR IGNORE INTO datapoints (ts, val) VALUES (?, ?)";
inline constexpr const char* kPurgeSql = "DELETE FROM datapoints WHERE ts <= ?";
inline constexpr const char* kOldestSql = "SELECT min(ts) FROM datapoints";

inline constexpr std::uint64_t kMaxSqlInt = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A writer waits this long at most for a lock another connection holds on a
// series file (the sqlite3 tool, a backup): the file's samples are then held
// and tried again later, and the writer goes on with the other series. Its
// exclusive lock is waited for with the pending lock held (see
// sqlite::OpenOptions::lockWaitMs): short reads, however close together,
// cannot keep it out.
inline constexpr int kWriterBusyMs = 50;

// A purge cutoff beyond SQLite's signed integers removes every stored time.
inline std::int64_t SqlTime(std::uint64_t t) { return static_cast<std::int64_t>(std::min(t, kMaxSqlInt)); }

// A lock held by another connection, as the driver reports it.
inline bool IsBusy(const sqlite::SqlError& e) {
  return e.PrimaryCode() == 5 /* SQLITE_BUSY */ || e.PrimaryCode() == 6 /* SQLITE_LOCKED */;
}

// No room on the disk (or in the quota) for what a write needs: the driver's
// "full", or an I/O failure (a journal or index that cannot grow) for lack of room.
inline bool NoRoom(const sqlite::SqlError& e) {
  return e.PrimaryCode() == 13 /* SQLITE_FULL */ || e.sysErrno == ENOSPC || e.sysErrno == EDQUOT;
}

// The file at a series' path has no series table: a file this process set up
// is gone (the open made an empty one at its path) or another took its place.
// Any other failure on such a file is a failure of the file itself.
inline bool LacksTable(const sqlite::SqlError& e) {
  return e.PrimaryCode() == 1 /* SQLITE_ERROR */ && e.message.starts_with("no such table");
}

// How a series file is opened.
struct openMode {
  // Opened only for one write or purge: it keeps its locks until it is
  // closed and its write-ahead index in its own memory, so no shared index
  // file is mapped and unmapped for that one write. Readers wait for the close.
  bool exclusive = false;
  // And its emptied write-ahead journal stays when it closes, so that the
  // next such open does not create it again (the writer removes it at stop).
  bool keepJournal = false;
  // Set up by this process already: only the connection's settings are made.
  bool setUp = false;
  // Opened by a writer: a lock another connection holds is waited for
  // kWriterBusyMs at most, and a lock met while opening is reported here
  // (*busy set, nothing logged) for the caller to try again later.
  bool* busy = nullptr;
  // Set when the open found the file empty and set it up (it holds no sample).
  bool* created = nullptr;
  // When given, a disk without room for what the open needs (the series'
  // directory, the set-up script) is reported here (set, nothing logged), for
  // the caller to hold the file's samples and try again later.
  bool* noRoom = nullptr;
  // When given, the failure line is stored here instead of being logged.
  std::string* failure = nullptr;
};

// The storage directory as configured (log lines name files by it) and as
// opened (absolute and resolved, see SeriesStore's opened_).
struct seriesDirectory {
  const std::string& shown;
  const std::string& opened;
};

// Opens (creating when needed) the series file of id. A failure is logged
// through limit when given, once for each of the `lines` samples it loses.
util::Error openTSDB(const seriesDirectory& directory, std::uint64_t id, sqlite::Database* out,
                     util::log::RateLimiter* limit = nullptr, std::size_t lines = 1, openMode mode = {});

// What MakeSetUpFile did.
enum class madeFile {
  kMade,     // the file is at its path, set up and empty
  kExists,   // a file was at the path already
  kNotMade,  // it could not be made that way: the caller opens and sets it up as usual
};
// Makes the series file of id, set up (page size, write-ahead journal, table)
// and empty, when no file is at its path: an image of such a file is
// written into an unnamed file in the series' directory, which is then
// linked at the path, so a file at the path is always whole. It costs a
// fraction of the set-up script's open, statements and journaled writes.
madeFile MakeSetUpFile(const seriesDirectory& directory, std::uint64_t id);

// Moves the file at the path of series id aside, when a file is there, with
// its write-ahead journal and shared index: to the path followed by
// ".aside-<when, UTC>" (and "-2", "-3" ... should that name be taken). Never
// replaces a file. The suffix added to the path ("" when no file was there or
// it could not be moved) and the error, if any (with a suffix: a journal that
// stayed behind).
std::pair<std::string, util::Error> MoveAside(const seriesDirectory& directory, std::uint64_t id,
                                              std::chrono::system_clock::time_point when);

// Logs (through limit) that a sample of id could not be put, and why.
util::Error PutFailed(util::log::RateLimiter& limit, std::uint64_t id, const std::string& why);

}  // namespace dal
