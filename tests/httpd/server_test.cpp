#include "httpd/server.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <poll.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>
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
      if (!r.bodyError.empty()) return HttpError(w, r.bodyError, 400);
      w.Header().Set("Content-Type", "text/plain");
      w.Write("hello " + r.method + " " + std::to_string(r.body.size()) + " " + r.rawQuery.substr(0, 10));
    });
    router_->Handle("", "/big", [](ResponseWriter& w, Request&) {
      for (int i = 0; i < 1000; ++i) w.Write(std::string(100, static_cast<char>('a' + i % 26)));
    });
    // Runs only with "X-Pass: 1"; otherwise refused on the header, before the body.
    router_->Handle(
        "POST", "/guarded",
        [runs = guardedRuns_](ResponseWriter& w, Request& r) {
          ++*runs;
          w.Write("guarded " + std::to_string(r.body.size()));
        },
        [](ResponseWriter& w, Request& r) {
          if (r.headers.Get("X-Pass") == "1") return true;
          HttpError(w, "401 Unauthorized", 401);
          return false;
        });
    // Logs the query: a line of one kind per request.
    router_->Handle("", "/log", [](ResponseWriter& w, Request& r) {
      util::Logf("test: query [{}]", r.rawQuery);
      w.Write("logged");
    });
    // Keeps its connection busy until the gate opens (at the latest when the test ends).
    router_->Handle("", "/block", [gate = gate_](ResponseWriter& w, Request&) {
      gate->Wait();
      w.Write("unblocked");
    });
    router_->Handle("", "/log-other", [](ResponseWriter& w, Request& r) {
      util::Logf("test: other kind [{}]", r.rawQuery);
      w.Write("logged");
    });
    ServerOptions o = options();
    o.admit = [router = router_](ResponseWriter& w, Request& r) { return router->Admit(w, r); };
    server_ = std::make_shared<HttpServer>(
        "test", CompressHandler([router = router_](ResponseWriter& w, Request& r) { router->Serve(w, r); }), o);
    ASSERT_FALSE(server_->ListenAndServe("127.0.0.1:0", true));
    port_ = server_->Port();
  }
  void TearDown() override {
    gate_->Open();
    server_->CloseListener();
    server_->Tracker().CloseClients();
  }

  virtual ServerOptions options() const { return {}; }

  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  std::shared_ptr<HttpServer> server_;
  int port_ = 0;
  std::shared_ptr<std::atomic<int>> guardedRuns_ = std::make_shared<std::atomic<int>>(0);
  // What /block waits for.
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;  // guarded by mu
    std::atomic<int> waiting{0};
    void Wait() {
      ++waiting;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
    }
    void Open() {
      {
        std::lock_guard lock(mu);
        open = true;
      }
      cv.notify_all();
    }
  };
  std::shared_ptr<gate> gate_ = std::make_shared<gate>();
};

// A connection from the given loopback address whose request to /block is
// being served (it waits for the gate): busy, never closed to make room.
int blockedConnection(const std::string& from, int port) {
  const int fd = korvane_test::ConnectLoopbackFrom(from, port);
  SendAll(fd, Get("/block"));
  return fd;
}

// A connection that has been served one request and now idles on keep-alive.
int idleConnection(int port) {
  int fd = Connect(port);
  std::string pending;
  SendAll(fd, Get("/hello"));
  EXPECT_EQ(ReadReply(fd, &pending).status, 200);
  return fd;
}

// The same server with the bounds a client may not pass: 3 connections, a
// 1000-byte body, 300 ms to read one request.
class LimitedServerTest : public HttpServerTest {
 protected:
  ServerOptions options() const override {
    return ServerOptions{.maxConns = 3, .maxBodyBytes = 1000, .requestTime = 300ms};
  }
  int idleConnection() { return httpd::idleConnection(port_); }
};

// 3 connections and time enough for a request (10 s): the bound on
// connections with clients in the middle of a request.
class CappedServerTest : public HttpServerTest {
 protected:
  ServerOptions options() const override { return ServerOptions{.maxConns = 3, .requestTime = 10s}; }
};

// Bodies of 1000 bytes at most, 2000 bytes of them held at once, 1000 by
// one client address.
class HeldBodiesServerTest : public HttpServerTest {
 protected:
  ServerOptions options() const override {
    return ServerOptions{
        .maxBodyBytes = 1000, .maxBodyBytesHeld = 2000, .maxBodyBytesPerClient = 1000, .requestTime = 10s};
  }
};

// 10 connections, 10 s for a request but 300 ms for its header.
class HeaderTimeServerTest : public HttpServerTest {
 protected:
  ServerOptions options() const override {
    return ServerOptions{.maxConns = 10, .requestTime = 10s, .headerTime = 300ms};
  }
};

// 3 connections; a minute for a request and its header, but 300 ms for a
// header while the server is at its bound.
class HeaderTimeAtBoundServerTest : public HttpServerTest {
 protected:
  ServerOptions options() const override {
    return ServerOptions{.maxConns = 3, .requestTime = 60s, .headerTime = 60s, .headerTimeAtBound = 300ms};
  }
};

// Kept-alive connections may idle a second.
class IdleLimitServerTest : public HttpServerTest {
 protected:
  ServerOptions options() const override { return ServerOptions{.requestTime = 10s, .idleTime = 1s}; }
};

// 10 s for a request, but a second without a byte for its body.
class BodyStallServerTest : public HttpServerTest {
 protected:
  ServerOptions options() const override {
    return ServerOptions{.maxConns = 10, .requestTime = 10s, .bodyStallTime = 1s};
  }
};

// 10 connections, 3 of them from one client address.
class ClientShareServerTest : public HttpServerTest {
 protected:
  ServerOptions options() const override {
    return ServerOptions{.maxConns = 10, .maxConnsPerClient = 3, .requestTime = 10s};
  }
};

// Bodies of 1000 bytes at most, 2000 bytes of them held at once, 1000 by one
// client address; a body over 500 bytes is large and takes room only while
// at most 1500 are held; a small body waits up to 2 s for room. (A minute
// for a request: the bodies held stay while a crowded machine runs the test.)
class SmallBodiesServerTest : public HttpServerTest {
 protected:
  ServerOptions options() const override {
    return ServerOptions{.maxBodyBytes = 1000,
                         .maxBodyBytesHeld = 2000,
                         .maxBodyBytesPerClient = 1000,
                         .largeBodyBytes = 500,
                         .maxLargeBodyBytesHeld = 1500,
                         .smallBodyRoomWait = 2s,
                         .requestTime = 60s};
  }
};

