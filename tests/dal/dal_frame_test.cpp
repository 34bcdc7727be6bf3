// Storage start and stop, the three queues and the post-and-wait pattern.
#include "dal/config.h"
#include "dal/dal.h"
#include "dal/intake_batch.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dal/main_db.h"
#include "dal/series_store.h"
#include "storage_fixture.h"
#include "../common/wait.h"

namespace dal {
namespace {

using dal::testing::LogCapture;
using dal::testing::TempDir;
using korvane_test::WaitUntil;

// The threads of this process.
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// Holds a database thread inside one function until Release.
class Gate {
 public:
  processFunc Func() {
    return [this] {
      started_.set_value();
      open_.get_future().wait();
    };
  }
  void WaitStarted() { started_.get_future().wait(); }
  void Release() { open_.set_value(); }

 private:
  std::promise<void> started_;
  std::promise<void> open_;
};

class DalFrameTest : public ::testing::Test {
 protected:
  void StartStorage(bool debug = false, const std::string& sub = "/db") {
    storage_ = std::make_unique<Storage>(StorageOptions{dir_.Path() + sub, debug});
    ASSERT_FALSE(storage_->Start());
    started_ = true;
    queues_ = storage_->Queues();
  }
  void TearDown() override {
    if (started_) storage_->Fini();
  }
  void StopStorage() {
    storage_->Fini();
    started_ = false;
  }

