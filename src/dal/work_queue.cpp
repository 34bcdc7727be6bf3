#include "dal/work_queue.h"

namespace dal {

WorkQueue::WorkQueue(std::vector<std::size_t> laneCapacities) : rng_(std::random_device{}()) {
  for (std::size_t c : laneCapacities) lanes_.emplace_back(c);
}

bool WorkQueue::Send(std::size_t lane, Func fn) {
  std::unique_lock lock(mu_);
  Lane& l = lanes_.at(lane);
  const bool sentinel = !fn;
  for (;;) {
    if (shutdown_ && !sentinel) return false;
    if (l.items.size() < l.capacity) break;
    l.not_full.wait(lock);
  }
  l.items.push_back(std::move(fn));
  not_empty_.notify_one();
  return true;
}

void WorkQueue::Shutdown() {
  std::lock_guard lock(mu_);
  shutdown_ = true;
  for (Lane& l : lanes_) l.not_full.notify_all();
}

WorkQueue::Func WorkQueue::Receive() {
  std::unique_lock lock(mu_);
  std::size_t nready = 0;
  for (;;) {
    nready = 0;
    for (const Lane& l : lanes_) nready += l.items.empty() ? 0 : 1;
    if (nready > 0) break;
    not_empty_.wait(lock);
  }
  // The k-th of the lanes that hold entries, k drawn with equal chance.
  std::size_t k = nready == 1 ? 0 : std::uniform_int_distribution<std::size_t>(0, nready - 1)(rng_);
  for (Lane& l : lanes_) {
    if (l.items.empty()) continue;
    if (k-- != 0) continue;
    Func fn = std::move(l.items.front());
    l.items.pop_front();
    l.not_full.notify_one();
    return fn;
  }
  return Func();  // unreachable: some lane held an entry
}

std::deque<WorkQueue::Func> WorkQueue::TakeAll(std::size_t lane) {
  std::lock_guard lock(mu_);
  Lane& l = lanes_.at(lane);
  std::deque<Func> out;
  out.swap(l.items);
  l.not_full.notify_all();
  return out;
}

std::size_t WorkQueue::Size(std::size_t lane) const {
  std::lock_guard lock(mu_);
  return lanes_.at(lane).items.size();
}

}  // namespace dal
