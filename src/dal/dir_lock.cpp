#include "dal/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "util/file.h"

namespace dal {
namespace {

// Creates dir and its missing parents with mode 0700: the databases hold
// passwords and keys in the clear.
util::Error ensureDirectory(const std::string& dir) {
  for (std::size_t pos = 0; pos != std::string::npos;) {
    std::size_t next = dir.find('/', pos + 1);
    const std::string path = dir.substr(0, next);
    pos = next;
    if (path.empty() || path == "/" || path.back() == '/') continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) continue;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return util::PathError("mkdir", path, errno);
  }
  return {};
}

struct flock wholeFile(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fl;
}

// Locks fd's whole file for writing: 0, or the errno of the refusal with
// *holder the pid of the process that holds it (0 when none is told).
int lockFile(int fd, pid_t* holder) {
  struct flock fl = wholeFile(F_WRLCK);
  if (::fcntl(fd, F_SETLK, &fl) == 0) return 0;
  const int err = errno;
  struct flock other = wholeFile(F_WRLCK);
  *holder = (err == EACCES || err == EAGAIN) && ::fcntl(fd, F_GETLK, &other) == 0 && other.l_type != F_UNLCK
                ? other.l_pid
                : 0;
  return err;
}

// For people looking: the pid of the holder. The lock itself is what counts.
void writePid(int fd) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

enum class DirLock { kLocked, kHeldByOther, kNone };

// Opens and locks the directory at dir: kLocked with *fd set, kHeldByOther
// when another process holds it, kNone when it cannot be locked here (a file
// system without locks on directories; the file's lock then stands alone).
DirLock lockDirectory(const std::string& dir, int* fd) {
  *fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (*fd < 0) return DirLock::kNone;
  if (::flock(*fd, LOCK_EX | LOCK_NB) == 0) return DirLock::kLocked;
  const int err = errno;
  ::close(*fd);
  *fd = -1;
  return err == EWOULDBLOCK ? DirLock::kHeldByOther : DirLock::kNone;
}

// The pid of the process holding the lock of the file at path, 0 when none
// does (or nothing is there).
pid_t fileLockHolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct flock fl = wholeFile(F_WRLCK);
  const pid_t holder = ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK ? fl.l_pid : 0;
  ::close(fd);
  return holder;
}

// The refusal of a directory another process has locked, or nothing when
// that process let go meanwhile (*dirFd is then the directory, locked, or -1
// where it cannot be locked: the file's lock stands alone). A server names
// itself in the lock file, which it makes again within a second or two when
// the folder was emptied behind it; a folder locked by a process that holds
// no lock file (a backup run under flock on it) is said to be so, and a
// backup that is done within the wait keeps nobody out.
util::Error waitForFolder(const std::string& dir, const std::string& path, int* dirFd) {
  constexpr auto kWaitForHolder = std::chrono::seconds(2);
  const auto deadline = std::chrono::steady_clock::now() + kWaitForHolder;
  for (;;) {
    if (const pid_t holder = fileLockHolder(path); holder != 0) {
      return util::Error::Format("in use by another process (pid {})", holder);
    }
    // Tried once more after the wait, too.
    if (lockDirectory(dir, dirFd) != DirLock::kHeldByOther) return {};
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  constexpr const char* kWhy = "which holds no lock on korvane.lock: a backup or a script that locks the folder "
                               "keeps the server from starting until it lets go";
  if (const pid_t holder = FolderLockHolder(dir); holder != 0) {
    return util::Error::Format("the folder itself is locked by another process (pid {}), {}", holder, kWhy);
  }
  // Not listed: it may have let go since.
  if (lockDirectory(dir, dirFd) != DirLock::kHeldByOther) return {};
  return util::Error::Format("the folder itself is locked by another process (which one cannot be told here), {}",
                             kWhy);
}

}  // namespace

pid_t FolderLockHolder(const std::string& dir) {
  // /proc/locks comes a page per read, each page found again by its place
  // in the kernel's list: a lock that goes before the holder's line between
  // two reads moves it into the page already read. Other processes' locks
  // come and go all the time on a busy machine, so it is read again when
  // the line was not found.
  constexpr int kReads = 8;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return 0;
  for (int i = 0; i < kReads; ++i) {
    std::string locks;
    if (util::ReadFile("/proc/locks", &locks)) return 0;
    if (const pid_t holder = FolderLockHolderIn(locks, st.st_dev, st.st_ino); holder != 0) return holder;
  }
  return 0;
}

pid_t FolderLockHolderIn(std::string_view procLocks, dev_t dev, ino_t ino) {
  // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10954308 0 EOF": the device's major
  // and minor in hex, the inode in decimal. A process waiting for the lock
  // has "->" after the number, and a pid outside this process's view is 0.
  char want[64];
  std::snprintf(want, sizeof want, "%02x:%02x:%ju", major(dev), minor(dev), static_cast<std::uintmax_t>(ino));
  while (!procLocks.empty()) {
    const std::size_t end = procLocks.find('\n');
    std::istringstream line(std::string(procLocks.substr(0, end)));
    procLocks.remove_prefix(end == std::string_view::npos ? procLocks.size() : end + 1);
    std::string number, kind, mode, type, id;
    long pid = 0;
    if (!(line >> number >> kind >> mode >> type >> pid >> id)) continue;
    if (kind == "FLOCK" && type != "UNLCK" && id == want && pid > 0) return static_cast<pid_t>(pid);
  }
  return 0;
}

