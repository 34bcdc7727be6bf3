#include "dal/dir_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

}  // namespace

std::pair<std::unique_ptr<DirectoryLock>, util::Error> DirectoryLock::Acquire(const std::string& directory) {
  if (util::Error err = ensureDirectory(directory)) return {nullptr, err};
  const std::string path = directory + kFileName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {nullptr, util::PathError("open", path, errno)};
  struct flock fl = wholeFile(F_WRLCK);
  if (::fcntl(fd, F_SETLK, &fl) != 0) {
    const int err = errno;
    struct flock holder = wholeFile(F_WRLCK);
    const bool known = (err == EACCES || err == EAGAIN) && ::fcntl(fd, F_GETLK, &holder) == 0 &&
                       holder.l_type != F_UNLCK;
    ::close(fd);
    if (known) {
      return {nullptr, util::Error::Format("in use by another process (pid {})", holder.l_pid)};
    }
    return {nullptr, util::PathError("lock", path, err)};
  }
  // For people looking: the pid of the holder. The lock itself is what counts.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return {std::unique_ptr<DirectoryLock>(new DirectoryLock(fd)), util::Error()};
}

DirectoryLock::~DirectoryLock() { ::close(fd_); }

}  // namespace dal
