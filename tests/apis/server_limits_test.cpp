// korvane-server under hostile input, seen from outside: a deeply nested JSON
// body, thousands of unfinished connections under a low open-files limit, a
// flood of malformed datagrams and request values holding line feeds. The
// server stays up, answers, stores samples, and its log grows by kilobytes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

#include "../common/datagram.h"
#include "../common/server_tree.h"
#include "../httpd/http_client.h"
#include "util/base64.h"

namespace apis {
namespace {

using namespace korvane_test;
using namespace httpd::testing;

class ServerLimitsTest : public ServerTree {
 protected:
  // Starts the server and gives it the open-files limits at once, long before
  // its web servers start (they come after storage). Raises this process's
  // own soft limit for the thousands of client connections.
  void startWithFileLimit(rlim_t soft, rlim_t hard) {
    rlimit mine{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
    mine.rlim_cur = std::min<rlim_t>(mine.rlim_max, 8192);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
    launch({"-f"});
    rlimit low{soft, hard};
    ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &low, nullptr), 0);
    ASSERT_TRUE(waitForLog("udp: started, listening on")) << log();
    readPorts();
  }

  // The hard limit this process may hand on: at most want.
  static rlim_t hardLimit(rlim_t want) {
    rlimit mine{};
    ::getrlimit(RLIMIT_NOFILE, &mine);
    return std::min<rlim_t>(mine.rlim_max, want);
  }

  bool alive() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // Waits until the agent data server answers its ping.
  bool pingAnswers() {
    return WaitUntil([&] { return Fetch(dataPort_, Get("/api/v1/ping")).body == "{}"; });
  }

  // Sends one sample and waits until the web UI's datapoints query shows it.
  // The sample goes again every 200 ms: while the server still drains a flood
  // its socket's receive buffer is full, and the kernel drops what arrives
  // then (storing the same sample twice keeps one).
  bool sampleStored(const std::string& source, std::uint64_t ts) {
    const std::string q = "/api/v1/datapoints?source=" + source + "&metric=cpu.user&from=" + std::to_string(ts - 1) +
                          "&to=" + std::to_string(ts + 1) + "&graphType=0&interval=0";
    auto lastSent = std::chrono::steady_clock::now() - 1s;
    return WaitUntil([&] {
      if (std::chrono::steady_clock::now() - lastSent >= 200ms) {
        sendUdp(BuildDatagram(source, "cpu.user", ts, 1.5));
        lastSent = std::chrono::steady_clock::now();
      }
      return Fetch(uiPort_, Get(q)).body.find(std::to_string(ts)) != std::string::npos;
    });
  }

};

TEST_F(ServerLimitsTest, DeeplyNestedBodyIsBadJsonAndTheServerStaysUp) {
  writeConfig();
  start();
  const std::string body =
      R"({"source":"web1","x":)" + std::string(50000, '[') + std::string(50000, ']') + R"(,"instanceid":"i-1"})";
  Reply r = Fetch(dataPort_, Post("/api/v1/agent/instance", body, "Content-Type: application/json\r\n"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"error\":\"bad json\"}");
  EXPECT_TRUE(alive());
  EXPECT_TRUE(pingAnswers());
  EXPECT_TRUE(hasLine("web api: unmarshal json: json: nesting deeper than 256 levels")) << log();
}

TEST_F(ServerLimitsTest, SoftOpenFilesLimitIsRaisedToTheHardOne) {
  writeConfig();
  const rlim_t hard = hardLimit(4096);
  ASSERT_GT(hard, 512u);
  startWithFileLimit(512, hard);
  rlimit now{};
  ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, nullptr, &now), 0);
  EXPECT_EQ(now.rlim_cur, hard);
  EXPECT_EQ(now.rlim_max, hard);
}

TEST_F(ServerLimitsTest, UnfinishedConnectionsUnderALowFileLimit) {
  writeConfig();
  ASSERT_GE(hardLimit(4096), 2200u) << "the test needs descriptors for its own connections";
  startWithFileLimit(1024, 1024);
  const std::size_t logBefore = log().size();
  std::vector<int> held;
  for (int i = 0; i < 2000; ++i) {
    int fd = Connect(dataPort_);
    if (fd < 0) continue;
    SendAll(fd, "POST /api/v1/agent/instance HTTP/1.1\r\nHost: x\r\n");
    held.push_back(fd);
  }
  EXPECT_GT(held.size(), 1900u);
  // While they are held the web UI answers and samples reach their series files.
  EXPECT_EQ(Fetch(uiPort_, Get("/ping")).body, "OK");
  EXPECT_TRUE(sampleStored("held", 1700000000));
  // The unfinished requests run out of time and the agent data server answers again.
  EXPECT_TRUE(pingAnswers());
  EXPECT_TRUE(sampleStored("held", 1700000060));
  EXPECT_TRUE(alive());
  for (int fd : held) ::close(fd);
  const std::size_t grown = log().size() - logBefore;
  EXPECT_LT(grown, 16u * 1024) << log().substr(logBefore, 4000);
  EXPECT_TRUE(waitForLog("web: agent data api: 384 connections open, the most allowed: refusing new connections"))
      << log().substr(logBefore, 4000);
}

TEST_F(ServerLimitsTest, FloodOfMalformedDatagrams) {
  writeConfig();
  start();
  const std::size_t logBefore = log().size();
  {
    DatagramSender sender(udpPort_);
    const std::string bad = "D" + BuildDatagram("web1", "cpu.user", 1, 1).substr(1);
    for (int i = 0; i < 200000; ++i) sender.Send(bad);
  }
  EXPECT_TRUE(sampleStored("flooded", 1700000000));
  EXPECT_TRUE(pingAnswers());
  EXPECT_TRUE(alive());
  // The flood's count is written within a second or two.
  EXPECT_TRUE(waitForLog("similar lines suppressed for [127.0.0.1]")) << log().substr(logBefore, 4000);
  const std::string grown = log().substr(logBefore);
  EXPECT_LT(grown.size(), 16u * 1024) << grown.substr(0, 4000);
}

TEST_F(ServerLimitsTest, RequestValuesCannotForgeLogLines) {
  writeFile("etc/korvane/htpasswd", "admin:{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=\n");
  writeConfig("htpasswd = ../../etc/korvane/htpasswd\n");
  start();
  const std::string user = "eve\nFORGED line";
  Reply r = Fetch(uiPort_, Post("/api/v1/save", "{}", "Authorization: Basic " + util::Base64Encode(user + ":pw") + "\r\n"));
  EXPECT_EQ(r.status, 401);
  Fetch(uiPort_, Get("/api/v1/datapoints?source=a&metric=b&from=1%0D%0Aweb:%20FORGED&to=2&graphType=0&interval=0"));
  ASSERT_TRUE(waitForLog("parseDatapointsQuery")) << log();
  EXPECT_TRUE(hasLine("web: auth failed, user [eve\\nFORGED line] not known")) << log();
  EXPECT_TRUE(hasLine("parseDatapointsQuery: parsing \"1\\r\\nweb: FORGED\": invalid syntax")) << log();
  std::istringstream in(log());
  for (std::string line; std::getline(in, line);) {
    EXPECT_NE(line.rfind("FORGED", 0), 0u) << line;
    EXPECT_NE(line.rfind("web: FORGED", 0), 0u) << line;
  }
}

}  // namespace
}  // namespace apis
