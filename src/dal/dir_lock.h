// dal::DirectoryLock: the exclusive lock of one process on a storage
// directory, so that two servers never open the same databases.
//
// Acquire creates the directory (mode 0700, with missing parents) when it does
// not exist, then takes a POSIX write lock on the file "korvane.lock" in it
// and writes the holder's pid there. A directory locked by another process is
// refused at once, without touching any other file, with the error "in use
// by another process (pid N)" that names the holder. The lock holds until the
// DirectoryLock is destroyed (or the process ends).
//
// The directory itself is locked as well (flock on the directory), before
// the file: emptying the folder leaves that lock in place, so a second server
// is refused at once even while korvane.lock is gone (its holder's pid is
// then read from korvane.lock once the holder has made it again, waiting up
// to 2 s for it). The folder's lock is tried again during that wait and once
// after it, so that a holder that lets go (a short backup) keeps nobody out.
// A folder whose lock is still held by a process that holds no lock on
// korvane.lock after that wait (a backup run under flock on the folder) is
// refused with "the folder itself is locked by another process (pid N), ...",
// the pid read from /proc/locks (FolderLockHolder; without it only when it is
// not listed there). A file system that cannot lock a directory (NFS) has the
// file's lock alone.
//
// The file's lock goes with the file: the storage folder emptied or
// removed while the server runs would let a second server start on it. Keep,
// which storage's watch calls every second, locks the folder again when the
// file at korvane.lock is no longer the one locked: a new file, locked and
// given the pid before anyone can open it, is linked into place (a link never
// replaces a file), so a lock that another process took in the meantime is
// never taken from it: Keep names that process instead, and takes the lock
// once it is gone. A file there that nobody locks (a restored one) is locked
// and used. A folder made anew (the old one removed) is locked again too, as
// soon as no other process holds it.
//
// Acquire and the destructor are called by the owner's thread; Keep by one
// thread at a time (storage's watch, then the owner's at the stop).
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

  // What Keep found, and did.
  struct Kept {
    enum class Outcome {
      kHeld,        // the file at the path is the one locked
      kTakenAgain,  // it was gone (or unlocked): the folder is locked again
      kHeldByOther, // another process locked the folder since: holder
      kFailed,      // it cannot be locked again now: err
    };
    Outcome outcome = Outcome::kHeld;
    pid_t holder = 0;
    util::Error err;
  };
  Kept Keep();

  // directory + kFileName.
  const std::string& Path() const { return path_; }

 private:
  DirectoryLock(std::string directory, int fd, int dirFd);
  // Takes fd (locked) as the lock, letting the one held go.
  void Replace(int fd);
  // Keep's two steps, under mu_: the file's lock, then the directory's,
  // locked again when dirFd_ is not the directory at the path (made anew).
  Kept KeepFileLocked();
  void KeepDirectoryLocked();

  const std::string directory_;
  const std::string path_;
  std::mutex mu_;
  int fd_;     // guarded by mu_: the locked file
  int dirFd_;  // guarded by mu_: the locked directory, -1 when none is
};

// The pid of a process that holds a flock on the folder dir, as /proc/locks
// lists it (read again, a few times, when it is not found: the list comes in
// pages that move while other locks come and go); 0 when it is not listed.
// Any thread.
pid_t FolderLockHolder(const std::string& dir);

// The pid of a process that holds a flock on the file dev and ino name, read
// from procLocks (the text of /proc/locks); 0 when none is listed, or its
// pid is not told (a process outside this one's pid namespace).
pid_t FolderLockHolderIn(std::string_view procLocks, dev_t dev, ino_t ino);

}  // namespace dal
