// korvane-server under hostile input, seen from outside: a deeply nested JSON
// body, thousands of unfinished connections under a low open-files limit, a
// flood of malformed datagrams, request values holding line feeds, floods of
// failing requests with huge values, uploads that never finish, idle
// keep-alive connections, half-sent headers and bodies that never come
// beyond the servers' bound, large bodies of a few addresses, a fleet's
// reports from one address, idle connections under a task limit and bodies
// over the size limit. The server stays up, answers, stores samples, and its
// log grows by kilobytes.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "../common/datagram.h"
#include "../httpd/http_client.h"
#include "pages_fixture.h"
#include "util/base64.h"

namespace apis {
namespace {

using namespace korvane_test;
using namespace httpd::testing;
using namespace std::chrono_literals;

class ServerLimitsTest : public PagesTest {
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

  // Sends request again and again for the given time, on keep-alive
  // connections (a new one when the server closed the last); returns how
  // many were answered with status. *busiest: the most of them answered
  // within one second.
  int flood(int port, const std::string& request, int status, std::chrono::milliseconds length, int* busiest) {
    std::vector<std::chrono::steady_clock::time_point> at;
    int fd = -1;
    std::string pending;
    // Past its length the flood goes on until two requests were answered
    // (a busy machine may answer only one of megabyte requests in a second),
    // for a minute at most.
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + length;
    const auto deadline = start + std::max<std::chrono::milliseconds>(length, 60s);
    while (std::chrono::steady_clock::now() < end ||
           (at.size() < 2 && std::chrono::steady_clock::now() < deadline)) {
      if (fd < 0) {
        fd = Connect(port);
        pending.clear();
      }
      Reply r;
      if (SendAll(fd, request)) r = ReadReply(fd, &pending);
      if (r.status == status) at.push_back(std::chrono::steady_clock::now());
      if (r.status == 0 || r.headers["connection"] == "close") {
        ::close(fd);
        fd = -1;
      }
    }
    if (fd >= 0) ::close(fd);
    *busiest = 0;
    for (std::size_t i = 0, j = 0; j < at.size(); ++j) {
      while (at[j] - at[i] >= 1s) ++i;
      *busiest = std::max(*busiest, static_cast<int>(j - i + 1));
    }
    return static_cast<int>(at.size());
  }

  // The log lines written since the log had logBefore bytes.
  std::vector<std::string> linesSince(std::size_t logBefore) {
    std::vector<std::string> out;
    std::istringstream in(log().substr(logBefore));
    for (std::string line; std::getline(in, line);) out.push_back(line.size() > 27 ? line.substr(27) : line);
    return out;
  }

  // Connections that each had one request answered and now stay open.
  std::vector<int> idleConnections(int port, const std::string& request, int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      int fd = Connect(port);
      std::string pending;
      if (fd < 0 || !SendAll(fd, request) || ReadReply(fd, &pending).status != 200) {
        ADD_FAILURE() << "connection " << i << " was not served";
        if (fd >= 0) ::close(fd);
        break;
      }
      fds.push_back(fd);
    }
    return fds;
  }

  // Connections that each sent the first part of a request header for target.
  std::vector<int> halfHeaders(int port, const std::string& target, int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      int fd = Connect(port);
      if (fd < 0 || !SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: x\r\n")) {
        ADD_FAILURE() << "connection " << i << " was not accepted";
        if (fd >= 0) ::close(fd);
        break;
      }
      fds.push_back(fd);
    }
    return fds;
  }

  // Asks, from the address, for room for a large body on the agent data
  // port (header alone): true when it was refused.
  bool refusalFor(const std::string& from, int port) {
    const int fd = korvane_test::ConnectLoopbackFrom(from, port);
    SendAll(fd, "POST /api/v1/agent/graphs HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1048576\r\n\r\n");
    std::string answer;
    (void)ReadMore(fd, &answer);
    ::close(fd);
    return answer.rfind("HTTP/1.1 503", 0) == 0;
  }