// Bodies of 1000 bytes at most, all small; 2000 bytes of them held at once,
// 1400 by one address. A body that finds no room waits up to 2 s for some,
// meanwhile having bodies cut off that arrive slower than 2 bytes a second
// over the last half second or second (once they have been read that long).
// A minute for a request and no stall time: only the room cuts a body off.
class SlowBodiesServerTest : public HttpServerTest {
 protected:
  ServerOptions options() const override {
    return ServerOptions{.maxBodyBytes = 1000,
                         .maxBodyBytesHeld = 2000,
                         .maxBodyBytesPerClient = 1400,
                         .largeBodyBytes = 1000,
                         .smallBodyRoomWait = 2s,
                         .minBodyRate = 2,
                         .bodyRateWindow = 500ms,
                         .requestTime = 60s};
  }
};

// 3 connections; 5 s for a header, 2 s at the bound.
class HeaderTimeAfterRoomServerTest : public HttpServerTest {
 protected:
  ServerOptions options() const override {
    return ServerOptions{.maxConns = 3, .requestTime = 60s, .headerTime = 5s, .headerTimeAtBound = 2s};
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
  // A declared body above 16 MiB is not read: the handler answers its
  // error before it is sent, and the connection closes after the reply.
  Reply big = Fetch(port_, "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 16777217\r\n\r\n");
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, "http: request body too large\n");
  EXPECT_EQ(big.headers["connection"], "close");
  // A chunked body growing past the limit gets the same answer.
  std::string chunk(1 << 20, 'x');
  int fd = Connect(port_);
  SendAll(fd, "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string hex = "100000\r\n";
  for (int i = 0; i < 17; ++i) {
    if (!SendAll(fd, hex + chunk + "\r\n")) break;
  }
  std::string pending;
  Reply chunked = ReadReply(fd, &pending);
  EXPECT_EQ(chunked.status, 400);
  EXPECT_EQ(chunked.body, "http: request body too large\n");
  ::close(fd);
  // A client that sends a body too large in one go, before it reads, gets
  // the answer, not a reset.
  Reply oneWrite = Fetch(port_, Post("/hello", std::string(16 * 1024 * 1024 + 1, 'b')));
  EXPECT_EQ(oneWrite.status, 400);
  EXPECT_EQ(oneWrite.body, "http: request body too large\n");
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

// A connection whose request header the server has read whole (it asked for
// the body) and whose body is on its way: 5 of its 10 bytes sent.
int bodyUnderway(int port) {
  int fd = Connect(port);
  SendAll(fd, "POST /hello HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
  std::string interim;
  while (interim.find("\r\n\r\n") == std::string::npos && ReadMore(fd, &interim)) {
  }
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  SendAll(fd, "12345");
  return fd;
}

// Connections the server works on (handlers running) are never closed to
// make room: at the cap new connections are refused, logged once.
TEST_F(CappedServerTest, ConnectionsBusyWithARequestAtTheCapRefuseNewOnesAndLogOnce) {
  util::log::StartCapture();
  std::vector<int> busy;
  for (int i = 0; i < 3; ++i) busy.push_back(blockedConnection("127.0.0.1", port_));
  std::string pending;
  ASSERT_TRUE(korvane_test::WaitUntil([&] { return gate_->waiting.load() == 3; }));
  for (int i = 0; i < 5; ++i) {
    int fd = Connect(port_);
    EXPECT_TRUE(ClosedByPeer(fd, 5000)) << i;
    ::close(fd);
  }
  auto lines = util::log::Captured();
  util::log::StopCapture();
  EXPECT_EQ(lines, std::vector<std::string>{
                       "web: test: 3 connections open, the most allowed: refusing new connections"});
  // Slots that free up are taken again.
  gate_->Open();
  for (int fd : busy) {
    EXPECT_EQ(ReadReply(fd, &pending).body, "unblocked");
    ::close(fd);
  }
  Reply r;
  korvane_test::WaitUntil([&] { return (r = Fetch(port_, Get("/hello"))).status == 200; });
  EXPECT_EQ(r.status, 200);
}

// At the cap the connection that has waited longest, idle, still sending
// its header or waiting for body bytes, is closed to make room: neither idle
// keep-alive connections, nor half-sent headers, nor bodies that never come
// can lock the server. A client cut off in the middle of its request is told
// 408. The others are still served.
TEST_F(CappedServerTest, WaitingConnectionsAtTheCapMakeRoomLongestFirst) {
  struct {
    const char* name;
    std::function<int()> open;
    std::string rest;     // what completes its next request
    std::string closing;  // the status line the closed one gets ("" none)
  } cases[] = {
      {"idle keep-alive", [this] { return idleConnection(port_); }, Get("/hello"), ""},
      {"half-sent header",
       [this] {
         int fd = Connect(port_);
         SendAll(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n");
         return fd;
       },
       "\r\n", "HTTP/1.1 408 Request Timeout"},
      {"body that stalled", [this] { return bodyUnderway(port_); }, "67890", "HTTP/1.1 408 Request Timeout"},
  };
  for (const auto& c : cases) {
    // The previous case's connections, closed by the client, count at the
    // cap until their threads have seen them end (on a busy machine a
    // while): the cases begin with none.
    ASSERT_TRUE(korvane_test::WaitUntil([&] { return server_->OpenConnections() == 0; }))
        << c.name << ": " << server_->OpenConnections() << " connections still open";
    std::vector<int> waiting;
    for (int i = 0; i < 3; ++i) {
      waiting.push_back(c.open());
      std::this_thread::sleep_for(100ms);  // not a wait: it makes waiting[0] the one waiting longest
    }
    Reply r = Fetch(port_, Get("/hello"));
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, "hello GET 0 ") << c.name;
    std::string said;
    EXPECT_TRUE(ClosedAfterReply(waiting[0], 5000, &said)) << c.name;
    EXPECT_EQ(StatusLine(said), c.closing) << c.name;
    for (int i = 1; i < 3; ++i) {
      std::string pending;
      ASSERT_TRUE(SendAll(waiting[i], c.rest)) << c.name << " " << i;
      EXPECT_EQ(ReadReply(waiting[i], &pending).status, 200) << c.name << " " << i;
    }
    for (int fd : waiting) ::close(fd);
  }
}

// A header must arrive whole within the header time of its first byte; the
// body that follows has the rest of the request time.
TEST_F(HeaderTimeServerTest, HeadersNotReadInTheirTimeAreCutOff) {
  int fd = Connect(port_);
  SendAll(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n");
  const auto t0 = std::chrono::steady_clock::now();
  std::string said;
  EXPECT_TRUE(ClosedAfterReply(fd, 5000, &said));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(StatusLine(said), "HTTP/1.1 408 Request Timeout");
  EXPECT_NE(said.find("\r\nConnection: close\r\n"), std::string::npos) << said;
  EXPECT_NE(said.find("\r\n\r\n408 Request Timeout\n"), std::string::npos) << said;
  ::close(fd);

  fd = bodyUnderway(port_);
  std::this_thread::sleep_for(600ms);  // not a wait: twice the header time passes with the body underway
  SendAll(fd, "67890");
  std::string pending;
  EXPECT_EQ(ReadReply(fd, &pending).body, "hello POST 10 ");
  ::close(fd);
}

// At the bound a header gets the shorter time: half-sent headers that fill
// the server are cut off long before the usual header time. Only while it is
// at its bound: once the first are cut the rest may have the usual time (on
// a busy machine a connection's thread may begin its header later than the
// others' by more than the shorter time), so the test waits for the first.
TEST_F(HeaderTimeAtBoundServerTest, HalfSentHeadersAtTheBoundGetTheShorterTime) {
  std::vector<pollfd> half;
  for (int i = 0; i < 3; ++i) {
    const int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n"));
    half.push_back({fd, POLLIN, 0});
  }
  // Half the usual header time: ample for 300 ms on a busy machine.
  ASSERT_GT(::poll(half.data(), half.size(), 30000), 0) << "no half-sent header was cut off within 30 s";
  for (const pollfd& p : half) {
    if (p.revents != 0) {
      std::string said;
      EXPECT_TRUE(ClosedAfterReply(p.fd, 5000, &said)) << "something other than the cut-off came";
      EXPECT_EQ(StatusLine(said), "HTTP/1.1 408 Request Timeout");
    }
  }
  for (const pollfd& p : half) ::close(p.fd);
}

TEST_F(LimitedServerTest, RequestsNotReadInTimeAreCutOff) {
  struct {
    const char* name;
    std::string sent;
    std::string told;  // the status line before the close ("": none)
  } cases[] = {
      {"nothing sent", "", ""},
      {"header unfinished", "GET /hello HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 408 Request Timeout"},
      {"body unfinished", "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345",
       "HTTP/1.1 408 Request Timeout"},
  };
  for (const auto& c : cases) {
    int fd = Connect(port_);
    SendAll(fd, c.sent);
    auto t0 = std::chrono::steady_clock::now();
    std::string said;
    EXPECT_TRUE(ClosedAfterReply(fd, 3000, &said)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << c.name;
    EXPECT_EQ(StatusLine(said), c.told) << c.name;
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
  Reply over = Fetch(port_, Post("/hello", std::string(1001, 'b')));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "http: request body too large\n");
}

TEST_F(IdleLimitServerTest, IdleKeepAliveConnectionsAreClosedAfterTheirTime) {
  // A connection that has had its answer is closed once it waited its
  // time for the next request, not before.
  int fd = idleConnection(port_);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClosedByPeer(fd, 30000));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  ::close(fd);
}

// A refused request is answered from its header: its body is never read,
// the handler does not run, and the connection closes after the answer
// (there is a body still to come). Without a body it stays open.
TEST_F(HttpServerTest, AdmissionAnswersBeforeTheBodyIsSent) {
  int fd = Connect(port_);
  SendAll(fd, "POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000\r\n\r\n");
  std::string pending;
  Reply r = ReadReply(fd, &pending, 5000);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.headers["connection"], "close");
  EXPECT_TRUE(ClosedByPeer(fd, 5000));
  ::close(fd);

  fd = Connect(port_);
  SendAll(fd, "POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  pending.clear();
  EXPECT_EQ(ReadReply(fd, &pending).status, 401);
  SendAll(fd, "POST /guarded HTTP/1.1\r\nHost: x\r\nX-Pass: 1\r\nContent-Length: 3\r\n\r\nabc");
  Reply passed = ReadReply(fd, &pending);
  EXPECT_EQ(passed.status, 200);
  EXPECT_EQ(passed.body, "guarded 3");
  ::close(fd);
  EXPECT_EQ(guardedRuns_->load(), 1);
  // A path without a route is answered on its header too.
  fd = Connect(port_);
  SendAll(fd, "POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000\r\n\r\n");
  pending.clear();
  EXPECT_EQ(ReadReply(fd, &pending, 5000).status, 404);
  ::close(fd);
}

// A connection from the given loopback address that sent the header of a
// POST of 1000 bytes, was asked for the body (the server found room for it)
// and then sent sent bytes of it.
int stalledBody(const std::string& from, int port, std::size_t sent) {
  const int fd = korvane_test::ConnectLoopbackFrom(from, port);
  SendAll(fd, "POST /hello HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n");
  std::string pending;
  EXPECT_TRUE(ReadMore(fd, &pending)) << from;
  EXPECT_EQ(pending, "HTTP/1.1 100 Continue\r\n\r\n") << from;
  SendAll(fd, std::string(sent, 'x'));
  return fd;
}

// Request headers that declare a body and send none of it hold no room: a
// body counts by the bytes it holds. One on GET is not read at all: it is
// answered at once, and the connection closes.
TEST_F(HeldBodiesServerTest, HeadersAloneHoldNoRoom) {
  std::vector<int> holders;
  for (int i = 0; i < 4; ++i) holders.push_back(stalledBody("127.0.0.1", port_, 0));
  for (int i = 0; i < 4; ++i) {
    const int fd = Connect(port_);
    SendAll(fd, "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    holders.push_back(fd);
  }
  for (int i = 0; i < 4; ++i) {
    const int fd = Connect(port_);
    SendAll(fd, "GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
    std::string pending;
    Reply r = ReadReply(fd, &pending, 5000);
    EXPECT_EQ(r.body, "hello GET 0 ") << i;
    EXPECT_EQ(r.headers["connection"], "close") << i;
    holders.push_back(fd);
  }
  EXPECT_EQ(Fetch(port_, Post("/hello", std::string(1000, 'b'))).body, "hello POST 1000 ");
  for (int fd : holders) ::close(fd);
}

// The bytes bodies hold have a bound over all clients and a share of it per
// client address: a body that finds no room gets 503, refused on its
// declared length before it is read, or while it is read when its length is
// not declared (each once logged). The room comes back with the request.
TEST_F(HeldBodiesServerTest, BodiesHeldAtOnceHaveABoundAndAShareForOneAddress) {
  util::log::StartCapture();
  // How the server answers a body of `length` bytes from the address, asked
  // for with a header alone: "HTTP/1.1 100" (let in) or "HTTP/1.1 503"
  // (refused on its declared length). One let in is never sent, so a probe
  // holds no room itself: a probe with its body could take room that a
  // stalled body's bytes, not yet read, still need.
  auto probe = [&](const std::string& from, std::size_t length) {
    const int fd = korvane_test::ConnectLoopbackFrom(from, port_);
    SendAll(fd, "POST /hello HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                    std::to_string(length) + "\r\n\r\n");
    std::string pending;
    (void)ReadMore(fd, &pending);
    ::close(fd);
    return pending.substr(0, 12);
  };
  auto refused = [&](const std::string& from) {
    return korvane_test::WaitUntil([&] { return probe(from, 600) == "HTTP/1.1 503"; });
  };
  // A body's room comes back just after its answer has gone.
  auto roomFor = [&](const std::string& from, std::size_t length) {
    return korvane_test::WaitUntil([&] { return probe(from, length) == "HTTP/1.1 100"; });
  };
  const int first = stalledBody("127.0.0.2", port_, 900);
  // Its own address has no room for 600 bytes more; another address has.
  EXPECT_TRUE(refused("127.0.0.2"));
  EXPECT_EQ(FetchFrom("127.0.0.3", port_, Post("/hello", std::string(600, 'b'))).body, "hello POST 600 ");
  EXPECT_TRUE(roomFor("127.0.0.3", 1000));
  const int second = stalledBody("127.0.0.3", port_, 900);
  // Now all the room is held.
  EXPECT_TRUE(refused("127.0.0.4"));
  Reply chunked = FetchFrom("127.0.0.5", port_,
                            "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" +
                                std::string(600, 'c') + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 503);
  EXPECT_EQ(chunked.body, "503 Service Unavailable\n");
  std::string pending;
  SendAll(first, std::string(100, 'x'));
  EXPECT_EQ(ReadReply(first, &pending).body, "hello POST 1000 ");
  pending.clear();
  SendAll(second, std::string(100, 'x'));
  EXPECT_EQ(ReadReply(second, &pending).body, "hello POST 1000 ");
  EXPECT_TRUE(roomFor("127.0.0.4", 1000));
  EXPECT_EQ(FetchFrom("127.0.0.4", port_, Post("/hello", std::string(1000, 'b'))).body, "hello POST 1000 ");
  ::close(first);
  ::close(second);
  auto lines = util::log::Captured();
  util::log::StopCapture();
  struct {
    std::string start, middle, end;
    int found = 0;
  } want[] = {
      {"web: test: request bodies of ", " bytes held for 127.0.0.2, the most one client may hold: refusing a body ",
       "of 600 bytes from 127.0.0.2:"},
      {"web: test: request bodies of ", " bytes held, the most allowed: refusing a body ",
       "of 600 bytes from 127.0.0.4:"},
      // (its length is not declared: the line says what it would have held then)
      {"web: test: request bodies of ", " bytes held, the most allowed: refusing a body of ", " bytes from 127.0.0.5:"},
  };
  for (const auto& l : lines) {
    for (auto& w : want) {
      const std::size_t middle = l.find(w.middle);
      if (l.rfind(w.start, 0) == 0 && middle != std::string::npos && l.find(w.end, middle) != std::string::npos) {
        ++w.found;
      }
    }
  }
  for (const auto& w : want) EXPECT_GE(w.found, 1) << w.end << "\n" << ::testing::PrintToString(lines);
}

// A chunked body that does not parse is answered as an unreadable body: the
// handler gets bodyError, and the connection closes after its answer.
TEST_F(HttpServerTest, MalformedChunkedBodiesReachTheHandlerAsUnreadable) {
  struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"chunk size not hex", "zz\r\nabc\r\n0\r\n\r\n"},
      {"chunk without its CRLF", "3\r\nabcXY0\r\n\r\n"},
      {"chunk size too large", "ffffffffffffffffff\r\nabc\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const int fd = Connect(port_);
    SendAll(fd, "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body);
    std::string pending;
    Reply r = ReadReply(fd, &pending, 5000);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body.rfind("http: malformed request body: ", 0), 0u) << c.name << ": " << r.body;
    EXPECT_EQ(r.headers["connection"], "close") << c.name;
    ::close(fd);
  }
}

// A body that goes its stall time without a byte is cut off with 408, long
// before the request time; one whose bytes keep coming is read, however
// long it takes in all.
TEST_F(BodyStallServerTest, StalledBodiesAreCutOff) {
  int fd = Connect(port_);
  SendAll(fd, "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345");
  const auto t0 = std::chrono::steady_clock::now();
  std::string said;
  EXPECT_TRUE(ClosedAfterReply(fd, 5000, &said));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_EQ(StatusLine(said), "HTTP/1.1 408 Request Timeout");
  ::close(fd);

  // The header alone, with no body byte at all.
  fd = Connect(port_);
  SendAll(fd, "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n");
  EXPECT_TRUE(ClosedAfterReply(fd, 5000, &said));
  EXPECT_EQ(StatusLine(said), "HTTP/1.1 408 Request Timeout");
  ::close(fd);

  fd = Connect(port_);
  SendAll(fd, "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n");
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(100ms);  // not a wait: the body trickles in, twice the stall time in all
    ASSERT_TRUE(SendAll(fd, "x")) << i;
  }
  std::string pending;
  EXPECT_EQ(ReadReply(fd, &pending).body, "hello POST 20 ");
  ::close(fd);
}

// One client address holds at most its share of the connections: at its
// share its own connections that wait longest make room, never another
// client's, and when none of its own waits its new connections are refused
// (told 503, logged) while other clients are still served.
TEST_F(ClientShareServerTest, OneClientHoldsAtMostItsShare) {
  util::log::StartCapture();
  // Waiting ones: the other client's idle connection is the oldest of all.
  const int other = korvane_test::ConnectLoopbackFrom("127.0.0.3", port_);
  std::string pending;
  SendAll(other, Get("/hello"));
  ASSERT_EQ(ReadReply(other, &pending).status, 200);
  std::vector<int> mine;
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(100ms);  // not a wait: it orders the connections' ages
    const int fd = korvane_test::ConnectLoopbackFrom("127.0.0.2", port_);
    SendAll(fd, Get("/hello"));
    ASSERT_EQ(ReadReply(fd, &pending).status, 200) << i;
    mine.push_back(fd);
  }
  EXPECT_EQ(FetchFrom("127.0.0.2", port_, Get("/hello")).status, 200);
  EXPECT_TRUE(ClosedByPeer(mine[0], 5000));
  ASSERT_TRUE(SendAll(other, Get("/hello")));
  EXPECT_EQ(ReadReply(other, &pending).status, 200) << "another client's connection was closed";
  for (int fd : mine) ::close(fd);
  ::close(other);

  // Busy ones: the client's new connections are refused, others' served.
  std::vector<int> busy;
  for (int i = 0; i < 3; ++i) busy.push_back(blockedConnection("127.0.0.4", port_));
  ASSERT_TRUE(korvane_test::WaitUntil([&] { return gate_->waiting.load() == 3; }));
  for (int i = 0; i < 3; ++i) {
    const int fd = korvane_test::ConnectLoopbackFrom("127.0.0.4", port_);
    std::string said;
    EXPECT_TRUE(ClosedAfterReply(fd, 5000, &said)) << i;
    EXPECT_EQ(StatusLine(said), "HTTP/1.1 503 Service Unavailable") << i;
    ::close(fd);
  }
  EXPECT_EQ(FetchFrom("127.0.0.5", port_, Get("/hello")).status, 200);
  const auto lines = util::log::Captured();
  util::log::StopCapture();
  EXPECT_EQ(lines, std::vector<std::string>(3, "web: test: 3 connections open from 127.0.0.4, the most one client may "
                                               "hold: refusing its new connections"));
  gate_->Open();
  for (int fd : busy) {
    EXPECT_EQ(ReadReply(fd, &pending).body, "unblocked");
    ::close(fd);
  }
}

// A client refused at its share is told so and logged, each refusal a line
// of the client's own kind in the request limiter: another client's refusal
// does not hide it, and its own flood writes a few lines a second and then
// their count, naming the line.
TEST_F(ClientShareServerTest, EveryClientRefusedAtItsShareIsToldAndLogged) {
  util::log::StartCapture();
  std::vector<int> busy;
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    for (int i = 0; i < 3; ++i) busy.push_back(blockedConnection(from, port_));
  }
  ASSERT_TRUE(korvane_test::WaitUntil([&] { return gate_->waiting.load() == 6; }));
  auto refused = [&](const std::string& from) {
    const int fd = korvane_test::ConnectLoopbackFrom(from, port_);
    std::string said;
    const bool closed = ClosedAfterReply(fd, 5000, &said);
    ::close(fd);
    return closed ? StatusLine(said) : "still open";
  };
  auto lineOf = [](const std::string& from) {
    return "web: test: 3 connections open from " + from + ", the most one client may hold: refusing its new connections";
  };
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(refused("127.0.0.2"), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(refused("127.0.0.3"), "HTTP/1.1 503 Service Unavailable");
  constexpr int kFlood = 30;
  for (int i = 0; i < kFlood; ++i) EXPECT_EQ(refused("127.0.0.2"), "HTTP/1.1 503 Service Unavailable") << i;
  const auto flooded = std::chrono::steady_clock::now() - t0;
  std::vector<std::string> lines;
  if (flooded < 1s) {
    // More than five refusals of one client and kind within one period of a
    // second: their count is written by the tracker's scans.
    EXPECT_TRUE(korvane_test::WaitUntil([&] {
      lines = util::log::Captured();
      return std::count(lines.begin(), lines.end(),
                        "web: test: " + std::to_string(kFlood + 1 - 5) + " similar lines suppressed for [127.0.0.2 " +
                            lineOf("127.0.0.2") + "]") == 1;
    })) << ::testing::PrintToString(lines);
  }
  lines = util::log::Captured();
  util::log::StopCapture();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), lineOf("127.0.0.3")), 1) << ::testing::PrintToString(lines);
  const auto fromFirst = std::count(lines.begin(), lines.end(), lineOf("127.0.0.2"));
  EXPECT_GE(fromFirst, 5);
  EXPECT_LE(fromFirst, 5 * (std::chrono::duration_cast<std::chrono::seconds>(flooded).count() + 2));
  gate_->Open();
  for (int fd : busy) ::close(fd);
}

// A connection from the given loopback address that sent the header of a
// POST of length bytes (with Expect: 100-continue) and then sent bytes of
// its body; *answer: what the server said to the header ("HTTP/1.1 100 ..."
// when it let the body in, "HTTP/1.1 503 ..." when it found no room).
int bodyFrom(const std::string& from, int port, std::size_t length, std::size_t sent, std::string* answer) {
  const int fd = korvane_test::ConnectLoopbackFrom(from, port);
  SendAll(fd, "POST /hello HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(length) +
                  "\r\n\r\n");
  answer->clear();
  while (answer->find("\r\n\r\n") == std::string::npos && ReadMore(fd, answer)) {
  }
  if (answer->rfind("HTTP/1.1 100 ", 0) == 0) SendAll(fd, std::string(sent, 'x'));
  return fd;
}

// A large body takes room only while the bound of large bodies is not
// passed: bodies sent slowly by a few clients leave room for small ones.
TEST_F(SmallBodiesServerTest, LargeBodiesLeaveRoomForSmallOnes) {
  util::log::StartCapture();
  std::string answer;
  const int large = bodyFrom("127.0.0.2", port_, 1000, 900, &answer);
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 100 Continue");
  // The room the bytes take is held once the server has read them.
  std::string refused;
  EXPECT_TRUE(korvane_test::WaitUntil([&] {
    const int fd = bodyFrom("127.0.0.3", port_, 1000, 0, &refused);
    ::close(fd);
    return StatusLine(refused) == "HTTP/1.1 503 Service Unavailable";
  })) << refused;
  const int small = bodyFrom("127.0.0.4", port_, 400, 300, &answer);
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 100 Continue");
  std::string pending;
  SendAll(small, std::string(100, 'x'));
  EXPECT_EQ(ReadReply(small, &pending).body, "hello POST 400 ");
  SendAll(large, std::string(100, 'x'));
  pending.clear();
  EXPECT_EQ(ReadReply(large, &pending).body, "hello POST 1000 ");
  ::close(small);
  ::close(large);
  const auto lines = util::log::Captured();
  util::log::StopCapture();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("web: test: request bodies of ", 0) == 0 &&
           l.find(" bytes held, the most allowed: refusing a large body of 1000 bytes from 127.0.0.3:") !=
               std::string::npos;
  })) << ::testing::PrintToString(lines);
}

