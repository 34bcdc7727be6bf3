// The incident notifiers (PagerDuty, OpsGenie, VictorOps): the incident
// decision (once per newly down source, once per change of a graph's worst
// breach type, again after a failed send), the events' exact bodies and
// headers, retries, and secrets kept out of the log.
#include "alerting/text.h"
#include "alerting_fixture.h"
#include "util/json_value.h"

namespace alerting_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A breach on dashboard 5 "Prod", in the graph named "Graph <id>", on host web1, at 93.5 against a
// threshold of 90, with the given type.
models::EmailBreach B(std::uint64_t graph, std::string metric, std::uint64_t type) {
  return {5, "Prod", graph, "Graph " + std::to_string(graph), "web1", std::move(metric), 93.5, 90, type};
}

// Every down source shares the time point 1'550'727'000 s. Types 1 and 4 go to the criticals and
// every other type to the warnings.
models::EmailContentData P(std::vector<std::string> downs, std::vector<models::EmailBreach> breaches) {
  models::EmailContentData d;
  for (auto& s : downs) d.Downs.push_back({s, Clock::time_point(1'550'727'000s)});
  for (auto& b : breaches) (b.BreachType == 1 || b.BreachType == 4 ? d.Crits : d.Warns).push_back(b);
  return d;
}

// Runs the decision over pictures and lists what each run triggered:
// "down:<source>" and "breach:<graph>:<metric>:<type>".
class Decisions {
 public:
  // State persists across calls, so consecutive runs trace the decision over time. failAll marks
  // every trigger of this run as failed through its TriggerOutcome, which makes the decision offer
  // it again at the next run while the condition lasts.
  std::vector<std::string> Run(const models::EmailContentData& d, bool failAll = false) {
    std::vector<std::string> out;
    alerting::DecideIncidents(
        d, state_,
        [&](const std::string& s, Clock::time_point, alerting::TriggerOutcome o) {
          out.push_back("down:" + s);
          if (failAll) o.Failed();
        },
        [&](const models::EmailBreach& b, alerting::TriggerOutcome o) {
          out.push_back("breach:" + std::to_string(b.GraphId) + ":" + b.Metric + ":" + std::to_string(b.BreachType));
          if (failAll) o.Failed();
        });
    return out;
  }
  alerting::IncidentState state_;
};

using V = std::vector<std::string>;

TEST(IncidentDecision, OncePerNewDownAndPerChangeOfTheWorstType) {
  Decisions d;
  EXPECT_EQ(d.Run(P({"db1"}, {})), V{"down:db1"});
  // Nine unchanged runs trigger nothing.
  for (int i = 0; i < 9; i++) EXPECT_EQ(d.Run(P({"db1"}, {})), V{}) << "run " << i;
  // The source coming back triggers nothing, but its next outage is new.
  EXPECT_EQ(d.Run(P({}, {})), V{});
  EXPECT_EQ(d.Run(P({"db1"}, {})), V{"down:db1"}) << "down again after coming back";

  EXPECT_EQ(d.Run(P({}, {B(1, "cpu", 4)})), V{"breach:1:cpu:4"});
  EXPECT_EQ(d.Run(P({}, {B(1, "cpu", 4)})), V{});
  // A change of type on the same metric is a new incident, in either direction.
  EXPECT_EQ(d.Run(P({}, {B(1, "cpu", 3)})), V{"breach:1:cpu:3"}) << "critical turned warning";
  EXPECT_EQ(d.Run(P({}, {B(1, "cpu", 4)})), V{"breach:1:cpu:4"});

  // Two types at once: the critical one decides, once, however long both last.
  EXPECT_EQ(d.Run(P({}, {B(2, "cpu", 4), B(2, "load", 3)})), V{"breach:2:cpu:4"});
  EXPECT_EQ(d.Run(P({}, {B(2, "cpu", 4), B(2, "load", 3)})), V{});
  EXPECT_EQ(d.Run(P({}, {B(2, "cpu", 4), B(2, "load", 3)})), V{});
  // Once cpu clears, load's type 3 becomes the graph's worst and triggers.
  EXPECT_EQ(d.Run(P({}, {B(2, "load", 3)})), V{"breach:2:load:3"}) << "the worst type changed";
  // Two metrics of one graph in the same type: both trigger once.
  EXPECT_EQ(d.Run(P({}, {B(3, "a", 2), B(3, "b", 2)})), (V{"breach:3:a:2", "breach:3:b:2"}));
  EXPECT_EQ(d.Run(P({}, {B(3, "a", 2), B(3, "b", 2)})), V{});
  // A graph entering the worst type of two at once: only its metrics of that type trigger.
  EXPECT_EQ(d.Run(P({}, {B(4, "a", 1), B(4, "b", 4), B(4, "c", 1), B(4, "d", 2)})), (V{"breach:4:a:1", "breach:4:c:1"}));
  EXPECT_EQ(d.Run(P({}, {B(4, "a", 1), B(4, "b", 4), B(4, "c", 1), B(4, "d", 2)})), V{});
}

TEST(IncidentDecision, FailedEventsAreTriggeredAgainWhileTheyLast) {
  Decisions d;
  const auto pic = P({"db1"}, {B(1, "cpu", 4)});
  // Both triggers fail, so the next run offers both again. Once delivered, they stay quiet.
  EXPECT_EQ(d.Run(pic, true), (V{"down:db1", "breach:1:cpu:4"}));
  EXPECT_EQ(d.Run(pic), (V{"down:db1", "breach:1:cpu:4"}));
  EXPECT_EQ(d.Run(pic), V{});
  // A failure reported after the condition ended triggers nothing.
  EXPECT_EQ(d.Run(P({"db2"}, {}), true), V{"down:db2"});
  EXPECT_EQ(d.Run(P({}, {})), V{});
}

class IncidentNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override { util::log::StartCapture(); }
  void TearDown() override {
    if (notifiers_) {
      EXPECT_TRUE(notifiers_->WaitIdle(30s));
    }
    util::log::StopCapture();
  }
  // Starts a receiver with the handler and notifiers aimed at its URL, so the PagerDuty and
  // OpsGenie requests land on it.
  void Serve(Receiver::Handler h, std::shared_ptr<util::Clock> clock = util::SystemClock()) {
    receiver_ = std::make_unique<Receiver>(std::move(h), &SharedCA());
    auto opts = OptionsFor(SharedCA(), receiver_->Url());
    opts.debug = true;
    notifiers_ = std::make_shared<alerting::Notifiers>(opts, std::move(clock));
  }
  static bool Logged(const std::string& line) {
    auto lines = util::log::Captured();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Counts exact matches, which is used to tell one failure line from three.
  static std::size_t LoggedCount(const std::string& line) {
    auto lines = util::log::Captured();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  // Finds a substring anywhere in any line, which is used to prove that keys never reach the log.
  static bool LogHolds(const std::string& text) {
    for (const auto& l : util::log::Captured()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::unique_ptr<Receiver> receiver_;
  std::shared_ptr<alerting::Notifiers> notifiers_;
};

TEST_F(IncidentNotifierTest, PagerDutyEventsAndTheirRetryAtTheNextRun) {
  std::atomic<int> status{503};
  // Every request first gets 503. status is atomic because the sends run on other threads.
  Serve([&](const Request&) { return Reply{status.load(), "X", R"({"status":"invalid event"})"}; });
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  alerting::IncidentState st;
  const std::string key = "pd0123456789abcdef";
  const auto pic = P({"db1"}, {B(7, "cpu", 3)});
  alerting::notifyByPagerDuty(*notifiers_, pic, key, st);
  ASSERT_TRUE(notifiers_->WaitIdle(10s));
  auto r = receiver_->Requests();
  ASSERT_EQ(r.size(), 2u);
  // Sorting by body fixes the order: the breach body's description starts with "Metric", which
  // sorts before the down body's "Source".
  std::sort(r.begin(), r.end(), [](const Request& a, const Request& b) { return a.body < b.body; });
  for (const auto& req : r) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/generic/2010-04-15/create_event.json");
    EXPECT_EQ(req.Header("content-type"), "application/json");
    EXPECT_EQ(req.Header("connection"), "close");
  }
  // Values are printed with two decimals (93.50, 90.00). The incident key joins a fixed prefix
  // with the dashboard and graph names.
  EXPECT_EQ(r[0].body, R"({"service_key":"pd0123456789abcdef","event_type":"trigger","description":"Metric \"cpu\" in graph \"Graph 7\" of dashboard \"Prod\", currently at 93.50, has exceeded the upper warning threshold of 90.00","incident_key":"korvane/Prod/Graph 7","client":"Korvane"})");
  EXPECT_EQ(r[1].body, R"({"service_key":"pd0123456789abcdef","event_type":"trigger","description":"Source \"db1\" down since 21 Feb 2019 5:30 am UTC","incident_key":"korvane/db1","client":"Korvane"})");
  // The response's line break appears in the log as a literal backslash-n.
  EXPECT_TRUE(Logged("pagerduty: request failed with HTTP code 503, response was:\\n{\"status\":\"invalid event\"}"));
  EXPECT_TRUE(Logged("pagerduty: trigger with key=[korvane/db1] desc=[Source \"db1\" down since 21 Feb 2019 5:30 am UTC]"));

  // Both failed: the next run triggers them again; once delivered, never more.
  status = 200;
  // Both earlier triggers failed, so both are sent again: 4 requests in total.
  alerting::notifyByPagerDuty(*notifiers_, pic, key, st);
  ASSERT_TRUE(notifiers_->WaitIdle(10s));
  EXPECT_EQ(receiver_->Requests().size(), 4u);
  EXPECT_TRUE(Logged("pagerduty: incident triggered successfully"));
  // Both were delivered, so the same picture sends nothing more.
  alerting::notifyByPagerDuty(*notifiers_, pic, key, st);
  ASSERT_TRUE(notifiers_->WaitIdle(10s));
  EXPECT_EQ(receiver_->Requests().size(), 4u);
}

// A trigger the service refuses (a 4xx answer other than 429) is final: it
// is logged once and not sent again until its condition changes. A failure
// that can pass (5xx, 429) is sent again at the next run.
TEST_F(IncidentNotifierTest, RefusedTriggersAreFinalAndPassingFailuresAreRetried) {
  std::atomic<int> status{200};
  Serve([&](const Request&) { return Reply{status.load(), "X", "answer"}; });
  // The VictorOps URL points at the same receiver.
  const std::string voUrl = receiver_->Url("/integrations/route");
  struct Notifier {
    const char* name;
    std::function<void(const models::EmailContentData&, alerting::IncidentState&)> notify;
    // OpsGenie's line shows only the key's last four characters, and VictorOps's line shows the
    // masked URL.
    std::string failLine;  // the start of its failure line
  } notifiers[] = {
      {"pagerduty", [&](const auto& d, auto& st) { alerting::notifyByPagerDuty(*notifiers_, d, "pd-key-0123456789ab", st); },
       "pagerduty: request failed with HTTP code "},
      {"opsgenie", [&](const auto& d, auto& st) { alerting::notifyByOpsGenie(*notifiers_, d, "og-key-0123456789ab", st); },
       "OpsGenie: apikey=[...89ab]: failed HTTP code "},
      {"victorops", [&](const auto& d, auto& st) { alerting::notifyByVictorOps(*notifiers_, d, voUrl, st); },
       "VictorOps: url=[" + alerting::MaskUrl(voUrl) + "]: failed HTTP code "},
  };
  struct Case {
    int status;
    bool final;
  } cases[] = {{400, true}, {422, true}, {404, true}, {503, false}, {500, false}, {429, false}};
  for (const Notifier& n : notifiers) {
    for (const Case& c : cases) {
      util::log::StartCapture();
      // The receiver is shared by every case, so requests are counted from this mark.
      const std::size_t before = receiver_->Requests().size();
      auto sent = [&] { return receiver_->Requests().size() - before; };
      const std::string what = std::string(n.name) + " " + std::to_string(c.status);
      // A fresh state for each case keeps one case's failures out of the next.
      alerting::IncidentState st;
      status = c.status;
      const auto down = P({"db1"}, {});
      n.notify(down, st);
      ASSERT_TRUE(notifiers_->WaitIdle(10s)) << what;
      EXPECT_EQ(sent(), 1u) << what;
      for (int run = 2; run <= 3; run++) {
        n.notify(down, st);
        ASSERT_TRUE(notifiers_->WaitIdle(10s)) << what;
      }
      // A final refusal is sent once. A passing failure is sent at each of the three runs.
      EXPECT_EQ(sent(), c.final ? 1u : 3u) << what << ": the same trigger at the next runs";
      const std::string line = n.failLine + std::to_string(c.status) + ", response was:\\nanswer";
      EXPECT_EQ(LoggedCount(line), c.final ? 1u : 3u) << what;
      // Once the source came back and went down again, it is a new trigger.
      status = 200;
      // An empty picture clears the source, so the next down picture is a new trigger: one request
      // more.
      n.notify(P({}, {}), st);
      ASSERT_TRUE(notifiers_->WaitIdle(10s)) << what;
      n.notify(down, st);
      ASSERT_TRUE(notifiers_->WaitIdle(10s)) << what;
      EXPECT_EQ(sent(), c.final ? 2u : 4u) << what;
    }
  }
}

TEST_F(IncidentNotifierTest, OpsGenieAlertsCutTheirTextsAndRetryOnlyTransportFailures) {
  // Every request gets 422. The one request shows that an error status is not retried within a
  // send.
  Serve([](const Request&) { return Reply{422, "Unprocessable Entity", "bad alias"}; });
  const std::string key = "og-key-0123456789abcdef";
  // "Metric \"" is 8 bytes, and 121 more make 129. Byte 130 is the lead byte of the first two-byte
  // character, so the cut leaves it alone and it becomes U+FFFD.
  models::EmailBreach b = B(7, std::string(121, 'm') + "\xC3\xA9\xC3\xA9", 2);
  alerting::IncidentState st;
  alerting::notifyByOpsGenie(*notifiers_, P({}, {b}), key, st);
  ASSERT_TRUE(notifiers_->WaitIdle(10s));
  auto r = receiver_->Requests();
  ASSERT_EQ(r.size(), 1u) << "an error status is not retried";
  EXPECT_EQ(r[0].target, "/v2/alerts");
  EXPECT_EQ(r[0].Header("authorization"), "GenieKey " + key);
  EXPECT_EQ(r[0].Header("content-type"), "application/json");
  util::json::Value j;
  ASSERT_FALSE(util::json::Parse(r[0].body, &j));
  const std::string msg = j["message"];
  // Cut at byte 130: the last character is split, its first byte becomes U+FFFD.
  EXPECT_EQ(msg, "Metric \"" + std::string(121, 'm') + "\xEF\xBF\xBD");
  // The alias uses the dashboard and graph ids (5 and 7), not their names.
  EXPECT_EQ(j["alias"], "korvane/5/7");
  EXPECT_EQ(j["source"], "Korvane");
  EXPECT_EQ(j["entity"], "web1");
  EXPECT_EQ(j["description"], alerting::breachDescription(b));
  EXPECT_TRUE(Logged("OpsGenie: apikey=[...cdef]: failed HTTP code 422, response was:\\nbad alias"));
  // Only the masked form of the key may appear in the log.
  EXPECT_FALSE(LogHolds(key));

  // The same key keeps its sender object; another key gets a new one.
  auto first = notifiers_->getOGNotifier(key);
  EXPECT_EQ(notifiers_->getOGNotifier(key), first);
  EXPECT_NE(notifiers_->getOGNotifier("other-key-000000000"), first);
}

TEST_F(IncidentNotifierTest, OpsGenieRefusedConnectionGivesThreeAttemptsTwoSecondsApart) {
  auto clock = std::make_shared<util::ManualClock>(Clock::now());
  Serve([](const Request&) { return Reply{}; }, clock);
  // Connections to this address are refused, so each attempt fails at the transport.
  const korvane_test::LoopbackSocket closed = korvane_test::LoopbackSocket::ClosedTcp();
  auto opts = OptionsFor(SharedCA(), "https://" + closed.Address());
  // Replaces the notifiers made by Serve so that OpsGenie aims at the closed address.
  notifiers_ = std::make_shared<alerting::Notifiers>(opts, clock);
  alerting::IncidentState st;
  const auto start = clock->Now();
  alerting::notifyByOpsGenie(*notifiers_, P({"db1"}, {}), "og-key-0123456789abcdef", st);
  // Each sleeper is the 2 s pause between attempts. Three attempts have two pauses, so 4 s pass.
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(clock->AwaitSleepers(1, 10s));
    clock->Advance(2s);
  }
  ASSERT_TRUE(notifiers_->WaitIdle(10s));
  EXPECT_EQ(clock->Now() - start, 4s);
  for (int i = 1; i <= 3; i++) EXPECT_TRUE(Logged("OpsGenie: failed attempt " + std::to_string(i) + "/3")) << i;
  EXPECT_FALSE(LogHolds("og-key-0123456789abcdef"));
}

TEST_F(IncidentNotifierTest, VictorOpsSendsLevelsAndFullTexts) {
  Serve([](const Request&) { return Reply{}; });
  const std::string url = receiver_->Url("/integrations/generic/20131114/alert/api-key-0123456789/route");
  alerting::IncidentState st;
  models::EmailBreach longOne = B(9, std::string(300, 'x'), 1);
  // A down source and a type 1 breach are CRITICAL, and a type 3 breach is WARNING.
  alerting::notifyByVictorOps(*notifiers_, P({"db1"}, {B(7, "cpu", 3), longOne}), url, st);
  ASSERT_TRUE(notifiers_->WaitIdle(10s));
  auto r = receiver_->Requests();
  ASSERT_EQ(r.size(), 3u);
  // Keyed by entity_id so the checks do not depend on the order in which requests arrive.
  std::map<std::string, util::json::Value> byEntity;
  for (const auto& req : r) {
    EXPECT_EQ(req.target, "/integrations/generic/20131114/alert/api-key-0123456789/route");
    // The key travels in the URL path, so no authorization header is sent.
    EXPECT_EQ(req.Header("authorization"), "");
    util::json::Value j;
    ASSERT_FALSE(util::json::Parse(req.body, &j));
    EXPECT_EQ(req.body.find("{\"message_type\":"), 0u) << "members in order";
    byEntity[j["entity_id"]] = j;
  }
  EXPECT_EQ(byEntity["korvane/db1"]["message_type"], "CRITICAL");
  EXPECT_EQ(byEntity["korvane/db1"]["state_message"], alerting::downDescription("db1", Clock::time_point(1'550'727'000s)));
  EXPECT_EQ(byEntity["korvane/5/7"]["message_type"], "WARNING");
  EXPECT_EQ(byEntity["korvane/5/7"]["entity_display_name"], alerting::breachShortText(B(7, "cpu", 3)));
  EXPECT_EQ(byEntity["korvane/5/9"]["message_type"], "CRITICAL");
  // Unlike OpsGenie's message, VictorOps's display name keeps the 300-character metric whole.
  EXPECT_EQ(byEntity["korvane/5/9"]["entity_display_name"], alerting::breachShortText(longOne)) << "no text is cut";
}

TEST_F(IncidentNotifierTest, VictorOpsFailuresShowTheUrlMasked) {
  auto clock = std::make_shared<util::ManualClock>(Clock::now());
  Serve([](const Request&) { return Reply{}; }, clock);
  const korvane_test::LoopbackSocket closed = korvane_test::LoopbackSocket::ClosedTcp();
  const std::string url = "https://" + closed.Address() + "/alert/api-key-0123456789/route";
  alerting::IncidentState st;
  alerting::notifyByVictorOps(*notifiers_, P({"db1"}, {}), url, st);
  // Three failed attempts with two 2 s pauses, each released by advancing the clock.
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(clock->AwaitSleepers(1, 10s));
    clock->Advance(2s);
  }
  ASSERT_TRUE(notifiers_->WaitIdle(10s));
  EXPECT_TRUE(Logged("VictorOps: failed attempt 3/3"));
  // The failure line shows the masked URL, and the raw key from the path must not appear anywhere
  // in the log.
  EXPECT_TRUE(LogHolds("VictorOps: url=[" + alerting::MaskUrl(url) + "]: request: "));
  EXPECT_FALSE(LogHolds("api-key-0123456789"));
}

}  // namespace
}  // namespace alerting_test
