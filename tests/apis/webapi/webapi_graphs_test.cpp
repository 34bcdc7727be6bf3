// Web API against the real server: metric checks, graphs, dashboards and
// alert checks, each success reply and each error reply the endpoints give.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "../api_fixture.h"
#include "util/json_value.h"

namespace {

using namespace korvane_test;

// Builds a one-metric graph JSON. The strings go in without escaping, so callers pass values free
// of quotes and backslashes.
std::string graph(std::uint64_t id, std::uint64_t dashId, const std::string& name, const std::string& source,
                  const std::string& metric) {
  return R"({"id":)" + std::to_string(id) + R"(,"dashid":)" + std::to_string(dashId) +
         R"(,"gtype":0,"interval":0,"ptype":0,"name":")" + name + R"(","metrics":[{"stype":0,"source":")" + source +
         R"(","metric":")" + metric + R"(","ctype":0}],"noneg":false})";
}

// SetUp reports samples for web1's two metrics and solo's one, then a graphs report for web1
// alone. After it, web1 has a dashboard with graphs and solo has none, and the tests rely on that
// difference.
class WebApiGraphsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    startApi();
    report("web1", "sys.cpu.user");
    report("web1", "sys.mem.used");
    report("solo", "app.requests");
    agentGraphs("web1", {"sys.cpu.user", "sys.mem.used"});
  }
  std::uint64_t dashId(const std::string& name) {
    // The "0" prefix makes an empty result parse as 0 rather than making stoull throw.
    return std::stoull("0" + sql("SELECT id FROM dash WHERE name='" + name + "'"));
  }
};

TEST_F(WebApiGraphsTest, MetricCheck) {
  // Source group "grp" holds web1, for the group cases below.
  EXPECT_EQ(apiPost("/api/v1/createsg", R"({"name":"grp","type":0,"sources":["web1"]})"), "{}");
  // The five results match the five metrics in order. A known source and metric gives 0, and so
  // does group grp with metric zzz. An unknown source or group gives 1, and an unknown metric of a
  // known source gives 2. metricInfo lists only the metric found.
  struct {
    std::string data, reply;
  } cases[] = {
      {R"({"metrics":[{"stype":0,"source":"web1","metric":"sys.cpu.user"},{"stype":0,"source":"nosuch","metric":"x"},)"
       R"({"stype":0,"source":"web1","metric":"app.nothing"},{"stype":1,"source":"grp","metric":"zzz"},)"
       R"({"stype":1,"source":"nogrp","metric":"m"}]})",
       R"({"results":[0,1,2,0,1],"metricInfo":{"sys.cpu.user":{"units":"","decimals":true}}})"},
      {R"({"metrics":[]})", R"({"results":[],"metricInfo":{}})"},
      {R"({"metrics":[{"stype":1,"source":"grp","metric":""}]})", R"({"error":"database error"})"},
      {R"({"metrics":[{"stype":2,"source":"web1","metric":"m"}]})", R"({"error":"database error"})"},
      {R"({"metrics":[{"stype":-1}]})", R"({"error":"bad json"})"},
      {"not json", R"({"error":"bad json"})"},
  };
  // The data is sent as the data query parameter.
  for (const auto& c : cases) EXPECT_EQ(apiGet("/api/v1/check", c.data), c.reply) << c.data;
  // A missing, empty or undecodable data parameter gives "bad params", not "bad json".
  EXPECT_EQ(api(get("/api/v1/check")), R"({"error":"bad params"})");
  EXPECT_EQ(api(get("/api/v1/check?data=")), R"({"error":"bad params"})");
  EXPECT_EQ(api(get("/api/v1/check?data=%zz")), R"({"error":"bad params"})");
}