  // The most bytes of bodies the server's refusals said were held (for the
  // address; empty: in all).
  std::size_t mostHeld(const std::string& client = "") {
    const std::string start = "request bodies of ";
    const std::string held = client.empty() ? " bytes held, " : " bytes held for " + client + ", ";
    std::size_t most = 0;
    for (const std::string& l : linesSince(0)) {
      const std::size_t at = l.find(start);
      if (at == std::string::npos) continue;
      const std::size_t end = l.find(held, at);
      if (end == std::string::npos) continue;
      std::size_t n = 0;  // (a summary of suppressed lines holds the format's "{}")
      const char* from = l.data() + at + start.size();
      if (std::from_chars(from, l.data() + end, n).ptr == l.data() + end) most = std::max(most, n);
    }
    return most;
  }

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
    SendAll(fd, "POST /api/v1/agent/instance HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{");
    held.push_back(fd);
  }
  EXPECT_GT(held.size(), 1900u);
  // While they are held the web UI answers and samples reach their series
  // files; the agent data server answers too (the unfinished bodies that
  // waited longest make room: BodiesThatNeverCome... below).
  EXPECT_EQ(Fetch(uiPort_, Get("/ping")).body, "OK");
  EXPECT_TRUE(sampleStored("held", 1700000000));
  EXPECT_TRUE(pingAnswers());
  EXPECT_TRUE(sampleStored("held", 1700000060));
  EXPECT_TRUE(alive());
  for (int fd : held) ::close(fd);
  const std::size_t grown = log().size() - logBefore;
  EXPECT_LT(grown, 16u * 1024) << log().substr(logBefore, 4000);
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

// Floods of failing requests whose values are huge: each kind writes a few
// lines a second with its values cut (marked with their full length), so the
// log grows by kilobytes, and the first lines of each kind are there to read.
TEST_F(ServerLimitsTest, FloodsOfFailingRequestsWithHugeValuesGrowTheLogByKilobytes) {
  writeFile("etc/korvane/htpasswd", "admin:{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=\n");
  startApi("htpasswd = " + (root_ / "etc/korvane/htpasswd").string() + "\n");
  const std::string million(1000000, '7');
  const std::string bigName(1000000, 's');
  const std::string bigOrigin = "http://" + std::string(60000, 'o');
  const std::string bigUser(45000, 'u');
  const std::string bigNumber(30000, '9');
  struct {
    const char* name;
    int port;
    std::string request;
    int status;
    std::string first;  // the start of the kind's first line
    std::string cut;    // the cut mark in it
  } cases[] = {
      {"agent instance of a 1 MB source", dataPort_,
       httpd::testing::Post("/api/v1/agent/instance", R"({"source":")" + bigName + R"(","instanceid":"i-1"})"), 200,
       "hAgentInstance: source [sss", "...(cut, 1000000 bytes)] is not known"},
      {"REST report of a million-digit number", uiPort_,
       httpd::testing::Post("/pubapi/v1/report", R"({"source":"a","metric":"m","at":1,"value":)" + million + "}"),
       400, "rest api: unmarshal json: json: ", "...(cut, "},
      {"agent graphs with a million-digit number", dataPort_,
       httpd::testing::Post("/api/v1/agent/graphs", R"({"source":"a","graphs":)" + million + "}"), 200,
       "web api: unmarshal json: json: ", "...(cut, "},
      {"a 60 KB Origin", uiPort_,
       httpd::testing::Post("/api/v1/createdash", R"({"name":"d"})", "Origin: " + bigOrigin + "\r\n"), 403,
       "web: refused cross-origin POST to [/api/v1/createdash] from origin [http://ooo", "...(cut, 60007 bytes)]"},
      {"a 45 KB user name", uiPort_,
       httpd::testing::Post("/api/v1/createdash", R"({"name":"d"})", BasicAuth(bigUser + ":pw")), 401,
       "web: auth failed, user [uuu", "...(cut, 45000 bytes)] not known"},
      {"a 30 KB number in a GET data parameter", uiPort_,
       httpd::testing::Get("/api/v1/getalertlevel?data=" + QueryEscape(R"({"gid":)" + bigNumber + "}")), 200,
       "web api: unmarshal json: json: ", "...(cut, "},
  };
  for (const auto& c : cases) {
    const std::size_t logBefore = log().size();
    int busiest = 0;
    const int answered = flood(c.port, c.request, c.status, 1s, &busiest);
    EXPECT_GT(answered, 1) << c.name;
    // The server's limiter lets 5 lines of a client and kind through per
    // period of a second, a period starting with the first line after the
    // last one ended. The requests go one after another and each writes its
    // line before its answer, so of the answers within one second all but
    // the first were logged within less than a second, which meets at most
    // two periods: with 11 of them, one period saw more than 5, and the count
    // of the suppressed lines is written within a second or two. (A machine
    // too busy to answer that many leaves nothing to suppress.)
    if (busiest > 11) {
      EXPECT_TRUE(WaitUntil([&] {
        return log().find("similar lines suppressed for [127.0.0.1 ", logBefore) != std::string::npos;
      })) << c.name << ": " << busiest << " failed within a second";
    }
    const std::size_t grown = log().size() - logBefore;
    EXPECT_LT(grown, 32u * 1024) << c.name << ": " << answered << " requests\n" << log().substr(logBefore, 3000);
    int firstLines = 0;
    for (const std::string& l : linesSince(logBefore)) {
      if (l.rfind(c.first, 0) == 0 && l.find(c.cut) != std::string::npos && l.size() < 1024) ++firstLines;
    }
    EXPECT_GE(firstLines, 1) << c.name << "\n" << log().substr(logBefore, 3000);
  }
  EXPECT_TRUE(alive());
}

