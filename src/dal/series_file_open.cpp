// Series file paths, the set-up script and opening a file for its writer
// (see series_file_open.h).
#include "dal/series_file_open.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "dal/errors.h"
#include "dal/series_files.h"
#include "dal/sqlite_file_layers.h"
#include "util/log.h"

namespace dal {
namespace {

// Run on every open, statement by statement.
constexpr const char* kSetupScript = R"(
	PRAGMA page_size = 4096;
	PRAGMA journal_mode = wal;
	PRAGMA wal_autocheckpoint = 100;
	PRAGMA journal_size_limit = 10485760; -- 10mb .wal on disk
	PRAGMA cache_size = 2560; -- 10mb cache
	PRAGMA cache_spill = 0;
	PRAGMA synchronous = 0;
	CREATE TABLE IF NOT EXISTS datapoints (
		ts		INTEGER PRIMARY KEY,
		val		REAL
	);
)";

// The part of the set-up script that a connection keeping its file open
// needs when the file is known to be set up (the rest is stored in the file).
constexpr const char* kConnectionScript = R"(
	PRAGMA wal_autocheckpoint = 100;
	PRAGMA journal_size_limit = 10485760;
	PRAGMA cache_size = 2560;
	PRAGMA cache_spill = 0;
)";

// Writes a failure line through limit when given (the put path, where a full
// disk fails every sample), else straight to the log.
void LogFailure(util::log::RateLimiter* limit, const std::string& line) {
  if (limit) {
    limit->Write("", line);
  } else {
    util::Logf("{}", line);
  }
}

constexpr int kBusyTimeoutMs = 5000;

