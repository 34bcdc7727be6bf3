#include "agent/main_loop.h"

#include "util/log.h"

namespace agent {

using SteadyClock = std::chrono::steady_clock;

void AccessLogThread::Start() { thread_ = std::thread([this] { run(); }); }

void AccessLogThread::TakeFirstPass() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return first_done_; });
  first_taken_ = true;
  cv_.notify_all();
}

void AccessLogThread::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void AccessLogThread::run() {
  pass_();
  std::unique_lock lock(mu_);
  first_done_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return first_taken_ || stop_; });
  const auto start = SteadyClock::now();
  auto next = start + period_;
  while (!stop_) {
    if (cv_.wait_until(lock, next, [&] { return stop_; })) break;
    // A tick: later ticks that fall while the pass runs are dropped.
    const auto now = SteadyClock::now();
    next = start + ((now - start) / period_ + 1) * period_;
    lock.unlock();
    pass_();
    lock.lock();
  }
}

bool MainLoop::stopRequestedBefore(SteadyClock::time_point deadline) {
  for (;;) {
    int sig = signals_.WaitUntil(deadline);
    if (sig == 0) return false;
    if (IsStopSignal(sig)) return true;
  }
}

void MainLoop::Run() {
  AccessLogThread access_logs(hooks_.access_log_pass, timing_.access_log_period);
  access_logs.Start();
  struct Shutdown {
    AccessLogThread& t;
    ~Shutdown() {
      t.Stop();
      util::Logf("agent exiting");
    }
  } shutdown{access_logs};

  if (stopRequestedBefore(SteadyClock::now() + timing_.initial_delay)) return;

  hooks_.sampling_pass();
  access_logs.TakeFirstPass();
  hooks_.send_reports();
  auto last_reports = SteadyClock::now();
  hooks_.send_instance();
  std::string signature = hooks_.signature();

  const auto start = SteadyClock::now();
  auto next = start + timing_.report_interval;
  for (;;) {
    int sig = signals_.WaitUntil(next);
    if (sig != 0) {
      if (IsStopSignal(sig)) return;
      continue;
    }
    // A tick: the next one is the first interval boundary after now, so an
    // overrunning pass costs ticks instead of causing a burst.
    const auto now = SteadyClock::now();
    next = start + ((now - start) / timing_.report_interval + 1) * timing_.report_interval;
    hooks_.sampling_pass();
    std::string current = hooks_.signature();
    if (current != signature || SteadyClock::now() - last_reports > timing_.resend_after) {
      hooks_.send_reports();
      last_reports = SteadyClock::now();
      hooks_.send_instance();
    }
    signature = std::move(current);
  }
}

}  // namespace agent
