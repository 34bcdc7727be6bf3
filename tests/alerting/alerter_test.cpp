// The alerter against real storage: the threshold test of graph metrics,
// the web API's graph checks, the run (breach status, down and recovery
// entries, the kept snapshot), runs that storage failures leave incomplete,
// and the thread's schedule and stop.
#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <set>
#include <tuple>

#include "alerting/alerter.h"
#include "alerting/evaluator.h"
#include "alerting/routing.h"
#include "alerting_fixture.h"
#include "util/json.h"

namespace alerting_test {
namespace {

using namespace std::chrono_literals;
using models::MetricBreachInfo;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(EvaluateSamples, BoundsInOrderStrictAndBlindToNaN) {
  struct Case {
    const char* name;
    std::map<std::string, double> t;
    std::vector<double> values;  // oldest first
    MetricBreachInfo want;
  } cases[] = {
      {"no sample", {{"critub", 90}}, {}, {5, 0, 0}},
      {"no bounds", {}, {3}, {0, 3, 0}},
      {"equal to critub is no breach", {{"critub", 90}}, {90}, {0, 90, 0}},
      {"above critub", {{"critub", 90}}, {91}, {4, 91, 90}},
      {"above warnub only", {{"warnub", 80}, {"critub", 90}}, {85}, {3, 85, 80}},
      {"critub before warnub", {{"warnub", 80}, {"critub", 90}}, {95}, {4, 95, 90}},
      {"below both lower bounds", {{"critlb", 5}, {"warnlb", 10}}, {1}, {1, 1, 5}},
      {"below warnlb only", {{"critlb", 5}, {"warnlb", 10}}, {7}, {2, 7, 10}},
      {"lower bounds tested first", {{"warnlb", 10}, {"critub", 5}}, {7}, {2, 7, 10}},
      {"equal to critlb is no breach", {{"critlb", 5}}, {5}, {0, 5, 0}},
      {"newest sample decides", {{"critub", 90}}, {99, 10}, {0, 10, 0}},
      {"negative values", {{"critlb", -5}}, {-6}, {1, -6, -5}},
  };
  for (const Case& c : cases) {
    std::vector<dal::Datapoint> s;
    for (std::size_t i = 0; i < c.values.size(); i++) s.push_back({100 + i, c.values[i]});
    EXPECT_EQ(alerting::EvaluateSamples(c.t, s), c.want) << c.name;
  }
  // NaN as the value or as a bound breaches nothing.
  auto nanValue = alerting::EvaluateSamples({{"critub", 1}, {"critlb", 2}}, {{1, kNaN}});
  EXPECT_EQ(nanValue.Type, 0u);
  EXPECT_TRUE(std::isnan(nanValue.Value));
  EXPECT_EQ(alerting::EvaluateSamples({{"critub", kNaN}, {"warnub", 1}}, {{1, 5}}), (MetricBreachInfo{3, 5, 1}));
}

TEST_F(AlerterTest, GraphEvaluationReadsOnlyThresholdedMetrics) {
  const std::uint64_t t = now();
  AddSamples("web1", "cpu", {{t - 100, 50}, {t - 10, 95}});
  AddSamples("web2", "cpu", {{t - 500, 99}});  // outside the window
  std::vector<models::Graph> graphs = {Graph("cpu", {Metric("web1", "cpu", {{"critub", 90}}),
                                                     Metric("web1", "cpu"),
                                                     Metric("web2", "cpu", {{"critub", 90}}),
                                                     Metric("nosuch", "cpu", {{"warnub", 1}}),
                                                     Metric("nogroup", "cpu", {{"warnub", 1}}, 1)})};
  CreateDash("board", &graphs);

  auto [e, err] = evaluator_->Evaluate(graphs[0]);
  ASSERT_FALSE(err) << err;
  ASSERT_TRUE(e);
  EXPECT_EQ(e->At, clock_->SystemNow());
  EXPECT_EQ(e->Metrics, (std::vector<MetricBreachInfo>{{4, 95, 90}, {0, 0, 0}, {5, 0, 0}, {5, 0, 0}, {5, 0, 0}}));
  EXPECT_EQ(store_->queries.load(), 4) << "the metric without thresholds is not read";

  store_->failQuery = true;
  auto [none, ferr] = evaluator_->Evaluate(graphs[0]);
  EXPECT_EQ(ferr, dal::ErrDatabase);
  EXPECT_FALSE(none);
  EXPECT_EQ(store_->queries.load(), 5) << "the first failed read ends the evaluation";
}

// A graph being edited may carry an empty threshold map: it is read like any
// other (no sample: breach type 5); an absent or null map is not read.
TEST_F(AlerterTest, APresentButEmptyThresholdMapIsRead) {
  models::Graph g;
  ASSERT_FALSE(util::json::Decode(R"({"name":"edited","metrics":[
      {"stype":0,"source":"web1","metric":"quiet","thresholds":{}},
      {"stype":0,"source":"web1","metric":"quiet"},
      {"stype":0,"source":"web1","metric":"quiet","thresholds":null}]})",
                                  &g));
  auto [e, err] = evaluator_->CheckGraph(g);
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(e->ToStatusArray(), (std::vector<std::uint64_t>{5, 0, 0}));
  EXPECT_EQ(store_->queries.load(), 1);
}

