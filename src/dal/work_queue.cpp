/*
 * Implements BasicWorkQueue's lanes under the single mutex mu_. Senders wait on their lane's
 * not_full and wake the owner through not_empty_. The owner takes entries with Receive, ReceiveRun
 * or ExtendRun and signals not_full after removing them. DrawLocked gives each non-empty lane an
 * equal chance at every draw. The explicit instantiations at the end provide the two queue types,
 * WorkQueue and StorageQueue.
 */
#include "dal/work_queue.h"

#include <algorithm>

namespace dal {

template <typename F>
BasicWorkQueue<F>::BasicWorkQueue(std::vector<std::size_t> laneCapacities) : rng_(std::random_device{}()) {
  for (std::size_t c : laneCapacities) lanes_.emplace_back(c);
}

template <typename F>
bool BasicWorkQueue<F>::Send(std::size_t lane, Func fn) {
  std::unique_lock lock(mu_);
  Lane& l = lanes_.at(lane);
  // The empty function is the stop sentinel. It is accepted after Shutdown and still waits for
  // room, so it lands behind every function already queued.
  const bool sentinel = !fn;
  for (;;) {
    // Checked on every wakeup, so a sender that blocked for room before Shutdown is refused once
    // it wakes.
    if (shutdown_ && !sentinel) return false;
    if (l.items.size() < l.capacity) break;
    l.not_full.wait(lock);
  }
  l.items.push_back(std::move(fn));
  // While the owner extends a run on this lane, it is woken only once the lane holds extendWant_
  // entries, or by the deadline. For example, max 100 with 40 taken gives extendWant_ 60, so the
  // 60th queued entry wakes it. Sends to other lanes wake it at once.
  if (!extending_ || lane != extendLane_ || l.items.size() >= extendWant_) not_empty_.notify_one();
  return true;
}

template <typename F>
void BasicWorkQueue<F>::Shutdown() {
  std::lock_guard lock(mu_);
  shutdown_ = true;
  for (Lane& l : lanes_) l.not_full.notify_all();
}

template <typename F>
std::size_t BasicWorkQueue<F>::DrawLocked() {
  std::size_t nready = 0;
  for (const Lane& l : lanes_) nready += l.items.empty() ? 0 : 1;
  if (nready == 0) return lanes_.size();
  // The k-th of the lanes that hold entries, k drawn with equal chance.
  std::size_t k = nready == 1 ? 0 : std::uniform_int_distribution<std::size_t>(0, nready - 1)(rng_);
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    if (lanes_[i].items.empty()) continue;
    if (k-- == 0) return i;
  }
  return lanes_.size();  // unreachable: some lane held an entry
}

template <typename F>
F BasicWorkQueue<F>::Receive() {
  std::unique_lock lock(mu_);
  std::size_t lane = DrawLocked();
  while (lane == lanes_.size()) {
    not_empty_.wait(lock);
    lane = DrawLocked();
  }
  Lane& l = lanes_[lane];
  Func fn = std::move(l.items.front());
  l.items.pop_front();
  // One slot freed, so one waiting sender of this lane may proceed.
  l.not_full.notify_one();
  return fn;
}

template <typename F>
std::optional<F> BasicWorkQueue<F>::ReceiveRun(std::size_t runLane, std::size_t max, std::vector<Func>* run) {
  std::unique_lock lock(mu_);
  std::size_t lane = DrawLocked();
  while (lane == lanes_.size()) {
    not_empty_.wait(lock);
    lane = DrawLocked();
  }
  std::size_t taken = 0;
  for (;;) {
    if (lane == lanes_.size()) break;
    Lane& l = lanes_[lane];
    // Every entry is drawn anew, as in Receive. A draw that lands on another lane ends the run and
    // returns that entry, which may be a stop sentinel.
    if (lane != runLane) {
      Func fn = std::move(l.items.front());
      l.items.pop_front();
      l.not_full.notify_one();
      return fn;
    }
    // The run is full: the entry just drawn stays queued.
    if (taken == max) break;
    run->push_back(std::move(l.items.front()));
    l.items.pop_front();
    taken++;
    lane = DrawLocked();
  }
  // Several slots may have been freed, so every waiting sender of the lane is woken.
  if (taken > 0) lanes_[runLane].not_full.notify_all();
  return std::nullopt;
}

template <typename F>
std::size_t BasicWorkQueue<F>::ExtendRun(std::size_t runLane, std::size_t max,
                                         std::chrono::steady_clock::time_point deadline, std::vector<Func>* run) {
  std::unique_lock lock(mu_);
  Lane& l = lanes_.at(runLane);
  std::size_t taken = 0;
  auto otherWaiting = [&] {
    for (std::size_t i = 0; i < lanes_.size(); ++i) {
      if (i != runLane && !lanes_[i].items.empty()) return true;
    }
    return false;
  };
  bool timedOut = false;
  // Stops as soon as another lane holds an entry, so work on other lanes waits at most for the run
  // gathered so far.
  while (run->size() < max && !otherWaiting()) {
    if (!l.items.empty()) {
      run->push_back(std::move(l.items.front()));
      l.items.pop_front();
      taken++;
      continue;
    }
    // After a timeout, one more pass takes what the lane holds, and then the loop stops.
    if (timedOut) break;
    extending_ = true;
    extendLane_ = runLane;
    extendWant_ = max - run->size();
    timedOut = not_empty_.wait_until(lock, deadline) == std::cv_status::timeout;
    // Cleared under the lock after waking, so senders never see the flag while the owner is not
    // waiting.
    extending_ = false;
  }
  if (taken > 0) l.not_full.notify_all();
  return taken;
}

template <typename F>
std::deque<F> BasicWorkQueue<F>::TakeAll(std::size_t lane) {
  std::lock_guard lock(mu_);
  Lane& l = lanes_.at(lane);
  std::deque<Func> out;
  // The swap leaves the lane empty and frees all of its capacity at once.
  out.swap(l.items);
  l.not_full.notify_all();
  return out;
}

template <typename F>
std::size_t BasicWorkQueue<F>::TakeUpTo(std::size_t lane, std::size_t max, std::vector<Func>* out) {
  std::lock_guard lock(mu_);
  Lane& l = lanes_.at(lane);
  const std::size_t n = std::min(max, l.items.size());
  for (std::size_t i = 0; i < n; ++i) {
    out->push_back(std::move(l.items.front()));
    l.items.pop_front();
  }
  if (n > 0) l.not_full.notify_all();
  return n;
}

template <typename F>
std::size_t BasicWorkQueue<F>::Size(std::size_t lane) const {
  std::lock_guard lock(mu_);
  return lanes_.at(lane).items.size();
}

template class BasicWorkQueue<std::function<void()>>;
template class BasicWorkQueue<StorageFunc>;

}  // namespace dal
