// Routing by the rule book against real storage and a local HTTPS receiver
// standing in for webhooks and PagerDuty: which share of a snapshot reaches
// which destination, the state kept per rule and destination, the settings
// faults that stop routing, and storage failures during a run, which must
// neither clear nor trigger what they hide, nor stop anything else.
#include "alerting/alerter.h"
#include "alerting/routing.h"
#include "alerting_fixture.h"
#include "util/json_value.h"

namespace alerting_test {
namespace {

using namespace std::chrono_literals;

// Only source, graph id and the last field vary between calls; the other fields are the same every
// time.
models::EmailBreach Breach(const std::string& source, std::uint64_t graphId, std::uint64_t type) {
  return {1, "dash", graphId, "graph", source, "cpu", 95, 90, type};
}

// With "web?", web1 and web2 survive among the downs and web3 among the crits, each list keeping
// its order. MakeKey is expected to append the number to the rule text unchanged.
TEST(Routing, FilterKeepsMatchingEntriesInOrder) {
  models::EmailContentData d;
  d.Downs = {{"web1", {}}, {"db1", {}}, {"web2", {}}};
  d.Crits = {Breach("db1", 1, 4), Breach("web3", 2, 1)};
  d.Warns = {Breach("web1", 3, 3)};
  auto out = alerting::FilterOut(d, {"web?"});
  ASSERT_EQ(out.Downs.size(), 2u);
  EXPECT_EQ(out.Downs[0].Source, "web1");
  EXPECT_EQ(out.Downs[1].Source, "web2");
  ASSERT_EQ(out.Crits.size(), 1u);
  EXPECT_EQ(out.Crits[0].Source, "web3");
  ASSERT_EQ(out.Warns.size(), 1u);
  EXPECT_EQ(alerting::FilterOut(d, {}), models::EmailContentData{}) << "no pattern lets nothing through";
  EXPECT_EQ(alerting::FilterOut(d, {"*"}), d);
  EXPECT_EQ(alerting::MakeKey("{\"enabled\":true}", 12), "{\"enabled\":true}12");
}

// The invalid "[" pattern is logged once for each name checked, so two names give two lines, and
// it is skipped, leaving "web*" to decide the match.
TEST(Routing, MalformedPatternsAreLoggedForEveryNameAndSkipped) {
  util::log::StartCapture();
  EXPECT_TRUE(alerting::DoesMatch("web1", {"[", "web*"}));
  EXPECT_FALSE(alerting::DoesMatch("db1", {"[", "web*"}));
  auto lines = util::log::Captured();
  util::log::StopCapture();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "bad pattern in notification rule: ["), 2);
}

class RouterTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    receiver_ = std::make_unique<Receiver>(
        [this](const Request& r) {
          if (r.target != kPagerDutyPath) return Reply{};
          // Only PagerDuty requests are counted; with failPagerDutyRequest_ at 0 the count never
          // equals it, so no request fails. Both counters are atomic because the handler runs on
          // the receiver's connection threads.
          return ++pdRequests_ == failPagerDutyRequest_.load() ? Reply{503, "Service Unavailable"} : Reply{};
        },
        &SharedCA());
    notifiers_ = std::make_shared<alerting::Notifiers>(OptionsFor(SharedCA(), receiver_->Url()), util::SystemClock());
    // FaultyStore wraps real storage; its public flags make chosen reads fail during a test.
    store_ = std::make_shared<FaultyStore>(storage_->Queues(), storage_->SeriesFiles());
    router_ = std::make_shared<alerting::Router>(store_, notifiers_);
    // Every test starts with webhook "hook" pointing at this receiver's /hook and PagerDuty
    // configured, but no rule book.
    ConfigSet(models::kWebhookConfigKey, R"({"entries":[{"name":"hook","url":")" + receiver_->Url("/hook") + R"("}]})");
    ConfigSet(models::kPagerDutyConfigV2Key, R"({"servicekey":"pd-service-key-0001"})");
  }
  void TearDown() override {
    // Waits for pending sends before storage is torn down.
    ASSERT_TRUE(notifiers_->WaitIdle(30s));
    StorageTest::TearDown();
  }
  // The requests of one path.
  std::vector<Request> At(const std::string& path) {
    std::vector<Request> out;
    for (auto& r : receiver_->Requests()) {
      // Exact match on the target, so a request carrying a query string would not count.
      if (r.target == path) out.push_back(r);
    }
    return out;
  }
  void Settle() { ASSERT_TRUE(notifiers_->WaitIdle(30s)); }

  static constexpr const char* kPagerDutyPath = "/generic/2010-04-15/create_event.json";
  // The PagerDuty request (counted from 1) answered 503; 0 for none.
  std::atomic<int> failPagerDutyRequest_{0};
  std::atomic<int> pdRequests_{0};
  std::unique_ptr<Receiver> receiver_;
  std::shared_ptr<alerting::Notifiers> notifiers_;
  std::shared_ptr<FaultyStore> store_;
  std::shared_ptr<alerting::Router> router_;
};

