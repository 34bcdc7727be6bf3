// FolderHolder: another process holding a folder's own lock, as `flock <dir>
// <command>` does (a backup that locks the storage folder). It takes the
// lock at once and holds it until the object goes, or (letGoOnOpenOf) until
// the file of that name in the folder is opened: a server refused at the
// folder's lock opens korvane.lock while it waits for the holder to name
// itself, so the holder lets go right inside that wait. One test thread uses
// an object.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace korvane_test {

class FolderHolder {
 public:
  explicit FolderHolder(const std::string& dir, const std::string& letGoOnOpenOf = "") {
    int said[2];
    EXPECT_EQ(::pipe(said), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(said[0]);
      holdThenLetGo(dir, letGoOnOpenOf, said[1]);
      for (;;) ::pause();  // until the object goes
    }
    ::close(said[1]);
    said_ = said[0];
    locked_ = next() == 'y';
  }
  ~FolderHolder() {
    if (said_ >= 0) ::close(said_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  FolderHolder(const FolderHolder&) = delete;
  FolderHolder& operator=(const FolderHolder&) = delete;

  pid_t Pid() const { return pid_; }
  // Whether it took the lock.
  bool Locked() const { return locked_; }
  // Whether it let go on the open of letGoOnOpenOf (waits for it to say).
  bool LetGo() { return next() == 'g'; }

 private:
  // In the child: locks dir, says 'y' (or 'n'), and with a name to wait for,
  // lets go once that file is opened and says 'g'.
  static void holdThenLetGo(const std::string& dir, const std::string& name, int said) {
    const int watch = name.empty() ? -1 : ::inotify_init1(IN_CLOEXEC);
    if (watch >= 0) (void)::inotify_add_watch(watch, dir.c_str(), IN_OPEN);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 && (name.empty() || watch >= 0) ? 'y' : 'n';
    (void)!::write(said, &ok, 1);
    if (ok != 'y' || name.empty()) return;
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(watch, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
        if (e->len > 0 && name == e->name) {
          ::close(fd);  // the lock goes with it
          (void)!::write(said, "g", 1);
          return;
        }
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      }
    }
  }
  char next() {
    char c = 'n';
    if (said_ < 0 || ::read(said_, &c, 1) != 1) return 'n';
    return c;
  }

  pid_t pid_ = -1;
  int said_ = -1;
  bool locked_ = false;
};

}  // namespace korvane_test
