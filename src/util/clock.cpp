/*
 * Implements the real clock on the steady and system clocks and the test clock that moves only
 * through Advance. ManualClock keeps elapsed time and the deadlines of its current sleepers under
 * one mutex, and a single condition variable wakes sleepers when time moves and wakes
 * AwaitSleepers when a sleeper comes or goes.
 */
#include "util/clock.h"

#include <algorithm>
#include <iterator>

namespace util {
namespace {

class systemClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  SystemTimePoint SystemNow() override { return std::chrono::system_clock::now(); }
  // The predicate never holds, so the wait ends only at the deadline or when stop is requested;
  // true means the deadline passed, even if a stop came at the same moment.
  bool SleepUntil(TimePoint deadline, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Only the deadline or the stop token can end this wait.
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested() || std::chrono::steady_clock::now() >= deadline;
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  // One shared instance, made on first use, serves every caller.
  static const auto clock = std::make_shared<systemClock>();
  return clock;
}

std::int64_t UnixSeconds(Clock::SystemTimePoint t) {
  // Floors, so half a second before the epoch gives -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::uint64_t UnixNow() { return static_cast<std::uint64_t>(UnixSeconds(SystemClock()->SystemNow())); }

ManualClock::ManualClock(SystemTimePoint start) : systemStart_(start) {}

Clock::TimePoint ManualClock::Now() {
  std::lock_guard lock(mu_);
  return nowLocked();
}

Clock::SystemTimePoint ManualClock::SystemNow() {
  std::lock_guard lock(mu_);
  return systemStart_ + std::chrono::duration_cast<SystemTimePoint::duration>(elapsed_);
}

bool ManualClock::SleepUntil(TimePoint deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The deadline is registered and announced before waiting so that AwaitSleepers sees this thread
  // as asleep.
  auto it = deadlines_.insert(deadline);
  cv_.notify_all();
  // The wait returns the predicate's result, so a stop before the deadline yields false.
  const bool came = cv_.wait(lock, stop, [&] { return nowLocked() >= deadline; });
  deadlines_.erase(it);
  cv_.notify_all();
  return came;
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  elapsed_ += d;
  cv_.notify_all();
}

std::size_t ManualClock::pendingLocked() const {
  // Counts deadlines strictly after now: a sleeper whose deadline has come but which has not woken
  // yet no longer counts.
  return static_cast<std::size_t>(std::distance(deadlines_.upper_bound(nowLocked()), deadlines_.end()));
}

bool ManualClock::AwaitSleepers(std::size_t n, std::chrono::milliseconds realTimeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, realTimeout, [&] { return pendingLocked() >= n; });
}

std::size_t ManualClock::Sleepers() {
  std::lock_guard lock(mu_);
  return pendingLocked();
}

}  // namespace util
