// Graphs: reading, changing, adding (also copied or made from a series),
// deleting, name lists and the threshold overview.
#include <chrono>
#include <string>
#include <vector>

#include "dal/alert_state.h"
#include "dal/cross_table_ops.h"
#include "dal/dashboards.h"
#include "dal/errors.h"
#include "dal/source_groups.h"
#include "dal/sources.h"
#include "store_ops_fixture_helper.h"

namespace storeops_test {
namespace {

using dal::ErrBadInput;
using dal::ErrDatabase;
using dal::ErrNotFound;
using Table = std::vector<std::vector<std::string>>;

// Fixture over StoreOpsTest adding two shortcuts: making a user dashboard with its graphs, and
// reading one column of a dashboard row.
class GraphsTest : public StoreOpsTest {
 protected:
  // Creates the dashboard with id 0 through CrossTable().CreateDash. It returns the new dashboard
  // id and its graph ids; the tests index that list in the order the graphs were passed. A failed
  // creation is only an EXPECT, so the test goes on with whatever ids came back.
  std::pair<std::uint64_t, std::vector<std::uint64_t>> userDash(const std::string& name,
                                                                 std::vector<models::Graph> graphs) {
    auto [id, ids, err] = db().CrossTable().CreateDash({0, name, models::kDashUser, std::move(graphs)});
    EXPECT_FALSE(err) << name;
    return {id, ids};
  }
  // The column name is spliced into the SQL unquoted, so callers pass a plain column name. The
  // value comes back as text, so "modified" reads as "0" or "1".
  std::string dashCol(std::uint64_t id, const std::string& col) {
    return Value("SELECT " + col + " FROM dash WHERE id=" + std::to_string(id));
  }
};

// Id 0 is refused as bad input. An unknown nonzero id is no error: the optional comes back empty
// and only a log line tells why.
TEST_F(GraphsTest, GetGraphAnswersNoGraphWithoutError) {
  EXPECT_EQ(db().Dashboards().GetGraph(0).second, ErrBadInput);
  EXPECT_TRUE(Logged("GetGraph: bad input (id=0)"));
  auto [none, err] = db().Dashboards().GetGraph(42);
  EXPECT_FALSE(err);
  EXPECT_FALSE(none.has_value());
  EXPECT_TRUE(Logged("GetGraph: no graph with id [42]"));

  auto [id, ids] = userDash("d", {Graph("cpu", {Metric("web1", "cpu")})});
  auto [g, err2] = db().Dashboards().GetGraph(ids[0]);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->DashId, id);
  EXPECT_EQ(g->Metrics, (std::vector<models::GraphMetric>{Metric("web1", "cpu")}));
}

// One row whose metrics JSON cannot be decoded fails the whole GetGraphs with ErrDatabase.
// GetGraph of that same row fails with a different error, so callers cannot treat both reads
// alike.
TEST_F(GraphsTest, UnreadableMetricsFailTheReads) {
  auto [graphs, err] = db().Dashboards().GetGraphs();
  EXPECT_FALSE(err);
  EXPECT_TRUE(graphs.empty());
  auto [id, ids] = userDash("d", {Graph("cpu", {}), Graph("mem", {})});
  ASSERT_EQ(db().Dashboards().GetGraphs().first.size(), 2u);
  // Written straight into the table, past the layer that would refuse it.
  Exec("UPDATE graph SET metrics='not json' WHERE id=" + std::to_string(ids[1]));
  EXPECT_EQ(db().Dashboards().GetGraphs().second, ErrDatabase);
  EXPECT_TRUE(Logged("scanGraphRow: json unmarshal of graph id " + std::to_string(ids[1]) + ": "));
  util::Error decodeErr = db().Dashboards().GetGraph(ids[1]).second;
  EXPECT_TRUE(decodeErr);
  EXPECT_NE(decodeErr, ErrDatabase);
}

// UpdateGraph rewrites name, type, interval, noneg and metrics. The stored dashid keeps the
// graph's original dashboard, and the dashboard's modified flag is left alone.
TEST_F(GraphsTest, UpdateGraphChangesDefinitionOnlyAndRefusesUnknownIds) {
  auto [id, ids] = userDash("d", {Graph("cpu", {Metric("web1", "cpu")})});
  auto [other, otherIds] = userDash("o", {});
  models::Graph g = Graph("renamed", {Metric("web2", "cpu")});
  g.Id = ids[0];
  g.DashId = other;  // never moves
  g.GraphType = 2;
  g.Interval = 60;
  g.NoNeg = true;
  ASSERT_FALSE(db().CrossTable().UpdateGraph(g));
  // The row still carries `id` although g.DashId was set to `other`. The metrics column holds the
  // JSON the stored metric list is written as.
  EXPECT_EQ(Rows("SELECT dashid, name, gtype, interval, noneg, metrics FROM graph"),
            (Table{{std::to_string(id), "renamed", "2", "60", "1",
                    R"([{"stype":0,"source":"web2","metric":"cpu","ctype":0}])"}}));
  // Stays "0", unlike AddGraphToDash and DeleteGraph, which both set it to "1".
  EXPECT_EQ(dashCol(id, "modified"), "0");

  // An unknown nonzero id rolls back with ErrNotFound. Id 0, or a DashId of 0, is refused before
  // any lookup, so DashId must be nonzero even though it is never stored.
  g.Id = 999;
  EXPECT_EQ(db().CrossTable().UpdateGraph(g), ErrNotFound);
  EXPECT_TRUE(Logged("UpdateGraph: transaction rolled back"));
  g.Id = 0;
  EXPECT_EQ(db().CrossTable().UpdateGraph(g), ErrBadInput);
  g.Id = ids[0];
  g.DashId = 0;
  EXPECT_EQ(db().CrossTable().UpdateGraph(g), ErrBadInput);
}

// A metric list read as [] is stored as [], one never given as null.
TEST_F(GraphsTest, EmptyMetricListsKeepTheirForm) {
  models::Graph made = Graph("made", {});
  // Only the marked list is written as "[]"; the unmarked empty one below becomes "null".
  made.Metrics.MarkMade();
  auto [id, ids] = userDash("d", {made, Graph("never", {})});
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(Value("SELECT metrics FROM graph WHERE id=" + std::to_string(ids[0])), "[]");
  EXPECT_EQ(Value("SELECT metrics FROM graph WHERE id=" + std::to_string(ids[1])), "null");
}

// Read in pages (the alerter's way), the graphs are those of one whole read,
// in the same order, each once, whatever the page size; a graph deleted
// between pages leaves no gap in the rest.
TEST_F(GraphsTest, GraphsReadInPagesAreTheWholeReadInOrder) {
  std::vector<models::Graph> made;
  for (int i = 0; i < 7; ++i) made.push_back(Graph("g" + std::to_string(i), {Metric("web1", "m" + std::to_string(i))}));
  auto [dashId, ids] = userDash("d", made);
  auto [all, err] = db().Dashboards().GetGraphs();
  ASSERT_FALSE(err);
  ASSERT_EQ(all.size(), 7u);
  // With 7 graphs: page 3 reads 3, 3, then 1 and stops at the short page. Page 7 reads a full page
  // and then an empty one. Page 100 reads a single short page.
  for (std::size_t page : {1u, 2u, 3u, 7u, 100u}) {
    SCOPED_TRACE(page);
    std::vector<std::uint64_t> got;
    // The cursor starts at 0 and becomes the last id of each page. The loop ends on the first page
    // shorter than asked, which costs one extra, empty read when the page size divides the count.
    for (std::uint64_t after = 0;;) {
      auto [part, perr] = db().Dashboards().GetGraphsAfter(after, page);
      ASSERT_FALSE(perr);
      ASSERT_LE(part.size(), page);
      for (const models::Graph& g : part) {
        got.push_back(g.Id);
        EXPECT_EQ(g.Metrics.size(), 1u);
      }
      if (part.size() < page) break;
      after = part.back().Id;
    }
    std::vector<std::uint64_t> want;
    for (const models::Graph& g : all) want.push_back(g.Id);
    EXPECT_EQ(got, want);
  }
  // The first page holds ids[0..2]. Deleting ids[3] before asking for the rest, after ids[2],
  // gives ids[4..6]: three graphs and no gap.
  auto [first, ferr] = db().Dashboards().GetGraphsAfter(0, 3);
  ASSERT_FALSE(ferr);
  ASSERT_FALSE(db().CrossTable().DeleteGraph(ids[3]));
  auto [rest, rerr] = db().Dashboards().GetGraphsAfter(first.back().Id, 100);
  ASSERT_FALSE(rerr);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest.front().Id, ids[4]);
}

