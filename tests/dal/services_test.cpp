// Services: adding with name checks, changing with renames carried into the
// source, own dashboard, system graphs and graph metrics, deleting with
// everything that hangs on a service, and collection outcomes.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "dal/alert_state.h"
#include "dal/cross_table_ops.h"
#include "dal/dashboards.h"
#include "dal/errors.h"
#include "dal/series_table.h"
#include "dal/services.h"
#include "dal/source_groups.h"
#include "dal/sources.h"
#include "store_ops_fixture_helper.h"

namespace storeops_test {
namespace {

using dal::ErrAlreadyExists;
using dal::ErrBadInput;
using dal::ErrDatabase;
using dal::ErrNotFound;
using Table = std::vector<std::vector<std::string>>;

models::Service redis(const std::string& name, const std::string& address = "127.0.0.1:6379") {
  return {name, models::kServiceRedis, R"({"address":")" + address + R"(","pass":"hunter2"})", 0, ""};
}

// Adds to the store fixture a helper that puts a service into the state that follows its first
// collection.
class ServicesTest : public StoreOpsTest {
 protected:
  // A service as the scheduler leaves it after its first collection: its
  // source, own dashboard, system graphs and a series.
  void collect(const std::string& name) {
    // Creates the service's source as type 1, with one system graph and its own dashboard.
    // ASSERT_FALSE inside a void helper ends only this helper, not the calling test.
    ASSERT_FALSE(db().CrossTable().UpdateSourceSysGraphsAndDash(name, 1, {Graph("ops", {Metric(name, "ops")})}));
    // Adds one series row for the service's source and metric "ops", so rename and delete tests
    // can follow it.
    AddSeries(name, "ops");
  }
};

// Refused records are logged with the password replaced by ****. A config that does not parse is
// masked whole.
TEST_F(ServicesTest, AddServiceLogsBadRecordsWithoutTheirPassword) {
  // This record is refused as bad input, and its config still parses, so only the pass value gets
  // masked.
  models::Service noAddress{"db1", models::kServiceMySQL, R"({"address":"","user":"root","pass":"s3cret"})", 0, ""};
  EXPECT_EQ(db().CrossTable().AddService(noAddress), ErrBadInput);
  EXPECT_TRUE(Logged(R"(AddService: bad input: {Name:db1 Type:0 Config:{"address":"","user":"root","pass":"****"} LastFetchTS:0 LastFetchLog:})"));
  // Settings that cannot be read are withheld rather than printed with their password.
  models::Service broken{"db2", models::kServicePostgreSQL, R"({"address":"","pass":"s3cret")", 0, ""};
  EXPECT_EQ(db().CrossTable().AddService(broken), ErrBadInput);
  EXPECT_TRUE(Logged("AddService: bad input: {Name:db2 Type:3 Config:**** LastFetchTS:0 LastFetchLog:}"));
  // Scans every log line, not just the expected ones, so the password can leak through no other
  // message.
  for (const std::string& l : Lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
  // Neither refused record reaches the service table.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM service"), 0);
}

// A service name may not match a source, a source group or a custom dashboard. A repeated service
// name is refused by the insert itself.
TEST_F(ServicesTest, AddServiceNameChecks) {
  AddSource("srv");
  // Only the group's name matters here. The pattern just lets the group be created.
  ASSERT_FALSE(db().CrossTable().CreateSourceGroupShellRx({{"grp", 1, 0, ""}, "x*"}, GroupDash("grp")));
  // A custom dashboard named "mine". Only err is checked; uid and gids stay unused.
  auto [uid, gids, err] = db().CrossTable().CreateDash({0, "mine", models::kDashUser, {}});
  ASSERT_FALSE(err);
  // Each case pairs a clashing name with the line it must log. The dashboard clash speaks of an
  // "entity", not a "service".
  struct Case {
    const char* name;
    const char* line;
  } cases[] = {
      {"srv", "cannot create/update service named [srv] because a source exists with the same name"},
      {"grp", "cannot create/update service named [grp] because a source group exists with the same name"},
      {"mine", "cannot create/update entity named [mine] because a custom dashboard exists with the same name"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db().CrossTable().AddService(redis(c.name)), ErrAlreadyExists) << c.name;
    EXPECT_TRUE(Logged(c.line)) << c.name;
  }
  // After the three refusals, a name that clashes with nothing is accepted. The log shows the
  // Redis type as its number.
  ASSERT_FALSE(db().CrossTable().AddService(redis("cache")));
  EXPECT_TRUE(Logged("service [cache] of type [4] added successfully"));
  // This second add passes the name checks and fails at the insert statement, as the
  // stmtInsertService prefix in the log shows.
  EXPECT_EQ(db().CrossTable().AddService(redis("cache")), ErrAlreadyExists);
  EXPECT_TRUE(Logged("stmtInsertService: service [cache]: "));
  // Exactly one row remains, with its fetch status still at zero and empty.
  EXPECT_EQ(Rows("SELECT name, type, fetchts, fetchlog FROM service"), (Table{{"cache", "4", "0", ""}}));
}

// An update that keeps the name rewrites the config and resets the fetch status. An unknown name
// gives ErrNotFound.
TEST_F(ServicesTest, UpdateWithoutRenameRewritesAndClearsFetchStatus) {
  ASSERT_FALSE(db().CrossTable().AddService(redis("cache")));
  // Sets a fetch status first, so its reset to 0 and "" can be seen.
  ASSERT_FALSE(db().Services().ReportServiceStatus("cache", 99, "refused"));
  AddSource("cache");  // a same-named source does not matter without a rename
  models::Service s = redis("cache", "10.0.0.1:6379");
  ASSERT_FALSE(db().CrossTable().UpdateService("cache", s));
  EXPECT_EQ(Rows("SELECT config, fetchts, fetchlog FROM service"), (Table{{s.Config, "0", ""}}));
  EXPECT_TRUE(Logged("service [cache] updated to [cache] type [4] successfully"));
  // The update statement finds no row and reports not found. No service is created.
  EXPECT_EQ(db().CrossTable().UpdateService("ghost", redis("ghost")), ErrNotFound);
  EXPECT_TRUE(Logged("stmtUpdateService: service [ghost]: not found"));
}

// An uncollected service has no source or own dashboard yet. So a rename only changes the service
// row and the metrics of custom graphs that name it.
TEST_F(ServicesTest, RenameBeforeFirstCollectionTouchesRowAndMetricsOnly) {
  ASSERT_FALSE(db().CrossTable().AddService(redis("cache")));
  auto [uid, gids, err] = db().CrossTable().CreateDash({0, "mine", models::kDashUser, {Graph("g", {Metric("cache", "ops")})}});
  ASSERT_FALSE(err);
  ASSERT_FALSE(db().CrossTable().UpdateService("cache", redis("cache2")));
  EXPECT_EQ(Value("SELECT name FROM service"), "cache2");
  // The custom graph's metric now points at the new name. The other metric fields stay as they
  // were.
  EXPECT_EQ(Value("SELECT metrics FROM graph"), R"([{"stype":0,"source":"cache2","metric":"ops","ctype":0}])");
}

// Once collected, a rename reaches the source row, the type 0 own dashboard, the series, group
// membership, the system graphs and every graph row.
TEST_F(ServicesTest, RenameOfCollectedServiceFollowsEverywhere) {
  ASSERT_FALSE(db().CrossTable().AddService(redis("cache")));
  collect("cache");
  ASSERT_FALSE(db().CrossTable().CreateSourceGroupList({{"grp", 0, 0, ""}, {"cache"}}, GroupDash("grp")));
  auto [uid, gids, err] = db().CrossTable().CreateDash({0, "mine", models::kDashUser, {Graph("g", {Metric("cache", "ops")})}});
  ASSERT_FALSE(err);
  // The series id is kept so the check below can show the row keeps its id and only its source
  // column changes.
  std::string seriesId = Value("SELECT id FROM series");

  ASSERT_FALSE(db().CrossTable().UpdateService("cache", redis("cache2")));
  EXPECT_EQ(Rows("SELECT name, type FROM source"), (Table{{"cache2", "1"}}));
  EXPECT_EQ(Rows("SELECT name FROM dash WHERE type=0"), (Table{{"cache2"}}));
  EXPECT_EQ(Rows("SELECT id, source FROM series"), (Table{{seriesId, "cache2"}}));
  EXPECT_EQ(Rows("SELECT source FROM sourcegroup_source"), (Table{{"cache2"}}));
  EXPECT_EQ(Value("SELECT sysgraphs FROM source"),
            R"([{"id":0,"dashid":0,"gtype":0,"interval":0,"ptype":0,"name":"ops","metrics":[{"stype":0,"source":"cache2","metric":"ops","ctype":0}],"noneg":false}])");
  // Covers both the own dashboard's graphs and the custom dashboard's graph.
  for (auto& r : Rows("SELECT metrics FROM graph"))
    EXPECT_EQ(r[0], R"([{"stype":0,"source":"cache2","metric":"ops","ctype":0}])");
  // Runs the fixture's consistency check over dashboards and graphs after the rename.
  ExpectGraphListsConsistent();
}

// Any metric whose source is the service is renamed, whatever its stype and ctype. Metrics of
// other sources stay as they are.
TEST_F(ServicesTest, RenameReachesSystemGraphMetricsOfEverySourceType) {
  ASSERT_FALSE(db().CrossTable().AddService(redis("cache")));
  ASSERT_FALSE(db().CrossTable().UpdateSourceSysGraphsAndDash(
      "cache", 1, {Graph("ops", {Metric("cache", "ops"), Metric("cache", "ops", 1, 2), Metric("other", "ops")})}));
  ASSERT_FALSE(db().CrossTable().UpdateService("cache", redis("cache2")));
  const std::string renamed =
      R"([{"stype":0,"source":"cache2","metric":"ops","ctype":0},{"stype":1,"source":"cache2","metric":"ops","ctype":2},{"stype":0,"source":"other","metric":"ops","ctype":0}])";
  EXPECT_EQ(Value("SELECT sysgraphs FROM source"),
            R"([{"id":0,"dashid":0,"gtype":0,"interval":0,"ptype":0,"name":"ops","metrics":)" + renamed +
                R"(,"noneg":false}])");
  EXPECT_EQ(Value("SELECT metrics FROM graph"), renamed);
}

// A rename refused for any reason leaves the service and source rows as they were.
TEST_F(ServicesTest, RenameRefusalsChangeNothing) {
  ASSERT_FALSE(db().CrossTable().AddService(redis("cache")));
  ASSERT_FALSE(db().CrossTable().AddService(redis("other")));
  // The target is another service's name, so the primary key refuses it.
  EXPECT_EQ(db().CrossTable().UpdateService("cache", redis("other")), ErrAlreadyExists);  // primary key
  AddSource("srv");
  // A source with the target name blocks the rename, as the name checks did on add.
  EXPECT_EQ(db().CrossTable().UpdateService("cache", redis("srv")), ErrAlreadyExists);
  // System graphs that cannot be read stop the rename.
  AddSource("cache", 1);
  // "[{" cannot be unmarshalled, so the rename fails while rewriting the system graphs.
  Exec("UPDATE source SET sysgraphs='[{' WHERE name='cache'");
  util::Error err = db().CrossTable().UpdateService("cache", redis("cache3"));
  EXPECT_TRUE(err);
  EXPECT_TRUE(Logged("renameSourceInSysGraphs: json unmarshal error: "));
  // No service row was renamed, so nothing was left half-applied.
  EXPECT_EQ(Rows("SELECT name FROM service ORDER BY name"), (Table{{"cache"}, {"other"}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM source WHERE name='cache'"), 1);
}

// A service whose samples came before any graphs report has a source with
// empty system graphs: nothing to rename in them, and the rename goes through.
TEST_F(ServicesTest, RenameOfServiceWithoutSystemGraphs) {
  ASSERT_FALSE(db().CrossTable().AddService(redis("cache")));
  AddSource("cache", 1);
  AddSeries("cache", "ops");
  ASSERT_FALSE(db().CrossTable().UpdateService("cache", redis("cache3")));
  // The source keeps type 1 and its sysgraphs stay the empty string; only the name changes.
  EXPECT_EQ(Rows("SELECT name, type, sysgraphs FROM source"), (Table{{"cache3", "1", ""}}));
  EXPECT_EQ(Rows("SELECT source FROM series"), (Table{{"cache3"}}));
}

// Deleting removes the service, its source, series, group membership, down alerts and own
// dashboard. It also strips its metrics from custom graphs.
TEST_F(ServicesTest, DeleteRemovesEverythingThatHangsOnTheService) {
  ASSERT_FALSE(db().CrossTable().AddService(redis("cache")));
  collect("cache");
  AddSource("web1");
  // The group also holds web1, to show that only the service's member is removed.
  ASSERT_FALSE(db().CrossTable().CreateSourceGroupList({{"grp", 0, 0, ""}, {"cache", "web1"}}, GroupDash("grp")));
  // Records down alerts so that the delete can be seen to clear the service's entry.
  ASSERT_FALSE(db().Alerts().UpdateAlertsDown(4000000000));
  auto [uid, gids, err] = db().CrossTable().CreateDash({0, "mine", models::kDashUser,
                                           {Graph("only", {Metric("cache", "ops")}),
                                            Graph("mix", {Metric("cache", "ops"), Metric("web1", "cpu")})}});
  ASSERT_FALSE(err);

  std::vector<std::uint64_t> scheduled;
  std::int64_t rowsAtSchedule = -1;
  // The test hook stands in for the series file deleter. It records the ids passed and how many
  // series rows exist at that moment.
  db().Series().SetSeriesFileDeleterForTest([&](const std::vector<std::uint64_t>& ids, std::chrono::seconds) {
    scheduled = ids;
    rowsAtSchedule = Count("SELECT COUNT(*) FROM series");
  });
  std::string seriesId = Value("SELECT id FROM series");
  ASSERT_FALSE(db().CrossTable().DeleteService("cache"));
  EXPECT_TRUE(Logged("service [cache] deleted successfully"));
  // Exactly the one series of the service is scheduled for file deletion.
  EXPECT_EQ(scheduled, (std::vector<std::uint64_t>{std::stoull(seriesId)}));
  // Zero rows at scheduling time means the series rows were gone before their files were
  // scheduled.
  EXPECT_EQ(rowsAtSchedule, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM service"), 0);
  EXPECT_EQ(Rows("SELECT name FROM source"), (Table{{"web1"}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM series"), 0);
  EXPECT_EQ(Rows("SELECT source FROM sourcegroup_source"), (Table{{"web1"}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alerts_down WHERE source='cache'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dash WHERE name='cache'"), 0);
  // A graph whose only metric was the service is kept with an empty metric list, not deleted.
  EXPECT_EQ(Value("SELECT metrics FROM graph WHERE name='only'"), "[]");
  // The mixed graph keeps the web1 metric and loses only the service's.
  EXPECT_EQ(Value("SELECT metrics FROM graph WHERE name='mix'"),
            R"([{"stype":0,"source":"web1","metric":"cpu","ctype":0}])");
  ExpectGraphListsConsistent();

  // A repeated delete finds no service row and gives ErrNotFound.
  EXPECT_EQ(db().CrossTable().DeleteService("cache"), ErrNotFound);
  EXPECT_TRUE(Logged("DeleteService: service table entry [cache] does not exist"));
}

// A never-collected service has no series. So no files are scheduled, yet custom graph metrics are
// still cleared.
TEST_F(ServicesTest, DeleteOfNeverCollectedServiceRemovesRowAndMetrics) {
  ASSERT_FALSE(db().CrossTable().AddService(redis("cache")));
  auto [uid, gids, err] = db().CrossTable().CreateDash({0, "mine", models::kDashUser, {Graph("g", {Metric("cache", "ops")})}});
  ASSERT_FALSE(err);
  int scheduled = 0;
  db().Series().SetSeriesFileDeleterForTest([&](const std::vector<std::uint64_t>&, std::chrono::seconds) { ++scheduled; });
  ASSERT_FALSE(db().CrossTable().DeleteService("cache"));
  EXPECT_EQ(scheduled, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM service"), 0);
  EXPECT_EQ(Value("SELECT metrics FROM graph"), "[]");
  // The own-dashboard delete still runs and affects zero rows.
  EXPECT_TRUE(Logged("stmtDeleteSourceDash: deleted dash for source [cache], rows=0"));
}

// Intake never looks at the service table, so a host may report under the
// name of a service that was added earlier. Every service operation acts on
// the service's own source (type 1) only; the host keeps everything.
TEST_F(ServicesTest, OperationsLeaveASameNamedServerAlone) {
  // Each case runs its operation on freshly built state and names the service rows expected
  // afterwards.
  struct Case {
    const char* name;
    std::function<util::Error(dal::MainDB&)> op;
    Table wantServices;
  } cases[] = {
      {"delete", [](dal::MainDB& db) { return db.CrossTable().DeleteService("web1"); }, {}},
      {"rename", [](dal::MainDB& db) { return db.CrossTable().UpdateService("web1", redis("cache2")); }, {{"cache2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(db().CrossTable().AddService(redis("web1")));
    // web1 is a type 0 source reporting under the service's name, not a type 1 service source.
    ASSERT_FALSE(db().CrossTable().UpdateSourceSysGraphsAndDash("web1", 0, {Graph("cpu", {Metric("web1", "cpu")})}));
    AddSeries("web1", "cpu");
    auto [uid, gids, err] = db().CrossTable().CreateDash({0, "mine", models::kDashUser, {Graph("g", {Metric("web1", "cpu")})}});
    ASSERT_FALSE(err);
    // Snapshots of source, dashboards, graphs and series taken before the operation, compared
    // after it.
    const std::vector<std::string> views = {
        "SELECT name, type, dashid, sysgraphs FROM source",
        "SELECT id, name, type, graphs FROM dash ORDER BY id",
        "SELECT id, dashid, name, metrics FROM graph ORDER BY id",
        "SELECT id, source, metric FROM series",
    };
    std::vector<Table> before;
    for (const std::string& v : views) before.push_back(Rows(v));
    int scheduled = 0;
    db().Series().SetSeriesFileDeleterForTest([&](const std::vector<std::uint64_t>&, std::chrono::seconds) { ++scheduled; });

    // The operation succeeds although no type 1 source exists for the name.
    ASSERT_FALSE(c.op(db()));
    // Delete leaves no service row; rename leaves only cache2.
    EXPECT_EQ(Rows("SELECT name FROM service"), c.wantServices);
    for (std::size_t i = 0; i < views.size(); ++i) EXPECT_EQ(Rows(views[i]), before[i]) << views[i];
    // No series files are scheduled, since the host's series must stay.
    EXPECT_EQ(scheduled, 0);

    // Clears these tables so the next case can add web1, its source and "mine" again without name
    // clashes.
    Exec("DELETE FROM service; DELETE FROM dash; DELETE FROM source");
  }
}

// A status report stores the fetch time and log, and an empty log clears the earlier error. Time 0
// is bad input, and an unknown service gives ErrDatabase.
TEST_F(ServicesTest, CollectionOutcomes) {
  ASSERT_FALSE(db().CrossTable().AddService(redis("cache")));
  ASSERT_FALSE(db().Services().ReportServiceStatus("cache", 100, "dial tcp: refused"));
  EXPECT_EQ(Rows("SELECT fetchts, fetchlog FROM service"), (Table{{"100", "dial tcp: refused"}}));
  ASSERT_FALSE(db().Services().ReportServiceStatus("cache", 160, ""));
  auto [services, err] = db().Services().GetServices();
  ASSERT_EQ(services.size(), 1u);
  // The later report at 160 overwrote the one at 100, and its empty log replaced "dial tcp:
  // refused".
  EXPECT_EQ(services[0].LastFetchTS, 160u);
  EXPECT_EQ(services[0].LastFetchLog, "");
  EXPECT_EQ(db().Services().ReportServiceStatus("cache", 0, ""), ErrBadInput);
  EXPECT_TRUE(Logged("ReportServiceStatus: bad input"));
  // Unlike UpdateService, an unknown name here gives ErrDatabase, since the update statement
  // affects 0 rows.
  EXPECT_EQ(db().Services().ReportServiceStatus("ghost", 5, ""), ErrDatabase);
  EXPECT_TRUE(Logged("stmtUpdateServiceStatus: service [ghost]: unexpected rows affected: 0"));
}

// Empty names are refused before any statement runs, and the log names the operation.
TEST_F(ServicesTest, BadInput) {
  EXPECT_EQ(db().CrossTable().UpdateService("", redis("x")), ErrBadInput);
  EXPECT_TRUE(Logged("UpdateService: bad input"));
  EXPECT_EQ(db().CrossTable().DeleteService(""), ErrBadInput);
  EXPECT_TRUE(Logged("DeleteService: bad input"));
}

}  // namespace
}  // namespace storeops_test