TEST_F(AlerterTest, WebApiChecksAndUpdates) {
  const std::uint64_t t = now();
  AddSamples("web1", "load", {{t - 5, 7}});
  std::vector<models::Graph> graphs = {Graph("load", {Metric("web1", "load", {{"warnub", 5}})})};
  CreateDash("board", &graphs);

  // CheckGraph: ids exempt, nothing stored; an invalid graph is bad input.
  models::Graph edited = graphs[0];
  edited.Id = 0;
  edited.DashId = 0;
  auto [e, err] = evaluator_->CheckGraph(edited);
  ASSERT_FALSE(err);
  EXPECT_EQ(e->ToStatusArray(), (std::vector<std::uint64_t>{3}));
  edited.GraphType = 9;
  auto [bad, berr] = evaluator_->CheckGraph(edited);
  EXPECT_EQ(berr, dal::ErrBadInput);
  EXPECT_FALSE(bad);
  EXPECT_TRUE(Logged("alerter: CheckGraph: bad input"));
  EXPECT_EQ(StoredStatus(graphs[0].Id), std::vector<std::uint64_t>{}) << "CheckGraph stores nothing";

  EXPECT_EQ(evaluator_->UpdateOneGraph(0), dal::ErrBadInput);
  EXPECT_TRUE(Logged("alerter: UpdateOneGraph: bad input"));
  EXPECT_EQ(evaluator_->UpdateOneGraph(graphs[0].Id + 100), dal::ErrNotFound);
  EXPECT_EQ(store_->queries.load(), 1) << "a missing graph is not evaluated";
  EXPECT_FALSE(evaluator_->UpdateOneGraph(graphs[0].Id));
  EXPECT_EQ(StoredStatus(graphs[0].Id), std::vector<std::uint64_t>{3});
  store_->failQuery = true;
  EXPECT_EQ(evaluator_->UpdateOneGraph(graphs[0].Id), dal::ErrDatabase);
}

