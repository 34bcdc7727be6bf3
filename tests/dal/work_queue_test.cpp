#include "dal/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace dal {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRun = 0, kOther = 1;

// The owner waits for the deadline rather than for each entry: what came
// meanwhile is in the run when it returns.
TEST(WorkQueueExtendRun, EntriesSentWhileItWaitsAreTakenAtTheDeadline) {
  WorkQueue q({100, 100});
  std::vector<WorkQueue::Func> run;
  std::atomic<Clock::rep> sentAt{0};
  const auto start = Clock::now();
  std::thread sender([&] {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.Send(kRun, [] {}));
    sentAt = Clock::now().time_since_epoch().count();
  });
  q.ExtendRun(kRun, 100, start + 1s, &run);
  sender.join();
  if (Clock::time_point(Clock::duration(sentAt.load())) >= start + 1s) GTEST_SKIP() << "the sender ran too late";
  EXPECT_EQ(run.size(), 5u);
  EXPECT_EQ(q.Size(kRun), 0u);
}

TEST(WorkQueueExtendRun, AFullRunEndsItBeforeTheDeadline) {
  WorkQueue q({100, 100});
  std::vector<WorkQueue::Func> run;
  std::thread sender([&] {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.Send(kRun, [] {}));
  });
  const auto start = Clock::now();
  EXPECT_EQ(q.ExtendRun(kRun, 3, start + 600s, &run), 3u);
  sender.join();
  EXPECT_LT(Clock::now() - start, 300s);
  EXPECT_EQ(run.size(), 3u);
  EXPECT_EQ(q.Size(kRun), 2u) << "the rest stays queued";
}

// The owner is woken once the lane holds as many entries as the run still
// takes, not one more: the last entry that fills the run must not wait for the
// deadline.
TEST(WorkQueueExtendRun, ExactlyWhatTheRunStillTakesEndsItBeforeTheDeadline) {
  WorkQueue q({100, 100});
  std::vector<WorkQueue::Func> run(2, [] {});  // what ReceiveRun already took
  std::thread sender([&] {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.Send(kRun, [] {}));
  });
  const auto start = Clock::now();
  EXPECT_EQ(q.ExtendRun(kRun, 5, start + 60s, &run), 3u);
  const auto took = Clock::now() - start;
  sender.join();
  EXPECT_LT(took, 10s);
  EXPECT_EQ(run.size(), 5u);
  EXPECT_EQ(q.Size(kRun), 0u);
}

TEST(WorkQueueExtendRun, AnEntryOfAnotherLaneEndsItAtOnce) {
  WorkQueue q({100, 100});
  std::vector<WorkQueue::Func> run;
  std::thread sender([&] {
    ASSERT_TRUE(q.Send(kRun, [] {}));
    ASSERT_TRUE(q.Send(kOther, [] {}));
  });
  const auto start = Clock::now();
  q.ExtendRun(kRun, 100, start + 600s, &run);
  sender.join();
  EXPECT_LT(Clock::now() - start, 300s);
  EXPECT_EQ(q.Size(kOther), 1u) << "the other lane's entry is left for Receive";
  EXPECT_EQ(run.size() + q.Size(kRun), 1u);
}

}  // namespace
}  // namespace dal
