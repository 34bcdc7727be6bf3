// util::Clock: the one clock interface of the program. Everything that reads
// the time or waits for a moment to come takes a std::shared_ptr<Clock>, so
// that a test can drive it with a ManualClock instead of sleeping.
//
//   Now()         monotonic time, for schedules and waits (never jumps);
//   SystemNow()   calendar time, for timestamps and cut-offs (Unix seconds
//                 through UnixSeconds);
//   SleepUntil()  waits until Now() reaches a deadline, or until the stop token
//                 is triggered (a stop, or any wake-up its owner wants):
//                 returns true when the deadline came, false when woken.
//
// SystemClock() is the real clock. ManualClock moves only when a test calls
// Advance; both of its times move together, and every sleeper whose deadline
// has come wakes. Its AwaitSleepers lets a test wait until the threads under
// test have done all the work due so far and sleep again.
//
// Every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>

namespace util {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using SystemTimePoint = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  virtual SystemTimePoint SystemNow() = 0;
  // True once Now() >= deadline; false as soon as stop is (or already was) requested.
  virtual bool SleepUntil(TimePoint deadline, std::stop_token stop) = 0;
};

// The real clock (one process-wide instance).
std::shared_ptr<Clock> SystemClock();

// Whole seconds since the Unix epoch (negative before it).
std::int64_t UnixSeconds(Clock::SystemTimePoint t);
// The real clock's time now in whole seconds since the Unix epoch: the time
// stamp of a sample or a row made now.
std::uint64_t UnixNow();

// A clock for tests that moves only when told to.
class ManualClock final : public Clock {
 public:
  // Starts at the given calendar time (the monotonic time starts at an arbitrary point).
  explicit ManualClock(SystemTimePoint start = SystemTimePoint(std::chrono::seconds(1'000'000'000)));
  explicit ManualClock(std::int64_t unixSeconds) : ManualClock(SystemTimePoint(std::chrono::seconds(unixSeconds))) {}

  TimePoint Now() override;
  SystemTimePoint SystemNow() override;
  bool SleepUntil(TimePoint deadline, std::stop_token stop) override;

  // Moves both times forward and wakes the sleepers whose deadline has come.
  void Advance(std::chrono::nanoseconds d);
  // Waits until at least n threads sleep on a deadline that has not come yet,
  // that is until they have done everything due up to Now(). Gives up after
  // realTimeout of real time and returns false.
  bool AwaitSleepers(std::size_t n = 1, std::chrono::milliseconds realTimeout = std::chrono::seconds(20));
  // The number of threads sleeping on a deadline that has not come yet.
  std::size_t Sleepers();

 private:
  std::mutex mu_;
  // Guarded by mu_: the time elapsed since the start and the sleepers waiting
  // for a deadline that has not come yet.
  std::chrono::nanoseconds elapsed_{0};
  std::multiset<TimePoint> deadlines_;
  std::condition_variable_any cv_;  // time moved or a sleeper came or went
  const SystemTimePoint systemStart_;
  const TimePoint steadyStart_{std::chrono::hours(1)};

  TimePoint nowLocked() const { return steadyStart_ + elapsed_; }
  std::size_t pendingLocked() const;
};

}  // namespace util