// The dashboard is found by name, and the new graph id is appended to its comma-separated graphs
// column. ClearLog makes the missing rollback line refer to this call alone: an unknown name fails
// with ErrNotFound without a logged rollback.
TEST_F(GraphsTest, AddGraphToDashAppendsToTheListAndMarksTheDashboard) {
  auto [id, ids] = userDash("d", {Graph("a", {}), Graph("b", {})});
  ClearLog();
  auto [none, noneId, err] = db().Dashboards().AddGraphToDash("nope", Graph("x", {}));
  EXPECT_EQ(err, ErrNotFound);
  EXPECT_FALSE(Logged("AddGraphToDash: transaction rolled back"));

  auto [dashId, gid, err2] = db().Dashboards().AddGraphToDash("d", Graph("c", {Metric("web1", "m")}));
  ASSERT_FALSE(err2);
  EXPECT_EQ(dashId, id);
  EXPECT_EQ(dashCol(id, "graphs"), std::to_string(ids[0]) + "," + std::to_string(ids[1]) + "," + std::to_string(gid));
  EXPECT_EQ(dashCol(id, "modified"), "1");
  // An empty dashboard name is bad input.
  EXPECT_EQ(std::get<2>(db().Dashboards().AddGraphToDash("", Graph("x", {}))), ErrBadInput);
  ExpectGraphListsConsistent();
}

