// apis::WebLayer's Start and Stop in this process, on ports of the kernel's
// choice: a failed start leaves nothing listening, a good one logs the ports
// it got and serves both servers until the stop, and the REST API answers from
// the alerting object it was given.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../common/listen_lines.h"
#include "../common/net.h"
#include "../common/temp_tree.h"
#include "../common/wait.h"
#include "../httpd/http_client.h"
#include "alerting/alerting.h"
#include "apis/apis.h"
#include "dal/dal.h"
#include "dal/errors.h"
#include "dal/series_queries.h"
#include "template_dir_env.h"
#include "util/log.h"

namespace apis {
namespace {

using namespace httpd::testing;

using korvane_test::ListenPort;
using korvane_test::LoopbackSocket;

// A store of one graph whose one metric is above its critical bound, and
// nothing else.
class OneBreachStore final : public alerting::Store {
 public:
  std::pair<std::vector<models::Graph>, util::Error> GetGraphs() override { return {{graph()}, {}}; }
  std::pair<std::optional<models::Graph>, util::Error> GetGraph(std::uint64_t) override { return {graph(), {}}; }
  std::pair<std::vector<dal::Datapoint>, util::Error> QueryMetric(const models::Graph&, const models::GraphMetric&,
                                                                  std::uint64_t, std::uint64_t to) override {
    return {{{to, 95}}, {}};
  }
  std::pair<alerting::DownLists, util::Error> UpdateAlertsDown(std::uint64_t) override { return {{}, {}}; }
  std::pair<std::string, util::Error> GetDashName(std::uint64_t) override { return {"ops", {}}; }
  std::pair<std::string, util::Error> ConfigGet(const std::string&) override { return {"", dal::ErrNotFound}; }
  void ReportStatus(const models::Graph&, const models::GraphBreachInfo&) override {}
  void ReportHistory(const models::AlertHistoryEntry&) override {}

 private:
  static models::Graph graph() {
    models::Graph g;
    g.Id = 7;
    g.DashId = 3;
    g.Name = "load";
    models::GraphMetric m;
    m.Source = "web1";
    m.Metric = "cpu";
    m.Thresholds = {{"critub", 90}};
    g.Metrics = {m};
    return g;
  }
};

std::shared_ptr<alerting::Alerting> unstarted() {
  return std::make_shared<alerting::Alerting>(alerting::AlertingOptions{}, dal::Queues());
}

// Whether the port may be bound again: nothing listens on it any more.
bool canBind(int port) { return LoopbackSocket::HoldClosed(port).Ok(); }

// A web layer's record in these tests: storage never started (none of these
// requests reaches it), the given alerting object, the ports asked for.
class WebLayerTest : public ::testing::Test {
 protected:
  WebOptions options(bool apiEnable, const std::string& agentAddress, std::shared_ptr<alerting::Alerting> alerts) {
    return WebOptions{.storage = storage_.Queues(),
                      .series = std::make_shared<dal::SeriesQueries>(storage_.Queues(), storage_.SeriesFiles()),
                      .alerting = std::move(alerts),
                      .apiEnable = apiEnable,
                      .uiAddress = "127.0.0.1:0",
                      .agentDataAddress = agentAddress,
                      .version = "1.12.1",
                      .buildStamp = "201902210530"};
  }

  korvane_test::TempTree dir_{"korvane-weblayer"};
  dal::Storage storage_{dal::StorageOptions{dir_.Path()}};
};

TEST_F(WebLayerTest, BusyAgentPortFailsAndFreesTheWebUiPort) {
  LoopbackSocket agent = LoopbackSocket::Tcp();
  ASSERT_TRUE(agent.Ok());
  const std::string agentAddr = agent.Address();
  util::log::StartCapture();
  WebLayer web(options(false, agentAddr, unstarted()));
  util::Error e = web.Start();
  auto lines = util::log::Captured();
  util::log::StopCapture();
  ASSERT_TRUE(e);
  ASSERT_EQ(lines.size(), 2u);
  const int uiPort = ListenPort(lines, "web ui");
  ASSERT_GT(uiPort, 0) << lines[0];
  EXPECT_EQ(lines[0], "web: listening on 127.0.0.1:" + std::to_string(uiPort) + " (web ui)");
  EXPECT_EQ(lines[1], "web: unable to bind to " + agentAddr + ": " + e.Message());
  EXPECT_TRUE(canBind(uiPort));
}

TEST_F(WebLayerTest, ServesUntilStopped) {
  util::log::StartCapture();
  WebLayer web(options(true, "127.0.0.1:0", unstarted()));
  ASSERT_FALSE(web.Start());
  // Asked for port 0, each server logs the port it got.
  const int uiPort = ListenPort(util::log::Captured(), "web ui");
  const int agentPort = ListenPort(util::log::Captured(), "agent data api");
  ASSERT_TRUE(uiPort > 0 && agentPort > 0) << ::testing::PrintToString(util::log::Captured());
  EXPECT_EQ(Fetch(uiPort, Get("/ping")).body, "OK");
  EXPECT_EQ(Fetch(agentPort, Get("/api/v1/ping")).body, "{}");
  int idle = Connect(uiPort);
  web.Stop();
  auto lines = util::log::Captured();
  util::log::StopCapture();
  EXPECT_TRUE(ClosedByPeer(idle, 2000));
  ::close(idle);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "web: listening on 127.0.0.1:" + std::to_string(uiPort) + " (web ui)",
                       "web: listening on 127.0.0.1:" + std::to_string(agentPort) + " (agent data api)",
                       "web: started",
                       "api: enabled",
                       "web: stop requested",
                       "web: waiting for in-flight requests to finish processing",
                       "web: stopped successfully",
                   }));
}

TEST_F(WebLayerTest, RestStatusAnswersFromTheAlertingItWasGiven) {
  alerting::AlertingOptions opts;
  opts.notifiers.templateDir = std::string(KORVANE_SOURCE_DIR) + "/share/korvane/templates-email/";
  opts.runInterval = std::chrono::milliseconds(20);
  auto alerts = std::make_shared<alerting::Alerting>(opts, std::make_shared<OneBreachStore>(), util::SystemClock());
  // Another object in the same process, never started, changes nothing.
  auto other = unstarted();
  util::log::StartCapture();
  ASSERT_FALSE(alerts->Start());
  WebLayer web(options(true, "127.0.0.1:0", alerts));
  ASSERT_FALSE(web.Start());
  const int uiPort = ListenPort(util::log::Captured(), "web ui");
  ASSERT_GT(uiPort, 0) << ::testing::PrintToString(util::log::Captured());
  std::string body;
  EXPECT_TRUE(korvane_test::WaitUntil([&] {
    body = Fetch(uiPort, Get("/pubapi/v1/status")).body;
    return body.find("\"source\": \"web1\"") != std::string::npos;
  })) << body;
  EXPECT_NE(body.find("\"dashname\": \"ops\""), std::string::npos) << body;
  web.Stop();
  alerts->Stop();
  util::log::StopCapture();
  EXPECT_TRUE(other->GetState().Crits.empty());
}

}  // namespace
}  // namespace apis
