// Alert state: breach reports with their counts, totals and history entries,
// the down list and the readers of alert counts.
#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "../common/wait.h"
#include "dal/alert_db.h"
#include "dal/alert_state.h"
#include "dal/cross_table_ops.h"
#include "dal/dal.h"
#include "dal/dashboards.h"
#include "dal/errors.h"
#include "dal/series_table.h"
#include "dal/sources.h"
#include "store_ops_fixture_helper.h"
#include "util/json.h"

namespace storeops_test {
namespace {

using dal::ErrBadInput;
using dal::ErrDatabase;
using dal::ErrNotFound;
using Table = std::vector<std::vector<std::string>>;

// History is read for the last 48 hours, so reports are dated now.
const std::uint64_t kAt = static_cast<std::uint64_t>(
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());

// Storage runs as well, so that history entries reach alert.db through the
// alert-history thread; the operations themselves run on the test's handle.
class AlertStateTest : public StoreOpsTest {
 protected:
  void SetUp() override {
    StoreOpsTest::SetUp();
    storage_ = std::make_unique<dal::Storage>(dal::StorageOptions{dir_});
    ASSERT_FALSE(storage_->Start());
    db().SetAlertHistory(storage_->Queues());
    auto [id, ids, err] = db().CrossTable().CreateDash({0, "board", models::kDashUser,
                                           {Graph("two", {Metric("web1", "cpu"), Metric("web2", "cpu")}),
                                            Graph("one", {Metric("web3", "mem")})}});
    ASSERT_FALSE(err);
    dashId_ = id;
    two_ = Graph("two", {Metric("web1", "cpu"), Metric("web2", "cpu")});
    two_.Id = ids[0];
    two_.DashId = id;
    one_ = Graph("one", {Metric("web3", "mem")});
    one_.Id = ids[1];
    one_.DashId = id;
  }
  void TearDown() override {
    storage_->Fini();
    StoreOpsTest::TearDown();
  }

  // Each report a second after the previous one, so history reads back in order.
  util::Error report(const models::Graph& g, std::vector<std::uint64_t> types) {
    std::uint64_t at = kAt + reports_++;
    models::GraphBreachInfo e;
    e.At = std::chrono::system_clock::time_point(std::chrono::seconds(at));
    for (std::size_t i = 0; i < types.size(); ++i) e.Metrics.push_back({types[i], 10.0 + i, 5.0});
    return db().CrossTable().ReportAlertStatus(g, e);
  }
  // History entries written so far, oldest first.
  std::vector<models::AlertHistoryEntry> history() {
    auto [entries, err] = storage_->Queues().PostAndWaitAlert([](dal::AlertDB& a) { return a.GetEntries(); });
    EXPECT_FALSE(err);
    return {entries.rbegin(), entries.rend()};
  }
  std::vector<std::uint64_t> breachTypes() {
    std::vector<std::uint64_t> out;
    for (auto& e : history()) out.push_back(e.Breach ? e.Breach->BreachType : 99);
    return out;
  }
  Table graphRow(const models::Graph& g) {
    return Rows("SELECT nwarn, ncrit, ndown, status FROM alerts_graph WHERE graphid=" + std::to_string(g.Id));
  }
  Table dashRow() { return Rows("SELECT nwarn, ncrit FROM alerts_dash WHERE dashid=" + std::to_string(dashId_)); }