// AddGraph(name, source, dashboard) copies the source dashboard's graph of that name, thresholds
// included. Failing that, it makes a one-metric graph named "<source> - <series>" from the
// source's series of that name. Failing both, it answers ErrNotFound.
TEST_F(GraphsTest, AddGraphCopiesOwnDashboardGraphOrMakesOneFromASeries) {
  models::Graph cpu = Graph("cpu", {Metric("web1", "cpu.user")});
  cpu.Metrics[0].Thresholds = {{"critub", 90}};
  // Gives web1 a dashboard holding the "cpu" graph with a critub threshold, so the copy below can
  // be checked against it.
  ASSERT_FALSE(db().CrossTable().UpdateSourceSysGraphsAndDash("web1", 0, {cpu}));
  AddSeries("web1", "disk");
  auto [id, ids] = userDash("mine", {});

  auto [copyId, err] = db().CrossTable().AddGraph("cpu", "web1", "mine");
  ASSERT_FALSE(err);
  auto [copy, err2] = db().Dashboards().GetGraph(copyId);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->DashId, id);
  EXPECT_TRUE(copy->Equals(cpu));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM graph WHERE name='cpu'"), 2);  // the source's graph stays

  auto [rawId, err3] = db().CrossTable().AddGraph("disk", "web1", "mine");
  ASSERT_FALSE(err3);
  auto [raw, err4] = db().Dashboards().GetGraph(rawId);
  EXPECT_EQ(raw->Name, "web1 - disk");
  EXPECT_EQ(raw->Metrics, (std::vector<models::GraphMetric>{Metric("web1", "disk")}));

  // A made-up name above 64 characters fails the graph check.
  const std::string longMetric(60, 'm');
  // "web1 - " plus 60 letters makes a 67-character name.
  AddSeries("web1", longMetric);
  EXPECT_EQ(db().CrossTable().AddGraph(longMetric, "web1", "mine").second, ErrBadInput);
  EXPECT_TRUE(Logged("AddGraphToDash: bad input"));

  // Both lookups are logged before the ErrNotFound: first the graph on the source's dashboard,
  // then the series.
  EXPECT_EQ(db().CrossTable().AddGraph("nothing", "web1", "mine").second, ErrNotFound);
  EXPECT_TRUE(Logged("stmtGetGraphByNames: not found dash=[web1], graph=[nothing]"));
  EXPECT_TRUE(Logged("AddGraph: source [web1] also has no series [nothing]"));
  ExpectGraphListsConsistent();
}

