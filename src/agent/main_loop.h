// The agent's two loops. MainLoop runs on the main thread: an initial random
// delay, the first sampling pass (which waits for the access-log thread's
// first pass, at most LoopTiming::access_log_wait), the three reports, then
// one pass per report interval with the reports resent when the dashboard
// signature changes or more than the resend period passed since the last
// source-information report. A report the server did not take goes again at
// later passes, with a growing wait (ReportRetry), until it is taken. SIGTERM
// and SIGINT end it; other signals are ignored. AccessLogThread runs the
// access-log passes on a thread of its own with a fixed period.
//
// The work itself comes in through LoopHooks and the main loop reads the
// time from a util::Clock, so tests drive the loops with short periods, a
// scripted SignalWaiter and a ManualClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/report_retry.h"
#include "agent/signals.h"
#include "util/clock.h"

namespace agent {

struct LoopHooks {
  std::function<void()> sampling_pass;  // main thread
  // The three reports, sent in this order; each returns true once the server
  // took it (the instance report also when there was none to send).
  std::function<bool()> send_graphs;
  std::function<bool()> send_info;
  std::function<bool()> send_instance;     // after the time of the info report is noted
  std::function<std::string()> signature;  // dashboard signature
  std::function<void()> access_log_pass;   // access-log thread
};

struct LoopTiming {
  std::chrono::steady_clock::duration report_interval = std::chrono::seconds(50);
  std::chrono::steady_clock::duration access_log_period = std::chrono::seconds(50);
  // All three reports go again after this, and a report not taken waits at
  // most this long (in whole report intervals) before it goes again.
  std::chrono::steady_clock::duration resend_after = std::chrono::seconds(600);
  std::chrono::steady_clock::duration initial_delay{};
  // The longest the main thread waits for the access-log thread: for its
  // first pass, and for it to end at shutdown.
  std::chrono::steady_clock::duration access_log_wait = std::chrono::seconds(10);
};

// Runs pass() at once, hands over its first pass, then every period until
// stopped. Start and Stop are called by the main thread. Every wait of the
// main thread on it is bounded: a pass stuck in a read cannot keep the agent
// from reporting or from stopping.
class AccessLogThread {
 public:
  AccessLogThread(std::function<void()> pass, std::chrono::steady_clock::duration period)
      : state_(std::make_shared<State>(std::move(pass), period)) {}
  ~AccessLogThread() { Stop(std::chrono::steady_clock::duration::zero()); }

  void Start();
  // Waits until the first pass has run, at most limit, and lets the thread go
  // on with its period either way; false when the limit passed first.
  bool TakeFirstPass(std::chrono::steady_clock::duration limit);
  // Asks the thread to stop (a pass in progress completes first) and joins
  // it; also completes while the thread still waits to hand over its first
  // pass. A thread that has not ended within limit is left running on its
  // own (false): the caller must then end the process without destroying
  // what the pass uses.
  bool Stop(std::chrono::steady_clock::duration limit);

 private:
  // Shared with the thread, so a thread left behind by Stop never touches a
  // destroyed object of its own.
  struct State {
    State(std::function<void()> p, std::chrono::steady_clock::duration d) : pass(std::move(p)), period(d) {}
    const std::function<void()> pass;
    const std::chrono::steady_clock::duration period;
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu.
    bool first_done = false;
    bool first_taken = false;
    bool stop = false;
    bool ended = false;
  };
  static void run(const std::shared_ptr<State>& s);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

class MainLoop {
 public:
  // seed: the draws of the waits between report retries. The signal
  // waiter's deadlines are times of clock.
  MainLoop(LoopHooks hooks, LoopTiming timing, SignalWaiter& signals,
           std::shared_ptr<util::Clock> clock = util::SystemClock(), std::uint64_t seed = 0)
      : hooks_(std::move(hooks)), timing_(timing), signals_(signals), clock_(std::move(clock)), seed_(seed) {}

  // Runs until a stop signal; the access-log thread is stopped before return.
  // False when that thread did not end within the wait limit and still runs:
  // the caller then ends the process at once (see AccessLogThread::Stop).
  bool Run();

 private:
  // Everything between the start and the stop of the access-log thread.
  void runLoops(AccessLogThread& access_logs);
  // Waits for signals until deadline; true when a stop signal came.
  bool stopRequestedBefore(std::chrono::steady_clock::time_point deadline);
  // Sends the reports of the set which, in order, and returns those not
  // taken; info_time, when given, gets the time right after the info report.
  unsigned sendReports(unsigned which, util::Clock::TimePoint* info_time);

  LoopHooks hooks_;
  const LoopTiming timing_;
  SignalWaiter& signals_;
  const std::shared_ptr<util::Clock> clock_;
  const std::uint64_t seed_;
};

}  // namespace agent
