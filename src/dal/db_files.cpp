#include "dal/db_files.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "util/error.h"

namespace dal {
namespace {

// The directory part of path ("" for none).
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Makes dir when it is gone (mode 0700, as the storage directory is made:
// the databases hold passwords in the clear); its parent must exist.
util::Error ensureDirectory(const std::string& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return util::PathError("mkdir", dir, errno);
  return {};
}

void syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Copies what from holds into the new file at path (made here, 0600).
util::Error backupInto(sqlite::Database& from, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return util::PathError("create", path, errno);
  ::close(fd);
  sqlite::SqlError err;
  sqlite::OpenOptions how;
  how.regexp = false;
  sqlite::Database to = sqlite::Database::Open(path, &err, how);
  if (err) return util::Error::Format("open {}: {}", path, err);
  // The copy's writes are synced at its commit (synchronous = FULL, the default).
  sqlite3_backup* b = sqlite3_backup_init(to.Raw(), "main", from.Raw(), "main");
  if (b == nullptr) return util::Error::Format("backup into {}: {}", path, to.LastError());
  const int rc = sqlite3_backup_step(b, -1);
  (void)sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return util::Error::Format("backup into {}: {}", path, sqlite3_errstr(rc));
  to.Close();
  return {};
}

std::string utcStamp(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  char stamp[32] = "";
  if (::gmtime_r(&t, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return stamp;
}

}  // namespace

std::optional<UnwritableFile> FindUnwritableDatabaseFile(const std::string& directory) {
  for (const char* name : kDatabaseFiles) {
    const std::string path = directory + name;
    // Opening for writing is the test the file's owner, mode, the process's
    // capabilities and a read-only mount all take part in; O_NONBLOCK keeps
    // a stray FIFO from blocking the start.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    if (errno != ENOENT) return UnwritableFile{path, util::ErrnoText(errno)};
    // Missing: SQLite creates it in the directory when it needs it.
    if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      return UnwritableFile{path, util::ErrnoText(errno)};
    }
  }
  return std::nullopt;
}


std::optional<FileIdentity> IdentityAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

OpenedDatabaseFile IdentifyOpened(const std::string& path) {
  return {path, IdentityAt(path), IdentityAt(path + "-wal"), IdentityAt(path + "-shm")};
}

PathState StateAtPath(const OpenedDatabaseFile& opened) {
  if (!opened.db) return PathState::kInPlace;
  struct stat st {};
  if (::stat(opened.path.c_str(), &st) != 0) {
    // A path that cannot be looked at (no permission) tells nothing.
    return errno == ENOENT || errno == ENOTDIR ? PathState::kRemoved : PathState::kInPlace;
  }
  return FileIdentity{st.st_dev, st.st_ino} == *opened.db ? PathState::kInPlace : PathState::kReplaced;
}

std::pair<WrittenBack, util::Error> WriteBack(sqlite::Database& from, const OpenedDatabaseFile& opened,
                                              std::chrono::system_clock::time_point now) {
  const std::string dir = directoryOf(opened.path);
  if (util::Error err = ensureDirectory(dir)) return {{}, err};
  // Written whole under a name of its own, then given its name: the path
  // holds a whole copy or nothing.
  const std::string writing = opened.path + ".writing-back";
  (void)::unlink(writing.c_str());  // left by a write-back cut short
  if (util::Error err = backupInto(from, writing)) {
    (void)::unlink(writing.c_str());
    return {{}, err};
  }
  WrittenBack copy;
  if (std::optional<FileIdentity> made = IdentityAt(writing)) copy.made = *made;
  // The connection's journal and index still at the path would be read into
  // the new file there; and closing, SQLite removes them by name.
  from.KeepJournal("main");
  if (opened.wal && IdentityAt(opened.path + "-wal") == opened.wal) (void)::unlink((opened.path + "-wal").c_str());
  if (opened.shm && IdentityAt(opened.path + "-shm") == opened.shm) (void)::unlink((opened.path + "-shm").c_str());

  copy.path = opened.path;
  copy.atPath = true;
  if (::renameat2(AT_FDCWD, writing.c_str(), AT_FDCWD, copy.path.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EEXIST) {
      const util::Error err = util::PathError("rename", writing, errno);
      (void)::unlink(writing.c_str());
      return {{}, err};
    }
    // Another file took the path: the copy goes beside it.
    copy.atPath = false;
    const std::string stamp = utcStamp(now);
    for (int n = 1;; ++n) {
      copy.path = fmt::format("{}.kept-{}{}", opened.path, stamp, n > 1 ? fmt::format("-{}", n) : std::string());
      if (::renameat2(AT_FDCWD, writing.c_str(), AT_FDCWD, copy.path.c_str(), RENAME_NOREPLACE) == 0) break;
      if (errno != EEXIST || n >= 100) {
        const util::Error err = util::PathError("rename", writing, errno);
        (void)::unlink(writing.c_str());
        return {{}, err};
      }
    }
  }
  syncDirectory(dir);
  return {copy, {}};
}

void RemoveWrittenBack(const WrittenBack& copy) {
  if (IdentityAt(copy.path) == copy.made) (void)::unlink(copy.path.c_str());
}

}  // namespace dal