// A small body that finds no room waits for some: it is read once a body
// holding room is done, and refused (503) only when none comes in its time.
TEST_F(SmallBodiesServerTest, SmallBodiesWaitForRoom) {
  std::string answer;
  std::vector<int> held;
  held.push_back(bodyFrom("127.0.0.2", port_, 1000, 900, &answer));
  ASSERT_EQ(StatusLine(answer), "HTTP/1.1 100 Continue");
  // The server may take the large body's bytes in more than one read: the
  // small bodies come once it holds them all (room for its declared 1000),
  // when a large body of 600 no longer fits.
  ASSERT_TRUE(korvane_test::WaitUntil([&] {
    std::string probe;
    ::close(bodyFrom("127.0.0.8", port_, 600, 0, &probe));
    return StatusLine(probe) == "HTTP/1.1 503 Service Unavailable";
  }));
  for (const char* from : {"127.0.0.3", "127.0.0.4"}) {
    held.push_back(bodyFrom(from, port_, 400, 399, &answer));
    ASSERT_EQ(StatusLine(answer), "HTTP/1.1 100 Continue") << from;
  }
  // 1700 bytes held once the server has read them: a body of 400 finds no
  // room, and its header gets no answer while it waits.
  int waiter = -1;
  ASSERT_TRUE(korvane_test::WaitUntil([&] {
    if (waiter >= 0) ::close(waiter);
    waiter = korvane_test::ConnectLoopbackFrom("127.0.0.5", port_);
    SendAll(waiter, "POST /hello HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 400\r\n\r\n");
    std::string said;
    return !ReadMore(waiter, &said, 300);
  }));
  std::string pending;
  SendAll(held[1], "x");
  EXPECT_EQ(ReadReply(held[1], &pending).body, "hello POST 400 ");
  // Its room given back, the waiting body is let in.
  pending.clear();
  EXPECT_EQ(ReadReply(waiter, &pending).status, 100);
  SendAll(waiter, std::string(400, 'w'));
  EXPECT_EQ(ReadReply(waiter, &pending).body, "hello POST 400 ");
  ::close(waiter);

  // Filled again, and no room comes: refused once it waited its time.
  held.push_back(bodyFrom("127.0.0.6", port_, 400, 399, &answer));
  ASSERT_EQ(StatusLine(answer), "HTTP/1.1 100 Continue");
  int late = -1;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(korvane_test::WaitUntil([&] {
    if (late >= 0) ::close(late);
    t0 = std::chrono::steady_clock::now();
    late = korvane_test::ConnectLoopbackFrom("127.0.0.7", port_);
    SendAll(late, "POST /hello HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 400\r\n\r\n");
    std::string said;
    return !ReadMore(late, &said, 300);
  }));
  pending.clear();
  const Reply refused = ReadReply(late, &pending, 5000);
  EXPECT_EQ(refused.status, 503);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
  ::close(late);
  for (int fd : held) ::close(fd);
}

