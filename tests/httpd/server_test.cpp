#include "httpd/server.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "../common/wait.h"
#include "http_client.h"
#include "httpd/compression.h"
#include "httpd/profiling.h"
#include "httpd/router.h"
#include "httpd/wait_group.h"
#include "util/log.h"

namespace httpd {
namespace {

using namespace std::chrono_literals;
using namespace httpd::testing;

std::string inflateAll(const std::string& in, int windowBits) {
  z_stream zs{};
  inflateInit2(&zs, windowBits);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<corrupt>";
}

// A server on an ephemeral loopback port with a router of test handlers. The
// router is shared with the server's handler, so a connection thread that is
// still finishing after the fixture ends never reaches freed memory.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_->Handle("", "/hello", [](ResponseWriter& w, Request& r) {
      w.Header().Set("Content-Type", "text/plain");
      w.Write("hello " + r.method + " " + std::to_string(r.body.size()) + " " + r.rawQuery.substr(0, 10));
    });
    router_->Handle("", "/big", [](ResponseWriter& w, Request&) {
      for (int i = 0; i < 1000; ++i) w.Write(std::string(100, static_cast<char>('a' + i % 26)));
    });
    server_ = std::make_shared<HttpServer>(
        "test", CompressHandler([router = router_](ResponseWriter& w, Request& r) { router->Serve(w, r); }),
        options());
    ASSERT_FALSE(server_->ListenAndServe("127.0.0.1:0", true));
    port_ = server_->Port();
  }
  void TearDown() override {
    server_->CloseListener();
    server_->Tracker().CloseClients();
  }

  virtual ServerOptions options() const { return {}; }

  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  std::shared_ptr<HttpServer> server_;
  int port_ = 0;
};

// The same server with the bounds a client may not pass: 3 connections, a
// 1000-byte body, 300 ms to read one request.
class LimitedServerTest : public HttpServerTest {
 protected:
  ServerOptions options() const override {
    return ServerOptions{.maxConns = 3, .maxBodyBytes = 1000, .requestTime = 300ms};
  }

  // A connection that has been served one request and now idles on keep-alive.
  int idleConnection() {
    int fd = Connect(port_);
    std::string pending;
    SendAll(fd, Get("/hello"));
    EXPECT_EQ(ReadReply(fd, &pending).status, 200);
    return fd;
  }
};

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  std::string pending;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(SendAll(fd, Post("/hello", "abc")));
    Reply r = ReadReply(fd, &pending);
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body, "hello POST 3 ") << i;
  }
  ::close(fd);
}

