// Access-log evaluation against the access log of a real nginx that serves
// requests from several loopback addresses. The test starts its own nginx in
// a temporary directory on a free loopback port (the kit's retrying helper:
// nginx cannot report a port of the kernel's choice), with a time zone
// offset of +05:30, so the log's offsets are exercised, and stops it
// afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "agent/access_log.h"
#include "../common/launch.h"
#include "../common/net.h"
#include "../common/temp_tree.h"
#include "../common/wait.h"
#include "fake_sink.h"
#include "util/clock.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr char kNginx[] = "/usr/sbin/nginx";

// One HTTP/1.0 GET from the given loopback source address; returns the
// status and the body length, or status 0 when nothing answered.
std::pair<int, std::size_t> get(const std::string& from, int port, const std::string& path) {
  const int fd = korvane_test::ConnectLoopbackFrom(from, port);
  if (fd < 0) return {0, 0};
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\nUser-Agent: korvane-test\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  auto head_end = reply.find("\r\n\r\n");
  if (reply.size() < 12 || head_end == std::string::npos) return {0, 0};
  return {std::stoi(reply.substr(9, 3)), reply.size() - head_end - 4};
}

class Nginx : public ::testing::Test {
 protected:
  // Starts nginx on a free port; another port when nginx ends before it
  // answers, as it does when another process took the port between its
  // choice and nginx's bind.
  void SetUp() override {
    if (access(kNginx, X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
    std::filesystem::create_directories(dir_ + "/html");
    std::vector<int> ports;
    ASSERT_TRUE(korvane_test::LaunchOnFreePorts(
        1, [&](const std::vector<int>& p) { return launch(p[0]); }, &ports))
        << "nginx did not answer; its error log:\n" << readFile(dir_ + "/error.log");
    // The one request that answered is logged before the test starts afresh.
    ASSERT_TRUE(waitForLogLines(1)) << readFile(dir_ + "/access.log");
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // One start on port: kStarted once nginx itself answers, kPortTaken when
  // it ended first (as it does when another process took the port).
  korvane_test::Launch launch(int port) {
    port_ = port;
    std::ofstream(dir_ + "/nginx.conf") << fmt::format(R"(
daemon off;
master_process off;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log {0}/access.log combined;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  server {{
    listen 127.0.0.1:{1};
    root {0}/html;
    location = / {{ return 200 "{2}"; }}
    location = /moved {{ return 301 /; }}
  }}
}}
)",
                                                       dir_, port_, kHello);
    std::string conf = dir_ + "/nginx.conf";
    std::vector<std::string> args = {kNginx, "-p", dir_, "-c", conf, "-e", dir_ + "/error.log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A time zone east of UTC, so the log carries a +0530 offset.
    std::vector<std::string> env_text = {"TZ=<+0530>-5:30", "PATH=/usr/sbin:/usr/bin:/bin"};
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    if (posix_spawn(&pid_, kNginx, nullptr, nullptr, argv.data(), env.data()) != 0) {
      pid_ = -1;
      return korvane_test::Launch::kFailed;
    }
    // Generous for a loaded machine; an nginx that cannot bind ends by itself.
    bool ended = false;
    const bool answered = korvane_test::WaitUntil(
        [&] {
          // Our own nginx, not another server that took the port: its own body.
          if (get("127.0.0.1", port_, "/") == std::pair<int, std::size_t>{200, std::strlen(kHello)}) return true;
          ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
          return ended;
        },
        120s);
    if (ended) {
      pid_ = -1;
      return korvane_test::Launch::kPortTaken;
    }
    return answered ? korvane_test::Launch::kStarted : korvane_test::Launch::kFailed;
  }

  // Waits until the access log holds n lines: nginx writes a request's line
  // as it finishes the request, which may be just after the client has read
  // the reply.
  bool waitForLogLines(std::size_t n) {
    return korvane_test::WaitUntil([&] {
      const std::string text = readFile(dir_ + "/access.log");
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= n;
    });
  }

  static constexpr char kHello[] = "hello from nginx\n";
  korvane_test::TempTree tree_{"korvane-nginx"};
  const std::string dir_ = tree_.Path();
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(Nginx, SamplesMatchTheRequestsOfTheMinute) {
  struct Request {
    const char* from;
    const char* path;
    int want_status;
  } requests[] = {
      {"127.0.0.2", "/", 200},          {"127.0.0.2", "/", 200},       {"127.0.0.3", "/", 200},
      {"127.0.0.3", "/missing", 404},   {"127.0.0.4", "/moved", 301},  {"127.0.0.4", "/nothing/here", 404},
      {"127.0.0.5", "/", 200},
  };
  // The requests must lie within one minute: a batch that crosses a minute
  // boundary (a slow machine) is made again, in the next minute.
  std::int64_t minute = 0;
  std::size_t bytes = 0;
  std::map<int, int> by_class;
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 3) << "every batch of requests crossed a minute boundary";
    // The warm-up requests of SetUp and of an earlier batch: start afresh.
    std::filesystem::resize_file(dir_ + "/access.log", 0);
    minute = util::UnixSeconds(agent::Clock::now()) / 60 * 60;
    bytes = 0;
    by_class.clear();
    for (const auto& r : requests) {
      auto [status, body] = get(r.from, port_, r.path);
      ASSERT_EQ(status, r.want_status) << r.path;
      bytes += body;
      ++by_class[status / 100];
    }
    ASSERT_TRUE(waitForLogLines(std::size(requests))) << readFile(dir_ + "/access.log");
    if (util::UnixSeconds(agent::Clock::now()) / 60 * 60 == minute) break;
  }

  // A pass in the same minute looks at the minute before: nothing to send.
  agent_test::FakeSink early;
  agent::AccessLogEvaluator same_minute({{"web", dir_ + "/access*.log"}}, early);
  same_minute.Pass(agent::TimePoint(std::chrono::seconds(minute + 30)));
  EXPECT_TRUE(early.Samples().empty());

  // The pass of the next minute counts exactly these requests.
  agent_test::FakeSink sink;
  agent::AccessLogEvaluator ev({{"web", dir_ + "/access*.log, " + dir_ + "/error.log"}}, sink);
  ev.Pass(agent::TimePoint(std::chrono::seconds(minute + 60 + 5)));
  auto v = sink.Values();
  EXPECT_EQ(v["httpd.requests.permin:web"], 7);
  EXPECT_DOUBLE_EQ(v["httpd.requests.persec:web"], 7.0 / 60);
  EXPECT_EQ(v["httpd.response.1xx:web"], 0);
  EXPECT_EQ(v["httpd.response.2xx:web"], by_class[2]);
  EXPECT_EQ(v["httpd.response.3xx:web"], by_class[3]);
  EXPECT_EQ(v["httpd.response.4xx:web"], by_class[4]);
  EXPECT_EQ(v["httpd.response.5xx:web"], 0);
  EXPECT_EQ(v["httpd.sentbytes.permin:web"], static_cast<double>(bytes));
  EXPECT_EQ(v["httpd.uniqueips.permin:web"], 4);
  EXPECT_DOUBLE_EQ(v["httpd.uniqueips.persec:web"], 4.0 / 60);
  for (const auto& s : sink.Samples()) EXPECT_EQ(s.at, minute);
  EXPECT_EQ(ev.Reported(), std::vector<std::string>{"web"});

  // The log really carries the +0530 offset.
  std::string log;
  std::ifstream in(dir_ + "/access.log");
  std::getline(in, log);
  EXPECT_NE(log.find(" +0530]"), std::string::npos) << log;
}

}  // namespace
