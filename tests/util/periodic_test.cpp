// The periodic-thread helper on a manual clock: its schedule, no pile-up of
// missed ticks, a prompt stop in every state, and submitted tasks.
#include "util/periodic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util/log.h"

namespace {

using namespace std::chrono_literals;
using Anchor = util::Periodic::Schedule::Anchor;

class PeriodicTest : public ::testing::Test {
 protected:
  // Moves the clock and waits until the periodic thread has done what is due.
  void advance(std::chrono::nanoseconds d) {
    clock_->Advance(d);
    ASSERT_TRUE(clock_->AwaitSleepers(1)) << "the periodic thread did not go back to sleep";
  }
  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
  const util::Clock::TimePoint origin_ = clock_->Now();
  std::vector<long> times_;  // written by the periodic thread while the test waits for it to sleep
};

TEST_F(PeriodicTest, RunsAfterTheFirstDelayThenOnTheGridOfItsAnchor) {
  struct Case {
    const char* name;
    util::Periodic::Schedule schedule;
    std::chrono::seconds runTakes;
    std::vector<long> want;  // run start times within the first 1800 s
  } cases[] = {
      // A ticker started with the thread: 60, 120, ... whatever a run takes.
      {"60s ticker", {60s, 60s, Anchor::kStart}, 10s, {60, 120, 180, 240}},
      // First run at 300 s lasting 20 s; the 600 s grid counts from its end.
      {"grid after first run", {300s, 600s, Anchor::kFirstRunEnd}, 20s, {300, 920, 1520}},
      // One-minute timer, then ten minutes from the end of the first run.
      {"one minute then ten", {60s, 600s, Anchor::kFirstRunEnd}, 0s, {60, 660, 1260}},
  };
  for (const auto& c : cases) {
    clock_ = std::make_shared<util::ManualClock>();
    const auto origin = clock_->Now();
    times_.clear();
    auto run = [this, origin, takes = c.runTakes] {
      times_.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock_->Now() - origin).count());
      clock_->Advance(takes);
    };
    util::Periodic p("test", c.schedule, run, clock_);
    p.Start();
    ASSERT_TRUE(clock_->AwaitSleepers(1)) << c.name;
    while (clock_->Now() - origin < 1000s + 800s) {
      clock_->Advance(1s);
      ASSERT_TRUE(clock_->AwaitSleepers(1)) << c.name;
    }
    p.Stop();
    if (c.want.size() == 4) {  // the 60 s ticker: only the first four are listed
      ASSERT_GE(times_.size(), 4u) << c.name;
      times_.resize(4);
    }
    EXPECT_EQ(times_, c.want) << c.name;
  }
}

TEST_F(PeriodicTest, AnOverrunCountsAsOneMissedTick) {
  // Ticks at 60, 120, ...; the run at 120 lasts 200 s (until 320): the ticks at
  // 180, 240 and 300 fall during it. Exactly one run follows at once (320),
  // then the grid goes on at 360.
  util::Periodic p("test", {60s, 60s, Anchor::kStart}, [this] {
    times_.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock_->Now() - origin_).count());
    if (times_.size() == 2) clock_->Advance(200s);
  }, clock_);
  p.Start();
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  advance(60s);   // 60
  advance(60s);   // 120: the long run, then the catch-up run at 320
  advance(40s);   // 360
  advance(60s);   // 420
  p.Stop();
  EXPECT_EQ(times_, (std::vector<long>{60, 120, 320, 360, 420}));
  EXPECT_EQ(p.Runs(), 5u);
}

