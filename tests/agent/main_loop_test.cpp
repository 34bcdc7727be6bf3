// The two loops with short periods and scripted signals.
#include "agent/main_loop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>

#include "../common/wait.h"
#include "util/log.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Delivers each scripted signal once its time (after construction) has come.
class ScriptedSignals : public agent::SignalWaiter {
 public:
  explicit ScriptedSignals(std::vector<std::pair<Steady::duration, int>> script)
      : start_(Steady::now()), script_(std::move(script)) {}
  int WaitUntil(Steady::time_point deadline) override {
    if (next_ < script_.size()) {
      auto at = start_ + script_[next_].first;
      if (at <= deadline) {
        std::this_thread::sleep_until(at);
        return script_[next_++].second;
      }
    }
    std::this_thread::sleep_until(deadline);
    return 0;
  }

 private:
  Steady::time_point start_;
  std::vector<std::pair<Steady::duration, int>> script_;
  std::size_t next_ = 0;
};

struct Counters {
  std::atomic<int> passes{0}, reports{0}, access{0};
  std::mutex mu;
  std::vector<std::string> order;  // guarded by mu
  std::string signature = "a";     // guarded by mu
  void note(const std::string& what) {
    std::lock_guard lock(mu);
    order.push_back(what);
  }
};

agent::LoopHooks hooks(Counters& c) {
  return {
      [&] {
        ++c.passes;
        c.note("pass");
      },
      [&] {
        ++c.reports;
        c.note("reports");
      },
      [&] { c.note("instance"); },
      [&] {
        std::lock_guard lock(c.mu);
        return c.signature;
      },
      [&] {
        ++c.access;
        c.note("access");
      },
  };
}

TEST(MainLoop, StopDuringInitialDelayEndsWithoutAnyPass) {
  Counters c;
  ScriptedSignals signals({{10ms, SIGHUP}, {20ms, SIGUSR1}, {30ms, SIGTERM}});
  agent::LoopTiming t;
  t.initial_delay = 10s;
  util::log::StartCapture();
  auto start = Steady::now();
  EXPECT_TRUE(agent::MainLoop(hooks(c), t, signals).Run());
  EXPECT_LT(Steady::now() - start, 5s);
  EXPECT_EQ(c.passes, 0);
  EXPECT_EQ(c.reports, 0);
  EXPECT_LE(c.access, 1);  // the access-log thread's first pass may have run
  EXPECT_EQ(util::log::Captured().back(), "agent exiting");
  util::log::StopCapture();
}

TEST(MainLoop, FirstPassWaitsForTheAccessLogsThenReports) {
  Counters c;
  ScriptedSignals signals({{350ms, SIGQUIT}, {500ms, SIGINT}});
  agent::LoopTiming t;
  t.report_interval = 100ms;
  t.access_log_period = 1h;
  t.resend_after = 1h;
  t.initial_delay = 0ms;
  agent::MainLoop(hooks(c), t, signals).Run();
  EXPECT_GE(c.passes, 2);
  EXPECT_LE(c.passes, 6);
  EXPECT_EQ(c.reports, 1);  // unchanged signature: no resend
  EXPECT_EQ(c.access, 1);
  std::lock_guard lock(c.mu);
  auto first_reports = std::find(c.order.begin(), c.order.end(), "reports");
  EXPECT_NE(std::find(c.order.begin(), first_reports, "access"), first_reports);
  EXPECT_EQ(c.order[0] == "pass" || c.order[0] == "access", true);
}

TEST(MainLoop, SignatureChangeAndResendPeriodSendTheReportsAgain) {
  Counters c;
  ScriptedSignals signals({{1050ms, SIGTERM}});
  agent::LoopTiming t;
  t.report_interval = 100ms;
  t.access_log_period = 1h;
  t.resend_after = 450ms;
  agent::LoopHooks h = hooks(c);
  h.sampling_pass = [&] {
    int n = ++c.passes;
    if (n == 3) {
      std::lock_guard lock(c.mu);
      c.signature = "a#b";
    }
  };
  agent::MainLoop(h, t, signals).Run();
  // First pass, the change at pass 3, and resends more than 450ms after each.
  EXPECT_GE(c.reports, 2);
  EXPECT_LE(c.reports, 5);
}

TEST(AccessLogThread, KeepsItsOwnPeriodAndStopsPromptly) {
  std::atomic<int> passes{0};
  const auto started = Steady::now();
  agent::AccessLogThread t([&] { ++passes; }, 50ms);
  t.Start();
  EXPECT_TRUE(t.TakeFirstPass(60s));
  ASSERT_TRUE(korvane_test::WaitUntil([&] { return passes >= 3; }));
  // Every 50 ms, never in bursts: at most one pass per period so far, and the first.
  const int seen = passes;
  const auto periods = (Steady::now() - started) / 50ms;
  EXPECT_LE(seen, periods + 1);
  auto start = Steady::now();
  EXPECT_TRUE(t.Stop(60s));
  EXPECT_LT(Steady::now() - start, 10s) << "the stop interrupts the wait for the next pass";
}

TEST(AccessLogThread, StopsWhileWaitingToHandOverItsFirstPass) {
  std::atomic<int> passes{0};
  agent::AccessLogThread t([&] { ++passes; }, 10ms);
  t.Start();
  ASSERT_TRUE(korvane_test::WaitUntil([&] { return passes >= 1; }));
  EXPECT_TRUE(t.Stop(60s));  // nobody took the first pass
  EXPECT_EQ(passes, 1);
}

// An access-log pass stuck in a read (a named pipe, a hung mount) neither
// keeps the main loop from sampling and reporting nor from stopping.
TEST(MainLoop, StuckAccessLogPassBoundsEveryWait) {
  Counters c;
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  agent::LoopHooks h = hooks(c);
  h.access_log_pass = [released] { released.wait(); };
  ScriptedSignals signals({{700ms, SIGTERM}});
  agent::LoopTiming t;
  t.report_interval = 100ms;
  t.access_log_period = 1h;
  t.resend_after = 1h;
  t.access_log_wait = 200ms;
  util::log::StartCapture();
  auto start = Steady::now();
  EXPECT_FALSE(agent::MainLoop(h, t, signals).Run());  // the thread is left behind
  EXPECT_LT(Steady::now() - start, 2s);
  auto logs = util::log::Captured();
  util::log::StopCapture();
  release->set_value();
  EXPECT_EQ(c.reports, 1);
  EXPECT_GE(c.passes, 3);
  EXPECT_EQ(logs, (std::vector<std::string>{"access-log pass not done after 200ms, reporting without it",
                                            "access-log thread did not stop within 200ms", "agent exiting"}));
}

}  // namespace
