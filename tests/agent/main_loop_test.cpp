// The two loops with short periods and scripted signals; the reports sent
// again after a refusal, through the real sender to a local receiver, with
// the main loop on a ManualClock.
#include "agent/main_loop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <optional>

#include "../common/net.h"
#include "../common/wait.h"
#include "agent/agent.h"
#include "agent/reports.h"
#include "agent/sender.h"
#include "receivers.h"
#include "util/clock.h"
#include "util/log.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

using agent_test::HttpAnswer;
using agent_test::HttpReceiver;
using agent_test::HttpRequest;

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
        return true;
      },
      [&] { return true; },
      [&] {
        c.note("instance");
        return true;
      },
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

// Moves a ManualClock to each deadline the loop waits for, at once: the loop
// runs its passes without waiting. The first wait is the initial delay; after
// ticks more, a SIGTERM ends the loop (1 + ticks passes).
class ClockedSignals : public agent::SignalWaiter {
 public:
  ClockedSignals(std::shared_ptr<util::ManualClock> clock, int ticks) : clock_(std::move(clock)), ticks_(ticks) {}
  int WaitUntil(Steady::time_point deadline) override {
    if (waits_++ > ticks_) return SIGTERM;
    const auto now = clock_->Now();
    if (deadline > now) clock_->Advance(deadline - now);
    return 0;
  }

 private:
  const std::shared_ptr<util::ManualClock> clock_;
  const int ticks_;
  int waits_ = 0;
};

// Runs the main loop on clock, with a 20 s interval and a 600 s resend period
// (30 passes), for 1 + ticks passes without waiting.
void runClocked(agent::LoopHooks hooks, const std::shared_ptr<util::ManualClock>& clock, int ticks,
                std::uint64_t seed) {
  agent::LoopTiming t;
  t.report_interval = 20s;
  t.resend_after = 600s;
  t.access_log_period = 1h;
  t.initial_delay = 0s;
  ClockedSignals signals(clock, ticks);
  EXPECT_TRUE(agent::MainLoop(std::move(hooks), t, signals, clock, seed).Run());
}

// One report sent by the loop: its kind, the pass that sent it (the first
// pass is 1), the seconds since the first pass, and whether it was taken.
struct Attempt {
  std::string kind;
  int pass;
  std::int64_t at;
  bool taken;
};

// The three reports through the real sender to a local receiver, the loop
// on a ManualClock with a 20 s interval and a 600 s resend period (30
// passes). answer(kind, n) answers the requests of the loop's n-th attempt
// (from 1) at a report of a kind: attempts are numbered as the loop makes
// them, not as their requests arrive, so that an attempt that gave up before
// the receiver read its request (its time limit passed on a loaded machine)
// does not shift the answers to the later ones. The first `refused` attempts
// of each kind go through a sender of their own: to a port where nothing
// listens (no_connection), or else to the receiver with a time limit of
// 200 ms (the limit that a delayed answer overruns); later ones through one
// with the default limit.
class ReportRig {
 public:
  ReportRig(std::function<HttpAnswer(const std::string&, int)> answer, int refused = 0, bool no_connection = false)
      : answer_(std::move(answer)),
        refused_(refused),
        http_([this](const HttpRequest& r) {
          const std::string kind = r.path.substr(r.path.rfind('/') + 1);
          return answer_(kind, attemptOf(kind));
        }),
        sender_("127.0.0.1", 1, http_.Port(), false),
        first_("127.0.0.1", 1, no_connection ? closed_port_.Port() : http_.Port(), false) {
    first_.SetReportTimeout(std::chrono::milliseconds(200));
  }

  // Runs the loop for 1 + ticks passes; the attempts in the order sent.
  std::vector<Attempt> Run(int ticks, std::uint64_t seed) {
    start_ = clock_->Now();
    runClocked(hooks(), clock_, ticks, seed);
    return attempts_;
  }

