// util::Periodic: a long-lived thread that runs one function on a schedule.
//
// Construct it with a Schedule (first delay, period, and where the period's
// grid starts), the function to run and a util::Clock (util/clock.h; tests
// pass a ManualClock). Start() starts the thread; the first run comes
// firstDelay after Start, the later ones every period on a fixed grid that
// begins either at Start (Anchor::kStart: runs at firstDelay, firstDelay +
// period, ...) or at the end of the first run (Anchor::kFirstRunEnd). Runs
// never overlap and ticks never pile up: when a run overruns one or more
// ticks, they count as one missed tick and the next run starts as soon as the
// late one ends; after it the grid goes on as before.
//
// Stop() is prompt in every state: during the first delay or between runs it
// wakes the thread at once; during a run (or a submitted task) that run
// finishes first. It returns once the thread has ended, is idempotent and runs
// from the destructor too. Submit(task) hands a one-off task to the same
// thread (for example an on-demand refresh): it returns true once the thread
// has taken the task, which it does between runs, so it waits while a run is
// in progress; it returns false at once when the thread is not running or
// stopping. Tasks do not move the grid.
//
// Start and Stop are called by the owner's controlling thread; Submit from
// any thread. The function and the tasks run on the periodic thread; an
// exception escaping one is logged and the thread goes on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "util/clock.h"

namespace util {

class Periodic {
 public:
  using Duration = std::chrono::nanoseconds;

  struct Schedule {
    enum class Anchor { kStart, kFirstRunEnd };
    Duration firstDelay{0};
    Duration period{0};  // above zero
    Anchor anchor = Anchor::kStart;
  };

  // name only tags the log line of an escaping exception.
  Periodic(std::string name, Schedule schedule, std::function<void()> run,
           std::shared_ptr<Clock> clock = SystemClock());
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;
  ~Periodic();

  void Start();
  void Stop();
  bool Submit(std::function<void()> task);

  // The number of runs that ended (not counting tasks).
  std::uint64_t Runs() const;

 private:
  void loop();
  // Waits, with mu_ held through lock, until deadline, a task or a stop.
  // Returns false on stop; takes and runs the tasks it finds on the way.
  bool waitForTick(std::unique_lock<std::mutex>& lock, Clock::TimePoint deadline);
  void runGuarded(const std::function<void()>& fn, const char* what);

  const std::string name_;
  const Schedule schedule_;
  const std::function<void()> run_;
  const std::shared_ptr<Clock> clock_;
  std::thread thread_;  // touched by Start and Stop only

  mutable std::mutex mu_;
  // Guarded by mu_: the state, the submitted tasks with their tickets, the
  // wake-up source of the thread's sleep (replaced after each wake-up), the
  // run count.
  bool running_ = false;
  bool stopping_ = false;
  std::deque<std::function<void()>> tasks_;
  std::uint64_t submitted_ = 0;
  std::uint64_t taken_ = 0;
  std::stop_source wake_;
  std::uint64_t runs_ = 0;
  std::condition_variable taken_cv_;  // a task was taken, or the thread stops
};

}  // namespace util