TEST_F(WebApiGraphsTest, DashboardsAreCreatedRenamedListedAndDeleted) {
  const std::string created = apiPost("/api/v1/createdash", R"({"name":"ops"})");
  EXPECT_EQ(created, R"({"dashid":)" + std::to_string(dashId("ops")) + "}");
  // Dashboards made by createdash get type 2.
  EXPECT_EQ(sql("SELECT type FROM dash WHERE name='ops'"), "2");
  // An existing dashboard, a source name and a source group name all count as taken; grp2 is
  // created just before it is tried.
  for (const char* taken : {"ops", "web1", "grp2"}) {
    if (std::string(taken) == "grp2") apiPost("/api/v1/createsg", R"({"name":"grp2","type":1,"regex":"w*"})");
    EXPECT_EQ(apiPost("/api/v1/createdash", std::string(R"({"name":")") + taken + "\"}"), R"({"exists":true})") << taken;
  }
  // A name with a space is refused as bad input; an empty body is bad json.
  EXPECT_EQ(apiPost("/api/v1/createdash", R"({"name":"a b"})"), R"({"error":"bad input"})");
  EXPECT_EQ(apiPost("/api/v1/createdash", ""), R"({"error":"bad json"})");

  std::string list = api(get("/api/v1/getdashboards"));
  EXPECT_NE(list.find(R"({"id":)" + std::to_string(dashId("ops")) + R"(,"name":"ops","type":2})"), std::string::npos)
      << list;
  EXPECT_NE(list.find(R"("name":"web1","type":0})"), std::string::npos) << list;
  // The list gives id, name and type for each dashboard but no graph lists.
  EXPECT_EQ(list.find("graphs"), std::string::npos) << list;

  const std::string ops = std::to_string(dashId("ops"));
  // Renaming onto a taken name gives exists. Renaming web1's own dashboard gives a database error.
  // An id of 0 or an empty name gives bad input, and a negative id fails to parse.
  struct {
    std::string body, reply;
  } renames[] = {
      {R"({"id":)" + ops + R"(,"name":"ops2"})", "{}"},
      {R"({"id":)" + ops + R"(,"name":"web1"})", R"({"exists":true})"},
      {R"({"id":)" + std::to_string(dashId("web1")) + R"(,"name":"mine"})", R"({"error":"database error"})"},
      {R"({"id":0,"name":"x"})", R"({"error":"bad input"})"},
      {R"({"id":)" + ops + R"(,"name":""})", R"({"error":"bad input"})"},
      {R"({"id":-3,"name":"x"})", R"({"error":"bad json"})"},
  };
  for (const auto& c : renames) EXPECT_EQ(apiPost("/api/v1/renamedash", c.body), c.reply) << c.body;
  // Only the first rename took effect.
  EXPECT_EQ(sql("SELECT name FROM dash WHERE id=" + ops), "ops2");
  EXPECT_TRUE(hasLine("hRenameDash: bad input"));

  // Id 0 is refused; web1's own dashboard cannot be removed; removing ops deletes its row.
  EXPECT_EQ(apiPost("/api/v1/rmdash", R"({"id":0})"), R"({"error":"bad input"})");
  EXPECT_TRUE(hasLine("hDeleteDash: bad input"));
  EXPECT_EQ(apiPost("/api/v1/rmdash", R"({"id":)" + std::to_string(dashId("web1")) + "}"),
            R"({"error":"database error"})");
  EXPECT_EQ(apiPost("/api/v1/rmdash", R"({"id":)" + ops + "}"), "{}");
  EXPECT_EQ(sql("SELECT count(*) FROM dash WHERE id=" + ops), "0");
}