TEST_F(AlerterTest, RunKeepsBreachesDownsAndHistory) {
  const std::uint64_t t = now();
  // Samples with old timestamps: both sources are silent at the first run.
  AddSamples("db1", "disk", {{t - 400, 97}});
  AddSamples("web1", "cpu", {{t - 30, 95}});
  AddSamples("web1", "load", {{t - 30, 1}});
  AddSamples("web2", "cpu", {{t - 1000, 1}});
  std::vector<models::Graph> graphs = {
      Graph("cpu", {Metric("web1", "cpu", {{"critub", 90}}), Metric("web1", "load", {{"warnlb", 2}}),
                    Metric("web1", "gone", {{"warnub", 1}})}),
      Graph("load", {Metric("web1", "load", {{"critlb", 5}})})};
  const std::uint64_t dash = CreateDash("prod", &graphs);

  alerting::Alerter a(evaluator_, nullptr, clock_);
  EXPECT_EQ(a.GetState(), models::EmailContentData{}) << "nothing before the first run";
  a.Run();

  models::EmailContentData s = a.GetState();
  ASSERT_EQ(s.Crits.size(), 2u);
  EXPECT_EQ(s.Crits[0], (models::EmailBreach{dash, "prod", graphs[0].Id, "cpu", "web1", "cpu", 95, 90, 4}));
  EXPECT_EQ(s.Crits[1], (models::EmailBreach{dash, "prod", graphs[1].Id, "load", "web1", "load", 1, 5, 1}));
  ASSERT_EQ(s.Warns.size(), 1u);
  EXPECT_EQ(s.Warns[0], (models::EmailBreach{dash, "prod", graphs[0].Id, "cpu", "web1", "load", 1, 2, 2}));
  ASSERT_EQ(s.Downs.size(), 2u);
  EXPECT_EQ(s.Downs[0].Source, "db1");
  EXPECT_EQ(s.Downs[0].Since, std::chrono::system_clock::time_point(std::chrono::seconds(t - 400)));
  EXPECT_EQ(s.Downs[1].Source, "web2");
  // Type 5 is stored, never listed.
  EXPECT_EQ(StoredStatus(graphs[0].Id), (std::vector<std::uint64_t>{4, 2, 5}));

  const std::uint64_t firstRun = now();
  auto h = History();
  std::vector<std::pair<std::string, std::uint64_t>> downs;
  for (const auto& e : h) {
    if (e.Down) {
      EXPECT_TRUE(e.Down->Down);
      downs.push_back({e.Down->Source, e.At});
    }
  }
  std::sort(downs.begin(), downs.end());
  EXPECT_EQ(downs, (std::vector<std::pair<std::string, std::uint64_t>>{{"db1", firstRun - 180}, {"web2", firstRun - 180}}));

  // db1 reports again: one recovery entry dated the run; web2 stays down without a new entry.
  clock_->Advance(60s);
  AddSamples("db1", "disk", {{now() - 1, 50}});
  a.Run();
  s = a.GetState();
  ASSERT_EQ(s.Downs.size(), 1u);
  EXPECT_EQ(s.Downs[0].Source, "web2");
  std::vector<std::tuple<std::string, bool, std::uint64_t>> changes;
  for (const auto& e : History()) {
    if (e.Down) changes.push_back({e.Down->Source, e.Down->Down, e.At});
  }
  // Entries of one second come back in no fixed order.
  std::sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<2>(a), std::get<0>(a)) < std::tie(std::get<2>(b), std::get<0>(b));
  });
  EXPECT_EQ(changes, (std::vector<std::tuple<std::string, bool, std::uint64_t>>{
                         {"db1", true, firstRun - 180}, {"web2", true, firstRun - 180}, {"db1", false, now()}}));
}