// Deleting a graph drops its id from the dashboard's list, sets modified, and removes the graph's
// alert row and the dashboard's alert totals.
TEST_F(GraphsTest, DeleteGraphKeepsListFlagAndAlertTotalsInStep) {
  auto [id, ids] = userDash("d", {Graph("a", {Metric("w", "a")}), Graph("b", {Metric("w", "b")})});
  models::Graph a = Graph("a", {Metric("w", "a")});
  a.Id = ids[0];
  a.DashId = id;
  models::GraphBreachInfo e;
  e.At = std::chrono::system_clock::now();
  e.Metrics = {{models::kBreachWarnUB, 3, 2}};
  // Reporting one breach on graph "a" creates the alert rows that the delete must remove.
  ASSERT_FALSE(db().CrossTable().ReportAlertStatus(a, e));
  ASSERT_EQ(Rows("SELECT nwarn FROM alerts_dash"), (Table{{"1"}}));

  ASSERT_FALSE(db().CrossTable().DeleteGraph(ids[0]));
  EXPECT_TRUE(Logged("stmtDeleteGraph: successfully deleted graph id [" + std::to_string(ids[0]) + "]"));
  EXPECT_EQ(dashCol(id, "graphs"), std::to_string(ids[1]));
  EXPECT_EQ(dashCol(id, "modified"), "1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alerts_graph"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alerts_dash"), 0);
  ExpectGraphListsConsistent();

  // The second delete finds no dashboard for the id and answers ErrNotFound; id 0 is refused as
  // bad input.
  EXPECT_EQ(db().CrossTable().DeleteGraph(ids[0]), ErrNotFound);
  EXPECT_TRUE(Logged("stmtSelectDashByGraphId: no such graph " + std::to_string(ids[0])));
  EXPECT_EQ(db().CrossTable().DeleteGraph(0), ErrBadInput);
}

// A graph list that cannot be read is no empty list: rewriting it would drop
// every other graph of the dashboard from view.
TEST_F(GraphsTest, UnreadableGraphListIsRefusedNotRewritten) {
  auto [id, ids] = userDash("d", {Graph("a", {}), Graph("b", {})});
  // The empty entry between the two commas is what makes the list unreadable.
  const std::string broken = std::to_string(ids[0]) + ",," + std::to_string(ids[1]);
  Exec("UPDATE dash SET graphs='" + broken + "' WHERE id=" + std::to_string(id));
  // Turns off the fixture's own list check at the end of the test, which this broken list would
  // fail.
  checkGraphListsAtEnd_ = false;  // broken on purpose

  // Both writers answer ErrInternal instead of treating the list as empty. The checks below show
  // that the list, the flag and both graph rows are untouched.
  EXPECT_EQ(std::get<2>(db().Dashboards().AddGraphToDash("d", Graph("c", {}))), dal::ErrInternal);
  EXPECT_TRUE(Logged("AddGraphToDash: dash [" + std::to_string(id) + "] has an unreadable graph list [" + broken + "]"));
  EXPECT_EQ(db().CrossTable().DeleteGraph(ids[0]), dal::ErrInternal);
  EXPECT_TRUE(Logged("DeleteGraph: dash [" + std::to_string(id) + "] has an unreadable graph list [" + broken + "]"));
  EXPECT_TRUE(Logged("DeleteGraph: transaction rolled back"));

  EXPECT_EQ(dashCol(id, "graphs"), broken);
  EXPECT_EQ(dashCol(id, "modified"), "0");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM graph"), 2);
}

// For a source with dashboard graphs, the names come sorted by bytes, so "Zed" precedes "cpu".
// web2 has only series, and its metric names are listed instead. An unknown name gives an empty
// list and no error.
TEST_F(GraphsTest, GraphNamesOfDashOrMetricsOfSource) {
  ASSERT_FALSE(db().CrossTable().UpdateSourceSysGraphsAndDash("web1", 0, {Graph("mem", {}), Graph("cpu", {}), Graph("Zed", {})}));
  auto [names, err] = db().CrossTable().GetGraphsNamesOfDash("web1");
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "cpu", "mem"}));
  AddSource("web2");
  AddSeries("web2", "b");
  AddSeries("web2", "A");
  EXPECT_EQ(db().CrossTable().GetGraphsNamesOfDash("web2").first, (std::vector<std::string>{"A", "b"}));
  auto [none, err2] = db().CrossTable().GetGraphsNamesOfDash("nobody");
  EXPECT_FALSE(err2);
  EXPECT_TRUE(none.empty());
}

// Only "mem" carries a threshold, so "cpu" and the whole "plain" graph add no entries.
TEST_F(GraphsTest, ThresholdOverviewHasOneEntryPerMetricWithThresholds) {
  models::Graph g = Graph("g", {Metric("web1", "cpu"), Metric("web1", "mem")});
  g.Metrics[1].Thresholds = {{"warnub", 80}};
  auto [id, ids] = userDash("d", {g, Graph("plain", {Metric("web1", "x")})});
  auto [infos, err] = db().Dashboards().GetThresholdInfo();
  ASSERT_FALSE(err);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].Metric.Metric, "mem");
  EXPECT_EQ(infos[0].DashName, "d");
  EXPECT_EQ(infos[0].DashType, models::kDashUser);
  EXPECT_EQ(infos[0].GraphId, ids[0]);
}

// Servers sort ignoring case: a, B, c. The source added with 1 is listed among services, not
// servers. GetSourceNames must give the same two lists as GetGraphAddInfo.
TEST_F(GraphsTest, NameListsAreCaseInsensitiveAndSplitByKind) {
  AddSource("c");
  AddSource("B");
  AddSource("a");
  AddSource("svc", 1);
  userDash("user", {});
  ASSERT_FALSE(db().CrossTable().CreateSourceGroupShellRx({{"grp", 1, 0, ""}, "*"}, GroupDash("grp")));
  auto [servers, services, groups, users, err] = db().Dashboards().GetGraphAddInfo();
  ASSERT_FALSE(err);
  EXPECT_EQ(servers, (std::vector<std::string>{"a", "B", "c"}));
  EXPECT_EQ(services, (std::vector<std::string>{"svc"}));
  EXPECT_EQ(groups, (std::vector<std::string>{"grp"}));
  EXPECT_EQ(users, (std::vector<std::string>{"user"}));
  auto [s2, v2, err2] = db().Dashboards().GetSourceNames();
  EXPECT_EQ(s2, servers);
  EXPECT_EQ(v2, services);
}

}  // namespace
}  // namespace storeops_test
