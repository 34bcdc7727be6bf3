/*
 * Runs the access-log thread and the main report loop. The two threads share one State under its
 * mutex. They hand over the first pass through first_done and first_taken, and end through stop
 * and ended. Each tick, the main loop samples, compares the dashboard signature and hands the
 * reports not taken to ReportRetry.
 */
#include "agent/main_loop.h"

#include "util/duration.h"
#include "util/log.h"

namespace agent {

using SteadyClock = std::chrono::steady_clock;

void AccessLogThread::Start() {
  // The lambda holds its own copy of the shared_ptr, so State lives as long as the thread, even
  // after a detach.
  thread_ = std::thread([s = state_] { run(s); });
}

bool AccessLogThread::TakeFirstPass(SteadyClock::duration limit) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  const bool done = s.cv.wait_for(lock, limit, [&] { return s.first_done; });
  // Set even when the limit passed, so the thread never waits for a hand-over that will not come.
  s.first_taken = true;
  s.cv.notify_all();
  return done;
}

bool AccessLogThread::Stop(SteadyClock::duration limit) {
  if (!thread_.joinable()) return true;
  State& s = *state_;
  std::unique_lock lock(s.mu);
  s.stop = true;
  s.cv.notify_all();
  const bool ended = s.cv.wait_for(lock, limit, [&] { return s.ended; });
  lock.unlock();
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();
  }
  return ended;
}

void AccessLogThread::run(const std::shared_ptr<State>& state) {
  State& s = *state;
  s.pass();
  std::unique_lock lock(s.mu);
  s.first_done = true;
  s.cv.notify_all();
  // Periodic passes start only after the hand-over or a stop; after a stop the loop below does not
  // run.
  s.cv.wait(lock, [&] { return s.first_taken || s.stop; });
  const auto start = SteadyClock::now();
  auto next = start + s.period;
  while (!s.stop) {
    if (s.cv.wait_until(lock, next, [&] { return s.stop; })) break;
    // A tick: later ticks that fall while the pass runs are dropped.
    const auto now = SteadyClock::now();
    // With period 50s, waking at 100s gives next 150s. If the pass then runs until 260s, the wait
    // ends at once and the 150s tick runs; next then becomes 300s, so 200s and 250s are dropped.
    next = start + ((now - start) / s.period + 1) * s.period;
    // The pass runs without the lock so that Stop can set stop meanwhile; the flag is seen once
    // the pass returns.
    lock.unlock();
    s.pass();
    lock.lock();
  }
  s.ended = true;
  s.cv.notify_all();
}

bool MainLoop::stopRequestedBefore(SteadyClock::time_point deadline) {
  for (;;) {
    int sig = signals_.WaitUntil(deadline);
    // 0 means the deadline passed; any other signal only restarts the wait.
    if (sig == 0) return false;
    if (IsStopSignal(sig)) return true;
  }
}

bool MainLoop::Run() {
  AccessLogThread access_logs(hooks_.access_log_pass, timing_.access_log_period);
  access_logs.Start();
  runLoops(access_logs);
  const bool stopped = access_logs.Stop(timing_.access_log_wait);
  if (!stopped) util::Logf("access-log thread did not stop within {}", util::FormatDuration(timing_.access_log_wait));
  util::Logf("agent exiting");
  return stopped;
}

unsigned MainLoop::sendReports(unsigned which, util::Clock::TimePoint* info_time) {
  unsigned not_taken = 0;
  if ((which & kGraphsReport) && !hooks_.send_graphs()) not_taken |= kGraphsReport;
  if ((which & kInfoReport) && !hooks_.send_info()) not_taken |= kInfoReport;
  // Noted after the graphs and info reports and before the instance report, whether or not those
  // reports were sent or taken.
  if (info_time) *info_time = clock_->Now();
  if ((which & kInstanceReport) && !hooks_.send_instance()) not_taken |= kInstanceReport;
  return not_taken;
}

void MainLoop::runLoops(AccessLogThread& access_logs) {
  if (stopRequestedBefore(clock_->Now() + timing_.initial_delay)) return;

  hooks_.sampling_pass();
  if (!access_logs.TakeFirstPass(timing_.access_log_wait)) {
    util::Logf("access-log pass not done after {}, reporting without it", util::FormatDuration(timing_.access_log_wait));
  }
  // Passes are numbered from the first; a report not taken goes again some
  // passes later, at most those of the resend period.
  std::int64_t pass = 0;
  // The resend period in whole report intervals: 600s over 50s gives 12.
  ReportRetry retry(timing_.resend_after / timing_.report_interval, seed_);
  util::Clock::TimePoint last_reports;
  retry.After(pass, sendReports(kAllReports, &last_reports));
  std::string signature = hooks_.signature();

  const auto start = clock_->Now();
  auto next = start + timing_.report_interval;
  for (;;) {
    int sig = signals_.WaitUntil(next);
    if (sig != 0) {
      if (IsStopSignal(sig)) return;
      continue;
    }
    // A tick: the next one is the first interval boundary after now, so an
    // overrunning pass costs ticks instead of causing a burst.
    const auto now = clock_->Now();
    next = start + ((now - start) / timing_.report_interval + 1) * timing_.report_interval;
    hooks_.sampling_pass();
    ++pass;
    std::string current = hooks_.signature();
    if (current != signature || clock_->Now() - last_reports > timing_.resend_after) {
      retry.After(pass, sendReports(kAllReports, &last_reports));
    } else if (const unsigned due = retry.Due(pass)) {
      retry.After(pass, sendReports(due, nullptr));
    }
    signature = std::move(current);
  }
}

}  // namespace agent
