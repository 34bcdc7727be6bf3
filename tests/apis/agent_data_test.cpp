// The agent data server with real storage, in this process: reports are
// stored, the graphs report builds the source's own dashboard, and many
// reports at once all get their answers through the web layer's storage.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "../common/listen_lines.h"
#include "../common/storage_fixture.h"
#include "../httpd/http_client.h"
#include "alerting/alerting.h"
#include "apis/apis.h"
#include "apis/store/storage_steps.h"
#include "dal/dal.h"
#include "dal/dashboards.h"
#include "dal/main_db.h"
#include "dal/series_queries.h"
#include "dal/sources.h"
#include "template_dir_env.h"
#include "util/log.h"

namespace apis {
namespace {

using namespace korvane_test;
using namespace httpd::testing;

// The report holds one graph named "CPU usage" with two metrics, cpu.user and cpu.system, both of
// the given source. GraphsReportCreatesTheSourceAndItsDashboard checks that it is stored that way.
std::string graphsReport(const std::string& source) {
  return R"({"source":")" + source +
         R"(","graphs":[{"id":0,"dashid":0,"gtype":1,"interval":1,"ptype":0,"name":"CPU usage",)"
         R"("metrics":[{"stype":0,"source":")" +
         source + R"(","metric":"cpu.user","ctype":0},{"stype":0,"source":")" + source +
         R"(","metric":"cpu.system","ctype":0}],"noneg":true}]})";
}

// The fixture starts the web layer over already started storage, with both listeners on port 0.
// The real ports are then read from the captured log lines tagged "web ui" and "agent data api".
class AgentDataTest : public StartedStorageTest {
 protected:
  void SetUp() override {
    StartedStorageTest::SetUp();
    // If the base SetUp failed, the storage may not be usable, so the web layer is not started.
    if (HasFatalFailure()) return;
    // The series queries and the alerting are built on the same storage queues that the tests read
    // back through.
    web_.emplace(WebOptions{.storage = storage_->Queues(),
                            .series = std::make_shared<dal::SeriesQueries>(storage_->Queues(), storage_->SeriesFiles()),
                            .alerting = std::make_shared<alerting::Alerting>(alerting::AlertingOptions{}, storage_->Queues()),
                            .uiAddress = "127.0.0.1:0",
                            .agentDataAddress = "127.0.0.1:0",
                            .version = "1.12.1",
                            .buildStamp = "201902210530"});
    ASSERT_FALSE(web_->Start());
    uiPort_ = ListenPort(util::log::Captured(), "web ui");
    port_ = ListenPort(util::log::Captured(), "agent data api");
    ASSERT_TRUE(uiPort_ > 0 && port_ > 0) << ::testing::PrintToString(util::log::Captured());
  }
  // The web layer holds the storage's queues, so it is destroyed before the base TearDown stops
  // the storage.
  void TearDown() override {
    web_.reset();
    StartedStorageTest::TearDown();
  }

  std::string post(const std::string& path, const std::string& body) { return Fetch(port_, Post(path, body)).body; }

  std::optional<WebLayer> web_;
  int uiPort_ = 0;
  int port_ = 0;
};

// The graphs report has to come first: it creates the source, and the instance and info reports
// for an unknown source answer "database error", as ErrorRepliesOfTheReports shows.
TEST_F(AgentDataTest, GraphsReportCreatesTheSourceAndItsDashboard) {
  EXPECT_EQ(post("/api/v1/agent/graphs", graphsReport("web1")), "{}");
  auto [dashId, err] = storage_->Queues().PostAndWait([](dal::MainDB& db) { return DashIdForSource(db, "web1"); });
  ASSERT_FALSE(err) << err.Message();
  ASSERT_NE(dashId, 0u);
  // The dashboard is found through its source and takes the source's name, with DashType 0.
  auto [dash, dashErr] = storage_->Queues().PostAndWait([id = dashId](dal::MainDB& db) { return db.Dashboards().GetDash(id); });
  ASSERT_FALSE(dashErr);
  EXPECT_EQ(dash.Name, "web1");
  EXPECT_EQ(dash.DashType, 0u);
  ASSERT_EQ(dash.Graphs.size(), 1u);
  EXPECT_EQ(dash.Graphs[0].Name, "CPU usage");
  EXPECT_EQ(dash.Graphs[0].Metrics.size(), 2u);

  EXPECT_EQ(post("/api/v1/agent/instance", R"({"source":"web1","instanceid":"i-0123456789"})"), "{}");
  EXPECT_EQ(post("/api/v1/agent/info", R"({"source":"web1","info":{"version":1,"av":"1.12.1"}})"), "{}");
  auto [info, infoErr] = storage_->Queues().PostAndWait([](dal::MainDB& db) { return db.Sources().GetSourceInfo("web1"); });
  ASSERT_FALSE(infoErr);
  EXPECT_EQ(info.AgentVersion, "1.12.1");
}

