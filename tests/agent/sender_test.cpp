// The sender against local receivers: datagrams and the three reports.
#include "agent/sender.h"

#include <gtest/gtest.h>

#include "agent/datagram.h"
#include "agent/reports.h"
#include "receivers.h"
#include "util/json.h"
#include "util/log.h"

namespace {

using namespace std::chrono_literals;
using agent_test::HttpAnswer;
using agent_test::HttpReceiver;
using agent_test::HttpRequest;
using agent_test::UdpReceiver;

// Fixture that records log lines for each test. SetUp starts the capture before the test body and
// TearDown stops it afterwards, so a test can compare exactly what the sender and report functions
// logged.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override { util::log::StartCapture(); }
  void TearDown() override { util::log::StopCapture(); }
  static std::vector<std::string> logs() { return util::log::Captured(); }
};

using UdpSend = LogCapture;

// Sends four samples through a UdpMetricSink over loopback. The sample with the 256-character name
// is expected to produce no datagram. Each delivered sample also yields a log line with its
// timestamp, metric and value.
TEST_F(UdpSend, EverySampleIsOneDatagram) {
  UdpReceiver udp;
  agent::Sender sender("127.0.0.1", udp.Port(), 1, true);
  agent::UdpMetricSink sink(sender, "web-1", true);
  sink.Report("sys.mem.free", agent::TimePoint(std::chrono::seconds(1550726400)), 1024);
  sink.Report("sys.fs.bytes.used:/media/my disk", agent::TimePoint(std::chrono::seconds(1550726401)), -2.5);
  // A default TimePoint is enough here because only whether the datagram arrives is checked.
  sink.Report(std::string(256, 'm'), agent::TimePoint(), 1);  // cannot be carried: dropped
  // Datagrams over loopback from one socket arrive in order: once the last
  // one is here, what came before it is too.
  sink.Report("last", agent::TimePoint(), 1);
  // The wait ends as soon as the marker datagram is seen; 60 seconds only bounds a run that hangs.
  ASSERT_TRUE(udp.WaitFor([](const auto& d) { return !d.empty() && d.back().metric == "last"; }, 60s));
  auto got = udp.Received();
  // Three datagrams, not four: the overlong name never arrives, so "last" is the third.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].source, "web-1");
  EXPECT_EQ(got[0].metric, "sys.mem.free");
  EXPECT_EQ(got[0].at, 1550726400u);
  EXPECT_EQ(got[0].value, 1024);
  // The encoded size of this sample is fixed at 36 bytes.
  EXPECT_EQ(got[0].bytes.size(), 36u);
  EXPECT_EQ(got[1].metric, "sys.fs.bytes.used:/media/my disk");
  EXPECT_EQ(got[1].value, -2.5);
  auto l = logs();
  // The log formats the value with two decimals, so 1024 shows as 1024.00 and -2.5 as -2.50.
  EXPECT_NE(std::find(l.begin(), l.end(), "1550726400 @ sys.mem.free = 1024.00"), l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), "1550726401 @ sys.fs.bytes.used:/media/my disk = -2.50"), l.end());
}

// JoinHostPort wraps an IPv6 literal in brackets so its colons are not read as the port separator,
// and leaves an IPv4 address bare.
TEST_F(UdpSend, IPv6LoopbackLiteral) {
  EXPECT_EQ(agent::JoinHostPort("::1", 6273), "[::1]:6273");
  EXPECT_EQ(agent::JoinHostPort("127.0.0.1", 6273), "127.0.0.1:6273");
}

using Reports = LogCapture;

// Answers by request path. The graphs report gets 200 with an error body, the info report gets
// 404, and any other path gets 500, which is what the instance report receives.
HttpAnswer answerByPath(const HttpRequest& r) {
  if (r.path == "/api/v1/agent/graphs") return {200, "OK", "{\"error\":\"bad\"}"};
  if (r.path == "/api/v1/agent/info") return {404, "Not Found", "404 page not found"};
  return {500, "Internal Server Error", "boom"};
}