// A run reads several graphs at once; the statuses, the breaches of the
// snapshot, the history entries and their order are those of the graphs read
// one after another.
TEST_F(AlerterTest, GraphsReadAtOnceKeepTheirOrder) {
  const std::uint64_t t = now();
  constexpr int kGraphs = 24;
  std::vector<models::Graph> graphs;
  for (int i = 0; i < kGraphs; ++i) {
    const std::string src = "host" + std::to_string(i);
    AddSamples(src, "cpu", {{t - 10, static_cast<double>(i)}});
    AddSamples(src, "mem", {{t - 10, static_cast<double>(100 - i)}});
    // Every third graph breaches nothing; the others critically, then with a warning.
    const double crit = i % 3 == 0 ? 1000 : i - 0.5;
    graphs.push_back(Graph(src, {Metric(src, "cpu", {{"critub", crit}}), Metric(src, "mem", {{"warnub", 50}})}));
  }
  const std::uint64_t dash = CreateDash("fleet", &graphs);

  // The first read waits until another one runs beside it.
  std::atomic<int> inFlight{0}, most{0};
  std::atomic<bool> waited{false};
  store_->onQuery = [&] {
    const int now = ++inFlight;
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    if (!waited.exchange(true)) (void)korvane_test::WaitUntil([&] { return most.load() >= 2; });
    --inFlight;
  };
  alerting::Alerter a(evaluator_, nullptr, clock_);
  a.Run();
  EXPECT_GE(most.load(), 2) << "graphs read one at a time";

  models::EmailContentData s = a.GetState();
  std::vector<models::EmailBreach> crits, warns;
  for (int i = 0; i < kGraphs; ++i) {
    const models::Graph& g = graphs[i];
    const std::string src = "host" + std::to_string(i);
    if (i % 3 != 0) crits.push_back({dash, "fleet", g.Id, g.Name, src, "cpu", static_cast<double>(i), i - 0.5, 4});
    warns.push_back({dash, "fleet", g.Id, g.Name, src, "mem", static_cast<double>(100 - i), 50, 3});
    EXPECT_EQ(StoredStatus(g.Id), (std::vector<std::uint64_t>{i % 3 == 0 ? 0u : 4u, 3})) << src;
  }
  EXPECT_EQ(s.Crits, crits);
  EXPECT_EQ(s.Warns, warns);

  // Every breach is new: one history entry each, in graph order, then metric order.
  std::vector<std::string> want, got;
  for (int i = 0; i < kGraphs; ++i) {
    const std::string src = "host" + std::to_string(i);
    if (i % 3 != 0) want.push_back(src + "/cpu 4");
    want.push_back(src + "/mem 3");
  }
  for (const models::AlertHistoryEntry& e : HistoryAsWritten()) {
    got.push_back(e.Breach ? e.Breach->Source + "/" + e.Breach->Metric + " " + std::to_string(e.Breach->BreachType)
                           : "not a breach");
  }
  EXPECT_EQ(got, want);
}

TEST_F(AlerterTest, NoGraphsStillChecksDowns) {
  AddSamples("old", "x", {{now() - 1000, 1}});
  alerting::Alerter a(evaluator_, nullptr, clock_);
  a.Run();
  ASSERT_EQ(a.GetState().Downs.size(), 1u);
}

std::set<std::string> downSources(const models::EmailContentData& s) {
  std::set<std::string> out;
  for (const auto& d : s.Downs) out.insert(d.Source);
  return out;
}

