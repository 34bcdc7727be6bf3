#include "dal/db_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/error.h"

namespace dal {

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

}  // namespace dal