// A POST of length bytes to /hello from the given loopback address whose
// body keeps coming: first bytes at once, then step bytes every `every` on
// a thread of its own until it is whole (or Rest sends what is left at
// once); Reply waits for that and reads the answer.
class pacedBody {
 public:
  pacedBody(const std::string& from, int port, std::size_t length, std::size_t first, std::size_t step,
            std::chrono::milliseconds every)
      : fd_(korvane_test::ConnectLoopbackFrom(from, port)), length_(length) {
    SendAll(fd_, "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
                     std::string(first, 'p'));
    sent_ = first;
    thread_ = std::thread([this, step, every] {
      while (sent_ < length_ && !rest_.load()) {
        std::this_thread::sleep_for(every);  // not a wait: the body's pace
        const std::size_t n = std::min(step, length_ - sent_);
        if (!SendAll(fd_, std::string(n, 'p'))) return;
        sent_ += n;
      }
      if (sent_ < length_ && SendAll(fd_, std::string(length_ - sent_, 'p'))) sent_ = length_;
    });
  }
  ~pacedBody() {
    Rest();
    ::close(fd_);
  }
  // Has the rest of the body sent at once.
  void Rest() {
    rest_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Reply Answer() {
    Rest();
    std::string pending;
    return ReadReply(fd_, &pending);
  }

 private:
  const int fd_;
  const std::size_t length_;
  std::size_t sent_ = 0;  // the thread's once it runs
  std::atomic<bool> rest_{false};
  std::thread thread_;
};

// A small body that finds no room has the body making the least progress
// cut off for it, one arriving slower than the least pace (told 408,
// logged), and is read at once; a body that keeps coming keeps its room.
TEST_F(SlowBodiesServerTest, ABodyThatFindsNoRoomTakesItFromTheSlowest) {
  util::log::StartCapture();
  // 10 bytes a second; the server's claim grows to its declared length with
  // the first of them (it doubles what the first bytes took).
  pacedBody going("127.0.0.2", port_, 1000, 915, 1, 100ms);
  std::string answer;
  const int stalled = bodyFrom("127.0.0.3", port_, 1000, 999, &answer);
  ASSERT_EQ(StatusLine(answer), "HTTP/1.1 100 Continue");
  // Both hold their room (the one that keeps coming its declared length, once grown).
  ASSERT_TRUE(korvane_test::WaitUntil([&] {
    return server_->Bodies().Held("127.0.0.2") == 1000 && server_->Bodies().Held("127.0.0.3") >= 999;
  }));
  std::this_thread::sleep_for(1100ms);  // not a wait: the stalled body's last byte lies a whole rate window back
  const int report = bodyFrom("127.0.0.4", port_, 100, 100, &answer);
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 100 Continue");
  std::string pending;
  EXPECT_EQ(ReadReply(report, &pending).body, "hello POST 100 ");
  std::string said;
  EXPECT_TRUE(ClosedAfterReply(stalled, 5000, &said));
  EXPECT_EQ(StatusLine(said), "HTTP/1.1 408 Request Timeout");
  EXPECT_EQ(going.Answer().body, "hello POST 1000 ");
  ::close(report);
  ::close(stalled);
  EXPECT_TRUE(korvane_test::WaitUntil([&] { return server_->Bodies().Held() == 0; }));
  const auto lines = util::log::Captured();
  util::log::StopCapture();
  const std::string start = "web: test: request body from 127.0.0.3:";
  const std::string end = " came slower than 2 bytes a second (999 bytes read): cut off to make room for another";
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) {
                            return l.rfind(start, 0) == 0 && l.size() > end.size() &&
                                   l.compare(l.size() - end.size(), end.size(), end) == 0;
                          }),
            1)
      << ::testing::PrintToString(lines);
}

