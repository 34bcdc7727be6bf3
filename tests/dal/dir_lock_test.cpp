// The storage directory's lock while the server runs: the folder emptied or
// removed behind it takes korvane.lock with it, and storage locks the folder
// again, so that a second server is still refused. A process that locked the
// folder first in the meantime is never robbed of its lock: storage says so,
// loudly, takes the lock back once that process is gone, and fails its stop.
// A folder locked by a process that is no server (a backup under flock) is
// refused saying so.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/folder_holder.h"
#include "../common/wait.h"
#include "dal/dal.h"
#include "dal/dir_lock.h"
#include "storage_fixture.h"

namespace dal {
namespace {

namespace fs = std::filesystem;
using dal::testing::LogCapture;
using dal::testing::TempDir;
using korvane_test::WaitUntil;

// What another process does with the directory: what it says of it.
using Act = std::string (*)(const std::string& dir);

// Takes the directory's lock as a server does: "locked", or the refusal.
std::string acquire(const std::string& dir) {
  auto [lock, err] = DirectoryLock::Acquire(dir);
  if (!err) (void)lock.release();  // held until the process ends
  return err ? err.Message() : "locked";
}

// Locks the folder itself as `flock <dir> ...` does: "locked", or why not.
std::string flockFolder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::strerror(errno);
  return "locked";
}

// What korvane.lock holds, read by a process that holds no lock on it (this
// one would let go of its lock on the file by closing it).
std::string readLockFile(const std::string& dir) {
  std::string text;
  const int fd = ::open((dir + DirectoryLock::kFileName).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(none)";
  char buf[64];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// Another process acting on the directory (by default trying its lock): it
// acts at once and says what it got ("locked", or the refusal), then holds
// what it took until Release or the object goes.
class OtherProcess {
 public:
  explicit OtherProcess(const std::string& dir, Act act = acquire) {
    int said[2];
    EXPECT_EQ(::pipe(said), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(said[0]);
      const std::string text = act(dir);
      (void)!::write(said[1], text.data(), text.size());
      ::close(said[1]);
      for (;;) ::pause();  // until Release ends it
    }
    ::close(said[1]);
    char buf[256];
    for (ssize_t n; (n = ::read(said[0], buf, sizeof buf)) > 0;) said_.append(buf, static_cast<std::size_t>(n));
    ::close(said[0]);
  }
  ~OtherProcess() { Release(); }
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;

  pid_t Pid() const { return pid_; }
  const std::string& Said() const { return said_; }
  // Ends the process (and its lock with it).
  void Release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string said_;
};

std::string inUseBy(pid_t pid) { return "in use by another process (pid " + std::to_string(pid) + ")"; }

// The captured lines that name path in square brackets and hold text.
std::size_t linesWith(const LogCapture& log, const std::string& path, const std::string& text) {
  std::size_t n = 0;
  for (const auto& l : log.Lines()) {
    n += l.find("[" + path + "]") != std::string::npos && l.find(text) != std::string::npos;
  }
  return n;
}

// Empties dir (or removes it, whole), again when storage is writing its
// databases back into it meanwhile.
void clearFolder(const std::string& dir, bool whole) {
  EXPECT_TRUE(WaitUntil([&] {
    std::error_code err;
    if (whole) {
      fs::remove_all(dir, err);
      return !err;
    }
    for (fs::directory_iterator it(dir, err), end; !err && it != end; it.increment(err)) fs::remove_all(it->path(), err);
    return !err;
  })) << dir;
}
void emptyFolder(const std::string& dir) { clearFolder(dir, false); }
void removeFolder(const std::string& dir) { clearFolder(dir, true); }

TEST(DirectoryLockKept, ASecondProcessIsStillRefusedAfterTheLockFileWent) {
  struct Case {
    const char* name;
    void (*act)(const std::string& dir);
  } cases[] = {
      {"the folder emptied", emptyFolder},
      {"the folder removed", [](const std::string& dir) { fs::remove_all(dir); }},
      {"the lock file removed", [](const std::string& dir) { fs::remove(dir + DirectoryLock::kFileName); }},
      {"the lock file replaced (a restore)",
       [](const std::string& dir) {
         korvane_test::WriteFile(dir + "restored", "1\n");
         fs::rename(dir + "restored", dir + DirectoryLock::kFileName);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    LogCapture log;
    const std::string dir = tmp.Path() + "/db/";
    const std::string lockPath = dir + DirectoryLock::kFileName;
    Storage storage({dir});
    ASSERT_FALSE(storage.Start());
    c.act(dir);
    if (c.act == emptyFolder) {
      // The directory's own lock stays with the folder: refused at once,
      // before storage has looked again.
      OtherProcess early(dir);
      EXPECT_EQ(early.Said(), inUseBy(::getpid())) << "refused while korvane.lock was gone";
    }
    // (The lock file is never opened here: closing it would let go of this
    // process's lock on it.)
    ASSERT_TRUE(WaitUntil([&] { return linesWith(log, lockPath, "the storage directory is locked again") > 0; }))
        << "the lock was not taken again";
    EXPECT_EQ(OtherProcess(dir, readLockFile).Said(), std::to_string(::getpid()) + "\n") << "the holder named";
    OtherProcess second(dir);
    EXPECT_EQ(second.Said(), inUseBy(::getpid()));
    EXPECT_EQ(linesWith(log, lockPath, "the storage directory is locked again"), 1u) << "said once";
    EXPECT_FALSE(storage.Fini());
    // Nothing of the taking is left behind.
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_EQ(e.path().filename().string().find(std::string(DirectoryLock::kFileName) + "."), std::string::npos)
          << e.path();
    }
  }
}

// A process that locks the folder between its removal and storage's next
// look keeps its lock: storage says who has it, and takes the lock back once
// that process is gone. Either way the stop fails, saying so: both may have
// written the databases. (An emptied folder keeps the directory's lock: no
// process gets in there.)
TEST(DirectoryLockKept, AProcessThatLockedTheFolderFirstIsSaidAndOutlived) {
  for (const bool goneBeforeTheStop : {true, false}) {
    SCOPED_TRACE(goneBeforeTheStop ? "the other process ends first" : "the other process outlives the stop");
    TempDir tmp;
    LogCapture log;
    const std::string dir = tmp.Path() + "/db/";
    const std::string lockPath = dir + DirectoryLock::kFileName;
    Storage storage({dir});
    ASSERT_FALSE(storage.Start());
    std::unique_ptr<OtherProcess> other;
    // Storage may look between the removal and the other's try: then again.
    for (int tries = 0; tries < 20 && !other; ++tries) {
      removeFolder(dir);
      other = std::make_unique<OtherProcess>(dir);
      if (other->Said() != "locked") {
        EXPECT_EQ(other->Said(), inUseBy(::getpid()));
        other.reset();
      }
    }
    ASSERT_TRUE(other) << "storage always took the lock first";
    const pid_t otherPid = other->Pid();
    const std::string holder = "another process (pid " + std::to_string(otherPid) + ")";
    ASSERT_TRUE(WaitUntil([&] { return linesWith(log, lockPath, holder) > 0; })) << "the conflict was not said";
    // It stays the other's.
    OtherProcess third(dir);
    EXPECT_EQ(third.Said(), inUseBy(otherPid));
    EXPECT_EQ(linesWith(log, lockPath, holder), 1u) << "said once";
    if (!goneBeforeTheStop) {
      EXPECT_TRUE(storage.Fini()) << "a stop after two processes shared the folder is no success";
      EXPECT_EQ(linesWith(log, dir, "is locked by " + holder), 1u) << "said again at the stop, naming the directory";
      continue;
    }
    other->Release();
    ASSERT_TRUE(WaitUntil([&] { return linesWith(log, lockPath, "the storage directory is locked again") > 0; }));
    // The file the other process left (its pid in it) is taken, and names this one.
    EXPECT_EQ(OtherProcess(dir, readLockFile).Said(), std::to_string(::getpid()) + "\n");
    OtherProcess fourth(dir);
    EXPECT_EQ(fourth.Said(), inUseBy(::getpid()));
    EXPECT_TRUE(storage.Fini()) << "a stop after two processes shared the folder is no success, the other gone or not";
    EXPECT_EQ(linesWith(log, dir, "was locked by " + holder + " while the server ran"), 1u)
        << "said at the stop, naming the directory";
  }
}

// A folder made anew is locked itself again, not only its korvane.lock: when
// it is then emptied (korvane.lock gone with it), a second process is still
// refused at once, before storage has looked again.
TEST(DirectoryLockKept, AFolderMadeAnewIsLockedItselfAgain) {
  TempDir tmp;
  LogCapture log;
  const std::string dir = tmp.Path() + "/db/";
  const std::string lockPath = dir + DirectoryLock::kFileName;
  Storage storage({dir});
  ASSERT_FALSE(storage.Start());
  auto lockedAgain = [&] { return linesWith(log, lockPath, "the storage directory is locked again"); };
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::size_t said = lockedAgain();
    removeFolder(dir);
    ASSERT_TRUE(WaitUntil([&] { return lockedAgain() > said; })) << "the folder made anew was not locked";
    said = lockedAgain();
    emptyFolder(dir);
    OtherProcess second(dir);
    EXPECT_EQ(second.Said(), inUseBy(::getpid())) << "a second process got into the folder made anew, once emptied";
    second.Release();
    ASSERT_TRUE(WaitUntil([&] { return lockedAgain() > said; })) << "korvane.lock was not made again";
  }
  EXPECT_FALSE(storage.Fini());
}

// A folder that another process locks itself (a backup run under flock on
// it), holding no lock on korvane.lock: the refusal says that the folder is
// locked, and by which process, not that another server uses it.
TEST(DirectoryLockRefused, AFolderLockedByAProcessThatIsNoServerIsSaidToBeSo) {
  TempDir tmp;
  const std::string dir = tmp.Path() + "/db/";
  fs::create_directories(dir);
  korvane_test::WriteFile(dir + DirectoryLock::kFileName, "4242\n");  // left by a server that ended
  OtherProcess backup(dir, flockFolder);
  ASSERT_EQ(backup.Said(), "locked");
  auto [lock, err] = DirectoryLock::Acquire(dir);
  EXPECT_FALSE(lock);
  EXPECT_EQ(err.Message(), "the folder itself is locked by another process (pid " + std::to_string(backup.Pid()) +
                               "), which holds no lock on korvane.lock: a backup or a script that locks the folder "
                               "keeps the server from starting until it lets go");
  // Once it lets go, the folder is the server's.
  backup.Release();
  auto [taken, takenErr] = DirectoryLock::Acquire(dir);
  EXPECT_TRUE(taken) << takenErr.Message();
}

// A backup that lets go of the folder while the server waits for the
// holder to name itself (a short one) keeps nobody out: the folder's lock is
// tried again, and taken.
TEST(DirectoryLockRefused, ABackupThatLetsGoDuringTheWaitKeepsNobodyOut) {
  TempDir tmp;
  const std::string dir = tmp.Path() + "/db/";
  fs::create_directories(dir);
  korvane_test::WriteFile(dir + DirectoryLock::kFileName, "4242\n");  // left by a server that ended
  korvane_test::FolderHolder backup(dir, DirectoryLock::kFileName);
  ASSERT_TRUE(backup.Locked());
  auto [lock, err] = DirectoryLock::Acquire(dir);
  EXPECT_TRUE(backup.LetGo()) << "the backup let go before the start looked (the wait was not tried)";
  ASSERT_TRUE(lock) << err.Message();
  // The folder is the server's now, the file's lock and the folder's.
  EXPECT_EQ(OtherProcess(dir).Said(), inUseBy(::getpid()));
  EXPECT_EQ(OtherProcess(dir, flockFolder).Said(), std::strerror(EWOULDBLOCK));
}

// A backup run again and again (by the minute, or a loop of short runs)
// that lets go for a moment during the wait: the server takes the folder at
// its first look after the let-go, not only once the wait is over, when the
// backup may hold it again. (The backup locks it again once the server has
// looked at korvane.lock twice more without taking it.)
TEST(DirectoryLockRefused, TheFolderIsTakenAtTheFirstLookAfterTheBackupLetsGo) {
  TempDir tmp;
  const std::string dir = tmp.Path() + "/db/";
  fs::create_directories(dir);
  korvane_test::WriteFile(dir + DirectoryLock::kFileName, "4242\n");  // left by a server that ended
  korvane_test::FolderHolder backup(dir, DirectoryLock::kFileName, 2);
  ASSERT_TRUE(backup.Locked());
  auto [lock, err] = DirectoryLock::Acquire(dir);
  EXPECT_TRUE(backup.LetGo()) << "the backup let go before the start looked (the wait was not tried)";
  ASSERT_TRUE(lock) << err.Message();
  // Two servers more look at korvane.lock: the backup's next run finds the folder taken.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(OtherProcess(dir).Said(), inUseBy(::getpid()));
  EXPECT_FALSE(backup.LockedAgain()) << "the backup got the folder back";
}

// The holder of a folder's lock is named while the machine's other locks
// come and go: /proc/locks comes a page per read, and a lock that goes before
// the holder's line between two reads moves that line into a page already
// read. (Read once, the holder went unnamed in up to 1 of 20 reads here.)
TEST(DirectoryLockRefused, TheFolderLockHolderIsNamedWhileOtherLocksComeAndGo) {
  TempDir tmp;
  const std::string dir = tmp.Path() + "/db/";
  fs::create_directories(dir);
  korvane_test::FolderHolder backup(dir);
  ASSERT_TRUE(backup.Locked());
  // Processes that lock and unlock many files without end: several pages of
  // /proc/locks, changing all the time.
  constexpr int kChurners = 8, kFilesEach = 100;
  std::vector<pid_t> churners;
  for (int c = 0; c < kChurners; ++c) {
    std::vector<std::string> files;
    for (int i = 0; i < kFilesEach; ++i) {
      files.push_back(tmp.Write("churn/" + std::to_string(c) + "-" + std::to_string(i), ""));
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<int> fds;
      for (const std::string& f : files) fds.push_back(::open(f.c_str(), O_RDWR | O_CLOEXEC));
      for (;;) {
        for (int fd : fds) (void)::flock(fd, LOCK_EX);
        for (int fd : fds) (void)::flock(fd, LOCK_UN);
      }
    }
    churners.push_back(pid);
  }
  constexpr int kLooks = 1000;
  int unnamed = 0;
  for (int i = 0; i < kLooks; ++i) unnamed += FolderLockHolder(dir) != backup.Pid();
  for (pid_t pid : churners) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(unnamed, 0) << "the holder went unnamed in " << unnamed << " of " << kLooks << " looks";
}

// The holder of a folder's lock as /proc/locks lists it: "<n>: FLOCK
// ADVISORY WRITE <pid> <major>:<minor>:<inode> 0 EOF", majors and minors in hex.
TEST(DirectoryLockRefused, TheFolderLockHolderIsReadFromProcLocks) {
  const dev_t dev = makedev(0xfe, 0x01);
  const ino_t ino = 10954308;
  struct Case {
    const char* name;
    const char* text;
    pid_t want;
  } cases[] = {
      {"the folder's flock", "1: FLOCK  ADVISORY  WRITE 4242 fe:01:10954308 0 EOF\n", 4242},
      {"among others",
       "1: POSIX  ADVISORY  WRITE 11 fe:01:10954308 0 EOF\n2: FLOCK  ADVISORY  WRITE 12 fe:01:10954309 0 EOF\n"
       "3: FLOCK  ADVISORY  WRITE 13 fe:02:10954308 0 EOF\n4: FLOCK  ADVISORY  READ  14 fe:01:10954308 0 EOF\n",
       14},
      {"a waiter before the holder",
       "5: -> FLOCK  ADVISORY  WRITE 21 fe:01:10954308 0 EOF\n5: FLOCK  ADVISORY  WRITE 22 fe:01:10954308 0 EOF", 22},
      {"only a POSIX lock on it", "1: POSIX  ADVISORY  WRITE 11 fe:01:10954308 0 EOF\n", 0},
      {"a holder outside this pid namespace", "1: FLOCK  ADVISORY  WRITE 0 fe:01:10954308 0 EOF\n", 0},
      {"another inode with the same digits first", "1: FLOCK  ADVISORY  WRITE 31 fe:01:109543080 0 EOF\n", 0},
      {"nothing", "", 0},
      {"a line cut short", "1: FLOCK  ADVISORY  WRITE", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FolderLockHolderIn(c.text, dev, ino), c.want) << c.name;
  }
}

}  // namespace
}  // namespace dal
