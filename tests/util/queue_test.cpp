/*
 * Tests for util::BoundedQueue covering FIFO order, blocking at capacity, rendezvous at capacity
 * zero, Close waking waiters while queued items drain, timed receive results, and no lost items
 * under many threads. Each blocking check sleeps 50 ms so another thread can reach its wait before
 * a flag is read.
 */
#include "util/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, KeepsOrderAndBlocksWhenFull) {
  util::BoundedQueue<int> q(2);
  ASSERT_TRUE(q.Send(1));
  ASSERT_TRUE(q.Send(2));
  std::atomic<bool> sent{false};
  std::thread t([&] {
    q.Send(3);
    sent = true;
  });
  // The sleep gives the sender time to block inside Send(3); the flag must still be false after
  // it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent) << "a send on a full queue must wait";
  // Taking 1 frees a slot, so the blocked Send(3) can finish and join returns; 3 then sits behind
  // 2, which keeps the order.
  EXPECT_EQ(*q.Receive(), 1);
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(*q.Receive(), 2);
  EXPECT_EQ(*q.Receive(), 3);
}

TEST(BoundedQueue, CapacityZeroSenderWaitsForTheTaker) {
  util::BoundedQueue<int> q(0);
  std::atomic<bool> returned{false};
  std::thread t([&] {
    q.Send(7);
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned) << "a rendezvous send returns only once taken";
  // With capacity zero an item can only go straight to a waiting receiver, and there is none here,
  // so TrySend fails even though a sender is blocked.
  EXPECT_FALSE(q.TrySend(8)) << "nothing can be queued without a taker";
  EXPECT_EQ(*q.Receive(), 7);
  t.join();
  EXPECT_TRUE(returned);
}

TEST(BoundedQueue, CloseWakesWaitersAndDrainsQueuedItems) {
  util::BoundedQueue<int> q(4);
  q.Send(1);
  q.Close();
  EXPECT_FALSE(q.Send(2)) << "sends after close are refused";
  EXPECT_EQ(*q.Receive(), 1) << "queued items survive the close";
  EXPECT_FALSE(q.Receive().has_value());

  util::BoundedQueue<int> empty(1);
  // This receiver blocks on an empty queue, and only Close can wake it with an empty result;
  // otherwise join would hang.
  std::thread t([&] { EXPECT_FALSE(empty.Receive().has_value()); });
  std::this_thread::sleep_for(20ms);
  empty.Close();
  t.join();
}

TEST(BoundedQueue, ReceiveUntilTimesOutOrTakes) {
  util::BoundedQueue<int> q(1);
  int v = 0;
  // On an empty open queue ReceiveFor waits the full 10 ms and reports kTimeout; after Close with
  // nothing queued it reports kClosed instead.
  EXPECT_EQ(q.ReceiveFor(10ms, &v), util::RecvStatus::kTimeout);
  q.Send(5);
  EXPECT_EQ(q.ReceiveFor(10ms, &v), util::RecvStatus::kItem);
  EXPECT_EQ(v, 5);
  q.Close();
  EXPECT_EQ(q.ReceiveFor(10ms, &v), util::RecvStatus::kClosed);
}

TEST(BoundedQueue, ManyProducersAndConsumersLoseNothing) {
  util::BoundedQueue<int> q(8);
  constexpr int kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; p++) {
    threads.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; i++) q.Send(i);
    });
  }
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; c++) {
    consumers.emplace_back([&] {
      while (auto v = q.Receive()) sum += *v;
    });
  }
  // Producers are joined before Close so every Send has completed; consumers then drain until
  // Receive yields empty. Each producer sends 1..2000, whose sum is 2000*2001/2 = 2001000, so the
  // four of them give 8004000.
  for (auto& t : threads) t.join();
  q.Close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(sum.load(), 4L * kPerProducer * (kPerProducer + 1) / 2);
}

}  // namespace