TEST_F(HttpServerTest, LimitsOnRequestSize) {
  // Request line and headers up to 64 KiB pass (graph definitions travel in queries).
  std::string longQuery = "/hello?" + std::string(60000, 'q');
  EXPECT_EQ(Fetch(port_, Get(longQuery)).status, 200);
  EXPECT_EQ(Fetch(port_, Get("/hello?" + std::string(70000, 'q'))).status, 431);
  // A declared body above 16 MiB is refused before it is sent.
  Reply big = Fetch(port_, "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 16777217\r\n\r\n");
  EXPECT_EQ(big.status, 413);
  // A chunked body growing past the limit is refused too.
  std::string chunk(1 << 20, 'x');
  int fd = Connect(port_);
  SendAll(fd, "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string hex = "100000\r\n";
  for (int i = 0; i < 17; ++i) {
    if (!SendAll(fd, hex + chunk + "\r\n")) break;
  }
  std::string pending;
  EXPECT_EQ(ReadReply(fd, &pending).status, 413);
  ::close(fd);
  // Exactly 16 MiB is accepted.
  EXPECT_EQ(Fetch(port_, Post("/hello", std::string(16 * 1024 * 1024, 'b'))).body, "hello POST 16777216 ");
}

TEST_F(HttpServerTest, MalformedRequestsGet400) {
  EXPECT_EQ(Fetch(port_, "GARBAGE\r\n\r\n").status, 400);
  EXPECT_EQ(Fetch(port_, Get("/hel%zzlo")).status, 400);
  EXPECT_EQ(Fetch(port_, Get("/hel%00lo")).status, 400);
}

TEST_F(HttpServerTest, SurvivesGarbage) {
  std::mt19937 rng(11);
  const std::string valid = Post("/hello?x=1", "body");
  for (int i = 0; i < 300; ++i) {
    std::string junk = valid;
    for (int k = 0; k < 1 + static_cast<int>(rng() % 6); ++k) junk[rng() % junk.size()] = static_cast<char>(rng() & 0xff);
    if (rng() % 3 == 0) junk.resize(rng() % junk.size());
    int fd = Connect(port_);
    SendAll(fd, junk);
    ::shutdown(fd, SHUT_WR);
    std::string pending;
    ReadReply(fd, &pending, 2000);
    ::close(fd);
  }
  EXPECT_EQ(Fetch(port_, Get("/hello")).body, "hello GET 0 ");
}

TEST_F(HttpServerTest, LongRepliesAreStreamedChunked) {
  Reply r = Fetch(port_, Get("/big"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["transfer-encoding"], "chunked");
  ASSERT_EQ(r.body.size(), 100000u);
  EXPECT_EQ(r.body.substr(100, 3), "bbb");
}

TEST_F(HttpServerTest, CompressesWhenAllowed) {
  for (const char* enc : {"gzip", "deflate"}) {
    Reply r = Fetch(port_, Get("/big", std::string("Accept-Encoding: ") + enc + "\r\n"));
    EXPECT_EQ(r.headers["content-encoding"], enc);
    EXPECT_EQ(r.headers["vary"], "Accept-Encoding");
    std::string plain = inflateAll(r.body, std::string(enc) == "gzip" ? 15 + 16 : 15);
    EXPECT_EQ(plain.size(), 100000u) << enc;
  }
  Reply none = Fetch(port_, Get("/hello"));
  EXPECT_EQ(none.headers.count("content-encoding"), 0u);
  EXPECT_EQ(none.body, "hello GET 0 ");
}

TEST_F(LimitedServerTest, ConnectionsBeyondTheCapAreRefusedAndLoggedOnce) {
  util::log::StartCapture();
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(idleConnection());
  for (int i = 0; i < 5; ++i) {
    int fd = Connect(port_);
    EXPECT_TRUE(ClosedByPeer(fd, 2000)) << i;
    ::close(fd);
  }
  auto lines = util::log::Captured();
  util::log::StopCapture();
  EXPECT_EQ(lines, std::vector<std::string>{
                       "web: test: 3 connections open, the most allowed: refusing new connections"});
  // A slot that frees up is taken again.
  ::close(idle.back());
  idle.pop_back();
  Reply r;
  korvane_test::WaitUntil([&] { return (r = Fetch(port_, Get("/hello"))).status == 200; });
  EXPECT_EQ(r.status, 200);
  for (int fd : idle) ::close(fd);
}

TEST_F(LimitedServerTest, RequestsNotReadInTimeAreCutOff) {
  struct {
    const char* name;
    std::string sent;
  } cases[] = {
      {"nothing sent", ""},
      {"header unfinished", "GET /hello HTTP/1.1\r\nHost: x\r\n"},
      {"body unfinished", "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345"},
  };
  for (const auto& c : cases) {
    int fd = Connect(port_);
    SendAll(fd, c.sent);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(ClosedByPeer(fd, 3000)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << c.name;
    ::close(fd);
  }
  // A request that trickles in within the time is served.
  int fd = Connect(port_);
  SendAll(fd, "GET /hello HTTP/1.1\r\n");
  std::this_thread::sleep_for(100ms);
  SendAll(fd, "Host: x\r\n\r\n");
  std::string pending;
  EXPECT_EQ(ReadReply(fd, &pending).status, 200);
  ::close(fd);
}

TEST_F(LimitedServerTest, IdleKeepAliveConnectionsAreNotTimed) {
  int fd = idleConnection();
  std::this_thread::sleep_for(700ms);  // more than twice the request time
  std::string pending;
  ASSERT_TRUE(SendAll(fd, Get("/hello")));
  EXPECT_EQ(ReadReply(fd, &pending).status, 200);
  ::close(fd);
}

TEST_F(LimitedServerTest, BodyLimitOfTheServer) {
  EXPECT_EQ(Fetch(port_, Post("/hello", std::string(1000, 'b'))).body, "hello POST 1000 ");
  EXPECT_EQ(Fetch(port_, Post("/hello", std::string(1001, 'b'))).status, 413);
}

TEST(PprofTest, ServesProcessPagesOnLoopback) {
  std::shared_ptr<HttpServer> pprof = StartPprof("127.0.0.1:0");
  ASSERT_NE(pprof, nullptr);
  Reply index = Fetch(pprof->Port(), Get("/debug/pprof/"));
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("threads"), std::string::npos);
  EXPECT_NE(Fetch(pprof->Port(), Get("/debug/pprof/threads")).body, "");
  EXPECT_EQ(Fetch(pprof->Port(), Get("/debug/pprof/cmdline")).status, 200);
  EXPECT_EQ(Fetch(pprof->Port(), Get("/other")).status, 404);
  EXPECT_EQ(StartPprof("127.0.0.1:" + std::to_string(pprof->Port())), nullptr);  // taken: quietly nothing
  pprof->CloseListener();
}

TEST(ConnListTest, LateRequestsNeverBlock) {
  ConnList list;
  auto c = std::make_shared<TrackedConn>(-1);
  EXPECT_TRUE(list.Add(c));
  list.CloseClients();
  EXPECT_FALSE(list.Add(c));
  list.Remove(c);
  list.CloseClients();  // a second close returns at once
  ConnList failed;
  failed.Close();
  EXPECT_FALSE(failed.Add(c));
}

// A connection whose registration races the stop is either refused (its
// thread then ends it) or shut down by the stop: none stays open. Rounds of
// registrations sent while CloseClients runs, checked from the peer's side.
TEST(ConnListTest, EveryConnectionRegisteredAsTheStopBeginsIsShutDown) {
  constexpr int kRounds = 20, kConns = 40;
  for (int round = 0; round < kRounds; ++round) {
    ConnList list;
    std::vector<std::array<int, 2>> pairs(kConns);
    std::vector<std::shared_ptr<TrackedConn>> conns;
    for (auto& p : pairs) {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p.data()), 0);
      conns.push_back(std::make_shared<TrackedConn>(p[0]));
    }
    std::vector<char> added(kConns, 0);
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::vector<std::thread> adders;
    for (int i = 0; i < kConns; ++i) {
      adders.emplace_back([&, i] {
        started.wait();
        added[i] = list.Add(conns[i]);
      });
    }
    go.set_value();
    list.CloseClients();
    for (auto& t : adders) t.join();
    for (int i = 0; i < kConns; ++i) {
      if (added[i]) {
        pollfd p{pairs[i][1], POLLIN, 0};
        char c;
        ASSERT_EQ(::poll(&p, 1, 0), 1) << "round " << round << ": a registered connection is still open";
        ASSERT_EQ(::read(pairs[i][1], &c, 1), 0);
      }
      ::close(pairs[i][0]);
      ::close(pairs[i][1]);
    }
  }
}

TEST(WaitGroupTest, WaitTimeout) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitTimeout(0ms));
  wg.Add(1);
  EXPECT_FALSE(wg.WaitTimeout(20ms));
  std::thread t([&] { wg.Add(-1); });
  EXPECT_TRUE(wg.WaitTimeout(5s));
  t.join();
}

}  // namespace
}  // namespace httpd
