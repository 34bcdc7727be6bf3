// The storage directory's lock while the server runs: the folder emptied or
// removed behind it takes korvane.lock with it, and storage locks the folder
// again, so that a second server is still refused. A process that locked the
// folder first in the meantime is never robbed of its lock: storage says so,
// loudly, and takes the lock back once that process is gone.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

// Another process trying the directory's lock: it tries at once and says what
// it got ("locked", or the refusal), then holds the lock, when it got it,
// until Release or the object goes.
class OtherProcess {
 public:
  explicit OtherProcess(const std::string& dir) {
    int said[2];
    EXPECT_EQ(::pipe(said), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(said[0]);
      auto [lock, err] = DirectoryLock::Acquire(dir);
      const std::string text = err ? err.Message() : "locked";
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

void emptyFolder(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
}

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
// that process is gone. A conflict still standing at the stop fails the stop.
// (An emptied folder keeps the directory's lock: no process gets in there.)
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
      fs::remove_all(dir);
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
      EXPECT_EQ(linesWith(log, dir, holder), 1u) << "said again at the stop, naming the directory";
      continue;
    }
    other->Release();
    ASSERT_TRUE(WaitUntil([&] { return linesWith(log, lockPath, "the storage directory is locked again") > 0; }));
    OtherProcess fourth(dir);
    EXPECT_EQ(fourth.Said(), inUseBy(::getpid()));
    EXPECT_FALSE(storage.Fini());
  }
}

}  // namespace
}  // namespace dal
