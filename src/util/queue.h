// util::BoundedQueue: a bounded blocking first-in first-out queue with close.
//
// Send blocks while the queue holds `capacity` items. Capacity 0 is a
// rendezvous: the sender waits until a taker has taken its item. Receive blocks
// until an item arrives or the queue is closed and drained. Close wakes every
// waiter; items already queued can still be received, new sends are refused.
// Safe for any number of senders and receivers on any threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace util {

enum class RecvStatus { kItem, kTimeout, kClosed };

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Queues item, waiting while full (or, for capacity 0, until it is taken).
  // Returns false, without queuing, when the queue is closed.
  bool Send(T item) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < slots(); });
    if (closed_) return false;
    items_.push_back(std::move(item));
    const std::uint64_t ticket = ++sent_;
    not_empty_.notify_one();
    if (capacity_ == 0) taken_cv_.wait(lock, [&] { return closed_ || taken_ >= ticket; });
    return true;
  }

  // Queues item only when that needs no waiting (capacity 0: never).
  bool TrySend(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || capacity_ == 0 || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    ++sent_;
    not_empty_.notify_one();
    return true;
  }

  // Takes the next item; nullopt once the queue is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return takeLocked();
  }

  // Takes the next item, waiting at most until deadline.
  template <typename Clock, typename Dur>
  RecvStatus ReceiveUntil(std::chrono::time_point<Clock, Dur> deadline, T* out) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); })) return RecvStatus::kTimeout;
    auto item = takeLocked();
    if (!item) return RecvStatus::kClosed;
    if (out) *out = std::move(*item);
    return RecvStatus::kItem;
  }

  template <typename Rep, typename Period>
  RecvStatus ReceiveFor(std::chrono::duration<Rep, Period> wait, T* out) {
    return ReceiveUntil(std::chrono::steady_clock::now() + wait, out);
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return takeLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    taken_cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  std::size_t slots() const { return capacity_ == 0 ? 1 : capacity_; }

  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    not_full_.notify_one();
    taken_cv_.notify_all();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  // Guarded by mu_: the items, the closed flag and the send/take counters.
  std::deque<T> items_;
  bool closed_ = false;
  std::uint64_t sent_ = 0;
  std::uint64_t taken_ = 0;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable taken_cv_;
};

}  // namespace util