// Every failure still answers status 200 with a JSON body, so only the "error" text tells the
// cases apart. An empty graph list, a wrong info version or a missing instanceid give "bad
// request", unparsable JSON gives "bad json", and an unknown source gives "database error".
TEST_F(AgentDataTest, ErrorRepliesOfTheReports) {
  struct {
    const char* path;
    std::string body;
    const char* reply;
  } cases[] = {
      {"/api/v1/agent/graphs", R"({"source":"web1","graphs":[]})", R"({"error":"bad request"})"},
      {"/api/v1/agent/graphs", "{not json", R"({"error":"bad json"})"},
      {"/api/v1/agent/instance", R"({"source":"unknown","instanceid":"i-1"})", R"({"error":"database error"})"},
      {"/api/v1/agent/info", R"({"source":"unknown","info":{"version":1}})", R"({"error":"database error"})"},
      {"/api/v1/agent/info", R"({"source":"web1","info":{"version":2}})", R"({"error":"bad request"})"},
      {"/api/v1/agent/instance", R"({"source":"web1"})", R"({"error":"bad request"})"},
  };
  for (const auto& c : cases) {
    Reply r = Fetch(port_, Post(c.path, c.body));
    EXPECT_EQ(r.status, 200) << c.path << " " << c.body;
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.body, c.reply) << c.path << " " << c.body;
  }
}

// Each client reports a different source. Since every reply is "{}" and exactly kClients sources
// are read back, no concurrent report was lost or merged.
TEST_F(AgentDataTest, FiftyParallelReportsAllGetAnswers) {
  constexpr int kClients = 50;
  std::vector<std::string> replies(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // Each thread writes only its own slot of replies, and every thread is joined before the slots
    // are read, so no lock is needed.
    threads.emplace_back([&, i] { replies[i] = post("/api/v1/agent/graphs", graphsReport("host" + std::to_string(i))); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(replies[i], "{}") << i;
  auto [servers, err] = storage_->Queues().PostAndWait([](dal::MainDB& db) { return db.Sources().GetSources(0); });
  ASSERT_FALSE(err);
  EXPECT_EQ(servers.size(), static_cast<std::size_t>(kClients));
}

// With storage stopped, the graphs report answers "backend error", while the instance report and
// the UI's datapoints query answer "database error".
TEST_F(AgentDataTest, StorageStoppedGivesTheFailureReplies) {
  storage_->Fini();
  EXPECT_EQ(post("/api/v1/agent/graphs", graphsReport("web9")), R"({"error":"backend error"})");
  EXPECT_EQ(post("/api/v1/agent/instance", R"({"source":"web9","instanceid":"i-1"})"), R"({"error":"database error"})");
  EXPECT_EQ(Fetch(uiPort_, Get("/api/v1/datapoints?source=a&metric=b&from=1&to=2&graphType=0&interval=0")).body,
            R"({"error":"database error"})");
  web_.reset();  // before the storage it was given goes
  // The replacement storage reopens the same directory.
  storage_ = std::make_unique<dal::Storage>(dal::StorageOptions{dir_ + "/"});
  ASSERT_FALSE(storage_->Start());  // for TearDown's stop
}

}  // namespace
}  // namespace apis