// Runs the set-up script. Switching a new file to the write-ahead journal
// takes an exclusive lock and SQLite answers "database is locked" at once,
// without its busy handler, while another connection (a read on the storage
// thread and the first write of a new series) has the file open. The script
// is idempotent, so it is run again within the connection's busy time-out.
sqlite::SqlError RunSetupScript(sqlite::Database& db, int busyMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyMs);
  for (;;) {
    sqlite::SqlError err = db.Exec(kSetupScript);
    if (err.PrimaryCode() != 5 /* SQLITE_BUSY */ || std::chrono::steady_clock::now() >= deadline) return err;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Whether the file holds no page yet (made by this open, or left empty).
bool IsNew(sqlite::Database& db) {
  sqlite::SqlError err;
  sqlite::Statement st = db.Prepare("PRAGMA page_count", &err);
  return !err && st.Step() == sqlite::StepResult::kRow && st.ColumnInt64(0) == 0;
}

// The bytes of a series file as the set-up script leaves it, empty: made
// once in memory by the same script, its header then marked for the
// write-ahead journal as the script's switch marks a file. Empty when it
// cannot be made.
const std::string& SetUpImage() {
  static const std::string image = [] {
    sqlite::SqlError err;
    sqlite::OpenOptions how;
    how.regexp = false;
    sqlite::Database db = sqlite::Database::Open(":memory:", &err, how);
    if (err || db.Exec(kSetupScript)) return std::string();
    sqlite3_int64 size = 0;
    unsigned char* bytes = sqlite3_serialize(db.Raw(), "main", &size, 0);
    if (bytes == nullptr) return std::string();
    std::string out(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
    sqlite3_free(bytes);
    if (out.size() < 4096 || out.size() % 4096 != 0) return std::string();
    out[18] = out[19] = 2;  // file format write and read versions: write-ahead journal
    return out;
  }();
  return image;
}

// Writes all of data to fd.
bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

madeFile MakeSetUpFile(const seriesDirectory& directory, std::uint64_t id) {
  const std::string& image = SetUpImage();
  if (image.empty()) return madeFile::kNotMade;
  const std::string path = getDBFullPath(directory.opened, id);
  const sqlite::AtPath at = sqlite::At(path.c_str());
  struct stat st {};
  if (::fstatat(at.dir, at.path, &st, AT_SYMLINK_NOFOLLOW) == 0) return madeFile::kExists;
  if (errno != ENOENT) return madeFile::kNotMade;
  const std::string dirPath = fmt::format("{}{:02}", directory.opened, id % 100);
  const sqlite::AtPath dir = sqlite::At(dirPath.c_str());
  int fd = ::openat(dir.dir, dir.path, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ENOENT && ::mkdirat(dir.dir, dir.path, 0755) == 0) {
    fd = ::openat(dir.dir, dir.path, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  }
  if (fd < 0) return madeFile::kNotMade;  // no such directory, or no unnamed files on this file system
  madeFile made = madeFile::kNotMade;
  // A journal left beside a removed file belongs to that file: SQLite drops
  // it when it finds the file empty, but this one is not (its pages would
  // be read back into it).
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string journal = path + suffix;
    const sqlite::AtPath j = sqlite::At(journal.c_str());
    (void)::unlinkat(j.dir, j.path, 0);
  }
  if (WriteAll(fd, image)) {
    const std::string self = fmt::format("/proc/self/fd/{}", fd);
    if (::linkat(AT_FDCWD, self.c_str(), at.dir, at.path, AT_SYMLINK_FOLLOW) == 0) {
      made = madeFile::kMade;
    } else if (errno == EEXIST) {
      made = madeFile::kExists;
    }
  }
  ::close(fd);  // an unnamed file not linked goes with it
  return made;
}

std::string getDBFullPath(const std::string& directory, std::uint64_t seriesId) {
  return fmt::format("{}{:02}/{:05}.db", directory, seriesId % 100, seriesId);
}

util::Error openTSDB(const seriesDirectory& directory, std::uint64_t id, sqlite::Database* out,
                     util::log::RateLimiter* limit, std::size_t lines, openMode mode) {
  auto fail = [&](const std::string& line) {
    if (mode.failure != nullptr) {
      *mode.failure = line;
      return;
    }
    for (std::size_t i = 0; i < std::max<std::size_t>(lines, 1); ++i) LogFailure(limit, line);
  };
  // A disk without room is the caller's to say, once for the file.
  auto full = [&](bool lacksRoom) {
    if (!lacksRoom || mode.noRoom == nullptr) return false;
    *mode.noRoom = true;
    return true;
  };
  // A file set up by this process is in its directory already.
  if (!mode.setUp) {
    const std::string dir = fmt::format("{}{:02}", directory.opened, id % 100);
    const sqlite::AtPath at = sqlite::At(dir.c_str());
    if (::mkdirat(at.dir, at.path, 0755) != 0 && errno != EEXIST) {
      const int why = errno;
      const std::string shown = fmt::format("{}{:02}", directory.shown, id % 100);
      util::Error err = util::PathError("mkdir", shown, why);
      if (!full(why == ENOSPC || why == EDQUOT)) fail(fmt::format("tsdb: error creating path [{}]: {}", shown, err));
      return err;
    }
  }
  sqlite::OpenOptions how;
  how.oneThread = true;  // a series connection stays with the thread that opened it
  how.plainPath = true;  // the store makes its files; none is a link
  how.keepJournal = mode.keepJournal;
  how.regexp = false;
  how.lockWaitMs = mode.busy != nullptr ? kWriterBusyMs : kBusyTimeoutMs;
  sqlite::SqlError err;
  sqlite::Database db = sqlite::Database::Open(getDBFullPath(directory.opened, id), &err, how);
  if (err && mode.setUp) {
    // Its directory removed behind the store's back, say: made afresh.
    openMode again = mode;
    again.setUp = false;
    return openTSDB(directory, id, out, limit, lines, again);
  }
  if (err) {
    if (!full(NoRoom(err))) fail(fmt::format("cannot open ts db at [{}]: {}", getDBFullPath(directory.shown, id), err));
    return ErrDatabase;
  }
  // The locking mode first: it takes effect only when set before the file is
  // first read, and "synchronous" already reads it (its schema). Set later,
  // the write-ahead index would be a shared file, mapped and unmapped for
  // the one write (the unmapping stalls every core of the process). A kept
  // journal is emptied at the close only under a size limit.
  if (mode.keepJournal) {
    (void)db.Exec("PRAGMA locking_mode = EXCLUSIVE; PRAGMA journal_size_limit = 10485760");
  } else if (mode.exclusive) {
    (void)db.Exec("PRAGMA locking_mode = EXCLUSIVE");
  }
  // A new file is switched to the write-ahead journal before the script
  // reaches its own "synchronous = 0": without this line that switch would
  // flush the disk once for every new series. It reads the file: a lock
  // held elsewhere shows here first.
  if (IsBusy(db.Exec("PRAGMA synchronous = 0")) && mode.busy != nullptr) {
    *mode.busy = true;
    return ErrDatabase;
  }
  if (mode.setUp) {
    // A file this process has set up already needs only the settings of the
    // connection: those of the file (page size, journal, table) are in it.
    if (!mode.exclusive) (void)db.Exec(kConnectionScript);
    *out = std::move(db);
    return {};
  }
  // A new file's switch to the write-ahead journal writes its first page in
  // a transaction of its own, through a rollback journal made and removed
  // for it. An empty file has nothing such a journal could restore, so the
  // switch goes without: the journal's create and unlink cost more than the
  // rest of a new series' first write (a file system allocating inodes steps
  // over every one freed recently, and a fleet's first round frees one a series).
  if (IsNew(db)) {
    (void)db.Exec("PRAGMA journal_mode = OFF");
    if (mode.created != nullptr) *mode.created = true;
  }
  if ((err = RunSetupScript(db, mode.busy != nullptr ? kWriterBusyMs : kBusyTimeoutMs))) {
    if (mode.busy != nullptr && IsBusy(err)) {
      *mode.busy = true;
      return ErrDatabase;
    }
    if (!full(NoRoom(err))) fail(fmt::format("error initing ts db:{}", err));
    return ErrDatabase;
  }
  *out = std::move(db);
  return {};
}

std::pair<std::string, util::Error> MoveAside(const seriesDirectory& directory, std::uint64_t id,
                                              std::chrono::system_clock::time_point when) {
  const std::string path = getDBFullPath(directory.opened, id);
  const sqlite::AtPath at = sqlite::At(path.c_str());
  struct stat st {};
  if (::fstatat(at.dir, at.path, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {std::string(), util::Error()};
    return {std::string(), util::PathError("stat", getDBFullPath(directory.shown, id), errno)};
  }
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  char stamp[32] = "";
  if (::gmtime_r(&t, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  // Renamed, never copied: the file stays whole as it was. Its journal and
  // index follow it (SQLite finds them by its name), or its last commits
  // would be read into the next file at the path.
  std::string suffix;
  for (int n = 1;; ++n) {
    suffix = fmt::format(".aside-{}{}", stamp, n > 1 ? fmt::format("-{}", n) : std::string());
    const std::string aside = path + suffix;
    const sqlite::AtPath to = sqlite::At(aside.c_str());
    if (::renameat2(at.dir, at.path, to.dir, to.path, RENAME_NOREPLACE) == 0) break;
    if (errno != EEXIST || n >= 100) {
      return {std::string(), util::PathError("rename", getDBFullPath(directory.shown, id), errno)};
    }
  }
  for (const char* journal : {"-wal", "-shm"}) {
    const std::string from = path + journal;
    const std::string aside = path + suffix + journal;
    const sqlite::AtPath f = sqlite::At(from.c_str());
    const sqlite::AtPath to = sqlite::At(aside.c_str());
    if (::renameat2(f.dir, f.path, to.dir, to.path, RENAME_NOREPLACE) != 0 && errno != ENOENT) {
      return {suffix, util::PathError("rename", getDBFullPath(directory.shown, id) + journal, errno)};
    }
  }
  return {suffix, util::Error()};
}

util::Error PutFailed(util::log::RateLimiter& limit, std::uint64_t id, const std::string& why) {
  limit.Printf("", "tsdb: put failed into series {}: {}", id, why);
  return ErrDatabase;
}

}  // namespace dal