DirectoryLock::DirectoryLock(std::string directory, int fd, int dirFd)
    : directory_(std::move(directory)), path_(directory_ + kFileName), fd_(fd), dirFd_(dirFd) {}

std::pair<std::unique_ptr<DirectoryLock>, util::Error> DirectoryLock::Acquire(const std::string& directory) {
  if (util::Error err = ensureDirectory(directory)) return {nullptr, err};
  const std::string path = directory + kFileName;
  int dirFd = -1;
  if (lockDirectory(directory, &dirFd) == DirLock::kHeldByOther) {
    if (util::Error err = waitForFolder(directory, path, &dirFd)) return {nullptr, err};
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    if (dirFd >= 0) ::close(dirFd);
    return {nullptr, util::PathError("open", path, err)};
  }
  pid_t holder = 0;
  if (const int err = lockFile(fd, &holder)) {
    ::close(fd);
    if (dirFd >= 0) ::close(dirFd);
    if (holder != 0) return {nullptr, util::Error::Format("in use by another process (pid {})", holder)};
    return {nullptr, util::PathError("lock", path, err)};
  }
  writePid(fd);
  return {std::unique_ptr<DirectoryLock>(new DirectoryLock(directory, fd, dirFd)), util::Error()};
}

void DirectoryLock::KeepDirectoryLocked() {
  struct stat locked {}, at {};
  if (::stat(directory_.c_str(), &at) != 0) return;  // looked at again once it is there
  if (dirFd_ >= 0 && ::fstat(dirFd_, &locked) == 0 && sameFile(locked, at)) return;
  int fd = -1;
  if (lockDirectory(directory_, &fd) != DirLock::kLocked) return;  // another's for now: the file's lock says whose
  if (dirFd_ >= 0) ::close(dirFd_);
  dirFd_ = fd;
}

DirectoryLock::Kept DirectoryLock::Keep() {
  std::lock_guard lock(mu_);
  Kept kept = KeepFileLocked();
  KeepDirectoryLocked();
  return kept;
}

DirectoryLock::Kept DirectoryLock::KeepFileLocked() {
  using Outcome = Kept::Outcome;
  // A file removed again while it is taken is tried again at once, a few times.
  constexpr int kTries = 3;
  bool taken = false;
  for (int tries = 0;; ++tries) {
    const Kept held = {taken ? Outcome::kTakenAgain : Outcome::kHeld, 0, {}};
    struct stat locked {}, at {};
    if (::stat(path_.c_str(), &at) == 0) {
      if (::fstat(fd_, &locked) == 0 && sameFile(locked, at)) return held;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return held;  // a path that cannot be looked at tells nothing
    }
    if (tries == kTries) return {Outcome::kFailed, 0, util::Error::Format("{}: removed again as it was taken", path_)};
    if (util::Error err = ensureDirectory(directory_)) return {Outcome::kFailed, 0, err};

    // A file of this process's own, locked and given the pid before it takes
    // the lock's name.
    const std::string taking = path_ + ".taking-" + std::to_string(::getpid());
    (void)::unlink(taking.c_str());  // left by a try cut short
    int fd = ::open(taking.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return {Outcome::kFailed, 0, util::PathError("create", taking, errno)};
    pid_t holder = 0;
    if (const int err = lockFile(fd, &holder)) {
      (void)::unlink(taking.c_str());
      ::close(fd);
      return {Outcome::kFailed, 0, util::PathError("lock", taking, err)};
    }
    writePid(fd);
    const int linked = ::link(taking.c_str(), path_.c_str()) == 0 ? 0 : errno;
    (void)::unlink(taking.c_str());
    if (linked == 0) {
      Replace(fd);
      return {Outcome::kTakenAgain, 0, {}};
    }
    ::close(fd);
    if (linked == ENOENT) continue;  // the folder went again meanwhile
    if (linked != EEXIST) return {Outcome::kFailed, 0, util::PathError("link", path_, linked)};

    // Another file is there: another process's lock, or a file that nobody
    // locks (restored, or left by a process that ended), which is taken.
    fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return {Outcome::kFailed, 0, util::PathError("open", path_, errno)};
    }
    if (const int err = lockFile(fd, &holder)) {
      ::close(fd);
      if (holder != 0) return {Outcome::kHeldByOther, holder, {}};
      return {Outcome::kFailed, 0, util::PathError("lock", path_, err)};
    }
    writePid(fd);
    Replace(fd);
    taken = true;
    // Looked at once more: it may have gone while it was locked.
  }
}

void DirectoryLock::Replace(int fd) {
  ::close(fd_);
  fd_ = fd;
}

DirectoryLock::~DirectoryLock() {
  ::close(fd_);
  if (dirFd_ >= 0) ::close(dirFd_);
}

}  // namespace dal