// Bodies that keep coming above the least pace are never cut off to make
// room, however long they take: a small body that finds no room then waits
// its time and is refused.
TEST_F(SlowBodiesServerTest, BodiesThatKeepComingKeepTheirRoom) {
  pacedBody first("127.0.0.2", port_, 1000, 915, 1, 100ms);  // 10 bytes a second: 8.5 s for the rest
  pacedBody second("127.0.0.3", port_, 1000, 915, 1, 100ms);
  ASSERT_TRUE(korvane_test::WaitUntil([&] { return server_->Bodies().Held() == 2000; }));
  std::string answer;
  ::close(bodyFrom("127.0.0.4", port_, 100, 100, &answer));
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(first.Answer().body, "hello POST 1000 ");
  EXPECT_EQ(second.Answer().body, "hello POST 1000 ");
}

// Several addresses each keep bodies trickling in (cut off and sent again)
// while others post whole bodies: the whole bodies are answered (200, or
// 503 when no room came in time), never cut off; trickled ones are cut off
// or refused; and once all are done the room holds nothing.
TEST_F(SlowBodiesServerTest, SlowAndWholeBodiesOfSeveralAddressesRaceForTheRoom) {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<std::string, std::map<int, int>> statuses;  // guarded by mu: kind -> status -> count
  auto count = [&](const std::string& kind, int status) {
    std::lock_guard lock(mu);
    ++statuses[kind][status];
  };
  std::vector<std::thread> clients;
  for (int a = 2; a <= 5; ++a) {
    const std::string from = "127.0.0." + std::to_string(a);
    for (int i = 0; i < 2; ++i) {
      clients.emplace_back([&, from] {
        while (!stop.load()) {
          const int fd = korvane_test::ConnectLoopbackFrom(from, port_);
          if (fd < 0) continue;
          SendAll(fd, "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n" + std::string(450, 's'));
          // What the server says before it closes the connection (no more
          // comes), unless the race ends first.
          std::string said;
          for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (stop.load() || (::poll(&p, 1, 100) == 1 && !ReadMore(fd, &said, 0))) break;
          }
          if (!stop.load()) count("trickled", said.size() >= 12 ? std::stoi(said.substr(9, 3)) : 0);
          ::close(fd);
        }
      });
    }
    for (int i = 0; i < 3; ++i) {
      clients.emplace_back([&, from] {
        while (!stop.load()) {
          const int fd = korvane_test::ConnectLoopbackFrom(from, port_);
          if (fd >= 0) count("whole", FetchOn(fd, Post("/hello", std::string(300, 'w'))).status);
        }
      });
    }
  }
  std::this_thread::sleep_for(4s);  // not a wait: how long the clients race
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_TRUE(korvane_test::WaitUntil([&] { return server_->Bodies().Held() == 0; }))
      << server_->Bodies().Held() << " bytes still held";
  std::lock_guard lock(mu);
  const std::string seen = ::testing::PrintToString(statuses);
  for (const auto& [status, n] : statuses["whole"]) EXPECT_TRUE(status == 200 || status == 503) << seen;
  for (const auto& [status, n] : statuses["trickled"]) {
    EXPECT_TRUE(status == 408 || status == 503 || status == 0) << seen;
  }
  EXPECT_GT(statuses["whole"][200], 0) << seen;
  EXPECT_GT(statuses["trickled"][408], 0) << seen;
}

