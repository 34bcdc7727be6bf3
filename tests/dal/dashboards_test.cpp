// Dashboards: creation with graph lists, reading in list order, reorder,
// rename, delete, replace and the modified flag.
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
#include "util/json.h"

namespace storeops_test {
namespace {

using dal::ErrAlreadyExists;
using dal::ErrBadInput;
using dal::ErrDatabase;
using dal::ErrInternal;
using dal::ErrNotFound;
using Table = std::vector<std::vector<std::string>>;

// Fixture for the dashboard tests, built on StoreOpsTest. Dashboards are created through
// CrossTable().CreateDash, and their state is read straight from the dash table's graphs and
// modified columns.
class DashboardsTest : public StoreOpsTest {
 protected:
  // A user dashboard with graphs named after names; returns its id and graph ids.
  std::pair<std::uint64_t, std::vector<std::uint64_t>> userDash(const std::string& name,
                                                                 std::vector<std::string> graphNames) {
    // Starts with id 0 and no graphs. Each name becomes one graph carrying a single Metric built
    // from "web1" and that name.
    models::Dashboard d{0, name, models::kDashUser, {}};
    for (auto& n : graphNames) d.Graphs.push_back(Graph(n, {Metric("web1", n)}));
    // CreateDash returns the new dash id, the new graph ids in the order given, and an error. On
    // error the failure is recorded under the dashboard's name, and whatever ids came back are
    // still returned.
    auto [id, ids, err] = db().CrossTable().CreateDash(d);
    EXPECT_FALSE(err) << name;
    return {id, ids};
  }
  // The graphs column holds the dashboard's graph ids as one comma-separated text value, and the
  // tests compare it against csv(). A dashboard with no graphs reads as "".
  std::string listOf(std::uint64_t id) { return Value("SELECT graphs FROM dash WHERE id=" + std::to_string(id)); }
  // The flag is read back as text, so tests compare it with "0" or "1".
  std::string modifiedOf(std::uint64_t id) {
    return Value("SELECT modified FROM dash WHERE id=" + std::to_string(id));
  }
  // Joins ids with commas and no spaces, the form the graphs column takes. For example, {7, 8, 9}
  // gives "7,8,9" and an empty vector gives "". The empty-string check skips the comma only before
  // the first id.
  static std::string csv(const std::vector<std::uint64_t>& ids) {
    std::string s;
    for (auto id : ids) s += (s.empty() ? "" : ",") + std::to_string(id);
    return s;
  }
};

TEST_F(DashboardsTest, CreateDashStoresGraphsAndTheirListInOrder) {
  auto [emptyId, none] = userDash("empty", {});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(listOf(emptyId), "");
  // Read back it has no graphs, so its JSON has no "graphs" key.
  auto [emptyDash, err] = db().Dashboards().GetDash(emptyId);
  ASSERT_FALSE(err);
  std::string json;
  ASSERT_FALSE(util::json::Encode(emptyDash, &json));
  // Empty Graphs are left out of the encoding entirely. The keys come in the order id, name, type,
  // and a user dashboard encodes type 2.
  EXPECT_EQ(json, R"({"id":)" + std::to_string(emptyId) + R"(,"name":"empty","type":2})");

  auto [id, ids] = userDash("three", {"a", "b", "c"});
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(listOf(id), csv(ids));
  // Graph rows are inserted in the order given, so sorting by graph id yields a, b, c. The list
  // column matches the returned ids in that same order.
  EXPECT_EQ(Rows("SELECT name FROM graph WHERE dashid=" + std::to_string(id) + " ORDER BY id"),
            (Table{{"a"}, {"b"}, {"c"}}));
  // A newly created dashboard is not marked modified.
  EXPECT_EQ(modifiedOf(id), "0");
  ExpectGraphListsConsistent();
}

TEST_F(DashboardsTest, CreateDashNameChecks) {
  AddSource("srv", 0);
  AddSource("svcsrc", 1);
  Exec("INSERT INTO service (name, type, config) VALUES ('svc', 4, '{}')");
  userDash("mine", {});
  ASSERT_FALSE(db().CrossTable().CreateSourceGroupShellRx({{"grp", 1, 0, ""}, "web*"}, GroupDash("grp")));

  // These four names are already taken by a type-0 source, a type-1 source, a service and a user
  // dashboard. Each is refused before any transaction starts, since no rollback line is logged.
  for (const char* taken : {"srv", "svcsrc", "svc", "mine"}) {
    ClearLog();
    auto [id, ids, err] = db().CrossTable().CreateDash({0, taken, models::kDashUser, {}});
    EXPECT_EQ(err, ErrAlreadyExists) << taken;
    EXPECT_FALSE(Logged("CreateDash: transaction rolled back")) << taken;
  }
  EXPECT_TRUE(Logged("because a custom dashboard exists with the same name"));
  // A group's dashboard name is refused by the unique name, inside the transaction.
  ClearLog();
  auto [id, ids, err] = db().CrossTable().CreateDash({0, "grp", models::kDashUser, {}});
  EXPECT_EQ(err, ErrAlreadyExists);
  EXPECT_TRUE(Logged("stmtInsertDash: name=[grp]: "));
  EXPECT_TRUE(Logged("CreateDash: transaction rolled back"));
  // Only "mine" and the group's dashboard exist; every refused create left no row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dash"), 2);
}

TEST_F(DashboardsTest, GetDashFollowsTheGraphList) {
  auto [id, ids] = userDash("d", {"first", "second"});
  // Swapping the order makes GetDash's result follow the list rather than graph ids.
  ASSERT_FALSE(db().Dashboards().ReorderGraphs(id, {ids[1], ids[0]}));
  auto [dash, err] = db().Dashboards().GetDash(id);
  ASSERT_FALSE(err);
  ASSERT_EQ(dash.Graphs.size(), 2u);
  EXPECT_EQ(dash.Graphs[0].Name, "second");
  EXPECT_EQ(dash.Graphs[1].Name, "first");
  EXPECT_EQ(dash.Graphs[0].DashId, id);
  EXPECT_EQ(dash.Graphs[0].Metrics.size(), 1u);

  // An unreadable list shows the dashboard without graphs.
  checkGraphListsAtEnd_ = false;
  // An empty element makes the list unparsable. GetDash then returns the dashboard with no graphs
  // and no error.
  Exec("UPDATE dash SET graphs='1,,2' WHERE id=" + std::to_string(id));
  auto [bare, err2] = db().Dashboards().GetDash(id);
  EXPECT_FALSE(err2);
  EXPECT_TRUE(bare.Graphs.empty());

  // A list naming another dashboard's graph is inconsistent data.
  auto [other, otherIds] = userDash("o", {"x"});
  // The list now names a graph owned by dashboard "o". GetDash reports ErrInternal and logs both
  // ids.
  Exec("UPDATE dash SET graphs='" + std::to_string(otherIds[0]) + "' WHERE id=" + std::to_string(id));
  EXPECT_EQ(db().Dashboards().GetDash(id).second, ErrInternal);
  EXPECT_TRUE(Logged("GetDash: dash id [" + std::to_string(id) + "] has graph [" + std::to_string(otherIds[0]) +
                     "] but not in graph table"));
  EXPECT_EQ(db().Dashboards().GetDash(9999).second, ErrNotFound);
  EXPECT_TRUE(Logged("stmtSelectDash: dash [9999] not found"));
}

TEST_F(DashboardsTest, ReorderAcceptsOnlyAPermutation) {
  auto [id, ids] = userDash("d", {"a", "b"});
  std::string before = listOf(id);
  std::uint64_t a = ids[0], b = ids[1];
  // Refused lists, in order: one id short, a duplicate, an extra unknown id, and a duplicate
  // replacing a. Only a list holding exactly the current ids in some order is accepted.
  const std::vector<std::vector<std::uint64_t>> refused = {{a}, {a, a}, {a, b, b + 100}, {b, b}};
  for (const auto& r : refused) {
    ClearLog();
    EXPECT_EQ(db().Dashboards().ReorderGraphs(id, r), ErrBadInput) << csv(r);
    EXPECT_TRUE(Logged("ReorderGraphs: ids not up to date")) << csv(r);
    // A refused reorder leaves both the list and the flag untouched.
    EXPECT_EQ(listOf(id), before);
    EXPECT_EQ(modifiedOf(id), "0");
  }
  ASSERT_FALSE(db().Dashboards().ReorderGraphs(id, {b, a}));
  EXPECT_EQ(listOf(id), csv({b, a}));
  // A successful reorder sets the modified flag.
  EXPECT_EQ(modifiedOf(id), "1");
  EXPECT_TRUE(Logged("ReorderGraphs: successfully reordered graphs in dash " + std::to_string(id)));

  auto [emptyId, none] = userDash("e", {});
  // On a dashboard with no graphs, every list is refused, including the empty one.
  EXPECT_EQ(db().Dashboards().ReorderGraphs(emptyId, {a}), ErrBadInput);
  EXPECT_EQ(db().Dashboards().ReorderGraphs(emptyId, {}), ErrBadInput);
  EXPECT_EQ(db().Dashboards().ReorderGraphs(12345, {a}), ErrNotFound);
  ExpectGraphListsConsistent();
}

TEST_F(DashboardsTest, RenameOnlyUserDashboardsToFreeNames) {
  // Creates the source "web1" together with its own dashboard of the same name.
  ASSERT_FALSE(db().CrossTable().UpdateSourceSysGraphsAndDash("web1", 0, {Graph("g", {Metric("web1", "m")})}));
  auto [ownId, err0] = db().Dashboards().GetDashIdByName("web1");
  auto [id, ids] = userDash("mine", {"a"});

  // RenameDash updates only user dashboards, so the source's dashboard reads as not found.
  EXPECT_EQ(db().CrossTable().RenameDash(ownId, "other"), ErrNotFound);
  EXPECT_TRUE(Logged("stmtUpdateUserDashName: *user* dash [" + std::to_string(ownId) + "] not found"));
  // A dashboard's own current name counts as taken, and so does a source's dashboard name.
  EXPECT_EQ(db().CrossTable().RenameDash(id, "mine"), ErrAlreadyExists);
  EXPECT_EQ(db().CrossTable().RenameDash(id, "web1"), ErrAlreadyExists);
  ASSERT_FALSE(db().CrossTable().RenameDash(id, "renamed"));
  // Renaming keeps the modified flag at 0 and leaves the graph list unchanged.
  EXPECT_EQ(Value("SELECT name || '/' || modified || '/' || graphs FROM dash WHERE id=" + std::to_string(id)),
            "renamed/0/" + std::to_string(ids[0]));
  EXPECT_EQ(db().CrossTable().RenameDash(0, "x"), ErrBadInput);
}

TEST_F(DashboardsTest, DeleteUserDashOnlyDeletesUserDashboards) {
  ASSERT_FALSE(db().CrossTable().CreateSourceGroupShellRx({{"grp", 1, 0, ""}, "web*"}, {0, "grp", 1, {Graph("g", {})}}));
  auto [gid, err] = db().SourceGroups().GetSourceGroupDashId("grp");
  // No user dashboard bears the id: not found, whether the id is a group's or nobody's.
  EXPECT_EQ(db().Dashboards().DeleteUserDash(gid), ErrNotFound);
  EXPECT_TRUE(Logged("stmtDeleteUserDash: user dash [" + std::to_string(gid) + "] not found"));
  EXPECT_EQ(db().Dashboards().DeleteUserDash(9999), ErrNotFound);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dash"), 1);

  auto [id, ids] = userDash("mine", {"a", "b"});
  ASSERT_FALSE(db().Dashboards().DeleteUserDash(id));
  EXPECT_TRUE(Logged("stmtDeleteUserDash: successfully deleted user dash id " + std::to_string(id)));
  // Deleting a user dashboard removes its graph rows as well.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM graph WHERE dashid=" + std::to_string(id)), 0);
  ExpectGraphListsConsistent();
}

TEST_F(DashboardsTest, ReplaceGraphsKeepsFlagAndDropsOldGraphsWithTheirAlerts) {
  auto [id, ids] = userDash("d", {"a", "b"});
  ASSERT_FALSE(db().Dashboards().ReorderGraphs(id, {ids[1], ids[0]}));  // flag 1
  models::Graph g = Graph("a", {Metric("web1", "a")});
  g.Id = ids[0];
  g.DashId = id;
  models::GraphBreachInfo e;
  e.At = std::chrono::system_clock::now();
  e.Metrics = {{models::kBreachCritUB, 10, 5}};
  // Reports a critical upper-bound breach on graph a, which leaves one alerts_dash row.
  ASSERT_FALSE(db().CrossTable().ReportAlertStatus(g, e));
  ASSERT_EQ(Count("SELECT COUNT(*) FROM alerts_dash"), 1);

  // Replacing the graphs keeps the flag the earlier reorder set. It deletes the old graph rows and
  // their alerts_graph and alerts_dash rows.
  ASSERT_FALSE(db().CrossTable().ReplaceGraphsInDash(id, {Graph("new", {Metric("web2", "x")})}));
  EXPECT_EQ(modifiedOf(id), "1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM graph WHERE id IN (" + csv(ids) + ")"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alerts_graph"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alerts_dash"), 0);
  ExpectGraphListsConsistent();