const char* kHookRule = R"({"enabled":true,"sources":["web*"],"destinations":[{"webhook":{"name":"hook"}}]})";

TEST_F(RouterTest, EachRuleSendsItsShareOncePerChange) {
  // The second rule would match every source but is disabled.
  ConfigSet(models::kNotifyRuleBookKey, std::string(R"({"version":0,"rules":[)") + kHookRule +
                                            R"(,{"enabled":false,"sources":["*"],"destinations":[{"webhook":{"name":"hook"}}]}]})");
  models::EmailContentData snap;
  snap.Downs = {{"db1", std::chrono::system_clock::now()}};
  router_->Route(snap);
  Settle();
  // db1 is not among the sources of "web*", and the disabled rule is skipped, so nothing is sent.
  EXPECT_EQ(At("/hook").size(), 0u) << "db1 is not in the rule's share; the disabled rule is skipped";

  snap.Crits = {Breach("web1", 7, 4)};
  router_->Route(snap);
  router_->Route(snap);
  Settle();
  auto hooks = At("/hook");
  // Routing an unchanged snapshot again sends nothing, because the state already records what was
  // sent.
  ASSERT_EQ(hooks.size(), 1u) << "the same picture twice is one message";
  util::json::Value j;
  ASSERT_FALSE(util::json::Parse(hooks[0].body, &j));
  EXPECT_EQ(j["breach"].size(), 1u);
  // The down source db1 is filtered out of the webhook body.
  EXPECT_FALSE(j.contains("down")) << "the down source is outside the rule's share";
}

TEST_F(RouterTest, IdenticalRulesShareTheirStatesAndAnEditStartsAfresh) {
  // Two identical rules have the same text and so, through MakeKey, the same state keys: the
  // second finds the problem already sent.
  ConfigSet(models::kNotifyRuleBookKey,
            std::string(R"({"version":0,"rules":[)") + kHookRule + "," + kHookRule + "]}");
  models::EmailContentData snap;
  snap.Crits = {Breach("web1", 7, 4)};
  router_->Route(snap);
  Settle();
  EXPECT_EQ(At("/hook").size(), 1u) << "the second rule's destination has the first one's state";

  // A new source pattern gives new keys: the open problem is reported again.
  ConfigSet(models::kNotifyRuleBookKey,
            R"({"version":0,"rules":[{"enabled":true,"sources":["web*","db*"],"destinations":[{"webhook":{"name":"hook"}}]}]})");
  // The edited rule text gives new keys with no stored state, so the still-open breach is sent
  // again.
  router_->Route(snap);
  Settle();
  EXPECT_EQ(At("/hook").size(), 2u);
}

// Each destination of a rule keeps its own state: of two PagerDuty
// destinations whose first trigger went out and whose second failed, only
// the second triggers again.
TEST_F(RouterTest, EachDestinationOfARuleKeepsItsOwnState) {
  ConfigSet(models::kNotifyRuleBookKey, R"({"version":0,"rules":[{"enabled":true,"sources":["*"],"destinations":[
      {"pagerduty":{}},{"pagerduty":{}}]}]})");
  // The second PagerDuty request gets 503, so whichever destination sent it records no success.
  failPagerDutyRequest_ = 2;
  models::EmailContentData snap;
  snap.Downs = {{"db1", std::chrono::system_clock::now()}};
  router_->Route(snap);
  Settle();
  EXPECT_EQ(At(kPagerDutyPath).size(), 2u) << "one trigger per destination";
  // Only the destination whose trigger failed retries, bringing the total to 3; the third run
  // sends nothing.
  router_->Route(snap);
  Settle();
  EXPECT_EQ(At(kPagerDutyPath).size(), 3u) << "only the failed destination triggers again";
  router_->Route(snap);
  Settle();
  EXPECT_EQ(At(kPagerDutyPath).size(), 3u);
}