// A HEAD request that declares a body and sends none is answered at once
// (the body is not read), and the connection closes.
TEST_F(HttpServerTest, HeadWithADeclaredBodyIsAnsweredAtOnce) {
  const int fd = Connect(port_);
  SendAll(fd, "HEAD /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos && ReadMore(fd, &head, 5000)) {
  }
  EXPECT_EQ(StatusLine(head), "HTTP/1.1 200 OK");
  EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
  EXPECT_TRUE(ClosedByPeer(fd, 5000));
  ::close(fd);
}

// Once a connection was closed to make room, a header keeps the shorter
// time for that long, even when the server is below its bound again.
TEST_F(HeaderTimeAfterRoomServerTest, TheShorterHeaderTimeHoldsForAWhileAfterRoomWasMade) {
  const int oldest = idleConnection(port_);
  std::this_thread::sleep_for(100ms);  // not a wait: it orders the connections' ages
  const int second = idleConnection(port_);
  std::this_thread::sleep_for(100ms);  // not a wait: as above
  const int half = Connect(port_);
  SendAll(half, "GET /hello HTTP/1.1\r\nHost: x\r\n");
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);  // not a wait: room is made a while after the header began
  // At the bound: the oldest makes room; then the server is below it.
  EXPECT_EQ(Fetch(port_, Get("/hello")).status, 200);
  EXPECT_TRUE(ClosedByPeer(oldest, 5000));
  ::close(second);
  std::string said;
  EXPECT_TRUE(ClosedAfterReply(half, 4800 - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                  std::chrono::steady_clock::now() - t0)
                                                                  .count()),
                               &said))
      << "still open 4.8 s after its header began";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1800ms);
  EXPECT_EQ(StatusLine(said), "HTTP/1.1 408 Request Timeout");
  ::close(oldest);
  ::close(half);
}