// Uploads that never finish hold no memory beyond a bound: a refused one is
// answered from its header (the body is never read), and while bodies of
// 32 MiB are held a further one gets 503 at once.
TEST_F(ServerLimitsTest, UnfinishedUploadsAreRefusedBeforeTheirBodies) {
  writeFile("etc/korvane/htpasswd", "admin:{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=\n");
  startApi("htpasswd = " + (root_ / "etc/korvane/htpasswd").string() + "\n");
  const std::string header =
      "POST /api/v1/createdash HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4194304\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < 50; ++i) {
    int fd = Connect(uiPort_);
    ASSERT_TRUE(SendAll(fd, header + std::string(1000, 'x')));  // then nothing more
    std::string pending;
    ASSERT_EQ(ReadReply(fd, &pending, 10000).status, 401) << i;
    fds.push_back(fd);
  }
  for (int fd : fds) ::close(fd);
  fds.clear();
  EXPECT_EQ(post("/api/v1/createdash", R"({"name":"d"})", BasicAuth("admin:secret")).body, R"({"dashid":1})");

  // The REST report asks for no credentials: 4 MiB bodies sent but for
  // their last byte, each from an address of its own: six hold the 24 MiB
  // that large bodies may hold; a seventh is refused before it is read,
  // while a small body still finds room.
  for (int i = 0; i < 6; ++i) {
    int fd = korvane_test::ConnectLoopbackFrom("127.0.0." + std::to_string(i + 2), uiPort_);
    ASSERT_TRUE(SendAll(fd, "POST /pubapi/v1/report HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                            "Content-Length: 4194304\r\n\r\n"));
    std::string pending;
    ASSERT_TRUE(ReadMore(fd, &pending)) << i;
    EXPECT_EQ(pending, "HTTP/1.1 100 Continue\r\n\r\n") << i;
    SendAll(fd, std::string(4194303, 'x'));
    fds.push_back(fd);
  }
  // Asked for with a header alone: a probe sending its body could take room
  // that the last bytes of the six, not yet read, still need.
  std::string refused;
  WaitUntil([&] {
    const int fd = korvane_test::ConnectLoopbackFrom("127.0.0.8", uiPort_);
    SendAll(fd, "POST /pubapi/v1/report HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                "Content-Length: 4194304\r\n\r\n");
    refused.clear();
    (void)ReadMore(fd, &refused);
    ::close(fd);
    return refused.rfind("HTTP/1.1 503", 0) == 0;
  });
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 503") << refused;
  EXPECT_EQ(post("/pubapi/v1/report", R"({"source":"a","metric":"m","at":1,"value":1})").status, 200);
  for (int fd : fds) ::close(fd);
  // Their room comes back once they are gone.
  Reply r;
  WaitUntil([&] {
    const int fd = korvane_test::ConnectLoopbackFrom("127.0.0.8", uiPort_);
    r = FetchOn(fd, httpd::testing::Post("/pubapi/v1/report",
                                         R"({"source":"a","metric":"m","at":2,"value":)" + std::string(70000, '1') +
                                             "}"));
    return r.status != 0 && r.status != 503;
  });
  EXPECT_EQ(r.status, 400) << r.body;  // read, decoded and found out of range
  EXPECT_TRUE(waitForLog(" bytes held, the most allowed: refusing a large body of 4194304 bytes from 127.0.0.8:"))
      << log();
}

// Connections that send a request header declaring a body and then none of
// it hold no room for bodies: 40 of them on each port (GET and POST, the
// longest bodies the routes take) leave a dashboard created with
// credentials, an agent's info report and a REST report answered.
TEST_F(ServerLimitsTest, HeaderOnlyRequestsLeaveRoomForBodies) {
  writeFile("etc/korvane/htpasswd", "admin:{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=\n");
  startApi("htpasswd = " + (root_ / "etc/korvane/htpasswd").string() + "\n");
  agentGraphs("web1", {"cpu.user"});  // the source the info report is for
  std::vector<int> holders;
  // A POST holder has the server's word that its body is awaited.
  auto hold = [&](int port, const std::string& path, std::size_t length, bool post) {
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    holders.push_back(fd);
    const std::string header = std::string(post ? "POST " : "GET ") + path +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: " +
                               std::to_string(length) + "\r\n\r\n";
    ASSERT_TRUE(SendAll(fd, header));
    if (post) {
      std::string pending;
      ASSERT_TRUE(ReadMore(fd, &pending)) << path;
      EXPECT_EQ(pending, "HTTP/1.1 100 Continue\r\n\r\n") << path;
    }
  };
  for (int i = 0; i < 40; ++i) {
    hold(uiPort_, i % 2 ? "/pubapi/v1/report" : "/ping", (4 << 20) - 1, i % 2 == 1);
    hold(dataPort_, i % 2 ? "/api/v1/agent/info" : "/api/v1/ping", (1 << 20) - 1, i % 2 == 1);
  }
  Reply dash = post("/api/v1/createdash", R"({"name":"d"})", BasicAuth("admin:secret"));
  EXPECT_EQ(dash.status, 200);
  EXPECT_EQ(dash.body, R"({"dashid":2})");  // the source's own dashboard is the first
  Reply info = Fetch(dataPort_, httpd::testing::Post("/api/v1/agent/info",
                                                      R"({"source":"web1","info":{"version":1,"av":"1.12.1"}})"));
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body, "{}");
  Reply report = post("/pubapi/v1/report", R"({"source":"a","metric":"m","at":1,"value":1})");
  EXPECT_EQ(report.status, 200) << report.body;
  EXPECT_EQ(log().find("request bodies of"), std::string::npos) << log();
  for (int fd : holders) ::close(fd);
}

// More idle keep-alive connections, or half-sent request headers, than both
// servers take: the ones waiting longest make room, so /ping, the sources
// page and the agent data ping still answer.
TEST_F(ServerLimitsTest, WaitingConnectionsBeyondTheBoundLeaveTheServersAnswering) {
  writeConfig("api.enable = 1\n");
  ASSERT_GE(hardLimit(4096), 1100u) << "the test needs descriptors for its own connections";
  startWithFileLimit(1024, 1024);
  constexpr std::size_t kBound = 384;  // connections per server under that limit
  struct {
    const char* name;
    std::function<std::vector<int>(int port, const std::string& target)> open;
    std::function<std::string(const std::string& target)> rest;  // what completes the next request
  } cases[] = {
      {"idle keep-alive", [&](int port, const std::string& target) { return idleConnections(port, Get(target), 450); },
       [](const std::string& target) { return Get(target); }},
      {"half-sent header", [&](int port, const std::string& target) { return halfHeaders(port, target, 450); },
       [](const std::string&) { return std::string("\r\n"); }},
  };
  for (const auto& c : cases) {
    for (const auto& [port, target, answer] :
         {std::tuple(uiPort_, "/ping", "OK"), std::tuple(dataPort_, "/api/v1/ping", "{}")}) {
      std::vector<int> fds = c.open(port, target);
      EXPECT_EQ(fds.size(), 450u) << c.name;
      // The newest is still served (on a starved machine the server may take
      // a while to get to it among the others).
      std::string pending;
      ASSERT_TRUE(SendAll(fds.back(), c.rest(target))) << c.name;
      const Reply newest = ReadReply(fds.back(), &pending, 60000);
      EXPECT_EQ(newest.body, answer) << c.name << ", status " << newest.status;
      EXPECT_EQ(Fetch(uiPort_, Get("/ping")).body, "OK") << c.name;
      EXPECT_EQ(Fetch(uiPort_, Get("/sources")).status, 200) << c.name;
      EXPECT_EQ(Fetch(dataPort_, Get("/api/v1/ping")).body, "{}") << c.name;
      // Those waiting longest made room: at least as many were closed as
      // the server had too many. Which ones is the server's count of waiting,
      // from when a connection's thread began on it; on a busy machine that
      // is not the order in which they connected, so the first one is not
      // necessarily among them.
      EXPECT_TRUE(WaitUntil([&] {
        return std::count_if(fds.begin(), fds.end(), [](int fd) { return ClosedAfterReply(fd, 0); }) >=
               static_cast<std::ptrdiff_t>(fds.size() - kBound);
      })) << c.name << " " << target;
      for (int fd : fds) ::close(fd);
    }
  }
}

// More connections than both servers take, each sending a whole POST
// header and no byte of its body, from one address: the address holds at
// most its share, the bodies that stalled longest make room and are told
// 408, and /ping, the sources page and the agent data ping still answer.
TEST_F(ServerLimitsTest, BodiesThatNeverComeBeyondTheBoundLeaveTheServersAnswering) {
  writeConfig("api.enable = 1\n");
  ASSERT_GE(hardLimit(4096), 1100u) << "the test needs descriptors for its own connections";
  startWithFileLimit(1024, 1024);
  constexpr std::size_t kShare = 288;  // connections of one address per server under that limit
  for (const auto& [port, target] :
       {std::pair(uiPort_, "/pubapi/v1/report"), std::pair(dataPort_, "/api/v1/agent/graphs")}) {
    std::vector<int> fds;
    for (int i = 0; i < 450; ++i) {
      const int fd = Connect(port);
      ASSERT_GE(fd, 0) << i;
      ASSERT_TRUE(SendAll(fd, std::string("POST ") + target +
                                  " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"));
      fds.push_back(fd);
    }
    // Answered while they are held: before the holders' request time (10 s)
    // runs out, however many of them the server has yet to take from its
    // queue of new connections (an instrumented server takes a while).
    const auto held = std::chrono::steady_clock::now();
    auto answers = [&](int p, const std::string& request, const std::string& want) {
      return WaitUntil(
          [&] {
            const Reply r = Fetch(p, request);
            return r.status == 200 && r.body.rfind(want, 0) == 0;
          },
          std::chrono::duration_cast<std::chrono::milliseconds>(held + 8s - std::chrono::steady_clock::now()));
    };
    EXPECT_TRUE(answers(uiPort_, Get("/ping"), "OK")) << target;
    EXPECT_TRUE(answers(uiPort_, Get("/sources"), "")) << target;
    EXPECT_TRUE(answers(dataPort_, Get("/api/v1/ping"), "{}")) << target;
    // What each has been told so far, and whether it was closed.
    std::vector<std::string> said(fds.size());
    std::vector<char> closed(fds.size(), 0);
    std::size_t told = 0;
    EXPECT_TRUE(WaitUntil([&] {
      told = 0;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        char buf[4096];
        ssize_t n = -1;
        while (!closed[i] && (n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT)) != 0) {
          if (n < 0) {
            closed[i] = errno != EAGAIN && errno != EWOULDBLOCK;
            break;
          }
          said[i].append(buf, static_cast<std::size_t>(n));
        }
        if (n == 0) closed[i] = 1;
        if (closed[i] && StatusLine(said[i]) == "HTTP/1.1 408 Request Timeout") ++told;
      }
      return told >= fds.size() - kShare;
    })) << target << ": " << told << " cut off with 408";
    for (int fd : fds) ::close(fd);
  }
  EXPECT_TRUE(alive());
}

