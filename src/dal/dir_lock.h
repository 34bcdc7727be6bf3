// dal::DirectoryLock: the exclusive lock of one process on a storage
// directory, so that two servers never open the same databases.
//
// Acquire creates the directory (mode 0700, with missing parents) when it does
// not exist, then takes a POSIX write lock on the file "korvane.lock" in it
// and writes the holder's pid there. A directory locked by another process is
// refused at once, without touching any other file, with the error "in use
// by another process (pid N)" that names the holder. The lock holds until the DirectoryLock is destroyed (or
// the process ends). Acquire and the destructor are called by one thread.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "util/error.h"

namespace dal {

class DirectoryLock {
 public:
  static constexpr const char* kFileName = "korvane.lock";

  // directory ends in "/".
  static std::pair<std::unique_ptr<DirectoryLock>, util::Error> Acquire(const std::string& directory);

  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();

 private:
  explicit DirectoryLock(int fd) : fd_(fd) {}
  const int fd_;
};

}  // namespace dal