// A whole request and the start of the next in one write: after the first
// reply the second's header is tracked like any other, so it is cut off
// after the header time ...
TEST_F(HeaderTimeServerTest, AHeaderBegunWithThePreviousRequestIsTimed) {
  const int fd = Connect(port_);
  SendAll(fd, Get("/hello") + "GET /hello HTTP/1.1\r\nHost: x\r\n");
  std::string pending;
  EXPECT_EQ(ReadReply(fd, &pending).body, "hello GET 0 ");
  const auto t0 = std::chrono::steady_clock::now();
  std::string said;
  EXPECT_TRUE(ClosedAfterReply(fd, 5000, &said));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(StatusLine(pending + said), "HTTP/1.1 408 Request Timeout");
  ::close(fd);
}

// ... and closed to make room when it has waited longest.
TEST_F(CappedServerTest, AHeaderBegunWithThePreviousRequestMakesRoom) {
  const int fd = Connect(port_);
  SendAll(fd, Get("/hello") + "GET /hello HTTP/1.1\r\nHost: x\r\n");
  std::string pending;
  EXPECT_EQ(ReadReply(fd, &pending).body, "hello GET 0 ");
  std::vector<int> idle;
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(100ms);  // not a wait: it orders the connections' ages
    idle.push_back(idleConnection(port_));
  }
  EXPECT_EQ(Fetch(port_, Get("/hello")).status, 200);
  std::string said;
  EXPECT_TRUE(ClosedAfterReply(fd, 5000, &said));
  EXPECT_EQ(StatusLine(pending + said), "HTTP/1.1 408 Request Timeout");
  for (int i : idle) {
    ASSERT_TRUE(SendAll(i, Get("/hello")));
    std::string more;
    EXPECT_EQ(ReadReply(i, &more).status, 200);
    ::close(i);
  }
  ::close(fd);
}