// Four addresses each sending 8 MiB of large bodies slowly (here: all but
// their last byte, then nothing) hold no more room than large bodies may
// take: an agent's report still finds room.
TEST_F(ServerLimitsTest, LargeBodiesOfFourAddressesLeaveRoomForAReport) {
  writeConfig();
  start();
  std::vector<int> fds;
  int admitted = 0;
  for (int a = 2; a <= 5; ++a) {
    for (int i = 0; i < 8; ++i) {
      const int fd = korvane_test::ConnectLoopbackFrom("127.0.0." + std::to_string(a), dataPort_);
      ASSERT_TRUE(SendAll(fd, "POST /api/v1/agent/graphs HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                              "Content-Length: 1048576\r\n\r\n"));
      std::string answer;
      ASSERT_TRUE(ReadMore(fd, &answer)) << a << " " << i;
      if (answer.rfind("HTTP/1.1 100 ", 0) == 0) {
        ++admitted;
        SendAll(fd, std::string(1048575, 'x'));
      }
      fds.push_back(fd);
    }
  }
  EXPECT_GE(admitted, 24);
  // Once the server has read their bytes a further large body is refused,
  // while they hold no more than the 24 MiB large bodies may take (the
  // refusals' lines say how much is held). A body's first 64 KiB count as a
  // small body's: on a busy machine a body let in before the server had read
  // the ones before it runs out of room past them, and its refusal's line
  // counts them with the rest, as it does those of the others begun by then.
  EXPECT_TRUE(WaitUntil([&] { return refusalFor("127.0.0.6", dataPort_); }));
  EXPECT_LE(mostHeld(), (std::size_t{24} << 20) + fds.size() * (std::size_t{64} << 10));
  Reply r = Fetch(dataPort_, httpd::testing::Post("/api/v1/agent/graphs",
                                                   R"({"source":"web1","graphs":[{"id":0,"dashid":0,"gtype":0,)"
                                                   R"("interval":0,"ptype":0,"name":"cpu","metrics":[{"stype":0,)"
                                                   R"("source":"web1","metric":"cpu.user","ctype":0}]}]})"));
  EXPECT_EQ(r.body, "{}");  // how soon: bench/http_limits_bench.cpp (--only slowbodies)
  for (int fd : fds) ::close(fd);
}

// A fleet of agents behind one address (NAT, a proxy) with more reports in
// flight at once than 8 MiB hold: the address's share of the room takes
// them all, and every one is stored. (Here 150 reports of 61 KB, so that
// they are all open within the time a request has on a busy machine; the
// benchmark sends 2,000 of 7.3 KB at once.)
TEST_F(ServerLimitsTest, OneAddressHasTheReportsOfAFleetInFlight) {
  constexpr int kAgents = 150;
  constexpr int kGraphs = 165;
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_GE(mine.rlim_max, rlim_t{kAgents + 200}) << "the test needs descriptors for its own connections";
  mine.rlim_cur = std::min<rlim_t>(mine.rlim_max, 8192);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  writeConfig();
  start();
  auto report = [](int i) {
    const std::string source = "fleet-" + std::to_string(10000 + i);
    std::string graphs;
    for (int g = 0; g < kGraphs; ++g) {
      if (!graphs.empty()) graphs += ",";
      graphs += R"({"id":0,"dashid":0,"gtype":1,"interval":1,"ptype":0,"name":"Disk I/O of disk )" +
                std::to_string(g) + R"(, sectors a second, rd/wr","metrics":[)";
      for (int m = 0; m < 3; ++m) {
        graphs += std::string(m ? "," : "") + R"({"stype":0,"source":")" + source +
                  R"(","metric":"disk.io.sectorsps:sd)" + std::to_string(g * 3 + m) + R"(","ctype":0})";
      }
      graphs += R"(],"noneg":true})";
    }
    return httpd::testing::Post("/api/v1/agent/graphs", R"({"source":")" + source + R"(","graphs":[)" + graphs + "]}");
  };
  // Made before the first is opened: the server gives each connection a
  // request's time (10 s) from when it takes it, and on a starved machine
  // making them all would take a good part of that.
  std::vector<std::string> requests;
  for (int i = 0; i < kAgents; ++i) requests.push_back(report(i));
  const std::size_t size = requests.front().size();
  ASSERT_GT(size * kAgents, std::size_t{17} << 19);
  ASSERT_LT(size, std::size_t{64} << 10);  // a small body
  // Every report sent but for its last bytes, so that all are in flight at
  // once; each open one gets one more byte a second, so that none stalls
  // while the others are opened and read (on a busy machine that may take
  // longer than a body may go without a byte): enough are held back for a
  // byte a second through the whole of a request's time.
  constexpr std::size_t kHeldBack = 32;
  using steady = std::chrono::steady_clock;
  std::vector<int> fds;
  std::vector<std::size_t> sent;
  std::vector<steady::time_point> lastByte;
  auto nudge = [&] {
    const auto now = steady::now();
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (now - lastByte[i] < 1s || sent[i] + 1 >= requests[i].size()) continue;
      if (SendAll(fds[i], requests[i].substr(sent[i], 1))) ++sent[i];
      lastByte[i] = now;
    }
  };
  for (int i = 0; i < kAgents; ++i) {
    const int fd = korvane_test::ConnectLoopbackFrom("127.0.0.2", dataPort_);
    ASSERT_GE(fd, 0) << i;
    sent.push_back(requests[i].size() - kHeldBack);
    ASSERT_TRUE(SendAll(fd, requests[i].substr(0, sent.back()))) << i;
    fds.push_back(fd);
    lastByte.push_back(steady::now());
    nudge();
  }
  // None is refused for room. (On a machine so crowded that opening them
  // all takes longer than a request may, the first are cut off with 408:
  // not stored, but not refused either.)
  int stored = 0, late = 0;
  std::string refused;
  // Once the server has read them all, the address holds their bytes (a
  // large body it asks for then is refused, the line saying how many).
  // More than 8 MiB held for it: before, one address held no more.
  EXPECT_TRUE(WaitUntil([&] {
    nudge();
    refusalFor("127.0.0.2", dataPort_);
    return mostHeld("127.0.0.2") > std::size_t{17} << 19;
  })) << mostHeld("127.0.0.2") << " bytes held for 127.0.0.2";
  for (int i = 0; i < kAgents; ++i) SendAll(fds[i], requests[i].substr(sent[i]));
  for (int i = 0; i < kAgents; ++i) {
    std::string pending;
    const Reply r = ReadReply(fds[i], &pending, 60000);
    if (r.status == 200 && r.body == "{}") {
      ++stored;
    } else if (r.status == 408) {
      ++late;
    } else if (refused.empty()) {
      refused = std::to_string(i) + ": " + std::to_string(r.status) + " " + r.body;
    }
    ::close(fds[i]);
  }
  EXPECT_EQ(stored + late, kAgents) << "the first refused: " << refused;
  EXPECT_GT(stored, kAgents / 2) << late << " cut off for time";
  const std::string names = Fetch(uiPort_, Get("/api/v1/getsrcnames")).body;
  int listed = 0;
  for (std::size_t at = names.find("\"fleet-"); at != std::string::npos; at = names.find("\"fleet-", at + 1)) ++listed;
  EXPECT_EQ(listed, stored);
}