TEST_F(WebApiGraphsTest, GraphsAreAddedSavedCheckedReorderedAndDeleted) {
  const std::string g = graph(0, 0, "CPU of web1", "web1", "sys.cpu.user");
  // To a new dashboard, then the same title again, then to an existing one.
  std::string added = apiPost("/api/v1/addtodash", R"({"newDash":true,"dashTitle":"team","graph":)" + g + "}");
  const std::uint64_t team = dashId("team");
  const std::string firstGraph = sql("SELECT id FROM graph ORDER BY id DESC LIMIT 1");
  // graphId is the newest graph row, the one this call inserted.
  EXPECT_EQ(added, R"({"dashExists":false,"dashId":)" + std::to_string(team) + R"(,"graphId":)" + firstGraph + "}");
  EXPECT_EQ(apiPost("/api/v1/addtodash", R"({"newDash":true,"dashTitle":"team","graph":)" + g + "}"),
            R"({"dashExists":true,"dashId":)" + std::to_string(team) + R"(,"graphId":0})");
  std::string second = apiPost("/api/v1/addtodash", R"({"newDash":false,"dashTitle":"team","graph":)" + g + "}");
  const std::string secondGraph = sql("SELECT id FROM graph ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(second, R"({"dashExists":false,"dashId":)" + std::to_string(team) + R"(,"graphId":)" + secondGraph + "}");
  // Adding to a dashboard that does not exist gives notfound instead of creating it.
  EXPECT_EQ(apiPost("/api/v1/addtodash", R"({"newDash":false,"dashTitle":"nosuch","graph":)" + g + "}"),
            R"({"notfound":true})");
  EXPECT_EQ(apiPost("/api/v1/addtodash", R"({"newDash":true,"dashTitle":"bad title","graph":)" + g + "}"),
            R"({"error":"bad input"})");
  EXPECT_TRUE(hasLine("hAddToDash: bad input"));

  // Save: the graph is rewritten and its dashboard marked modified.
  const std::string web1Dash = std::to_string(dashId("web1"));
  // web1's graph from the graphs report is found by its metric's name.
  const std::string web1Graph = sql("SELECT id FROM graph WHERE name='sys.cpu.user'");
  EXPECT_EQ(apiPost("/api/v1/save", graph(std::stoull(web1Graph), std::stoull(web1Dash), "Renamed", "web1",
                                          "sys.cpu.user")),
            "{}");
  EXPECT_EQ(sql("SELECT name FROM graph WHERE id=" + web1Graph), "Renamed");
  EXPECT_EQ(sql("SELECT modified FROM dash WHERE id=" + web1Dash), "1");
  // A graph id of 0 is bad input; an unknown id gives a database error.
  EXPECT_EQ(apiPost("/api/v1/save", graph(0, 1, "x", "web1", "m")), R"({"error":"bad input"})");
  EXPECT_TRUE(hasLine("hSave: bad  input"));
  EXPECT_EQ(apiPost("/api/v1/save", graph(99999, 1, "x", "web1", "m")), R"({"error":"database error"})");

  // Alert check and update.
  EXPECT_EQ(apiGet("/api/v1/alertcheck", graph(std::stoull(web1Graph), 1, "x", "web1", "sys.cpu.user")),
            R"({"alertStatus":[0]})");
  EXPECT_EQ(apiGet("/api/v1/alertcheck", R"({"id":5,"dashid":1,"name":"empty","metrics":[]})"), "{}");
  // A given but empty threshold map is read (no sample: 5), an absent one is not.
  std::string quiet = graph(std::stoull(web1Graph), 1, "x", "web1", "no.samples");
  EXPECT_EQ(apiGet("/api/v1/alertcheck", quiet), R"({"alertStatus":[0]})");
  // Replaces the ten characters "ctype":0} so the metric gets an empty thresholds map.
  quiet.replace(quiet.find(R"("ctype":0})"), 10, R"("ctype":0,"thresholds":{}})");
  EXPECT_EQ(apiGet("/api/v1/alertcheck", quiet), R"({"alertStatus":[5]})");
  EXPECT_EQ(apiGet("/api/v1/alertcheck", graph(0, 0, "x", "web1", "m")), R"({"error":"bad input"})");
  EXPECT_TRUE(hasLine("hAlertCheck: bad input"));
  // An existing graph updates; an unknown id gives "backend error"; id 0 is bad input.
  EXPECT_EQ(apiPost("/api/v1/alertupdate", R"({"graphid":)" + firstGraph + "}"), "{}");
  EXPECT_EQ(apiPost("/api/v1/alertupdate", R"({"graphid":987654})"), R"({"error":"backend error"})");
  EXPECT_EQ(apiPost("/api/v1/alertupdate", R"({"graphid":0})"), R"({"error":"bad input"})");
  EXPECT_TRUE(hasLine("hAlertUpdate: bad input"));
  EXPECT_EQ(apiGet("/api/v1/getalertlevel", R"({"gid":)" + firstGraph + "}"), R"({"level":0})");
  EXPECT_EQ(apiGet("/api/v1/getalertlevel", R"({"gid":0})"), R"({"error":"bad input"})");

  // Copy a source's graph, or make one from a bare series.
  EXPECT_EQ(apiPost("/api/v1/addgraph", R"({"graph":"sys.mem.used","source":"web1","destdash":"team"})"),
            R"({"graphid":)" + std::to_string(std::stoull(secondGraph) + 1) + "}");
  EXPECT_EQ(apiPost("/api/v1/addgraph", R"({"graph":"app.requests","source":"solo","destdash":"team"})"),
            R"({"graphid":)" + std::to_string(std::stoull(secondGraph) + 2) + "}");
  // A graph made from a bare series is named "source - metric".
  EXPECT_EQ(sql("SELECT name FROM graph WHERE id=" + std::to_string(std::stoull(secondGraph) + 2)),
            "solo - app.requests");
  // A metric the source has never reported gives a database error; an empty source is bad input.
  EXPECT_EQ(apiPost("/api/v1/addgraph", R"({"graph":"nothing","source":"solo","destdash":"team"})"),
            R"({"error":"database error"})");
  EXPECT_EQ(apiPost("/api/v1/addgraph", R"({"graph":"x","source":"","destdash":"team"})"), R"({"error":"bad input"})");

  // Names of a dashboard's graphs, or a source's metrics when it has no dashboard.
  EXPECT_EQ(apiGet("/api/v1/getgraphs", R"({"dash":"team"})"),
            R"({"graphs":["CPU of web1","CPU of web1","solo - app.requests","sys.mem.used"]})");
  // solo has no dashboard, so its metric names are returned.
  EXPECT_EQ(apiGet("/api/v1/getgraphs", R"({"dash":"solo"})"), R"({"graphs":["app.requests"]})");
  EXPECT_EQ(apiGet("/api/v1/getgraphs", R"({"dash":""})"), R"({"error":"bad input"})");
  std::string info = api(get("/api/v1/getgraphaddinfo"));
  // Servers are sorted, the source and service lists come back as null, and dashes lists team but
  // not web1's own dashboard.
  EXPECT_EQ(info, R"({"servers":["solo","web1"],"services":null,"sourcegroups":null,"dashes":["team"]})");

  // Reorder: exactly the current ids.
  const std::string ids = sql("SELECT graphs FROM dash WHERE name='team'");
  std::vector<std::string> parts;
  // Splits the stored list at commas and keeps only the digits of each piece, so brackets or
  // spaces around the ids are dropped.
  for (std::size_t p = 0, q; p < ids.size(); p = q + 1) {
    q = ids.find(',', p);
    if (q == std::string::npos) q = ids.size();
    std::string id = ids.substr(p, q - p);
    id.erase(std::remove_if(id.begin(), id.end(), [](char c) { return !std::isdigit(static_cast<unsigned char>(c)); }),
             id.end());
    if (!id.empty()) parts.push_back(id);
  }
  ASSERT_EQ(parts.size(), 4u) << ids;
  const std::string teamId = std::to_string(team);
  // An empty list is bad input, and a list lacking some of the dashboard's ids gives a database
  // error; only all four, here reversed, are accepted.
  EXPECT_EQ(apiPost("/api/v1/reorder", R"({"dashid":)" + teamId + R"(,"ids":[]})"), R"({"error":"bad input"})");
  EXPECT_EQ(apiPost("/api/v1/reorder", R"({"dashid":)" + teamId + R"(,"ids":[)" + parts[0] + "]}"),
            R"({"error":"database error"})");
  EXPECT_EQ(apiPost("/api/v1/reorder", R"({"dashid":)" + teamId + R"(,"ids":[)" + parts[3] + "," + parts[2] + "," +
                                           parts[1] + "," + parts[0] + "]}"),
            "{}");
  EXPECT_EQ(apiGet("/api/v1/getgraphs", R"({"dash":"team"})"),
            R"({"graphs":["CPU of web1","CPU of web1","solo - app.requests","sys.mem.used"]})");  // sorted anyway
  // The names come back sorted either way, so the changed stored list is what shows the reorder.
  EXPECT_NE(sql("SELECT graphs FROM dash WHERE name='team'"), ids);

  EXPECT_EQ(apiPost("/api/v1/deletegraph", R"({"graphid":0})"), R"({"error":"bad input"})");
  // The deleted graph's row is gone.
  EXPECT_EQ(apiPost("/api/v1/deletegraph", R"({"graphid":)" + parts[0] + "}"), "{}");
  EXPECT_EQ(sql("SELECT count(*) FROM graph WHERE id=" + parts[0]), "0");
}

TEST_F(WebApiGraphsTest, StorageFailuresGiveTheGeneralReplies) {
  // With both tables gone, reads give "database error" while addtodash gives "backend error".
  sqlExec("DROP TABLE graph; DROP TABLE dash;");
  EXPECT_EQ(api(get("/api/v1/getdashboards")), R"({"error":"database error"})");
  EXPECT_EQ(api(get("/api/v1/getgraphaddinfo")), R"({"error":"database error"})");
  EXPECT_EQ(apiPost("/api/v1/addtodash", R"({"newDash":true,"dashTitle":"t","graph":)" +
                                             graph(0, 0, "g", "web1", "sys.cpu.user") + "}"),
            R"({"error":"backend error"})");
  EXPECT_EQ(apiGet("/api/v1/getgraphs", R"({"dash":"web1"})"), R"({"error":"database error"})");
  EXPECT_EQ(apiPost("/api/v1/deletegraph", R"({"graphid":1})"), R"({"error":"database error"})");
}

}  // namespace

