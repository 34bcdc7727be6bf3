// FolderHolder: another process holding a folder's own lock, as `flock <dir>
// <command>` does (a backup that locks the storage folder). It takes the
// lock at once and holds it until the object goes, or (letGoOnOpenOf) until
// the file of that name in the folder is opened: a server refused at the
// folder's lock opens korvane.lock while it waits for the holder to name
// itself, so the holder lets go right inside that wait. With lockAgainAfter
// N it then runs again as a backup run by the minute would: once the file
// has been looked at (opened and closed unwritten) N times more after it let
// go, it locks the folder again, if nobody took it meanwhile. One test thread
// uses an object.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace korvane_test {

class FolderHolder {
 public:
  explicit FolderHolder(const std::string& dir, const std::string& letGoOnOpenOf = "", int lockAgainAfter = 0) {
    int said[2];
    EXPECT_EQ(::pipe(said), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(said[0]);
      holdThenLetGo(dir, letGoOnOpenOf, lockAgainAfter, said[1]);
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
  // With lockAgainAfter: whether it locked the folder again (waits for it to
  // say; false when another process had taken it).
  bool LockedAgain() { return next() == 'a'; }

 private:
  // The events of watch on the file name: calls seen(mask) for each; stops
  // when seen returns false (or the watch fails). blocking: waits for them;
  // else takes only those already there.
  template <class Seen>
  static void onEvents(int watch, const std::string& name, bool blocking, Seen&& seen) {
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
      if (!blocking) {
        struct pollfd p {watch, POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) return;
      }
      const ssize_t n = ::read(watch, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
        if (e->len > 0 && name == e->name && !seen(e->mask)) return;
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      }
    }
  }

  // In the child: locks dir, says 'y' (or 'n'), and with a name to wait for,
  // lets go once that file is opened and says 'g'; with lockAgainAfter, then
  // locks it again as told above and says 'a' (or 'x' when it could not).
  static void holdThenLetGo(const std::string& dir, const std::string& name, int lockAgainAfter, int said) {
    const int watch = name.empty() ? -1 : ::inotify_init1(IN_CLOEXEC);
    if (watch >= 0) (void)::inotify_add_watch(watch, dir.c_str(), IN_OPEN | IN_CLOSE_NOWRITE);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 && (name.empty() || watch >= 0) ? 'y' : 'n';
    (void)!::write(said, &ok, 1);
    if (ok != 'y' || name.empty()) return;
    onEvents(watch, name, true, [](std::uint32_t mask) { return (mask & IN_OPEN) == 0; });
    ::close(fd);  // the lock goes with it
    (void)!::write(said, "g", 1);
    if (lockAgainAfter <= 0) return;
    // What was looked at before it let go is not counted.
    onEvents(watch, name, false, [](std::uint32_t) { return true; });
    int looks = 0;
    onEvents(watch, name, true, [&](std::uint32_t mask) { return (mask & IN_CLOSE_NOWRITE) == 0 || ++looks < lockAgainAfter; });
    const int again = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    (void)!::write(said, again >= 0 && ::flock(again, LOCK_EX | LOCK_NB) == 0 ? "a" : "x", 1);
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