// Each case stores one bad setting, routes, checks that nothing was sent and that the expected
// line was logged, then restores the key so the next case tests a single fault.
TEST_F(RouterTest, SettingsFaultsStopAllRouting) {
  ConfigSet(models::kNotifyRuleBookKey, std::string(R"({"version":0,"rules":[)") + kHookRule + "]}");
  models::EmailContentData snap;
  snap.Crits = {Breach("web1", 7, 4)};
  struct Case {
    const char* key;
    const char* value;
    const char* line;
  } cases[] = {
      {models::kWebhookConfigKey, "{not json", nullptr},
      {models::kNotifyRuleBookKey, R"({"version":1})", "invalid data in db for config key=[notifyrulebook.config]"},
      {models::kVictorOpsConfigKey, R"({"url":"%zz"})", "invalid data in db for config key=[victorops.config]"},
  };
  for (const Case& c : cases) {
    // err marks a key that had no stored value; it is then restored to "{}".
    auto [old, err] = store_->ConfigGet(c.key);
    util::log::StartCapture();
    ConfigSet(c.key, c.value);
    router_->Route(snap);
    Settle();
    EXPECT_EQ(At("/hook").size(), 0u) << c.key;
    if (c.line) {
      EXPECT_TRUE(Logged(c.line)) << c.key;
    } else {
      auto lines = util::log::Captured();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("bad json in db for config key=[webhook.config]: ", 0) == 0;
      }));
    }
    ConfigSet(c.key, err ? "{}" : old);
  }
  // A failing config read ends routing silently; once it is cleared, the rule sends once, the only
  // message of this test, since every earlier route was stopped.
  store_->failConfig = true;
  util::log::StartCapture();
  router_->Route(snap);
  Settle();
  EXPECT_EQ(At("/hook").size(), 0u);
  EXPECT_TRUE(util::log::Captured().empty()) << "a read failure ends routing without a line";
  store_->failConfig = false;
  router_->Route(snap);
  Settle();
  EXPECT_EQ(At("/hook").size(), 1u);
}

TEST_F(RouterTest, MissingAndUnconfiguredDestinationsAreWarnedEveryRun) {
  // "{}" leaves PagerDuty unconfigured, so its destination is warned about like the others.
  ConfigSet(models::kPagerDutyConfigV2Key, "{}");
  ConfigSet(models::kNotifyRuleBookKey, R"({"version":0,"rules":[{"enabled":true,"sources":["*"],"destinations":[
      {"hipchat":{"name":"ops"}},{"slack":{"name":"#ops"}},{"pagerduty":{}},{"opsgenie":{}},
      {"victorops":{}},{"pushbullet":{}},{"webhook":{"name":"gone"}}]}]})");
  const std::vector<std::string> warnings = {
      "warning: unknown HipChat room [ops] referred to in notification rule, ignoring",
      "warning: unknown Slack channel [#ops] referred to in notification rule, ignoring",
      "warning: pagerduty referred to in notification rule but not configured, ignoring",
      "warning: opsgenie referred to in notification rule but not configured, ignoring",
      "warning: victorops referred to in notification rule but not configured, ignoring",
      "warning: pushbullet referred to in notification rule but not configured, ignoring",
      "warning: unknown webhook [gone] referred to in notification rule, ignoring"};
  router_->Route({});
  router_->Route({});
  // Two runs give two copies of each warning: warnings are not deduplicated between runs, and no
  // destination receives a request.
  for (const auto& w : warnings) EXPECT_EQ(LoggedCount(w), 2u) << w;
  EXPECT_TRUE(receiver_->Requests().empty());
}

TEST_F(RouterTest, NoRuleBookNotifiesNobodySilently) {
  models::EmailContentData snap;
  snap.Crits = {Breach("web1", 7, 4)};
  util::log::StartCapture();
  router_->Route(snap);
  Settle();
  // SetUp stores no rule book, so nobody is notified and no line is logged.
  EXPECT_TRUE(receiver_->Requests().empty());
  EXPECT_TRUE(util::log::Captured().empty());
}

