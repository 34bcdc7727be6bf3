// Sources: the own dashboard built from graphs reports, reset, instance ids
// and host information, deletion of servers and single series.
#include <chrono>
#include <string>
#include <vector>

#include "dal/alert_state.h"
#include "dal/cross_table_ops.h"
#include "dal/dashboards.h"
#include "dal/errors.h"
#include "dal/series_table.h"
#include "dal/source_groups.h"
#include "dal/sources.h"
#include "store_ops_fixture_helper.h"

namespace storeops_test {
namespace {

using dal::ErrAlreadyExists;
using dal::ErrBadInput;
using dal::ErrDatabase;
using dal::ErrInternal;
using dal::ErrNotFound;

class SourcesTest : public StoreOpsTest {
 protected:
  // report1 has two graphs (cpu with two web1 metrics, mem with one); report2 has the single graph
  // load, so each report differs from the other.
  std::vector<models::Graph> report1() {
    return {Graph("cpu", {Metric("web1", "cpu.user"), Metric("web1", "cpu.sys")}), Graph("mem", {Metric("web1", "mem")})};
  }
  std::vector<models::Graph> report2() { return {Graph("load", {Metric("web1", "load1")})}; }

  // Returns the source's stored dashboard id as text, for comparing with dash rows and log lines.
  std::string dashIdOf(const std::string& name) { return Value("SELECT dashid FROM source WHERE name='" + name + "'"); }
  // The own dashboard's graph names in list order, and its modified flag.
  std::vector<std::string> dashGraphNames(const std::string& dashName) {
    // Finds the dashboard by name, then reads it. Each error fails the test, but a list, possibly
    // empty, is still returned.
    auto [id, err] = db().Dashboards().GetDashIdByName(dashName);
    EXPECT_FALSE(err);
    auto [dash, err2] = db().Dashboards().GetDash(id);
    EXPECT_FALSE(err2);
    std::vector<std::string> names;
    for (auto& g : dash.Graphs) names.push_back(g.Name);
    return names;
  }
  // Returns the dashboard's modified flag as the text "0" or "1".
  std::string modified(const std::string& dashName) {
    return Value("SELECT modified FROM dash WHERE name='" + dashName + "'");
  }
};

TEST_F(SourcesTest, FirstReportCreatesSourceSystemGraphsAndOwnDashboardInOneTransaction) {
  // No source web1 exists yet, so the first report creates it, with no "no such source" line.
  ASSERT_FALSE(db().CrossTable().UpdateSourceSysGraphsAndDash("web1", 0, report1()));
  EXPECT_FALSE(Logged("no such source")) << "a new source is not missing, it is being made";
  // The same for a service's first report.
  ASSERT_FALSE(db().CrossTable().UpdateSourceSysGraphsAndDash("redis1", 1, report1()));
  // The second argument 1 gives a service's report.
  EXPECT_FALSE(Logged("no such source"));

  // Expected: type 0, custom 0, a last-seen time above 0 and non-empty system graphs. SQL gives
  // each comparison back as "1".
  auto src = Rows("SELECT type, custom, last > 0, sysgraphs != '' FROM source WHERE name='web1'");
  ASSERT_EQ(src.size(), 1u);
  EXPECT_EQ(src[0], (std::vector<std::string>{"0", "0", "1", "1"}));
  auto dash = Rows("SELECT id, type, modified FROM dash WHERE name='web1'");
  ASSERT_EQ(dash.size(), 1u);
  // The source's dashid names the dash row made by the same call, of type 0 and not modified.
  EXPECT_EQ(dash[0][0], dashIdOf("web1"));
  EXPECT_EQ(dash[0][1], "0");
  EXPECT_EQ(dash[0][2], "0");
  EXPECT_EQ(dashGraphNames("web1"), (std::vector<std::string>{"cpu", "mem"}));
  // The stored system graphs equal the report as sent.
  auto [dashId, sys, err] = db().Sources().GetSourceSysGraphs("web1");
  ASSERT_FALSE(err);
  EXPECT_TRUE(models::Equals(sys, report1()));
  ExpectGraphListsConsistent();
}

TEST_F(SourcesTest, OwnDashboardLifecycle) {
  ASSERT_FALSE(db().CrossTable().UpdateSourceSysGraphsAndDash("web1", 0, report1()));
  // graphIds is the dashboard's graph id list, compared after later reports.
  std::string graphIds = Value("SELECT graphs FROM dash WHERE name='web1'");

  // The same report again: nothing changes, no transaction begins.
  ClearLog();
  ASSERT_FALSE(db().CrossTable().UpdateSourceSysGraphsAndDash("web1", 0, report1()));
  EXPECT_EQ(Value("SELECT graphs FROM dash WHERE name='web1'"), graphIds);
  // No log line at all is written for an unchanged report.
  EXPECT_TRUE(Lines().empty());

  // Different graphs while unmodified: the dashboard is rebuilt with new graph ids.
  ASSERT_FALSE(db().CrossTable().UpdateSourceSysGraphsAndDash("web1", 0, report2()));
  EXPECT_EQ(dashGraphNames("web1"), (std::vector<std::string>{"load"}));
  // The rebuild makes new graph rows, so the id list text changes.
  EXPECT_NE(Value("SELECT graphs FROM dash WHERE name='web1'"), graphIds);
  ExpectGraphListsConsistent();

  // A user change marks the dashboard; later reports store the system graphs only.
  auto [dashId, gid, err] = db().Dashboards().AddGraphToDash("web1", Graph("extra", {Metric("web1", "x")}));
  // AddGraphToDash sets the modified flag on the own dashboard.
  ASSERT_FALSE(err);
  EXPECT_EQ(modified("web1"), "1");
  // The dashboard keeps load and extra, while the system graphs take report1.
  ASSERT_FALSE(db().CrossTable().UpdateSourceSysGraphsAndDash("web1", 0, report1()));
  EXPECT_EQ(dashGraphNames("web1"), (std::vector<std::string>{"load", "extra"}));
  auto [unused, sys, err2] = db().Sources().GetSourceSysGraphs("web1");
  EXPECT_TRUE(models::Equals(sys, report1()));

  // Reset puts the stored system graphs back and clears the flag.
  ASSERT_FALSE(db().CrossTable().ResetSource("web1"));
  EXPECT_TRUE(Logged("ResetSource: reset dash for source [web1]"));
  // The reset builds graphs from the stored report1, not from the last dashboard.
  EXPECT_EQ(dashGraphNames("web1"), (std::vector<std::string>{"cpu", "mem"}));
  EXPECT_EQ(modified("web1"), "0");
  ExpectGraphListsConsistent();

  // Unmodified again, so the next different report rebuilds it.
  ASSERT_FALSE(db().CrossTable().UpdateSourceSysGraphsAndDash("web1", 0, report2()));
  EXPECT_EQ(dashGraphNames("web1"), (std::vector<std::string>{"load"}));
  ExpectGraphListsConsistent();
}

// Deleting a series takes cpu.user out of the cpu graph, but the stored system graphs still list
// it. A report equal to them must still rebuild the drifted dashboard, so cpu gets both metrics
// back.
TEST_F(SourcesTest, ReportRebuildsDashboardThatDriftedFromUnchangedSystemGraphs) {
  AddSource("web1");
  AddSeries("web1", "cpu.user");
  ASSERT_FALSE(db().CrossTable().UpdateSourceSysGraphsAndDash("web1", 0, report1()));
  ASSERT_FALSE(db().CrossTable().DeleteSeries("web1", "cpu.user"));
  EXPECT_EQ(Value("SELECT metrics FROM graph WHERE name='cpu'"),
            R"([{"stype":0,"source":"web1","metric":"cpu.sys","ctype":0}])");

  ASSERT_FALSE(db().CrossTable().UpdateSourceSysGraphsAndDash("web1", 0, report1()));
  auto [id, err] = db().Dashboards().GetDashIdByName("web1");
  auto [dash, err2] = db().Dashboards().GetDash(id);
  ASSERT_EQ(dash.Graphs.size(), 2u);
  EXPECT_EQ(dash.Graphs[0].Metrics.size(), 2u);
  ExpectGraphListsConsistent();
}

// An own dashboard whose graph list names a graph that no longer exists made
// every later graphs report fail until a reset: the report drops the stale
// id from the list, whatever else it does.
TEST_F(SourcesTest, ReportDropsAStaleGraphIdFromTheOwnDashboardsList) {
  // Each case builds the own dashboard from report1, optionally adds a user graph, and appends id
  // 999 to the list. It then sends c.next and checks that 999 was dropped and which graphs remain.
  struct Case {
    const char* name;
    bool userChanged;
    std::vector<models::Graph> next;
    std::vector<std::string> wantGraphs;
    bool sameGraphIds;
  } cases[] = {
      {"same report", false, report1(), {"cpu", "mem"}, true},
      {"new report, dashboard changed by the user", true, report2(), {"cpu", "mem", "extra"}, true},
      {"new report", false, report2(), {"load"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(db().CrossTable().UpdateSourceSysGraphsAndDash("web1", 0, report1()));
    // std::get<2> is the error part of AddGraphToDash's result.
    if (c.userChanged) { ASSERT_FALSE(std::get<2>(db().Dashboards().AddGraphToDash("web1", Graph("extra", {})))); }
    // listed is the id list before the stale id is appended; the cases that keep their graphs must
    // end with exactly this text.
    const std::string listed = Value("SELECT graphs FROM dash WHERE name='web1'");
    // The list is stored as comma-separated ids, so this appends one id that no graph row has.
    Exec("UPDATE dash SET graphs=graphs || ',999' WHERE name='web1'");
    ClearLog();

    // The drop is logged with the dashboard id whichever path the report takes: same report,
    // changed report on a user-modified dashboard, or full rebuild.
    ASSERT_FALSE(db().CrossTable().UpdateSourceSysGraphsAndDash("web1", 0, c.next));
    EXPECT_TRUE(Logged("UpdateSourceSysGraphsAndDash: dash [" + dashIdOf("web1") +
                       "] lists graph [999] that does not exist: dropped from its list"));
    EXPECT_EQ(dashGraphNames("web1"), c.wantGraphs);
    // Only the rebuild makes new graph ids, so only the first two cases compare the list text.
    if (c.sameGraphIds) { EXPECT_EQ(Value("SELECT graphs FROM dash WHERE name='web1'"), listed); }
    ExpectGraphListsConsistent();
    // The next report finds nothing to drop.
    ClearLog();
    ASSERT_FALSE(db().CrossTable().UpdateSourceSysGraphsAndDash("web1", 0, c.next));
    // Once dropped, 999 is gone for good: the same report again logs no drop.
    EXPECT_FALSE(Logged("dropped from its list"));

    // Dashboards and sources are cleared so that the next case starts without web1.
    Exec("DELETE FROM dash; DELETE FROM source");
  }
}

TEST_F(SourcesTest, ReportWhoseDashboardNameIsTakenRollsBackAndSaysSo) {
  // A user dashboard takes the name web1 before any report arrives.
  auto [uid, gids, err] = db().CrossTable().CreateDash({0, "web1", models::kDashUser, {}});
  ASSERT_FALSE(err);
  // The report's own dashboard cannot be made under that name, so the whole report rolls back,
  // source row included.
  EXPECT_EQ(db().CrossTable().UpdateSourceSysGraphsAndDash("web1", 0, report1()), ErrAlreadyExists);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM source"), 0);
  EXPECT_TRUE(Logged("UpdateSourceSysGraphsAndDash: transaction rolled back"));

  // Nothing was kept, so once the name is free the next report starts afresh.
  ASSERT_FALSE(db().Dashboards().DeleteUserDash(uid));
  // With the user dashboard gone, the report creates the source and a type 0 dashboard with
  // report1's graphs.
  ASSERT_FALSE(db().CrossTable().UpdateSourceSysGraphsAndDash("web1", 0, report1()));
  EXPECT_EQ(Value("SELECT type FROM dash WHERE name='web1'"), "0");
  EXPECT_EQ(dashGraphNames("web1"), (std::vector<std::string>{"cpu", "mem"}));
}

TEST_F(SourcesTest, ReportForSourceOfOtherTypeKeepsStoredType) {
  AddSource("db1", 1);
  // db1 is stored with type 1; a report giving type 0 leaves the stored type as it was, and still
  // gives db1 a dashboard.
  ASSERT_FALSE(db().CrossTable().UpdateSourceSysGraphsAndDash("db1", 0, report2()));
  EXPECT_EQ(Value("SELECT type FROM source WHERE name='db1'"), "1");
  EXPECT_NE(dashIdOf("db1"), "0");
}

TEST_F(SourcesTest, ResetSourceEdgeCases) {
  AddSource("web1");
  // web1 exists but has no dashboard, so reset gives ErrBadInput.
  EXPECT_EQ(db().CrossTable().ResetSource("web1"), ErrBadInput);
  EXPECT_TRUE(Logged("ResetSource: no dash for source [web1]: cannot reset"));
  // An unknown name is reported by the statement that reads system graphs.
  EXPECT_EQ(db().CrossTable().ResetSource("nope"), ErrNotFound);
  EXPECT_TRUE(Logged("stmtSelectSourceSysGraphs: no such source [nope]"));

  ASSERT_FALSE(db().CrossTable().UpdateSourceSysGraphsAndDash("web2", 0, report1()));
  // web2's graphs are the only graph rows, so the lowest id is one of them; this marks its
  // dashboard modified.
  ASSERT_FALSE(db().Dashboards().SetDashModifiedForGraph(std::stoull(Value("SELECT MIN(id) FROM graph"))));
  // With empty stored system graphs, reset leaves an empty list, clears the flag and removes every
  // graph row.
  Exec("UPDATE source SET sysgraphs='' WHERE name='web2'");
  ASSERT_FALSE(db().CrossTable().ResetSource("web2"));
  EXPECT_EQ(Value("SELECT graphs || '/' || modified FROM dash WHERE name='web2'"), "/0");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM graph"), 0);

  // Stored text that does not parse gives ErrInternal, with a line naming the source.
  Exec("UPDATE source SET sysgraphs='{bad' WHERE name='web2'");
  EXPECT_EQ(db().CrossTable().ResetSource("web2"), ErrInternal);
  EXPECT_TRUE(Logged("ResetSource: bad sysgraphs for source [web2]: "));
}

TEST_F(SourcesTest, DeleteServerRemovesEverythingThatHangsOnIt) {
  ASSERT_FALSE(db().CrossTable().UpdateSourceSysGraphsAndDash("web1", 0, report1()));
  AddSource("web2");
  AddSeries("web1", "cpu.user");
  AddSeries("web1", "mem");
  AddSeries("web2", "cpu.user");
  // Group grp holds both servers. Its dashboard graph mixes the combined grp metric with a plain
  // web1 metric.
  ASSERT_FALSE(db().CrossTable().CreateSourceGroupList(
      {{"grp", 0, 0, ""}, {"web1", "web2"}},
      GroupDash("grp", {Graph("grp cpu", {Metric("grp", "cpu.user", 1, 1), Metric("web1", "cpu.user")})})));
  ASSERT_FALSE(db().Alerts().UpdateAlertsDown(2000));  // both sources are down
  auto [uid, gids, err] = db().CrossTable().CreateDash(
      {0, "mine", models::kDashUser, {Graph("both", {Metric("web1", "cpu.user"), Metric("web2", "cpu.user")}),
                                      Graph("only1", {Metric("web1", "mem")})}});
  ASSERT_FALSE(err);

  // Deleting web1 removes its source row, dashboard and series, its group membership and
  // down-alert row, and its metrics in every graph.
  ASSERT_FALSE(db().CrossTable().DeleteServer("web1"));
  EXPECT_TRUE(Logged("server source [web1] deleted successfully"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM source WHERE name='web1'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dash WHERE name='web1'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM series WHERE source='web1'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM series WHERE source='web2'"), 1);
  // web1 is gone from both the group's members and the down list, while web2's rows stay.
  EXPECT_EQ(Rows("SELECT source FROM sourcegroup_source"), (std::vector<std::vector<std::string>>{{"web2"}}));
  EXPECT_EQ(Rows("SELECT source FROM alerts_down"), (std::vector<std::vector<std::string>>{{"web2"}}));
  // The graph "both" keeps only web2, and "only1" is kept with an empty metric list.
  EXPECT_EQ(Value("SELECT metrics FROM graph WHERE name='both'"),
            R"([{"stype":0,"source":"web2","metric":"cpu.user","ctype":0}])");
  EXPECT_EQ(Value("SELECT metrics FROM graph WHERE name='only1'"), "[]");
  // Group dashboards lose the server's metrics as well.
  EXPECT_EQ(Value("SELECT metrics FROM graph WHERE name='grp cpu'"),
            R"([{"stype":1,"source":"grp","metric":"cpu.user","ctype":1}])");
  ExpectGraphListsConsistent();
}

TEST_F(SourcesTest, SeriesFilesAreScheduledForDeletionOnlyAfterTheCommit) {
  AddSource("web1");
  AddSeries("web1", "cpu");
  AddSeries("web1", "mem");
  std::vector<std::string> ids;
  for (auto& r : Rows("SELECT id FROM series ORDER BY id")) ids.push_back(r[0]);
  struct Call {
    std::vector<std::uint64_t> ids;
    std::chrono::seconds delay;
    std::int64_t rowsLeft;
  };
  std::vector<Call> calls;
  // The stub records the ids, the delay and how many web1 series rows remain when it is called,
  // which shows whether it runs after the rows are gone.
  db().Series().SetSeriesFileDeleterForTest([&](const std::vector<std::uint64_t>& seriesIds, std::chrono::seconds delay) {
    calls.push_back({seriesIds, delay, Count("SELECT COUNT(*) FROM series WHERE source='web1'")});
  });

  // A step that fails after the series were read: rolled back, nothing scheduled.
  auto [uid, gids, err] = db().CrossTable().CreateDash({0, "mine", models::kDashUser, {Graph("g", {Metric("web1", "cpu")})}});
  ASSERT_FALSE(err);
  // Metrics text that does not parse makes the graph step fail after the series were read, so both
  // deletes roll back with ErrDatabase.
  Exec("UPDATE graph SET metrics='broken'");
  EXPECT_EQ(db().CrossTable().DeleteSeries("web1", "cpu"), ErrDatabase);
  EXPECT_EQ(db().CrossTable().DeleteServer("web1"), ErrDatabase);
  // Nothing was scheduled and both series rows remain.
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM series"), 2);
  EXPECT_FALSE(Logged("stmtDeleteSourceDash: deleted dash")) << "nothing was deleted: it was rolled back";

  // With valid metrics the same two deletes succeed.
  Exec("UPDATE graph SET metrics='[]'");
  ASSERT_FALSE(db().CrossTable().DeleteSeries("web1", "cpu"));
  ASSERT_FALSE(db().CrossTable().DeleteServer("web1"));
  EXPECT_TRUE(Logged("stmtDeleteSourceDash: deleted dash for source [web1], rows=0"));
  ASSERT_EQ(calls.size(), 2u);
  // DeleteSeries scheduled only cpu's id; mem's row still existed when it was called.
  EXPECT_EQ(calls[0].ids, (std::vector<std::uint64_t>{std::stoull(ids[0])}));
  EXPECT_EQ(calls[0].rowsLeft, 1);  // its own row already gone
  EXPECT_EQ(calls[1].ids, (std::vector<std::uint64_t>{std::stoull(ids[1])}));
  // DeleteServer scheduled mem's id, with no web1 rows left, and a delay of 120 seconds.
  EXPECT_EQ(calls[1].rowsLeft, 0);
  EXPECT_EQ(calls[1].delay, std::chrono::seconds(120));
}

TEST_F(SourcesTest, DeleteServerRefusesServicesAndUnknownNames) {
  AddSource("svc", 1);
  // A type 1 source is not a server: DeleteServer reports it as missing and keeps the row.
  EXPECT_EQ(db().CrossTable().DeleteServer("svc"), ErrNotFound);
  EXPECT_TRUE(Logged("DeleteServer: server source [svc] does not exist"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM source"), 1);
}

TEST_F(SourcesTest, DeleteSeriesRemovesOnlyMatchingSourceAndMetric) {
  AddSource("web1");
  AddSource("web2");
  AddSeries("web1", "cpu");
  AddSeries("web1", "mem");
  AddSeries("web2", "cpu");
  // The graph holds web1/cpu twice (plain, and with the arguments 1 and 1), plus web2/cpu and
  // web1/mem.
  auto [uid, gids, err] = db().CrossTable().CreateDash(
      {0, "mine", models::kDashUser,
       {Graph("g", {Metric("web1", "cpu"), Metric("web2", "cpu"), Metric("web1", "mem"), Metric("web1", "cpu", 1, 1)})}});
  ASSERT_FALSE(err);

  // Only web1/cpu series rows go. Both web1/cpu metrics leave the graph whatever their stype,
  // while web2/cpu and web1/mem stay.
  ASSERT_FALSE(db().CrossTable().DeleteSeries("web1", "cpu"));
  EXPECT_TRUE(Logged("series for source [web1] and metric [cpu] deleted successfully"));
  EXPECT_EQ(Rows("SELECT source, metric FROM series ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"web1", "mem"}, {"web2", "cpu"}}));
  EXPECT_EQ(Value("SELECT metrics FROM graph"),
            R"([{"stype":0,"source":"web2","metric":"cpu","ctype":0},{"stype":0,"source":"web1","metric":"mem","ctype":0}])");

  // A second delete finds no series and gives ErrNotFound.
  EXPECT_EQ(db().CrossTable().DeleteSeries("web1", "cpu"), ErrNotFound);
  EXPECT_TRUE(Logged("DeleteSeries: no series for source [web1] and metric [cpu]"));
}

TEST_F(SourcesTest, InstanceAndInfoUpdatesOfMissingSourceReportTheirFailure) {
  // For a missing source each update fails differently: the instance id and the system graphs or
  // dash id give ErrDatabase, and the info update gives ErrNotFound.
  EXPECT_EQ(db().Sources().UpdateSourceInstanceId("ghost", "i-1"), ErrDatabase);
  EXPECT_TRUE(Logged("stmtUpdateSourceInstanceId: source [ghost]: unexpected rows affected: 0"));
  models::SourceInfo info;
  info.Version = 1;
  EXPECT_EQ(db().Sources().UpdateSourceInfo("ghost", info), ErrNotFound);
  EXPECT_TRUE(Logged("stmtUpdateSourceInfo: source [ghost] not found"));
  EXPECT_EQ(db().Sources().UpdateSourceSysGraphs("ghost", report1()), ErrDatabase);
  EXPECT_EQ(db().Sources().UpdateSourceDashId("ghost", 5), ErrDatabase);
}

TEST_F(SourcesTest, InstanceIdAndHostInformationRoundTrip) {
  ASSERT_FALSE(db().CrossTable().UpdateSourceSysGraphsAndDash("web1", 0, report1()));
  ASSERT_FALSE(db().Sources().UpdateSourceInstanceId("web1", "i-123"));
  auto [src, err] = db().Sources().GetSource("web1");
  ASSERT_FALSE(err);
  EXPECT_EQ(src.InstanceId, "i-123");
  // The source's DashId matches the dashid column set by the report.
  EXPECT_EQ(std::to_string(src.DashId), dashIdOf("web1"));

  // No host information yet: an empty record, by name and by dashboard alike,
  // so that the dashboard page of a source that never sent it renders.
  auto [empty, err2] = db().Sources().GetSourceInfo("web1");
  EXPECT_FALSE(err2);
  EXPECT_EQ(empty.Version, 0);
  auto [none, err3] = db().Sources().GetSourceInfoForDash(src.DashId);
  EXPECT_FALSE(err3);
  // Looked up through the dashboard, the record equals a default SourceInfo, and no unmarshal line
  // is written.
  EXPECT_EQ(none, models::SourceInfo{});
  EXPECT_FALSE(Logged("json unmarshal error"));
  // Stored text that is not a record still fails.
  Exec("UPDATE source SET info='{' WHERE name='web1'");
  // Text that does not parse still gives an error, with a line naming the dashboard id.
  EXPECT_TRUE(db().Sources().GetSourceInfoForDash(src.DashId).second);
  EXPECT_TRUE(Logged("GetSourceInfoForDash: dashid=[" + std::to_string(src.DashId) + "] json unmarshal error: "));

  models::SourceInfo info;
  info.Version = 1;
  info.AgentVersion = "1.12.1";
  // The record is stored as JSON with the keys version and av, and reads back equal through the
  // dashboard id.
  ASSERT_FALSE(db().Sources().UpdateSourceInfo("web1", info));
  auto [got, err4] = db().Sources().GetSourceInfoForDash(src.DashId);
  ASSERT_FALSE(err4);
  EXPECT_EQ(got, info);
  EXPECT_EQ(Value("SELECT info FROM source WHERE name='web1'"), R"({"version":1,"av":"1.12.1"})");
}

TEST_F(SourcesTest, GetSourcesListsOneTypeByName) {
  // Names are added out of order; GetSources(0) returns only type 0 sources, sorted by name.
  AddSource("b", 0);
  AddSource("a", 0);
  AddSource("svc", 1);
  auto [servers, err] = db().Sources().GetSources(0);
  ASSERT_FALSE(err);
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].Name, "a");
  EXPECT_EQ(servers[1].Name, "b");
  EXPECT_EQ(db().Sources().GetSource("zz").second, ErrNotFound);
}

TEST_F(SourcesTest, BadInputIsRefusedWithItsLine) {
  // Version 2 is refused by UpdateSourceInfo as bad input.
  models::SourceInfo v2;
  v2.Version = 2;
  // Empty names or values, type 2, dashboard id 0 and empty graph lists are all refused with
  // ErrBadInput, each with its operation's line.
  struct Case {
    const char* line;
    util::Error got;
  } cases[] = {
      {"GetSource: bad input", db().Sources().GetSource("").second},
      {"GetSources: bad input", db().Sources().GetSources(2).second},
      {"UpdateSourceSysGraphsAndDash: bad input", db().CrossTable().UpdateSourceSysGraphsAndDash("", 0, {})},
      {"UpdateSourceSysGraphsAndDash: bad input", db().CrossTable().UpdateSourceSysGraphsAndDash("x", 2, {})},
      {"ResetSource: bad input", db().CrossTable().ResetSource("")},
      {"UpdateSourceInstanceId: bad input", db().Sources().UpdateSourceInstanceId("x", "")},
      {"UpdateSourceInfo: bad input", db().Sources().UpdateSourceInfo("x", v2)},
      {"GetSourceInfo: bad input", db().Sources().GetSourceInfo("").second},
      {"GetSourceInfoForDash: bad input", db().Sources().GetSourceInfoForDash(0).second},
      {"DeleteServer: bad input", db().CrossTable().DeleteServer("")},
      {"DeleteSeries: bad input", db().CrossTable().DeleteSeries("x", "")},
      {"GetSourceSysGraphs: bad input", std::get<2>(db().Sources().GetSourceSysGraphs(""))},
      {"UpdateSourceSysGraphs: bad input", db().Sources().UpdateSourceSysGraphs("x", {})},
      {"UpdateSourceDashId: bad input", db().Sources().UpdateSourceDashId("x", 0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, ErrBadInput) << c.line;
    EXPECT_TRUE(Logged(c.line)) << c.line;
  }
}

}  // namespace
}  // namespace storeops_test