// Under a task limit the bound of connections follows it too (every
// connection has a thread): idle keep-alive connections beyond it make room
// rather than take the last tasks, and both servers keep answering. The
// server runs as a user id of this run alone, since the limit does not hold
// for root and counts every task of the user.
TEST_F(ServerLimitsTest, IdleKeepAliveConnectionsUnderATaskLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
  constexpr rlim_t kTasks = 700;  // 222 connections per server
  constexpr int kIdle = 400;
  writeConfig();
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_GE(mine.rlim_max, 2u * kIdle + 100) << "the test needs descriptors for its own connections";
  mine.rlim_cur = std::min<rlim_t>(mine.rlim_max, 8192);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  const uid_t uid = 61000 + static_cast<uid_t>(::getpid() % 4000);
  std::error_code ec;
  ASSERT_EQ(::chown(root_.c_str(), uid, uid), 0);
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_, ec)) {
    ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
  }
  inChild_ = [uid] {
    const rlimit tasks{kTasks, kTasks};
    if (::setrlimit(RLIMIT_NPROC, &tasks) != 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(126);
    }
  };
  start();
  std::vector<int> ui = idleConnections(uiPort_, Get("/ping"), kIdle);
  std::vector<int> data = idleConnections(dataPort_, Get("/api/v1/ping"), kIdle);
  EXPECT_EQ(ui.size() + data.size(), 2u * kIdle);
  EXPECT_EQ(Fetch(uiPort_, Get("/ping")).body, "OK");
  EXPECT_EQ(Fetch(uiPort_, Get("/sources")).status, 200);
  EXPECT_EQ(Fetch(dataPort_, Get("/api/v1/ping")).body, "{}");
  EXPECT_TRUE(ClosedByPeer(ui.front(), 5000));
  EXPECT_EQ(log().find("cannot serve connection"), std::string::npos) << log();
  // Tasks are left for the server's own threads.
  std::istringstream status(korvane_test::ReadFile("/proc/" + std::to_string(pid_) + "/status"));
  long threads = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) threads = std::stol(line.substr(8));
  }
  EXPECT_GT(threads, 0);
  EXPECT_LE(threads, static_cast<long>(kTasks) - 150);
  for (int fd : ui) ::close(fd);
  for (int fd : data) ::close(fd);
}