namespace {

TEST_F(WebApiGraphsTest, BreachedThresholdsShowInChecksAndAlertLevels) {
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  // Samples at the current time: 90 for temp.c and 900 for fan.rpm.
  report("hot", "temp.c", now, 90);
  report("hot", "fan.rpm", now, 900);
  auto graphOf = [](const std::string& metric, const std::string& thresholds) {
    return R"({"id":0,"dashid":0,"gtype":0,"interval":0,"ptype":0,"name":")" + metric +
           R"(","metrics":[{"stype":0,"source":"hot","metric":")" + metric + R"(","ctype":0,"thresholds":)" +
           thresholds + "}]}";
  };
  struct {
    std::string metric, thresholds, status;
    int level;
  } cases[] = {
      {"temp.c", R"({"critub":80,"warnub":70})", "[4]", 2},
      {"fan.rpm", R"({"warnlb":1000,"critlb":100})", "[2]", 1},
  };
  for (const auto& c : cases) {
    util::json::Value added;
    ASSERT_FALSE(util::json::Parse(apiPost("/api/v1/addtodash", R"({"newDash":true,"dashTitle":"heat-)" + c.metric +
                                                                     R"(","graph":)" + graphOf(c.metric, c.thresholds) + "}"),
                                   &added));
    const std::string graphId = std::to_string(added["graphId"].get<std::uint64_t>());
    const std::string dashId = std::to_string(added["dashId"].get<std::uint64_t>());
    std::string saved = graphOf(c.metric, c.thresholds);
    // Replaces the 17 characters "id":0,"dashid":0 with the ids just assigned, so the check and
    // update use the stored graph.
    saved.replace(saved.find(R"("id":0,"dashid":0)"), 17, R"("id":)" + graphId + R"(,"dashid":)" + dashId);
    // The check evaluates the sample once storage has it; the update stores the level.
    auto waitFor = [&](const std::function<std::string()>& ask, const std::string& want) {
      std::string got;
      // Asks again until the reply matches and returns the last reply, so a failed wait shows what
      // was seen.
      WaitUntil([&] { return (got = ask()) == want; });
      return got;
    };
    const std::string status = R"({"alertStatus":)" + c.status + "}";
    EXPECT_EQ(waitFor([&] { return apiGet("/api/v1/alertcheck", saved); }, status), status) << c.metric;
    EXPECT_EQ(apiPost("/api/v1/alertupdate", R"({"graphid":)" + graphId + "}"), "{}");
    const std::string level = R"({"level":)" + std::to_string(c.level) + "}";
    EXPECT_EQ(waitFor([&] { return apiGet("/api/v1/getalertlevel", R"({"gid":)" + graphId + "}"); }, level), level)
        << c.metric;
  }
}

}  // namespace