  models::Graph bad = Graph("cpu", {});
  bad.GraphType = 9;
  EXPECT_EQ(db().CrossTable().ReplaceGraphsInDash(id, {bad}), ErrBadInput);
  // A bad graph is refused before any write, and the log dumps every field of it.
  EXPECT_TRUE(Logged(
      "ReplaceGraphsInDash: bad graph {Id:0 DashId:0 GraphType:9 Interval:0 PlotType:0 Name:cpu Metrics:[] NoNeg:false}"));
  EXPECT_EQ(db().CrossTable().ReplaceGraphsInDash(0, {}), ErrBadInput);
  EXPECT_TRUE(Logged("ReplaceGraphsInDash: bad input: dashId is 0"));
  // An unknown dash id with an empty list is refused as bad input. With a graph to insert, the
  // call reaches the database and fails there.
  EXPECT_EQ(db().CrossTable().ReplaceGraphsInDash(4242, {}), ErrBadInput);
  EXPECT_EQ(db().CrossTable().ReplaceGraphsInDash(4242, {Graph("x", {})}), ErrDatabase);
}

TEST_F(DashboardsTest, ModifiedFlagReadsAndSets) {
  auto [id, ids] = userDash("d", {"a"});
  // A new dashboard reads as unmodified with no error.
  EXPECT_EQ(db().Dashboards().GetDashModified(id), std::make_pair(false, util::Error()));
  // The flag is set through a graph id, which marks the graph's owning dashboard.
  ASSERT_FALSE(db().Dashboards().SetDashModifiedForGraph(ids[0]));
  EXPECT_TRUE(db().Dashboards().GetDashModified(id).first);
  EXPECT_EQ(db().Dashboards().GetDashModified(0).second, ErrNotFound);
  // An unknown graph id is bad input, not ErrNotFound.
  EXPECT_EQ(db().Dashboards().SetDashModifiedForGraph(777), ErrBadInput);
  EXPECT_TRUE(Logged("stmtUpdateDashModified: graph [777] not found"));
  EXPECT_EQ(db().Dashboards().SetDashModifiedForGraph(0), ErrBadInput);
}

TEST_F(DashboardsTest, ListsAndLookups) {
  userDash("b", {});
  userDash("B", {});
  ASSERT_FALSE(db().CrossTable().CreateSourceGroupShellRx({{"a", 1, 0, ""}, "web*"}, GroupDash("a")));
  auto [all, err] = db().Dashboards().GetAllDashesWithoutGraphs();
  ASSERT_FALSE(err);
  ASSERT_EQ(all.size(), 3u);
  // Creation order was b, B, a. The expected B before a fits a byte-wise sort by name.
  EXPECT_EQ(all[0].Name, "B");
  EXPECT_EQ(all[1].Name, "a");
  // The group's dashboard has type 1, while user dashboards have type 2.
  EXPECT_EQ(all[1].DashType, 1u);
  auto [users, err2] = db().Dashboards().GetUserDashesWithoutGraphs();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[1].DashType, 2u);
  EXPECT_EQ(db().Dashboards().GetDashIdByName("zzz").second, ErrNotFound);
  EXPECT_TRUE(Logged("stmtSelectDashByName: no such dash [zzz]"));
  // An empty name is refused as bad input rather than looked up.
  EXPECT_EQ(db().Dashboards().GetDashIdByName("").second, ErrBadInput);
  auto [info, err3] = db().Dashboards().GetAlertingDashInfo();
  EXPECT_FALSE(err3);
  // With no alerts reported, the alerting list is empty and no error is returned.
  EXPECT_TRUE(info.empty());
  auto [d, err4] = db().Dashboards().GetDashWithoutGraph(all[0].Id);
  EXPECT_EQ(d.Name, "B");
  EXPECT_EQ(db().Dashboards().GetDashWithoutGraph(0).second, ErrBadInput);
}

}  // namespace
}  // namespace storeops_test