// The lines of a request go through the server's request limiter, keyed by
// the client and the line's kind, their values cut: a flood of one kind
// writes a few lines and a count, and another kind still gets its lines.
TEST_F(LimitedServerTest, RequestLinesAreLimitedPerKindAndTheirValuesCut) {
  util::log::StartCapture();
  const std::string value(1000, 'v');
  auto queryLines = [] {
    const auto lines = util::log::Captured();
    return std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.rfind("test: query [", 0) == 0; });
  };
  // One request after another on one connection (new connections each time
  // could meet the bound of 3 before the server saw the last ones close),
  // until the limiter held a line back: each request writes its line before
  // its answer, and five a second pass.
  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  std::string pending;
  long sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + korvane_test::kPatience;
  while (queryLines() == sent && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(SendAll(fd, Get("/log?" + value)));
    ASSERT_EQ(ReadReply(fd, &pending).body, "logged") << sent;
    ++sent;
  }
  ASSERT_TRUE(SendAll(fd, Get("/log-other?x")));
  EXPECT_EQ(ReadReply(fd, &pending).body, "logged");
  ::close(fd);
  // The count names the last line held back, as written, cut (never "[{}]").
  const std::string cut = "test: query [" + value.substr(0, util::log::kCutAbove) + "...(cut, 1000 bytes)]";
  const std::string summary = "similar lines suppressed for [127.0.0.1 " + util::log::Cut(cut) + "]";
  std::vector<std::string> lines;
  EXPECT_TRUE(korvane_test::WaitUntil([&] {
    lines = util::log::Captured();
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(summary) != std::string::npos; });
  }));
  util::log::StopCapture();
  long written = 0;
  bool other = false;
  for (const auto& l : lines) {
    if (l.rfind("test: query [", 0) == 0) {
      ++written;
      EXPECT_EQ(l, cut);
    }
    other = other || l == "test: other kind [x]";
  }
  EXPECT_GE(written, 5);
  EXPECT_LT(written, sent);
  EXPECT_TRUE(other);
}

// The tasks of this process.
rlim_t tasksNow() {
  rlim_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Under a task limit that leaves room for two connection threads, with two
// idle keep-alive connections open: a third connection is served (exit 0)
// once the longest idle one is closed to make room for its thread. Gives up
// root for uid first, since the task limit does not hold for root.
[[noreturn]] void servedUnderTaskLimit(uid_t uid) {
  auto fail = [](const char* why) {
    std::fprintf(stderr, "%s\n", why);
    std::_Exit(1);
  };
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
    fail("cannot take the user id");
  }
  auto server = std::make_shared<HttpServer>(
      "test", [](ResponseWriter& w, Request&) { w.Write("hello"); },
      ServerOptions{.maxConns = 100, .requestTime = 10s});
  if (server->ListenAndServe("127.0.0.1:0", true)) fail("cannot listen");
  const rlim_t allowed = tasksNow() + 2;
  const rlimit lim{allowed, allowed};
  if (::setrlimit(RLIMIT_NPROC, &lim) != 0) fail("cannot set the task limit");
  std::vector<int> idle;
  for (int i = 0; i < 2; ++i) {
    idle.push_back(idleConnection(server->Port()));
    std::this_thread::sleep_for(100ms);  // not a wait: it makes idle[0] the one idle longest
  }
  if (Fetch(server->Port(), Get("/hello")).body != "hello") fail("a connection without a thread was not served");
  if (!ClosedByPeer(idle[0], 5000)) fail("the longest idle connection was not closed");
  std::string pending;
  if (!SendAll(idle[1], Get("/hello")) || ReadReply(idle[1], &pending).body != "hello") {
    fail("the other idle connection was not served");
  }
  std::_Exit(0);
}

TEST(TaskLimitTest, AConnectionWithoutAThreadMakesRoomAsAtTheBound) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A user id of this run alone: the task limit counts every task of the user.
  const uid_t uid = 61000 + static_cast<uid_t>(::getpid() % 4000);
  EXPECT_EXIT(servedUnderTaskLimit(uid), ::testing::ExitedWithCode(0), "");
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