// The expected logs show that the status alone decides the outcome. A 200 counts as sent even with
// an error body. A 404 on the info report is ignored and then logged as sent. A 500 is logged
// twice as a failure. The fourth report, sent with false, gets 200 but adds no line.
TEST_F(Reports, StatusDecidesDelivery) {
  HttpReceiver http(answerByPath);
  agent::Sender sender("127.0.0.1", 1, http.Port(), true);
  models::AgentReport graphs;
  graphs.Source = "web-1";
  graphs.Graphs.resize(1);
  graphs.Graphs[0].Name = "Load Average";
  models::AgentReport big = graphs;
  // 200 copies of the graph push the body past 10000 bytes. Such a large body must still carry the
  // same headers as a small one.
  big.Graphs.resize(200, graphs.Graphs[0]);  // a body far above 1 KiB
  agent::SendAgentGraphsReport(sender, graphs, true);
  models::AgentSourceInfoReport info;
  info.Source = "web-1";
  info.Info.Version = 1;
  info.Info.AgentVersion = "1.12.1";
  agent::SendAgentSourceInfoReport(sender, info, true);
  agent::SendAgentInstanceReport(sender, "web-1", "i-123", true);
  agent::SendAgentGraphsReport(sender, big, false);

  auto reqs = http.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_GT(reqs[3].body.size(), 10000u);
  // Each request is a JSON POST with Connection: close and an exact Content-Length. The absent
  // Expect header means the body goes out without waiting for a 100 Continue.
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(r.headers.at("connection"), "close");
    EXPECT_EQ(r.headers.at("content-length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.headers.count("expect"), 0u);
  }
  // Default-valued fields are still written, and the unset metrics list is serialized as null.
  EXPECT_EQ(reqs[0].body,
            "{\"source\":\"web-1\",\"graphs\":[{\"id\":0,\"dashid\":0,\"gtype\":0,\"interval\":0,\"ptype\":0,"
            "\"name\":\"Load Average\",\"metrics\":null,\"noneg\":false}]}");
  EXPECT_EQ(reqs[1].body, "{\"source\":\"web-1\",\"info\":{\"version\":1,\"av\":\"1.12.1\"}}");
  EXPECT_EQ(reqs[2].body, "{\"source\":\"web-1\",\"instanceid\":\"i-123\"}");
  const std::string base = "http://127.0.0.1:" + std::to_string(http.Port());
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "agent graphs report sent succesfully",
                        "sendTcp: ignoring 404 on URL " + base + "/api/v1/agent/info",
                        "source info report sent succesfully",
                        "sendTcp: HTTP POST failed with status: 500 Internal Server Error",
                        "error sending agent instance report: HTTP POST failed: 500 Internal Server Error",
                    }));
}

// A 404 on the graphs report is a failure, unlike on the info report. It is logged once by sendTcp
// and once by the report function, even with the flag false.
TEST_F(Reports, NotFoundIsAFailureForGraphsAndInstance) {
  HttpReceiver http([](const HttpRequest&) { return HttpAnswer{404, "Not Found", ""}; });
  agent::Sender sender("127.0.0.1", 1, http.Port(), false);
  agent::SendAgentGraphsReport(sender, models::AgentReport{}, false);
  EXPECT_EQ(logs(), (std::vector<std::string>{"sendTcp: HTTP POST failed with status: 404 Not Found",
                                              "error sending agent graphs report: HTTP POST failed: 404 Not Found"}));
}

TEST_F(Reports, RefusedAndSilentServers) {
  // The receiver's scope ends right after its port is read, so the sender's connect is refused.
  int port = 0;
  {
    HttpReceiver closed([](const HttpRequest&) { return HttpAnswer{}; });
    port = closed.Port();
  }  // nothing listens there any more
  agent::Sender refused("127.0.0.1", 1, port, false);
  // A refused connection still returns true and logs exactly one line that begins with the fixed
  // prefix.
  EXPECT_TRUE(refused.SendTcp("{}", "graphs", false));
  auto l = logs();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].rfind("sendTcp: unable to do HTTP POST: ", 0), 0u) << l[0];

  // The receiver stops waiting as soon as the client hangs up.
  HttpReceiver slow([](const HttpRequest&) { return HttpAnswer{200, "OK", "", 10s}; });
  agent::Sender sender("127.0.0.1", 1, slow.Port(), false);
  // With a 200 ms report timeout, the call must return long before the receiver's 10-second reply.
  // The 5-second limit leaves room for a slow machine.
  sender.SetReportTimeout(200ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sender.SendTcp("{}", "graphs", false));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The instance-id probe returns the reply body untrimmed, even with a 404 status. It returns empty
// when probing is disabled or when the reply comes later than probe_timeout.
TEST(InstanceProbe, ReplyBodyWhateverTheStatus) {
  HttpReceiver md([](const HttpRequest& r) {
    if (r.path == "/latest/meta-data/instance-id") return HttpAnswer{404, "Not Found", " i-0abc \n"};
    return HttpAnswer{500, "Internal Server Error", ""};
  });
  agent::MetadataSettings m;
  m.aws = "127.0.0.1:" + std::to_string(md.Port());
  m.probe_timeout = 10s;  // a loaded machine still answers in time
  EXPECT_EQ(agent::GetAwsInstanceId(m), " i-0abc \n");
  EXPECT_EQ(md.Requests().at(0).headers.at("connection"), "close");
  m.enabled = false;
  EXPECT_EQ(agent::GetAwsInstanceId(m), "");

  HttpReceiver slow([](const HttpRequest&) { return HttpAnswer{200, "OK", "i-late", 10s}; });
  m.enabled = true;
  // A 15 ms timeout against a 10-second reply delay forces the timeout path.
  m.probe_timeout = 15ms;
  m.aws = "127.0.0.1:" + std::to_string(slow.Port());
  EXPECT_EQ(agent::GetAwsInstanceId(m), "");
}

}  // namespace