 private:
  int attemptOf(const std::string& kind) {
    std::lock_guard lock(mu_);
    return attempt_[kind];
  }
  // Sends one report of kind through the sender its attempt number picks.
  bool send(const std::string& kind, const std::function<bool(const agent::Sender&)>& post) {
    int n = 0;
    {
      std::lock_guard lock(mu_);
      n = ++attempt_[kind];
    }
    const bool taken = post(n <= refused_ ? first_ : sender_);
    const auto at = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now() - start_).count();
    attempts_.push_back({kind, passes_, at, taken});
    return taken;
  }
  agent::LoopHooks hooks() {
    models::AgentReport graphs;
    graphs.Source = "web-1";
    models::AgentSourceInfoReport info;
    info.Source = "web-1";
    return {
        [this] { ++passes_; },
        [this, graphs] {
          return send("graphs", [&](const agent::Sender& s) { return agent::SendAgentGraphsReport(s, graphs, false); });
        },
        [this, info] {
          return send("info", [&](const agent::Sender& s) { return agent::SendAgentSourceInfoReport(s, info, false); });
        },
        [this] {
          return send("instance",
                      [](const agent::Sender& s) { return agent::SendAgentInstanceReport(s, "web-1", "i-1", false); });
        },
        [] { return std::string("a"); },
        [] {},
    };
  }

  const std::function<HttpAnswer(const std::string&, int)> answer_;
  const int refused_;
  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
  util::Clock::TimePoint start_;
  std::mutex mu_;
  std::map<std::string, int> attempt_;  // guarded by mu_: the attempts made so far of each kind
  HttpReceiver http_;
  korvane_test::LoopbackSocket closed_port_ = korvane_test::LoopbackSocket::ClosedTcp();
  agent::Sender sender_;
  agent::Sender first_;
  // The main loop's thread only.
  int passes_ = 0;
  std::vector<Attempt> attempts_;
};

std::vector<Attempt> ofKind(const std::vector<Attempt>& all, const std::string& kind) {
  std::vector<Attempt> out;
  for (const Attempt& a : all) {
    if (a.kind == kind) out.push_back(a);
  }
  return out;
}

// Each pass sends its reports in the order graphs, source information, instance.
void expectReportOrder(const std::vector<Attempt>& all) {
  static const std::map<std::string, int> rank = {{"graphs", 0}, {"info", 1}, {"instance", 2}};
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (all[i].pass == all[i - 1].pass) {
      EXPECT_LT(rank.at(all[i - 1].kind), rank.at(all[i].kind)) << "pass " << all[i].pass;
    }
  }
}

// A report the server did not take (an error status, a time-out, a lost or
// refused connection) goes again at the next pass, then after twice as many
// passes each time (a random half to whole of that wait), until it is taken;
// then not before its next occasion, here the resend period.
TEST(MainLoopRetry, AReportNotTakenGoesAgainWithAGrowingWaitUntilTaken) {
  constexpr int kRefused = 4;
  struct Case {
    const char* name;
    HttpAnswer refusal;
    bool no_connection;
  } cases[] = {
      {"503", {503, "Service Unavailable", "503 shutting down"}, false},
      {"500 with an error object", {500, "Internal Server Error", "{\"error\":\"database is locked\"}"}, false},
      {"no answer within the time limit", {200, "OK", "{}", 10s}, false},
      {"connection closed without an answer", {200, "OK", "", 0ms, true}, false},
      {"connection refused", {}, true},
  };
  std::uint64_t seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportRig rig(
        [&](const std::string&, int n) { return n <= kRefused ? c.refusal : HttpAnswer{200, "OK", "{}"}; }, kRefused,
        c.no_connection);
    // 40 passes of 20 s: the resend period (600 s, strictly more) comes at pass 32.
    const std::vector<Attempt> all = rig.Run(39, ++seed);
    expectReportOrder(all);
    for (const char* kind : {"graphs", "info", "instance"}) {
      SCOPED_TRACE(kind);
      const std::vector<Attempt> a = ofKind(all, kind);
      ASSERT_EQ(a.size(), kRefused + 2u) << "refused " << kRefused << " times, taken once, resent at pass 32";
      EXPECT_EQ(a[0].pass, 1);
      EXPECT_EQ(a[1].pass, 2) << "the next pass after the first failure";
      for (int k = 1; k <= kRefused; ++k) {
        EXPECT_EQ(a[k - 1].taken, false) << "attempt " << k;
        const int wait = 1 << (k - 1);
        const int gap = a[k].pass - a[k - 1].pass;
        EXPECT_GE(gap, (wait + 1) / 2) << "after failure " << k;
        EXPECT_LE(gap, wait) << "after failure " << k;
        EXPECT_EQ(a[k].at - a[k - 1].at, gap * 20) << "after failure " << k;
      }
      EXPECT_TRUE(a[kRefused].taken);
      EXPECT_EQ(a[kRefused + 1].pass, 32);
      EXPECT_TRUE(a[kRefused + 1].taken);
    }
  }
}