// A storage failure hides only what it could not read: a graph whose samples
// cannot be read keeps its previous breaches (neither resolved nor new), all
// graphs do when the graph list cannot be read, the down list does when its
// refresh fails; everything else of the run is evaluated as usual.
TEST_F(AlerterTest, AStorageFailureKeepsOnlyWhatItHides) {
  const std::uint64_t t = now();
  AddSamples("web1", "cpu", {{t - 10, 95}});
  AddSamples("web2", "load", {{t - 10, 7}});
  AddSamples("db1", "x", {{t - 1000, 1}});
  std::vector<models::Graph> graphs = {Graph("cpu", {Metric("web1", "cpu", {{"critub", 90}})}),
                                       Graph("load", {Metric("web2", "load", {{"warnub", 5}})})};
  CreateDash("prod", &graphs);
  alerting::Alerter a(evaluator_, nullptr, clock_);
  a.Run();
  const models::EmailContentData first = a.GetState();
  ASSERT_EQ(first.Crits.size(), 1u);
  ASSERT_EQ(first.Warns.size(), 1u);
  ASSERT_EQ(downSources(first), std::set<std::string>{"db1"});

  // web1's samples cannot be read while web2 recovers and db2 falls silent.
  store_->failQueryOf = "web1";
  AddSamples("web2", "load", {{t - 5, 1}});
  AddSamples("db2", "x", {{t - 1000, 1}});
  a.Run();
  store_->failQueryOf.clear();
  models::EmailContentData s = a.GetState();
  EXPECT_EQ(s.Crits, first.Crits) << "the unreadable graph keeps its breach";
  EXPECT_TRUE(s.Warns.empty()) << "the readable graph is evaluated";
  EXPECT_EQ(downSources(s), (std::set<std::string>{"db1", "db2"})) << "the down list is refreshed";
  EXPECT_TRUE(Logged(fmt::format("alerter: can't read the samples of graph {}: {}; its previous alerts stay",
                                 graphs[0].Id, dal::ErrDatabase.Message())));
  EXPECT_EQ(StoredStatus(graphs[0].Id), std::vector<std::uint64_t>{4}) << "its stored status stays";
  EXPECT_EQ(StoredStatus(graphs[1].Id), std::vector<std::uint64_t>{}) << "cleared";
  bool db2Down = false;
  for (const auto& e : History()) db2Down |= e.Down && e.Down->Source == "db2" && e.Down->Down;
  EXPECT_TRUE(db2Down) << "db2's down entry is written";

  // The graph list cannot be read while db2 reports again.
  store_->failGraphs = true;
  AddSamples("db2", "x", {{now(), 1}});
  a.Run();
  store_->failGraphs = false;
  s = a.GetState();
  EXPECT_EQ(s.Crits, first.Crits);
  EXPECT_TRUE(s.Warns.empty());
  EXPECT_EQ(downSources(s), std::set<std::string>{"db1"}) << "db2 came back";
  EXPECT_TRUE(Logged("alerter: can't get graphs, their previous alerts stay in this run"));

  // The down list cannot be refreshed while web1 recovers and db3 falls silent.
  store_->failDown = true;
  AddSamples("web1", "cpu", {{t - 1, 50}});
  AddSamples("db3", "x", {{t - 1000, 1}});
  a.Run();
  store_->failDown = false;
  s = a.GetState();
  EXPECT_TRUE(s.Crits.empty()) << "the readable graph recovered";
  EXPECT_EQ(downSources(s), std::set<std::string>{"db1"}) << "the previous down list stays";
  EXPECT_TRUE(Logged("alerter: updating down alerts failed"));

  a.Run();
  EXPECT_EQ(downSources(a.GetState()), (std::set<std::string>{"db1", "db3"}));
}

TEST_F(AlerterTest, ThreadRunsEveryIntervalAndStopsAfterARun) {
  alerting::Alerter a(evaluator_, nullptr, clock_);
  a.Start();
  EXPECT_TRUE(Logged("alerter: started, will check for alerts every 1m0s"));
  ASSERT_TRUE(clock_->AwaitSleepers());
  clock_->Advance(59s);
  ASSERT_TRUE(clock_->AwaitSleepers());
  EXPECT_EQ(store_->graphReads.load(), 0) << "no run before 60 seconds";
  clock_->Advance(1s);
  ASSERT_TRUE(clock_->AwaitSleepers());
  EXPECT_EQ(store_->graphReads.load(), 1);

  // A stop during a run returns once the run has ended.
  std::atomic<bool> inRun{false}, release{false};
  store_->onGetGraphs = [&] {
    inRun = true;
    while (!release) std::this_thread::sleep_for(1ms);
  };
  clock_->Advance(60s);
  while (!inRun) std::this_thread::sleep_for(1ms);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    a.Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped) << "Stop returned during a run";
  release = true;
  stopper.join();
  EXPECT_EQ(store_->graphReads.load(), 2);
  EXPECT_TRUE(Logged("alerter: stop requested"));
  EXPECT_TRUE(Logged("alerter: stopped successfully"));
}

