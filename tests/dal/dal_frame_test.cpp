// Storage start and stop, the three queues and the post-and-wait pattern.
#include "dal/dal.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dal/main_db.h"
#include "storage_fixture.h"

namespace dal {
namespace {

using dal::testing::LogCapture;
using dal::testing::TempDir;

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
  void StartStorage() {
    ASSERT_FALSE(Start(dir_.Path() + "/db", false));
    started_ = true;
  }
  void TearDown() override {
    if (started_) Fini();
  }
  void StopStorage() {
    Fini();
    started_ = false;
  }

  TempDir dir_;
  LogCapture log_;
  bool started_ = false;
};

TEST_F(DalFrameTest, EmptyDirectoryIsRefusedBeforeAnythingIsCreated) {
  EXPECT_EQ(Start("", false), ErrBadInput);
  EXPECT_TRUE(log_.Has("dal: path is empty"));
  EXPECT_FALSE(log_.Has("tsdb: ready"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path()));
}

// A start that fails at a database open returns ErrDatabase; when the main
// database fails, alert.db is never created.
TEST_F(DalFrameTest, StartFailsWhenADatabaseCannotBeOpened) {
  struct Case {
    const char* blocked;  // the database file that is a directory instead
    const char* logPrefix;
    const char* other;  // the other database file
    bool otherCreated;
  } cases[] = {
      {"main.db", "cannot open main db: ", "alert.db", false},
      {"alert.db", "cannot open alert db:", "main.db", true},
  };
  for (const auto& c : cases) {
    TempDir d;
    std::filesystem::create_directories(d.File(c.blocked));
    LogCapture log;
    EXPECT_EQ(Start(d.Path(), false), ErrDatabase) << c.blocked;
    EXPECT_TRUE(log.HasPrefix(c.logPrefix)) << c.blocked;
    EXPECT_FALSE(log.Has("dal: started")) << c.blocked;
    EXPECT_EQ(std::filesystem::exists(d.File(c.other)), c.otherCreated) << c.blocked;
  }
  // The next start stops what the failed one left running.
  StartStorage();
}

// korvane-server returns from main with status 1 after a failed start; the
// threads that start left running must not turn that exit into an abort.
TEST(DalFrameDeathTest, ProcessExitsNormallyAfterAFailedStart) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir d;
  std::filesystem::create_directories(d.File("main.db"));
  EXPECT_EXIT(
      {
        Start(d.Path(), false);
        std::exit(1);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST_F(DalFrameTest, DirectoryGetsTrailingSlashAndPrivateFiles) {
  StartStorage();
  EXPECT_EQ(Directory(), dir_.Path() + "/db/");
  EXPECT_EQ(testing::FileMode(dir_.Path() + "/db"), 0700u);
  EXPECT_EQ(testing::FileMode(dir_.File("db/main.db")), 0600u);
  EXPECT_EQ(testing::FileMode(dir_.File("db/alert.db")), 0600u);
  StopStorage();

  // A directory given with its slash is kept as it is.
  ASSERT_FALSE(Start(dir_.Path() + "/db/", true));
  started_ = true;
  EXPECT_EQ(Directory(), dir_.Path() + "/db/");
  EXPECT_TRUE(Debug());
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
  auto [version, err] = PostAndWait([](MainDB& db) { return db.ConfigGet("schemaver"); });
  EXPECT_FALSE(err);
  EXPECT_EQ(version, "3");
  EXPECT_EQ(PostAndWait([](MainDB& db) { return db.ConfigSet("k", "v"); }), util::Error());
  auto [missing, notFound] = PostAndWait([](MainDB& db) { return db.ConfigGet("never"); });
  EXPECT_EQ(notFound, ErrNotFound);
  // A function without result gives a plain error value.
  EXPECT_FALSE(PostAndWait([](MainDB&) {}));
}

TEST_F(DalFrameTest, RequestsQueuedBeforeFiniStillRun) {
  StartStorage();
  std::atomic<int> requests{0};
  std::atomic<int> alerts{0};
  Gate storageGate, alertGate;
  ASSERT_FALSE(Post(storageGate.Func()));
  ASSERT_FALSE(PostToAlert(alertGate.Func()));
  storageGate.WaitStarted();
  alertGate.WaitStarted();
  for (int i = 0; i < 500; ++i) ASSERT_FALSE(Post([&] { ++requests; }));
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(PostToAlert([&] { ++alerts; }));
  // The last ones queued note whether their thread had already said it was exiting.
  std::atomic<bool> storageExitedFirst{true}, alertExitedFirst{true};
  ASSERT_FALSE(Post([&] { storageExitedFirst = log_.Has("dal processor thread exiting"); }));
  ASSERT_FALSE(PostToAlert([&] { alertExitedFirst = log_.Has("dal: alert processor thread exiting"); }));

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
  ASSERT_FALSE(Post(gate.Func()));
  gate.WaitStarted();
  std::atomic<int> ran{0};
  for (int i = 0; i < 20000; ++i) ASSERT_FALSE(Post([&] { ++ran; }));

  // A poster waiting for room on the full queue when shutdown begins is refused, not left waiting.
  std::atomic<bool> lateRan{false};
  auto blocked = std::async(std::launch::async, [&] { return Post([&] { lateRan = true; }); });
  std::thread stopper([&] { StopStorage(); });
  EXPECT_EQ(blocked.get(), ErrShutdown);

  // Shutdown has begun: every post of a function is refused, the queue still full.
  bool never = false;
  EXPECT_EQ(Post([&] { never = true; }), ErrShutdown);
  EXPECT_EQ(PostToBulk([&] { never = true; }), ErrShutdown);
  EXPECT_EQ(PostToAlert([&] { never = true; }), ErrShutdown);
  auto [value, err] = PostAndWait([](MainDB& db) { return db.ConfigGet("schemaver"); });
  EXPECT_EQ(err, ErrShutdown);
  EXPECT_EQ(value, "");

  gate.Release();
  stopper.join();
  EXPECT_EQ(ran.load(), 20000);
  EXPECT_FALSE(lateRan.load());
  EXPECT_FALSE(never);
  // A stop sentinel is still accepted after shutdown began.
  EXPECT_FALSE(Post(nullptr));
}

TEST_F(DalFrameTest, RequestAndBulkQueuesAreBothServedWhenBothAreFull) {
  StartStorage();
  Gate gate;
  ASSERT_FALSE(Post(gate.Func()));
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
    ASSERT_FALSE(Post(record('R')));
    ASSERT_FALSE(PostToBulk(record('B')));
  }
  gate.Release();
  allRan.get_future().wait();
  // The storage thread has left the last function before the promise goes.
  ASSERT_FALSE(PostAndWait([](MainDB&) {}));

  // No priority: among the first 1000 functions taken both queues take a fair share.
  int requests = 0;
  for (int i = 0; i < 1000; ++i) requests += order[i] == 'R' ? 1 : 0;
  EXPECT_GT(requests, 350);
  EXPECT_LT(requests, 650);
}

TEST_F(DalFrameTest, AlertQueueHoldsOneHundredAndBlocksTheNextPoster) {
  StartStorage();
  Gate gate;
  ASSERT_FALSE(PostToAlert(gate.Func()));
  gate.WaitStarted();
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(PostToAlert([&] { ++ran; }));

  std::atomic<bool> returned{false};
  std::thread poster([&] {
    EXPECT_FALSE(PostToAlert([&] { ++ran; }));
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load()) << "the 101st post must wait while the alert-history thread is busy";

  gate.Release();
  poster.join();
  EXPECT_TRUE(returned.load());
  PostAndWaitAlert([](AlertDB&) {});
  EXPECT_EQ(ran.load(), 101);
}

}  // namespace
}  // namespace dal