// What counts as taken is the status alone: 200, also with an error object,
// and 404 for the source information only. Each report goes again on its own:
// one taken is not sent with those that were not.
TEST(MainLoopRetry, OnlyTheReportsNotTakenGoAgain) {
  ReportRig rig([](const std::string& kind, int n) {
    if (kind == "graphs") return HttpAnswer{200, "OK", "{\"error\":\"bad graph\"}"};
    if (kind == "info") return HttpAnswer{404, "Not Found", "404 page not found"};
    return n <= 2 ? HttpAnswer{404, "Not Found", ""} : HttpAnswer{200, "OK", "{}"};
  });
  const std::vector<Attempt> all = rig.Run(39, 7);
  auto passes = [&](const char* kind) {
    std::vector<int> out;
    for (const Attempt& a : ofKind(all, kind)) out.push_back(a.pass);
    return out;
  };
  EXPECT_EQ(passes("graphs"), (std::vector<int>{1, 32}));
  EXPECT_EQ(passes("info"), (std::vector<int>{1, 32}));
  const std::vector<Attempt> instance = ofKind(all, "instance");
  ASSERT_EQ(instance.size(), 4u);
  EXPECT_EQ(instance[1].pass, 2);
  EXPECT_TRUE(instance[2].taken);
  EXPECT_EQ(instance[3].pass, 32);
}

// Off EC2 the agent has no instance identifier: nothing answers at the
// metadata address, it answers with an empty body, too late, or probing is
// off. It then has no instance report to send, which counts as taken: the
// probe runs again only with the other reports (here at the resend period,
// pass 32), never at the passes of a retry, and no instance report goes out.
// An identifier whose report the server refuses goes again at the next pass.
TEST(MainLoopRetry, NoInstanceIdentifierIsNoReportToSendAgain) {
  struct Case {
    const char* name;
    std::optional<HttpAnswer> metadata;  // none: nothing listens at its address
    std::chrono::milliseconds limit;     // the probe's
    bool probing;
    bool identified;  // the probe finds one: its report goes, and the server refuses it
  } cases[] = {
      {"nothing listens at the metadata address", std::nullopt, 10s, true, false},
      {"404 with an empty body", HttpAnswer{404, "Not Found", ""}, 10s, true, false},
      {"200 with an empty body", HttpAnswer{200, "OK", ""}, 10s, true, false},
      {"an answer after the probe's limit", HttpAnswer{200, "OK", "i-0late", 10s}, 200ms, true, false},
      {"probing off", HttpAnswer{200, "OK", "i-0off"}, 10s, false, false},
      {"an identifier, its report refused", HttpAnswer{200, "OK", "i-0abc"}, 10s, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReceiver metadata([&](const HttpRequest&) { return c.metadata.value_or(HttpAnswer{}); });
    const korvane_test::LoopbackSocket silent = korvane_test::LoopbackSocket::ClosedTcp();
    HttpReceiver data([&](const HttpRequest&) {
      return c.identified ? HttpAnswer{500, "Internal Server Error", ""} : HttpAnswer{200, "OK", "{}"};
    });
    agent::Settings s;
    s.server = "127.0.0.1";
    s.name = "web-1";
    s.metrics_port = data.Port();
    s.data_port = data.Port();
    s.metadata.aws = "127.0.0.1:" + std::to_string(c.metadata ? metadata.Port() : silent.Port());
    s.metadata.enabled = c.probing;
    s.metadata.probe_timeout = c.limit;
    agent::Agent a(s);

    int pass = 0;
    std::vector<int> asked;  // the passes at which the loop asked for the instance report
    std::vector<bool> taken;
    agent::LoopHooks h{[&] { ++pass; },
                       [] { return true; },
                       [] { return true; },
                       [&] {
                         asked.push_back(pass);
                         taken.push_back(a.SendInstance());
                         return taken.back();
                       },
                       [] { return std::string("a"); },
                       [] {}};
    // 40 passes of 20 s: the resend period (600 s, strictly more) comes at pass 32.
    runClocked(std::move(h), std::make_shared<util::ManualClock>(), 39, 1);

    const std::vector<HttpRequest> reports = data.Requests();
    const auto sent = static_cast<std::size_t>(std::count_if(
        reports.begin(), reports.end(), [](const HttpRequest& r) { return r.path == "/api/v1/agent/instance"; }));
    if (c.identified) {
      ASSERT_GE(asked.size(), 3u);
      EXPECT_EQ(asked[1], 2) << "refused: again at the next pass";
      EXPECT_EQ(taken[0], false);
      EXPECT_EQ(sent, asked.size()) << "each one sent";
      continue;
    }
    EXPECT_EQ(asked, (std::vector<int>{1, 32})) << "only with the other reports";
    EXPECT_EQ(taken, (std::vector<bool>{true, true})) << "nothing to send counts as taken";
    EXPECT_EQ(sent, 0u) << "no instance report without an identifier";
    if (!c.probing) {
      EXPECT_TRUE(metadata.Requests().empty()) << "no probe";
    } else if (c.metadata && c.limit == 10s) {
      EXPECT_EQ(metadata.Requests().size(), asked.size()) << "one probe each time";
    }
  }
}

}  // namespace