// A body that cannot be read, over the size limit (sent in one go) or
// chunked in a way that does not parse, gets the API's own answer to an
// unreadable request, not a reset.
TEST_F(ServerLimitsTest, UnreadableBodiesGetTheApisReadErrorReply) {
  startApi();
  auto chunked = [](const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + body;
  };
  const std::string webError = R"({"error":"error reading request"})";
  const std::string restError = "{\n  \"message\": \"error reading request\"\n}";
  struct {
    const char* name;
    int port;
    std::string request;
    int status;
    const std::string& body;
  } cases[] = {
      {"web API, over the limit", uiPort_, httpd::testing::Post("/api/v1/createdash", std::string((4 << 20) + 1, ' ')),
       200, webError},
      {"REST, over the limit", uiPort_, httpd::testing::Post("/pubapi/v1/report", std::string((4 << 20) + 1, ' ')),
       400, restError},
      {"agent data, over the limit", dataPort_,
       httpd::testing::Post("/api/v1/agent/graphs", std::string((1 << 20) + 1, ' ')), 200, webError},
      {"web API, chunk size not hex", uiPort_, chunked("/api/v1/createdash", "zz\r\n{}\r\n0\r\n\r\n"), 200, webError},
      {"REST, chunk size not hex", uiPort_, chunked("/pubapi/v1/report", "x1\r\n{\r\n0\r\n\r\n"), 400, restError},
      {"agent data, chunk size not hex", dataPort_, chunked("/api/v1/agent/info", "-2\r\n{}\r\n0\r\n\r\n"), 200,
       webError},
      {"web API, chunk without CRLF", uiPort_, chunked("/api/v1/createdash", "2\r\n{}0\r\n\r\n"), 200, webError},
      {"REST, chunk without CRLF", uiPort_, chunked("/pubapi/v1/report", "2\r\n{}XYZ\r\n"), 400, restError},
      {"agent data, chunk without CRLF", dataPort_, chunked("/api/v1/agent/graphs", "2\r\n{}\n0\r\n\r\n"), 200,
       webError},
  };
  for (const auto& c : cases) {
    Reply r = Fetch(c.port, c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.headers["content-type"], "application/json") << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  EXPECT_TRUE(hasLine("web api: error reading request body: http: request body too large")) << log();
  EXPECT_TRUE(hasLine("rest api: error reading request body: http: request body too large")) << log();
  EXPECT_TRUE(hasLine("web api: error reading request body: http: malformed request body: bad chunk")) << log();
  EXPECT_TRUE(hasLine("rest api: error reading request body: http: malformed request body: bad chunk")) << log();
}

}  // namespace
}  // namespace apis