// A stop asked during a run waits for the run to end as any run does: the
// breach first seen in it is stored, written to the history, kept in the
// snapshot and notified, and the down list is refreshed. No run starts after
// the stop, even with a tick already due.
TEST_F(AlerterTest, AStopDuringARunFinishesTheRunFirst) {
  Receiver receiver([](const Request&) { return Reply{}; }, &SharedCA());
  auto notifiers = std::make_shared<alerting::Notifiers>(OptionsFor(SharedCA(), receiver.Url()), util::SystemClock());
  auto router = std::make_shared<alerting::Router>(store_, notifiers);
  ConfigSet(models::kWebhookConfigKey, R"({"entries":[{"name":"hook","url":")" + receiver.Url("/hook") + R"("}]})");
  ConfigSet(models::kNotifyRuleBookKey,
            R"({"version":0,"rules":[{"enabled":true,"sources":["*"],"destinations":[{"webhook":{"name":"hook"}}]}]})");

  AddSamples("old", "x", {{now() - 1000, 1}});  // silent: down in the run
  AddSamples("web1", "cpu", {{now() - 10, 95}});  // breaches for the first time in the run
  constexpr int kGraphs = 400;
  std::vector<models::Graph> graphs = {Graph("cpu", {Metric("web1", "cpu", {{"critub", 90}})})};
  for (int i = 1; i < kGraphs; ++i) {
    graphs.push_back(Graph("g" + std::to_string(i), {Metric("host" + std::to_string(i), "cpu", {{"critub", 1}})}));
  }
  const std::uint64_t dash = CreateDash("fleet", &graphs);

  // Every read waits until the stop has been asked for and the next tick is
  // due: the stop comes in the middle of the run's reads.
  std::atomic<bool> release{false};
  store_->onQuery = [&] { (void)korvane_test::WaitUntil([&] { return release.load(); }); };
  alerting::Alerter a(evaluator_, router, clock_);
  a.Start();
  ASSERT_TRUE(clock_->AwaitSleepers());
  clock_->Advance(60s);
  ASSERT_TRUE(korvane_test::WaitUntil([&] { return store_->queries.load() > 0; }));
  auto stopped = std::async(std::launch::async, [&] { a.Stop(); });
  ASSERT_TRUE(korvane_test::WaitUntil([] { return Logged("alerter: stop requested"); }));
  clock_->Advance(60s);
  release = true;
  stopped.get();

  EXPECT_EQ(store_->queries.load(), kGraphs) << "every graph of the run is evaluated";
  EXPECT_EQ(store_->graphReads.load(), 1) << "a run started after the stop";
  EXPECT_EQ(StoredStatus(graphs[0].Id), std::vector<std::uint64_t>{4});
  EXPECT_EQ(StoredStatus(graphs[kGraphs - 1].Id), std::vector<std::uint64_t>{5});
  bool breachWritten = false, downWritten = false;
  for (const auto& e : History()) {
    breachWritten |= e.Breach && e.Breach->Source == "web1" && e.Breach->BreachType == 4;
    downWritten |= e.Down && e.Down->Source == "old" && e.Down->Down;
  }
  EXPECT_TRUE(breachWritten);
  EXPECT_TRUE(downWritten);
  EXPECT_TRUE(receiver.WaitFor(1, 60s)) << "the breach was not notified";
  ASSERT_TRUE(notifiers->WaitIdle(30s));
  const std::vector<Request> sent = receiver.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/hook");
  EXPECT_NE(sent[0].body.find("web1"), std::string::npos) << sent[0].body;
  const models::EmailContentData s = a.GetState();
  ASSERT_EQ(s.Crits.size(), 1u);
  EXPECT_EQ(s.Crits[0], (models::EmailBreach{dash, "fleet", graphs[0].Id, "cpu", "web1", "cpu", 95, 90, 4}));
  ASSERT_EQ(s.Downs.size(), 1u);
  EXPECT_EQ(s.Downs[0].Source, "old");

  EXPECT_TRUE(Logged("alerter: stopped successfully"));
}

}  // namespace
}  // namespace alerting_test
