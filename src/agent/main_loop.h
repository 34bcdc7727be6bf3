// The agent's two loops. MainLoop runs on the main thread: an initial random
// delay, the first sampling pass (which waits for the access-log thread's
// first pass), the three reports, then one pass per report interval with the
// reports resent when the dashboard signature changes or more than the
// resend period passed since the last source-information report. SIGTERM
// and SIGINT end it; other signals are ignored. AccessLogThread runs the
// access-log passes on a thread of its own with a fixed period.
//
// The work itself comes in through LoopHooks, so tests drive the loops with
// short periods and a scripted SignalWaiter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "agent/signals.h"

namespace agent {

struct LoopHooks {
  std::function<void()> sampling_pass;     // main thread
  std::function<void()> send_reports;      // graphs, then source information
  std::function<void()> send_instance;     // instance report, after the time is noted
  std::function<std::string()> signature;  // dashboard signature
  std::function<void()> access_log_pass;   // access-log thread
};

struct LoopTiming {
  std::chrono::steady_clock::duration report_interval = std::chrono::seconds(50);
  std::chrono::steady_clock::duration access_log_period = std::chrono::seconds(50);
  std::chrono::steady_clock::duration resend_after = std::chrono::seconds(600);
  std::chrono::steady_clock::duration initial_delay{};
};

// Runs pass() at once, hands over its first pass, then every period until
// stopped. Start and Stop are called by the main thread.
class AccessLogThread {
 public:
  AccessLogThread(std::function<void()> pass, std::chrono::steady_clock::duration period)
      : pass_(std::move(pass)), period_(period) {}
  ~AccessLogThread() { Stop(); }

  void Start();
  // Waits, without limit, until the first pass has run, and takes its value.
  void TakeFirstPass();
  // Asks the thread to stop (a pass in progress completes first) and joins it.
  // Also completes while the thread still waits to hand over its first pass.
  void Stop();

 private:
  void run();

  const std::function<void()> pass_;
  const std::chrono::steady_clock::duration period_;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  bool first_done_ = false;
  bool first_taken_ = false;
  bool stop_ = false;
};

class MainLoop {
 public:
  MainLoop(LoopHooks hooks, LoopTiming timing, SignalWaiter& signals)
      : hooks_(std::move(hooks)), timing_(timing), signals_(signals) {}

  // Runs until a stop signal; the access-log thread is stopped before return.
  void Run();

 private:
  // Waits for signals until deadline; true when a stop signal came.
  bool stopRequestedBefore(std::chrono::steady_clock::time_point deadline);

  LoopHooks hooks_;
  const LoopTiming timing_;
  SignalWaiter& signals_;
};

}  // namespace agent