  std::uint64_t reports_ = 0;
  std::uint64_t dashId_ = 0;
  std::unique_ptr<dal::Storage> storage_;
  models::Graph two_, one_;
};

TEST_F(AlertStateTest, BreachSequenceKeepsCountsTotalsAndHistory) {
  // All clear at the first report: no row, no history, totals recomputed (none).
  ASSERT_FALSE(report(two_, {0, 0}));
  EXPECT_TRUE(graphRow(two_).empty());
  EXPECT_TRUE(dashRow().empty());
  EXPECT_TRUE(history().empty());

  ASSERT_FALSE(report(two_, {3, 0}));
  EXPECT_EQ(graphRow(two_), (Table{{"1", "0", "0", "3,0"}}));
  EXPECT_EQ(dashRow(), (Table{{"1", "0"}}));
  EXPECT_EQ(breachTypes(), (std::vector<std::uint64_t>{3}));

  ASSERT_FALSE(report(two_, {4, 0}));
  EXPECT_EQ(graphRow(two_), (Table{{"0", "1", "0", "4,0"}}));
  EXPECT_EQ(dashRow(), (Table{{"0", "1"}}));
  ASSERT_FALSE(report(two_, {4, 0}));  // unchanged: no entry
  EXPECT_EQ(breachTypes(), (std::vector<std::uint64_t>{3, 4}));

  // Missing samples only: a row, but nothing in the dashboard's totals.
  ASSERT_FALSE(report(two_, {5, 0}));
  EXPECT_EQ(graphRow(two_), (Table{{"0", "0", "1", "5,0"}}));
  EXPECT_TRUE(dashRow().empty());

  ASSERT_FALSE(report(two_, {0, 0}));
  EXPECT_TRUE(graphRow(two_).empty());
  EXPECT_EQ(breachTypes(), (std::vector<std::uint64_t>{3, 4, 5, 0}));

  auto entries = history();
  ASSERT_EQ(entries.size(), 4u);
  const auto& b = *entries[0].Breach;
  EXPECT_EQ(entries[0].At, kAt + 1);  // the second report
  EXPECT_EQ(entries[3].At, kAt + 5);
  EXPECT_EQ(b.Source, "web1");
  EXPECT_EQ(b.Metric, "cpu");
  EXPECT_EQ(b.GraphId, two_.Id);
  EXPECT_EQ(b.GraphName, "two");
  EXPECT_EQ(b.DashId, dashId_);
  EXPECT_EQ(b.DashName, "board");
  EXPECT_EQ(b.Value, 10.0);
  EXPECT_EQ(b.Threshold, 5.0);
  EXPECT_FALSE(entries[0].Down.has_value());
}

// A graph's first report lists every breach as new. With more of them than
// the alert-history queue holds and its writer busy, the report still ends
// (the storage thread never waits on the history writer once per entry), and
// the entries reach alert.db all the same, in metric order.
TEST_F(AlertStateTest, ManyChangesAtOnceDoNotWaitForTheHistoryWriter) {
  constexpr std::size_t kMetrics = 150;  // beyond the queue's 100
  std::vector<models::GraphMetric> metrics;
  for (std::size_t i = 0; i < kMetrics; ++i) metrics.push_back(Metric("web" + std::to_string(i), "cpu"));
  auto [id, ids, err] = db().CrossTable().CreateDash({0, "wide", models::kDashUser, {Graph("wide", metrics)}});
  ASSERT_FALSE(err);
  models::Graph wide = Graph("wide", metrics);
  wide.Id = ids[0];
  wide.DashId = id;

  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  ASSERT_FALSE(storage_->Queues().PostToAlert([opened] { opened.wait(); }));
  std::vector<std::uint64_t> types;
  for (std::size_t i = 0; i < kMetrics; ++i) types.push_back(i % 2 ? models::kBreachWarnUB : models::kBreachCritUB);
  auto reported = std::async(std::launch::async, [&] { return report(wide, types); });
  const bool ended = korvane_test::WaitUntil(
      [&] { return reported.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  gate.set_value();
  EXPECT_TRUE(ended) << "the report waited for the history writer";
  ASSERT_FALSE(reported.get());

  ASSERT_EQ(history().size(), kMetrics);  // written by now
  // The entries share their time: their order is alert.db's row order.
  std::vector<models::AlertHistoryEntry> entries;
  {
    sqlite3* side = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir_ + "/alert.db").c_str(), &side, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(side, "SELECT val FROM history ORDER BY rowid", -1, &st, nullptr), SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
      models::AlertHistoryEntry e;
      EXPECT_FALSE(util::json::Decode(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), &e));
      entries.push_back(std::move(e));
    }
    sqlite3_finalize(st);
    sqlite3_close(side);
  }
  ASSERT_EQ(entries.size(), kMetrics);
  for (std::size_t i = 0; i < kMetrics; ++i) {
    ASSERT_TRUE(entries[i].Breach) << i;
    EXPECT_EQ(entries[i].Breach->Source, "web" + std::to_string(i));
    EXPECT_EQ(entries[i].Breach->BreachType, types[i]);
    EXPECT_EQ(entries[i].Breach->DashName, "wide");
    EXPECT_EQ(entries[i].Breach->GraphId, wide.Id);
  }
}

TEST_F(AlertStateTest, AllClearRemovesRowAndRecomputesTotalsWithoutTheGraph) {
  ASSERT_FALSE(report(two_, {1, 3}));
  ASSERT_FALSE(report(one_, {2}));
  EXPECT_EQ(dashRow(), (Table{{"2", "1"}}));

  // Both metrics of two_ recover: one entry of type 0 each, totals of one_ alone.
  ASSERT_FALSE(report(two_, {0, 0}));
  EXPECT_TRUE(graphRow(two_).empty());
  EXPECT_EQ(dashRow(), (Table{{"1", "0"}}));
  auto types = breachTypes();  // entries of one report share their time, so their order is open
  ASSERT_EQ(types.size(), 5u);
  std::sort(types.begin(), types.begin() + 2);
  EXPECT_EQ(types, (std::vector<std::uint64_t>{1, 3, 2, 0, 0}));

  // The last one recovers too: the totals row goes.
  ASSERT_FALSE(report(one_, {0}));
  EXPECT_TRUE(dashRow().empty());
}

TEST_F(AlertStateTest, EveryReportCorrectsTheDashboardsTotals) {
  // Totals left behind (as a deleted graph would leave them) are recomputed by
  // the next report of any graph of the dashboard, also an all-clear first one.
  Exec("INSERT INTO alerts_dash (dashid, nwarn, ncrit) VALUES (" + std::to_string(dashId_) + ", 4, 2)");
  ASSERT_FALSE(report(one_, {0}));
  EXPECT_TRUE(dashRow().empty());
  EXPECT_TRUE(history().empty());
}

TEST_F(AlertStateTest, TotalsSumOverTheDashboardsGraphs) {
  ASSERT_FALSE(report(two_, {1, 2}));
  ASSERT_FALSE(report(one_, {3}));
  EXPECT_EQ(dashRow(), (Table{{"2", "1"}}));
  auto [warn, crit, err] = db().Alerts().GetAlertStatusCount();
  EXPECT_EQ(warn, 2u);
  EXPECT_EQ(crit, 1u);
  auto [levels, err2] = db().Alerts().GetAlertStatusForDash(dashId_);
  EXPECT_EQ(levels, (std::map<std::string, std::uint64_t>{{std::to_string(two_.Id), 2}, {std::to_string(one_.Id), 1}}));
  auto [dashes, err3] = db().Alerts().GetAlertsForDashes(models::kDashUser);
  ASSERT_EQ(dashes.size(), 1u);
  EXPECT_EQ(dashes[0].DashName, "board");
  EXPECT_EQ(dashes[0].Warn, 2u);
  EXPECT_TRUE(db().Alerts().GetAlertsForDashes(models::kDashSource).first.empty());
  auto [info, err4] = db().Dashboards().GetAlertingDashInfo();
  EXPECT_EQ(info, (std::map<std::string, std::string>{{std::to_string(dashId_), "board"}}));
}

TEST_F(AlertStateTest, ReadersOfOneGraph) {
  EXPECT_EQ(db().Alerts().GetAlertLevelForGraph(two_.Id), std::make_pair(std::uint64_t{0}, util::Error()));
  EXPECT_EQ(db().Alerts().GetAlertStatusForGraph(two_.Id).second, ErrNotFound);

  ASSERT_FALSE(report(two_, {5, 0}));
  EXPECT_TRUE(db().Alerts().GetAllAlerts().first.empty());
  ASSERT_EQ(db().Dashboards().GetAlertingGraphs().first.size(), 1u);
  EXPECT_EQ(db().Alerts().GetAlertLevelForGraph(two_.Id).first, 0u);

  ASSERT_FALSE(report(two_, {2, 4}));
  auto [all, err] = db().Alerts().GetAllAlerts();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Status, (std::vector<std::uint64_t>{2, 4}));
  EXPECT_EQ(all[0].Warn, 1u);
  EXPECT_EQ(all[0].Crit, 1u);
  EXPECT_EQ(db().Alerts().GetAlertStatusForGraph(two_.Id).first, (std::vector<std::uint64_t>{2, 4}));
  EXPECT_EQ(db().Alerts().GetAlertLevelForGraph(two_.Id).first, 2u);
  auto [graphs, err2] = db().Dashboards().GetAlertingGraphs();
  ASSERT_EQ(graphs.size(), 1u);
  EXPECT_EQ(graphs[0].Name, "two");
  EXPECT_EQ(graphs[0].Metrics.size(), 2u);
}

