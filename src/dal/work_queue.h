// dal::WorkQueue: the queue of function objects in front of a database thread.
//
// One queue holds one or more lanes, each a bounded first-in first-out list
// with its own capacity, under a single mutex, so that its owner thread can
// wait for work on all lanes at once. The storage thread's queue
// (StorageQueue) has two lanes, request and bulk; its entries take the intake
// batch of their run (intake_batch.h), which requests, run alone, are not given
// (nullptr). The alert-history thread's queue (WorkQueue) has one lane of
// functions taking nothing.
//
// Shutdown is decided under the queue's own lock: once Shutdown() has run, a
// function is refused with false, also when its sender was already waiting for
// room, while a stop sentinel (the empty function) is still accepted. So a
// racing post is either queued ahead of the sentinel, and runs, or refused;
// never queued behind it.
//
// Any thread may send; one owner thread receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

namespace dal {

class IntakeBatch;

// F: a function object type whose empty value (false when tested) is the stop sentinel.
template <typename F>
class BasicWorkQueue {
 public:
  using Func = F;

  explicit BasicWorkQueue(std::vector<std::size_t> laneCapacities);
  BasicWorkQueue(const BasicWorkQueue&) = delete;
  BasicWorkQueue& operator=(const BasicWorkQueue&) = delete;

  // Queues fn on the lane, waiting while it is full. Returns false, without
  // queuing, when fn is a function and shutdown has begun.
  bool Send(std::size_t lane, Func fn);

  // From now on every function is refused; waiting senders of functions wake and are refused.
  void Shutdown();

  // Takes the next entry, waiting until one exists. When several lanes hold
  // entries, one of them is chosen at random with equal chance; within a lane
  // the order is first-in first-out. An empty result is a stop sentinel.
  Func Receive();
  // Takes entries exactly as repeated Receive calls would, waiting until one
  // exists, but gathers a run of consecutive entries chosen from runLane:
  // entries of runLane are appended to *run (at most max) until the draw
  // picks another lane or runLane is empty. The entry of another lane that
  // ended the run (or came first) is returned; none when the run ended
  // otherwise. A returned empty function is a stop sentinel.
  std::optional<Func> ReceiveRun(std::size_t runLane, std::size_t max, std::vector<Func>* run);

  // Extends a run taken by ReceiveRun: appends entries of runLane to *run
  // until run holds max entries, another lane holds an entry, or the deadline
  // passes (what the lane holds then is taken too, up to max). The owner is
  // not woken for each entry meanwhile. Returns how many were appended.
  std::size_t ExtendRun(std::size_t runLane, std::size_t max, std::chrono::steady_clock::time_point deadline,
                        std::vector<Func>* run);
  // Appends up to max entries of the lane to *out, in order, without waiting;
  // returns how many were taken.
  std::size_t TakeUpTo(std::size_t lane, std::size_t max, std::vector<Func>* out);

  // Takes every entry queued on the lane, in order, without waiting.
  std::deque<Func> TakeAll(std::size_t lane);

  std::size_t Size(std::size_t lane) const;

 private:
  struct Lane {
    explicit Lane(std::size_t c) : capacity(c) {}
    const std::size_t capacity;
    std::deque<Func> items;
    std::condition_variable not_full;
  };

  // mu_ held: the lane of the next entry, drawn among the lanes that hold
  // entries; lanes_.size() when all are empty.
  std::size_t DrawLocked();

  mutable std::mutex mu_;
  // Guarded by mu_: the lanes' contents, the shutdown flag and the lane chooser.
  std::deque<Lane> lanes_;
  bool shutdown_ = false;
  std::minstd_rand rng_;
  // While the owner extends a run it waits for the deadline, not for each
  // entry of its lane: a sender to that lane wakes it only once the lane
  // holds what the run still takes (an entry of another lane wakes it at once).
  std::size_t extendLane_ = 0;
  std::size_t extendWant_ = 0;
  bool extending_ = false;
  std::condition_variable not_empty_;
};

// An entry of the storage thread's queue: given the intake batch of its run
// on the bulk lane, nullptr on the request lane.
using StorageFunc = std::function<void(IntakeBatch*)>;
using StorageQueue = BasicWorkQueue<StorageFunc>;
using WorkQueue = BasicWorkQueue<std::function<void()>>;

}  // namespace dal