TEST_F(PeriodicTest, StopIsPromptBeforeTheFirstRunAndBetweenRuns) {
  for (int runsBefore : {0, 1, 3}) {
    clock_ = std::make_shared<util::ManualClock>();
    std::atomic<int> runs{0};
    util::Periodic p("test", {300s, 600s, Anchor::kFirstRunEnd}, [&] { ++runs; }, clock_);
    p.Start();
    ASSERT_TRUE(clock_->AwaitSleepers(1));
    if (runsBefore > 0) advance(300s);
    for (int i = 1; i < runsBefore; i++) advance(600s);
    advance(100s);
    p.Stop();  // the clock never reaches the next tick: only a prompt stop returns
    EXPECT_EQ(runs.load(), runsBefore);
    EXPECT_EQ(clock_->Sleepers(), 0u) << "the thread has ended";
  }
}

TEST_F(PeriodicTest, StopOnTheRealClockDoesNotWaitForTheFirstDelay) {
  util::Periodic p("test", {std::chrono::hours(1), std::chrono::hours(1), Anchor::kStart}, [] {});
  p.Start();
  p.Stop();  // would take an hour if the first delay were waited out
  EXPECT_EQ(p.Runs(), 0u);
}

TEST_F(PeriodicTest, StopDuringARunReturnsOnlyAfterTheRunEnded) {
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> runEnded{false};
  util::Periodic p("test", {60s, 60s, Anchor::kStart}, [&] {
    started.set_value();
    released.wait();
    runEnded = true;
  }, clock_);
  p.Start();
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  clock_->Advance(60s);
  started.get_future().wait();
  std::atomic<bool> stopReturned{false};
  std::thread stopper([&] {
    p.Stop();
    stopReturned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopReturned.load()) << "Stop returned while the run was in progress";
  release.set_value();
  stopper.join();
  EXPECT_TRUE(runEnded.load());
  EXPECT_EQ(p.Runs(), 1u);
}

TEST_F(PeriodicTest, SubmittedTasksRunOnTheThreadWithoutMovingTheGrid) {
  std::thread::id runThread, taskThread;
  util::Periodic p("test", {60s, 60s, Anchor::kStart}, [&] {
    runThread = std::this_thread::get_id();
    times_.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock_->Now() - origin_).count());
  }, clock_);
  EXPECT_FALSE(p.Submit([] {})) << "no thread yet";
  p.Start();
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  advance(30s);
  std::promise<void> ran;
  EXPECT_TRUE(p.Submit([&] {
    taskThread = std::this_thread::get_id();
    ran.set_value();
  }));
  ran.get_future().wait();
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  advance(30s);
  advance(60s);
  p.Stop();
  EXPECT_EQ(times_, (std::vector<long>{60, 120}));
  EXPECT_EQ(runThread, taskThread);
  EXPECT_FALSE(p.Submit([] {})) << "stopped";
}

TEST_F(PeriodicTest, SubmitWaitsForTheRunInProgress) {
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> runEnded{false}, taskSawRunEnded{false};
  util::Periodic p("test", {60s, 60s, Anchor::kStart}, [&] {
    started.set_value();
    released.wait();
    runEnded = true;
  }, clock_);
  p.Start();
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  clock_->Advance(60s);
  started.get_future().wait();
  std::atomic<bool> submitted{false};
  std::thread submitter([&] {
    submitted = p.Submit([&] { taskSawRunEnded = runEnded.load(); });
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(submitted.load()) << "a task was taken during a run";
  release.set_value();
  submitter.join();
  EXPECT_TRUE(submitted.load());
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  EXPECT_TRUE(taskSawRunEnded.load());
  p.Stop();
}

TEST_F(PeriodicTest, ARunThatThrowsIsLoggedAndTheNextOneStillComes) {
  util::log::StartCapture();
  std::atomic<int> runs{0};
  util::Periodic p("ticker", {60s, 60s, Anchor::kStart}, [&] {
    if (++runs == 1) throw std::runtime_error("boom");
  }, clock_);
  p.Start();
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  advance(60s);
  advance(60s);
  p.Stop();
  util::log::StopCapture();
  EXPECT_EQ(runs.load(), 2);
  auto lines = util::log::Captured();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ticker: periodic run threw: boom"), lines.end());
}

}  // namespace