TEST_F(AlertStateTest, RefusedAndFailedReportsWriteNothing) {
  for (const std::vector<std::uint64_t>& types : {std::vector<std::uint64_t>{1}, {1, 1, 1}}) {
    ClearLog();
    EXPECT_EQ(report(two_, types), ErrBadInput) << types.size();
    EXPECT_TRUE(Logged("ReportAlertStatus: bad input (graph name [two])")) << types.size();
  }
  models::Graph unnamed = two_;
  unnamed.Name = "";
  EXPECT_EQ(report(unnamed, {1, 1}), ErrBadInput);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alerts_graph"), 0);

  models::Graph gone = two_;
  ASSERT_FALSE(db().CrossTable().DeleteGraph(two_.Id));
  EXPECT_EQ(report(gone, {3, 3}), ErrDatabase);
  EXPECT_TRUE(Logged("stmtUpdateAlertGraph: "));
  EXPECT_TRUE(Logged("ReportAlertStatus: transaction rolled back"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alerts_graph"), 0);
  EXPECT_TRUE(history().empty());
}

TEST_F(AlertStateTest, GraphsGainingMetricsGetEntriesBeyondThePreviousList) {
  checkAlertRowsAtEnd_ = false;  // the report names a metric the stored graph lacks
  ASSERT_FALSE(report(one_, {3}));
  models::Graph grown = one_;
  grown.Metrics.push_back(Metric("web4", "mem"));
  ASSERT_FALSE(report(grown, {3, 0}));
  EXPECT_EQ(breachTypes(), (std::vector<std::uint64_t>{3, 0}));
}

// A graph that loses or changes metrics keeps its alert row in step, in the
// same transaction: the breach type of every metric that stays, a new metric
// at 0, the counts, the row itself (gone without a breach) and the totals.
TEST_F(AlertStateTest, AlertRowFollowsAServerDeletedFromTheGraph) {
  AddSource("web1");
  ASSERT_FALSE(report(two_, {4, 3}));
  ASSERT_FALSE(db().CrossTable().DeleteServer("web1"));
  EXPECT_EQ(graphRow(two_), (Table{{"1", "0", "0", "3"}}));
  EXPECT_EQ(dashRow(), (Table{{"1", "0"}}));
}

TEST_F(AlertStateTest, AlertRowFollowsADeletedSeries) {
  AddSource("web2");
  AddSeries("web2", "cpu");
  ASSERT_FALSE(report(two_, {4, 3}));
  ASSERT_FALSE(report(one_, {2}));
  ASSERT_FALSE(db().CrossTable().DeleteSeries("web2", "cpu"));
  EXPECT_EQ(graphRow(two_), (Table{{"0", "1", "0", "4"}}));
  EXPECT_EQ(dashRow(), (Table{{"1", "1"}}));
}

TEST_F(AlertStateTest, AlertRowGoesWithTheLastBreachingMetric) {
  AddSource("web2");
  AddSeries("web2", "cpu");
  ASSERT_FALSE(report(two_, {0, 4}));
  ASSERT_FALSE(db().CrossTable().DeleteSeries("web2", "cpu"));
  EXPECT_TRUE(graphRow(two_).empty());
  EXPECT_TRUE(dashRow().empty());
}

TEST_F(AlertStateTest, AlertRowFollowsAnUpdatedGraph) {
  ASSERT_FALSE(report(two_, {4, 3}));
  models::Graph changed = two_;
  changed.Metrics = {Metric("web2", "cpu"), Metric("web9", "disk")};
  changed.Metrics[0].Thresholds = {{"warnub", 50}};  // thresholds may change: the next evaluation says
  ASSERT_FALSE(db().CrossTable().UpdateGraph(changed));
  EXPECT_EQ(graphRow(two_), (Table{{"1", "0", "0", "3,0"}}));
  EXPECT_EQ(dashRow(), (Table{{"1", "0"}}));
  // A graph whose stored metrics cannot be read has no breach that could follow.
  Exec("UPDATE graph SET metrics='x' WHERE id=" + std::to_string(two_.Id));
  ASSERT_FALSE(db().CrossTable().UpdateGraph(changed));
  EXPECT_TRUE(graphRow(two_).empty());
  EXPECT_TRUE(dashRow().empty());
}

TEST_F(AlertStateTest, DownListFollowsTheCutoffAndSourceDeletion) {
  AddSource("b-old", 0, 100);
  AddSource("a-old", 1, 99);
  AddSource("edge", 0, 200);
  EXPECT_EQ(db().Alerts().UpdateAlertsDown(0), ErrBadInput);
  ASSERT_FALSE(db().Alerts().UpdateAlertsDown(200));
  auto [down, err] = db().Alerts().GetAlertDown();
  ASSERT_FALSE(err);
  ASSERT_EQ(down.size(), 2u);
  EXPECT_EQ(down[0].Source, "a-old");
  EXPECT_EQ(down[0].Last, 99u);
  EXPECT_EQ(down[1].Source, "b-old");
  EXPECT_EQ(db().Alerts().GetAlertDownCount().first, 2u);
  EXPECT_EQ(db().Alerts().CheckAlertDown("b-old").first, 100u);
  EXPECT_EQ(db().Alerts().CheckAlertDown("edge").second, ErrNotFound);
  EXPECT_EQ(db().Alerts().CheckAlertDown("").second, ErrBadInput);

  ASSERT_FALSE(db().Alerts().UpdateAlertsDown(201));  // rebuilt as a whole
  EXPECT_EQ(db().Alerts().GetAlertDownCount().first, 3u);
  ASSERT_FALSE(db().CrossTable().DeleteServer("b-old"));
  EXPECT_EQ(Rows("SELECT source FROM alerts_down ORDER BY source"), (Table{{"a-old"}, {"edge"}}));
}

TEST_F(AlertStateTest, BadInputIsRefusedWithItsLine) {
  struct Case {
    const char* line;
    util::Error got;
  } cases[] = {
      {"GetAlertsForDashes: bad input", db().Alerts().GetAlertsForDashes(3).second},
      {"GetAlertStatusForDash: bad input", db().Alerts().GetAlertStatusForDash(0).second},
      {"GetAlertStatusForGraph: bad input", db().Alerts().GetAlertStatusForGraph(0).second},
      {"GetAlertLevelForGraph: bad input", db().Alerts().GetAlertLevelForGraph(0).second},
      {"CheckAlertDown: bad input", db().Alerts().CheckAlertDown("").second},
      {"UpdateAlertsDown: bad input", db().Alerts().UpdateAlertsDown(0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, ErrBadInput) << c.line;
    EXPECT_TRUE(Logged(c.line)) << c.line;
  }
}

}  // namespace
}  // namespace storeops_test