  TempDir dir_;
  LogCapture log_;
  std::unique_ptr<Storage> storage_;
  Queues queues_;  // storage_'s, kept when storage_ goes
  bool started_ = false;
};

TEST_F(DalFrameTest, EmptyDirectoryIsRefusedBeforeAnythingIsCreated) {
  EXPECT_EQ(Storage({""}).Start(), ErrBadInput);
  EXPECT_TRUE(log_.Has("dal: path is empty"));
  EXPECT_FALSE(log_.Has("tsdb: ready"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path()));
}

// A start that fails at a database open returns ErrDatabase; when the main
// database fails, alert.db is never created.
TEST_F(DalFrameTest, StartFailsWhenADatabaseCannotBeOpened) {
  struct Case {
    const char* blocked;  // the database file that is not a database
    bool directory;       // a directory in its place: refused before any database is opened
    const char* logPrefix;
    const char* other;  // the other database file
    bool otherCreated;
  } cases[] = {
      {"main.db", false, "error initing main db: ", "alert.db", false},
      {"alert.db", false, "error initing alert db:", "main.db", true},
      {"main.db", true, "dal: cannot write \"", "alert.db", false},
      {"alert.db", true, "dal: cannot write \"", "main.db", false},
  };
  for (const auto& c : cases) {
    TempDir d;
    if (c.directory) {
      std::filesystem::create_directories(d.File(c.blocked));
    } else {
      std::ofstream(d.File(c.blocked)) << "this is not a database, but a text of a good length for one page";
    }
    LogCapture log;
    std::thread([] {}).join();  // a runtime's own helper thread (sanitizers) is up before the count
    const std::size_t threads = threadCount();
    EXPECT_EQ(Storage({d.Path()}).Start(), ErrDatabase) << c.blocked;
    // A joined thread can stay listed for a moment after its join returns.
    EXPECT_TRUE(WaitUntil([&] { return threadCount() <= threads; }))
        << c.blocked << ": a failed start leaves no thread running (" << threadCount() << " against " << threads << ")";
    EXPECT_TRUE(log.HasPrefix(c.logPrefix)) << c.blocked;
    if (c.directory) {
      EXPECT_TRUE(log.Has("dal: cannot write \"" + d.Path() + "/" + c.blocked + "\" (is a directory): storage does not start"))
          << c.blocked;
    }
    EXPECT_FALSE(log.Has("dal: started")) << c.blocked;
    EXPECT_EQ(std::filesystem::exists(d.File(c.other)), c.otherCreated) << c.blocked;
  }
  StartStorage();
}

// korvane-server ends with status 1 after a failed start; nothing that the
// start began may turn that exit into an abort.
TEST(DalFrameDeathTest, ProcessExitsNormallyAfterAFailedStart) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir d;
  std::ofstream(d.File("main.db")) << "this is not a database, but a text of a good length for one page";
  EXPECT_EXIT(
      {
        Storage storage({d.Path()});
        (void)storage.Start();
        std::exit(1);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST_F(DalFrameTest, DirectoryGetsTrailingSlashAndPrivateFiles) {
  StartStorage();
  EXPECT_EQ(storage_->Directory(), dir_.Path() + "/db/");
  EXPECT_EQ(testing::FileMode(dir_.Path() + "/db"), 0700u);
  EXPECT_EQ(testing::FileMode(dir_.File("db/main.db")), 0600u);
  EXPECT_EQ(testing::FileMode(dir_.File("db/alert.db")), 0600u);
  StopStorage();

  // A directory given with its slash is kept as it is.
  StartStorage(true, "/db/");
  EXPECT_EQ(storage_->Directory(), dir_.Path() + "/db/");
  EXPECT_TRUE(storage_->Debug());
}

TEST_F(DalFrameTest, StartAndStopLogTheirLinesInOrder) {
  StartStorage();
  StopStorage();
  std::vector<std::string> lines =
      log_.Only({"tsdb: ready", "dal: started", "dal: stop requested", "dal: disabling further requests",
                 "dal processor thread exiting", "dal: alert processor thread exiting", "tsdb: stop requested",
                 "tsdb: stopped successfully", "dal: stopped sucessfully"});
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "tsdb: ready");
  EXPECT_EQ(lines[1], "dal: started");
  EXPECT_EQ(lines[2], "dal: stop requested");
  EXPECT_EQ(lines[3], "dal: disabling further requests");
  // The two thread-exit lines come in either order.
  EXPECT_TRUE((lines[4] == "dal processor thread exiting" && lines[5] == "dal: alert processor thread exiting") ||
              (lines[5] == "dal processor thread exiting" && lines[4] == "dal: alert processor thread exiting"));
  // The time-series store stops after both database threads have ended.
  EXPECT_EQ(lines[6], "tsdb: stop requested");
  EXPECT_EQ(lines[7], "tsdb: stopped successfully");
  EXPECT_EQ(lines[8], "dal: stopped sucessfully");
}

TEST_F(DalFrameTest, PostAndWaitReturnsTheOperationsResults) {
  StartStorage();
  auto [version, err] = queues_.PostAndWait([](MainDB& db) { return db.Config().ConfigGet("schemaver"); });
  EXPECT_FALSE(err);
  EXPECT_EQ(version, "3");
  EXPECT_EQ(queues_.PostAndWait([](MainDB& db) { return db.Config().ConfigSet("k", "v"); }), util::Error());
  auto [missing, notFound] = queues_.PostAndWait([](MainDB& db) { return db.Config().ConfigGet("never"); });
  EXPECT_EQ(notFound, ErrNotFound);
  // A function without result gives a plain error value.
  EXPECT_FALSE(queues_.PostAndWait([](MainDB&) {}));
}

TEST_F(DalFrameTest, RequestsQueuedBeforeFiniStillRun) {
  StartStorage();
  std::atomic<int> requests{0};
  std::atomic<int> alerts{0};
  Gate storageGate, alertGate;
  ASSERT_FALSE(queues_.Post(storageGate.Func()));
  ASSERT_FALSE(queues_.PostToAlert(alertGate.Func()));
  storageGate.WaitStarted();
  alertGate.WaitStarted();
  for (int i = 0; i < 500; ++i) ASSERT_FALSE(queues_.Post([&] { ++requests; }));
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(queues_.PostToAlert([&] { ++alerts; }));
  // The last ones queued note whether their thread had already said it was exiting.
  std::atomic<bool> storageExitedFirst{true}, alertExitedFirst{true};
  ASSERT_FALSE(queues_.Post([&] { storageExitedFirst = log_.Has("dal processor thread exiting"); }));
  ASSERT_FALSE(queues_.PostToAlert([&] { alertExitedFirst = log_.Has("dal: alert processor thread exiting"); }));

  std::thread stopper([&] { StopStorage(); });
  storageGate.Release();
  alertGate.Release();
  stopper.join();
  EXPECT_EQ(requests.load(), 500);
  EXPECT_EQ(alerts.load(), 50);
  EXPECT_FALSE(storageExitedFirst.load());
  EXPECT_FALSE(alertExitedFirst.load());
}

TEST_F(DalFrameTest, PostsAfterShutdownBeganAreRefusedAtOnceEvenOnAFullQueue) {
  StartStorage();
  Gate gate;
  ASSERT_FALSE(queues_.Post(gate.Func()));
  gate.WaitStarted();
  std::atomic<int> ran{0};
  for (int i = 0; i < 20000; ++i) ASSERT_FALSE(queues_.Post([&] { ++ran; }));

  // A poster waiting for room on the full queue when shutdown begins is refused, not left waiting.
  std::atomic<bool> lateRan{false};
  auto blocked = std::async(std::launch::async, [&] { return queues_.Post([&] { lateRan = true; }); });
  std::thread stopper([&] { StopStorage(); });
  EXPECT_EQ(blocked.get(), ErrShutdown);

  // Shutdown has begun: every post of a function is refused, the queue still full.
  bool never = false;
  EXPECT_EQ(queues_.Post([&] { never = true; }), ErrShutdown);
  EXPECT_EQ(queues_.PostToBulk([&] { never = true; }), ErrShutdown);
  EXPECT_EQ(queues_.PostToAlert([&] { never = true; }), ErrShutdown);
  auto [value, err] = queues_.PostAndWait([](MainDB& db) { return db.Config().ConfigGet("schemaver"); });
  EXPECT_EQ(err, ErrShutdown);
  EXPECT_EQ(value, "");

  gate.Release();
  stopper.join();
  EXPECT_EQ(ran.load(), 20000);
  EXPECT_FALSE(lateRan.load());
  EXPECT_FALSE(never);
  // A stop sentinel is still accepted after shutdown began.
  EXPECT_FALSE(queues_.Post(nullptr));
}

TEST_F(DalFrameTest, RequestAndBulkQueuesAreBothServedWhenBothAreFull) {
  StartStorage();
  Gate gate;
  ASSERT_FALSE(queues_.Post(gate.Func()));
  gate.WaitStarted();

  std::mutex mu;
  std::vector<char> order;  // guarded by mu
  std::promise<void> allRan;
  constexpr int kEach = 20000;
  auto record = [&](char lane) {
    return [&, lane] {
      bool last = false;
      {
        std::lock_guard lock(mu);
        order.push_back(lane);
        last = order.size() == 2 * kEach;
      }
      // Signalled after the lock is released: the test's frame, the mutex
      // with it, may end as soon as the waiter wakes.
      if (last) allRan.set_value();
    };
  };
  for (int i = 0; i < kEach; ++i) {
    ASSERT_FALSE(queues_.Post(record('R')));
    ASSERT_FALSE(queues_.PostToBulk(record('B')));
  }
  gate.Release();
  allRan.get_future().wait();
  // The storage thread has left the last function before the promise goes.
  ASSERT_FALSE(queues_.PostAndWait([](MainDB&) {}));

  // No priority: among the first 1000 functions taken both queues take a fair share.
  int requests = 0;
  for (int i = 0; i < 1000; ++i) requests += order[i] == 'R' ? 1 : 0;
  EXPECT_GT(requests, 350);
  EXPECT_LT(requests, 650);
}

TEST_F(DalFrameTest, AlertQueueHoldsOneHundredAndBlocksTheNextPoster) {
  StartStorage();
  Gate gate;
  ASSERT_FALSE(queues_.PostToAlert(gate.Func()));
  gate.WaitStarted();
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(queues_.PostToAlert([&] { ++ran; }));

  std::atomic<bool> returned{false};
  std::thread poster([&] {
    EXPECT_FALSE(queues_.PostToAlert([&] { ++ran; }));
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load()) << "the 101st post must wait while the alert-history thread is busy";

  gate.Release();
  poster.join();
  EXPECT_TRUE(returned.load());
  queues_.PostAndWaitAlert([](AlertDB&) {});
  EXPECT_EQ(ran.load(), 101);
}

// What the bulk queue holds when the stop comes (samples the intake accepted
// before it stopped) is stored, not dropped, and the stop says how many.
TEST_F(DalFrameTest, StopStoresWhatTheBulkQueueStillHolds) {
  StartStorage();
  Gate gate;
  ASSERT_FALSE(queues_.Post(gate.Func()));
  gate.WaitStarted();
  constexpr int kSamples = 5000;
  std::atomic<int> stored{0};
  for (int i = 0; i < kSamples; ++i) ASSERT_FALSE(queues_.PostToBulk([&] { ++stored; }));
  std::thread stopper([&] { StopStorage(); });
  // The stop sentinel is queued behind the gate: release once it is there.
  while (!log_.Has("dal: disabling further requests")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  gate.Release();
  stopper.join();
  EXPECT_EQ(stored.load(), kSamples);
  bool drainLine = false;
  for (const auto& l : log_.Lines()) {
    if (l.rfind("dal: stored ", 0) == 0 && l.find(" queued samples while draining the bulk queue") != std::string::npos) {
      drainLine = true;
    }
  }
  EXPECT_TRUE(drainLine);
  auto lines = log_.Only({"dal processor thread exiting", "dal: stopped sucessfully"});
  EXPECT_EQ(lines.size(), 2u);
}

// Puts one sample into a new series of files and reads it back.
void putAndReadBack(SeriesStore& files, std::uint64_t id, std::uint64_t ts, double val) {
  files.Put(id, ts, val);
  std::vector<Datapoint> out;
  EXPECT_FALSE(files.Get(id, 1, 1000, &out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Value, val);
}

// The storage's own time-series store writes under its directory while it runs
// and refuses every call once Fini stopped it.
TEST_F(DalFrameTest, SeriesStoreWritesUnderTheDirectoryAndRefusesAfterFini) {
  StartStorage();
  SeriesStore& files = storage_->SeriesFiles();
  putAndReadBack(files, 12, 300, 6);
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() + "/db/12/00012.db"));
  StopStorage();
  files.Put(12, 301, 7);
  EXPECT_TRUE(log_.Has("tsdb: WARNING: ignoring put received during shutdown"));
  std::vector<Datapoint> out;
  EXPECT_EQ(files.Get(12, 1, 1000, &out), ErrShutdown);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(log_.Has("tsdb: WARNING: failing get received during shutdown"));
  EXPECT_EQ(files.Purge({12}, 10), ErrShutdown);
  EXPECT_EQ(files.DeleteAfterDelay({12}, std::chrono::seconds(1)), ErrShutdown);
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() + "/db/12/00012.db"));
}

// A Storage started again after its Fini stores and reads samples again, in a
// store of its own start; the stopped one keeps refusing.
TEST_F(DalFrameTest, StorageStartedAgainGetsAWorkingSeriesStore) {
  StartStorage();
  SeriesStore& first = storage_->SeriesFiles();
  StopStorage();
  ASSERT_FALSE(storage_->Start());
  started_ = true;
  SeriesStore& again = storage_->SeriesFiles();
  putAndReadBack(again, 7, 300, 1.5);
  std::vector<Datapoint> out;
  EXPECT_EQ(first.Get(7, 1, 1000, &out), ErrShutdown);
}

// A post after the storage object is gone finds the queues shut: refused, no crash.
TEST_F(DalFrameTest, PostsAfterTheStorageIsGoneAreRefused) {
  StartStorage();
  StopStorage();
  storage_.reset();
  bool ran = false;
  EXPECT_EQ(queues_.Post([&] { ran = true; }), ErrShutdown);
  EXPECT_EQ(queues_.PostToBulk([&](IntakeBatch&) { ran = true; }), ErrShutdown);
  EXPECT_EQ(queues_.PostToAlert([&](AlertDB&) { ran = true; }), ErrShutdown);
  auto [value, err] = queues_.PostAndWait([](MainDB& db) { return db.Config().ConfigGet("schemaver"); });
  EXPECT_EQ(err, ErrShutdown);
  EXPECT_FALSE(ran);
}

// A directory that another process holds is refused before any database file
// is made, with the holder's pid; once the holder is gone it can be taken.
TEST_F(DalFrameTest, DirectoryLockedByAnotherProcessIsRefusedWithItsPid) {
  const std::string dir = dir_.Path() + "/db/";
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto [lock, err] = DirectoryLock::Acquire(dir);
    char c = err ? 'e' : 'k';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'k');

  auto [lock, lockErr] = DirectoryLock::Acquire(dir);
  EXPECT_EQ(lockErr.Message(), "in use by another process (pid " + std::to_string(holder) + ")");
  Storage second({dir});
  EXPECT_EQ(second.Start(), ErrDatabase);
  EXPECT_TRUE(log_.Has("dal: cannot lock the storage directory \"" + dir + "\": in use by another process (pid " +
                       std::to_string(holder) + ")"));
  EXPECT_FALSE(log_.Has("tsdb: ready"));
  EXPECT_FALSE(std::filesystem::exists(dir + "main.db"));
  std::ifstream pidFile(dir + DirectoryLock::kFileName);
  std::string pid;
  std::getline(pidFile, pid);
  EXPECT_EQ(pid, std::to_string(holder));

  (void)!::write(release[1], &c, 1);
  ::waitpid(holder, nullptr, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  StartStorage();
}

}  // namespace
}  // namespace dal