// A storage failure during a run sends no all-clear message and re-triggers
// nothing afterwards: what it hides keeps its previous state.
TEST_F(RouterTest, StorageFailureDuringARunNeitherClearsNorRetriggers) {
  ConfigSet(models::kNotifyRuleBookKey, R"({"version":0,"rules":[{"enabled":true,"sources":["*"],"destinations":[
      {"webhook":{"name":"hook"}},{"pagerduty":{}}]}]})");
  const std::uint64_t t = UnixNow();
  // web1's 95 is above critub 90, a breach; db1's only sample is 1000 s old, so the first run also
  // reports db1 down, which gives one webhook message and two PagerDuty triggers.
  AddSamples("web1", "cpu", {{t - 5, 95}});
  AddSamples("db1", "disk", {{t - 1000, 1}});
  std::vector<models::Graph> graphs = {Graph("cpu", {Metric("web1", "cpu", {{"critub", 90}})})};
  CreateDash("prod", &graphs);
  auto evaluator = std::make_shared<alerting::Evaluator>(store_, util::SystemClock());
  alerting::Alerter a(evaluator, router_, util::SystemClock());

  a.Run();
  Settle();
  const std::string pdPath = kPagerDutyPath;
  ASSERT_EQ(At("/hook").size(), 1u);
  ASSERT_EQ(At(pdPath).size(), 2u) << "one down, one breach";

  // Each fault lasts for exactly one Run: the failed run must send no all-clear, and the clean run
  // after it must find the same state as before and send nothing.
  for (std::atomic<bool>* fault : {&store_->failQuery, &store_->failDown}) {
    *fault = true;
    a.Run();
    *fault = false;
    Settle();
    EXPECT_EQ(At("/hook").size(), 1u) << "no all-clear message";
    a.Run();
    Settle();
    EXPECT_EQ(At("/hook").size(), 1u) << "no change after the failed run";
    EXPECT_EQ(At(pdPath).size(), 2u) << "no incident triggered again";
  }
}

// A graph whose samples cannot be read hides nothing else: a source that
// goes down meanwhile is notified, and the unreadable graph is neither
// cleared nor triggered again.
TEST_F(RouterTest, AnUnreadableGraphStopsNoOtherNotification) {
  ConfigSet(models::kNotifyRuleBookKey, R"({"version":0,"rules":[{"enabled":true,"sources":["*"],"destinations":[
      {"webhook":{"name":"hook"}},{"pagerduty":{}}]}]})");
  const std::uint64_t t = UnixNow();
  AddSamples("web1", "cpu", {{t - 5, 95}});
  std::vector<models::Graph> graphs = {Graph("cpu", {Metric("web1", "cpu", {{"critub", 90}})})};
  CreateDash("prod", &graphs);
  auto evaluator = std::make_shared<alerting::Evaluator>(store_, util::SystemClock());
  alerting::Alerter a(evaluator, router_, util::SystemClock());
  a.Run();
  Settle();
  ASSERT_EQ(At("/hook").size(), 1u);
  ASSERT_EQ(At(kPagerDutyPath).size(), 1u) << "the breach";

  // Reads for web1 now fail while db2, with an old sample, goes down in the same run.
  store_->failQueryOf = "web1";
  AddSamples("db2", "disk", {{t - 1000, 1}});
  a.Run();
  Settle();
  auto hooks = At("/hook");
  ASSERT_EQ(hooks.size(), 2u) << "db2 went down";
  util::json::Value j;
  ASSERT_FALSE(util::json::Parse(hooks[1].body, &j));
  // The second message still lists web1's breach, carried over from its previous state, next to
  // db2's down entry.
  EXPECT_EQ(j["breach"].size(), 1u) << "the unreadable graph's breach stays open: " << hooks[1].body;
  EXPECT_EQ(j["down"].size(), 1u) << hooks[1].body;
  auto pd = At(kPagerDutyPath);
  ASSERT_EQ(pd.size(), 2u) << "db2 is triggered, the breach is not again";
  // The new PagerDuty trigger is db2's, identified by its source in the body.
  EXPECT_NE(pd[1].body.find("korvane/db2"), std::string::npos) << pd[1].body;
  a.Run();
  Settle();
  EXPECT_EQ(At("/hook").size(), 2u);
  EXPECT_EQ(At(kPagerDutyPath).size(), 2u);
  // Cleared at the end so the flag cannot affect teardown.
  store_->failQueryOf.clear();
}

}  // namespace
}  // namespace alerting_test
