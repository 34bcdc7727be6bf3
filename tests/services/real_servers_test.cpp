// Each monitor against the real server it watches, started by the test on a
// free loopback port in a temporary folder: Redis 7 (with and without a
// password), memcached, HAProxy in front of nginx, PHP-FPM behind nginx,
// nginx for HTTP URL checks, and a fake Docker engine on a unix socket.
// Samples are compared with what the server itself counts. Bare TCP peers
// play the Redis and memcached servers that misbehave: endless or flooding
// replies, and replies that stop halfway.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "models/services.h"
#include "services/docker/docker.h"
#include "services/haproxy/haproxy.h"
#include "services/httpurl/httpurl.h"
#include "services/memcache/memcache.h"
#include "services/phpfpm/phpfpm.h"
#include "services/redis/client.h"
#include "services/redis/redis.h"
#include "services/tcp_conn.h"
#include "../common/wait.h"
#include "scheduled_services.h"
#include "servers.h"
#include "util/http_client.h"
#include "util/log.h"

namespace {

using namespace std::chrono_literals;
using services_test::FakeHttpServer;
using services_test::FakeReply;
using services_test::FakeRequest;

// Runs one collection and flattens its samples into a map from metric name to value. When err is
// given, the error is handed back for the caller to check. Otherwise any error fails the test. A
// metric name that appears twice keeps its last value, so the size checks in the tests count
// distinct metric names.
std::map<std::string, double> collect(services::serviceImpl& m, util::Error* err = nullptr) {
  auto [samples, e] = m.CollectData();
  if (err) *err = e;
  else EXPECT_FALSE(e) << e.Message();
  std::map<std::string, double> out;
  for (const auto& s : samples) out[s.Metric] = s.Datapoint.Value;
  return out;
}

std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

// Suites derived from this fixture inherit the static set-up, so the HTTP client library is
// initialised once per suite before any monitor runs.
class RealServers : public ::testing::Test {
 protected:
  // A util::Error that converts to false means success, here and in every ASSERT_FALSE on an error
  // below.
  static void SetUpTestSuite() { ASSERT_FALSE(util::http::GlobalInit()); }
};

// ---- Redis ----

TEST_F(RealServers, RedisWithoutPassword) {
  services_test::Redis redis;
  ASSERT_TRUE(redis.Start()) << redis.Error();
  // Three keys, k0 to k2. Each exchange waits for the reply line's "\r\n", so all keys exist
  // before the first collection.
  for (int i = 0; i < 3; i++) services_test::TcpExchange(redis.Port(), "SET k" + std::to_string(i) + " v\r\n", "\r\n");
  // Hits and misses are counted since the server started, so only their rise between two
  // collections is compared.
  auto before = collect(*redis::Connect(addr(redis.Port()), ""));
  // k0 and k1 are hits and "nope" is a miss. The exchange waits for "$-1\r\n", the nil reply to
  // the missing key, which comes last.
  services_test::TcpExchange(redis.Port(), "GET k0\r\nGET k1\r\nGET nope\r\n", "$-1\r\n");
  auto after = collect(*redis::Connect(addr(redis.Port()), ""));
  EXPECT_EQ(after["redis.items.current"], 3);
  EXPECT_EQ(after["redis.hits"] - before["redis.hits"], 2);
  EXPECT_EQ(after["redis.misses"] - before["redis.misses"], 1);
  EXPECT_GT(after["redis.memory.used"], 0);
  // Eight distinct metric names per Redis collection.
  EXPECT_EQ(after.size(), 8u);

  util::Error err;
  // A password sent to a server without one must fail, and the error text must not repeat the
  // password.
  collect(*redis::Connect(addr(redis.Port()), "unwanted"), &err);
  ASSERT_TRUE(err) << "a password sent to a server that has none";
  EXPECT_EQ(err.Message().find("unwanted"), std::string::npos) << err.Message();

  redis.Stop();
  // After Stop nothing listens on the port, so the connection attempt is refused.
  collect(*redis::Connect(addr(redis.Port()), ""), &err);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("connection refused"), std::string::npos) << err.Message();
}

TEST_F(RealServers, RedisPasswordWithBlanksAndLineBreaksInjectsNothing) {
  // Blanks and CRLF inside the password. Written raw into the command stream, they would split it
  // into extra commands, one of them FLUSHALL, which would drop the key set below.
  const std::string password = "two words\r\nFLUSHALL\r\n";
  services_test::Redis redis;
  ASSERT_TRUE(redis.Start(password)) << redis.Error();
  // One key, set through an authenticated exchange of our own.
  std::string set = redis::AuthCommand(password) + "SET keep 1\r\n";
  std::string reply = services_test::TcpExchange(redis.Port(), set, "+OK\r\n+OK\r\n");
  ASSERT_NE(reply.find("+OK\r\n+OK\r\n"), std::string::npos) << reply;

  auto m = collect(*redis::Connect(addr(redis.Port()), password));
  // One key left shows both that authentication worked and that no injected FLUSHALL ran.
  EXPECT_EQ(m["redis.items.current"], 1) << "authenticated, and nothing was flushed";

  util::Error err;
  // The server's WRONGPASS error reaches the caller, but the password that was tried must not.
  collect(*redis::Connect(addr(redis.Port()), "wrong-pass"), &err);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("WRONGPASS"), std::string::npos) << err.Message();
  EXPECT_EQ(err.Message().find("wrong-pass"), std::string::npos) << err.Message();

  // Without a password the server answers NOAUTH.
  collect(*redis::Connect(addr(redis.Port()), ""), &err);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("NOAUTH"), std::string::npos) << err.Message();
  // After the failed attempts the key is still there, so none of them ran a command.
  m = collect(*redis::Connect(addr(redis.Port()), password));
  EXPECT_EQ(m["redis.items.current"], 1);
}

TEST_F(RealServers, AnEndlessRedisReplyLineFailsBeforeFillingMemory) {
  // A peer that answers every command with a status line that never ends.
  std::atomic<std::size_t> sent{0};
  services_test::TcpPeer peer([&](services_test::TcpPeer& p, int fd) {
    // The first chunk starts with "+", a status reply, and is 8192 bytes long like every later
    // chunk. No chunk ever contains CRLF, so the line never ends.
    std::string chunk = "+" + std::string(8191, 'x');
    // Stops when the client closes; at most 64 MiB either way.
    while (sent < (64u << 20) && p.SendAll(fd, chunk)) {
      sent += chunk.size();
      chunk.assign(8192, 'x');
    }
  });
  ASSERT_TRUE(peer.Start());
  util::Error err;
  const auto start = std::chrono::steady_clock::now();
  collect(*redis::Connect(peer.Address(), ""), &err);
  const auto took = std::chrono::steady_clock::now() - start;
  peer.Stop();
  ASSERT_TRUE(err);
  // The exact message shows the reply was cut off by its size, not by a time limit or a network
  // error.
  EXPECT_EQ(err.Message(), "redis response too long");
  // Under four seconds means the size bound fired, not the five-second read limit seen in the hang
  // test.
  EXPECT_LT(took, 4s) << "no wait for the read limit";
  // Fewer than 64 MiB sent shows the client closed before the peer reached its own cap.
  EXPECT_LT(sent.load(), std::size_t{64u << 20});
}

// ---- the text protocols' connection ----

TEST_F(RealServers, APassedDeadlineEndsReadsAndWritesThoughTheyCouldGoOn) {
  services_test::TcpPeer peer([](services_test::TcpPeer& p, int fd) {
    // 100 bytes, then the connection is held open for up to 30 seconds, so data stays waiting and
    // writes have room.
    if (p.SendAll(fd, std::string(100, 'a'))) p.WaitForClose(fd, 30s);
  });
  ASSERT_TRUE(peer.Start());
  services::TcpConn conn;
  ASSERT_FALSE(conn.Dial(peer.Address(), 5s));
  conn.SetReadDeadline(services::TcpConn::Clock::now() + 30s);
  char buf[10];
  // With a future deadline, the read returns the full 10 bytes of buffer.
  auto [n, err] = conn.Read(buf, sizeof buf);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(n, sizeof buf);

  // 90 bytes wait and the send buffer has room, yet the deadlines have passed.
  const auto passed = services::TcpConn::Clock::now() - 1ms;
  conn.SetReadDeadline(passed);
  // 90 bytes are still waiting, yet the read must fail. The deadline is checked before the data is
  // used.
  auto [more, rerr] = conn.Read(buf, sizeof buf);
  EXPECT_EQ(rerr.Message(), "read tcp " + peer.Address() + ": i/o timeout") << more << " bytes read";
  conn.SetWriteDeadline(passed);
  // The same holds for writes, with "write tcp <address>: i/o timeout" in place of "read tcp".
  EXPECT_EQ(conn.WriteAll("stats\r\n").Message(), "write tcp " + peer.Address() + ": i/o timeout");
}

// ---- memcached ----

// Peers that never finish their stats reply: one that streams lines as fast
// as it can, one that stops answering halfway. Each collection ends with an
// error and a log line, never with the statistics read so far.
class MemcachedPeers : public RealServers {
 protected:
  // What one exchange left behind: its error, how many statistics it returned, and the log lines
  // written during it.
  struct Outcome {
    util::Error err;
    std::size_t stats = 0;
    std::vector<std::string> log;
  };
  // Capture is started before getMCStats and read before it is stopped, so only lines from this
  // one call are compared.
  static Outcome exchange(const std::string& address, std::chrono::milliseconds limit) {
    util::log::StartCapture();
    auto [stats, err] = memcache::getMCStats(address, limit);
    Outcome out{err, stats.size(), util::log::Captured()};
    util::log::StopCapture();
    return out;
  }
  // Streams numbered lines made by line(i) after the request, until the
  // client goes or max bytes are sent; *sent counts the bytes.
  static services_test::TcpPeer::Script streaming(std::function<std::string(std::size_t)> line, std::size_t max,
                                                  std::atomic<std::size_t>* sent) {
    // The line maker is moved into the script. The counter is shared through the pointer, so the
    // test reads it after the peer stops.
    return [line = std::move(line), max, sent](services_test::TcpPeer& p, int fd) {
      // The flood starts only once the client has sent its request.
      if (!p.ReadUntil(fd, "stats\r\n")) return;
      std::string burst;
      // The loop ends once max bytes have been counted as sent, or earlier when a send fails.
      for (std::size_t i = 0; *sent < max; ++i) {
        burst += line(i);
        // Lines are batched into bursts of at least 64 KiB. "STAT name_0 0\r\n" is 15 bytes, so a
        // short-line burst holds thousands of lines. A long line is about 60010 bytes, so two of
        // them (120020 bytes) make a burst.
        if (burst.size() < 64 * 1024) continue;
        if (!p.SendAll(fd, burst)) return;
        *sent += burst.size();
        burst.clear();
      }
    };
  }
};

TEST_F(MemcachedPeers, AReplyPastItsBoundFailsAtOnce) {
  // 32 << 20 = 33554432 bytes, far above either bound, so the client must stop reading before the
  // peer runs out.
  constexpr std::size_t kFlood = std::size_t{32} << 20;  // what the peer sends at most
  struct Case {
    const char* what;
    std::function<std::string(std::size_t)> line;
    std::string error;  // after "stats reply from <address> "
  } cases[] = {
      {"short distinct stat lines", [](std::size_t i) { return fmt::format("STAT name_{} {}\r\n", i, i); },
       fmt::format("has more than {} lines", memcache::kMaxReplyLines)},
      {"long stat lines", [](std::size_t i) { return fmt::format("STAT k{} {}\r\n", i, std::string(60000, '7')); },
       fmt::format("is longer than {} bytes", memcache::kMaxReplyBytes)},
  };
  for (const Case& c : cases) {
    std::atomic<std::size_t> sent{0};
    services_test::TcpPeer peer(streaming(c.line, kFlood, &sent));
    ASSERT_TRUE(peer.Start());
    // A limit no collection of the bound comes near, so the bound ends it.
    const Outcome out = exchange(peer.Address(), 60s);
    peer.Stop();
    ASSERT_TRUE(out.err) << c.what << ": the flood was read to its end as a success";
    const std::string want = "stats reply from " + peer.Address() + " " + c.error;
    EXPECT_EQ(out.err.Message(), want) << c.what;
    // Exactly one log line, which is the error prefixed with "memcache: read error: ".
    EXPECT_EQ(out.log, std::vector<std::string>{"memcache: read error: " + want}) << c.what;
    // No statistics at all: lines read before the bound are thrown away, not returned.
    EXPECT_EQ(out.stats, 0u) << c.what;
  }
}

TEST_F(MemcachedPeers, APeerThatStopsAnsweringEndsTheCollectionAtItsLimit) {
  std::atomic<bool> clientClosed{false};
  services_test::TcpPeer peer([&](services_test::TcpPeer& p, int fd) {
    // Two complete STAT lines but no closing line, then nothing more.
    if (!p.ReadUntil(fd, "stats\r\n") || !p.SendAll(fd, "STAT pid 1\r\nSTAT uptime 5\r\n")) return;
    // Silent from here on; ends by itself after half a minute at most.
    clientClosed = p.WaitForClose(fd, 30s);
  });
  ASSERT_TRUE(peer.Start());
  // A one-second limit bounds the wait for the missing rest of the reply.
  const Outcome out = exchange(peer.Address(), 1s);
  ASSERT_TRUE(out.err) << "the reply so far was taken as the statistics";
  // The timeout is the error. The two statistics already received are not passed off as a result.
  EXPECT_EQ(out.err.Message(), "read tcp " + peer.Address() + ": i/o timeout");
  EXPECT_EQ(out.log, std::vector<std::string>{"memcache: read error: read tcp " + peer.Address() + ": i/o timeout"});
  // The client must close the connection itself after giving up, not leave it for the peer to end.
  EXPECT_TRUE(korvane_test::WaitUntil([&] { return clientClosed.load(); }))
      << "the client waited for the peer to close";
  peer.Stop();
}

TEST_F(RealServers, MemcachedCountsExactly) {
  services_test::Memcached mc;
  ASSERT_TRUE(mc.Start()) << mc.Error();
  auto before = collect(*memcache::Connect(addr(mc.Port())));
  std::string cmds;
  // Five stores of the one-byte value "x", with flags 0 and no expiry.
  for (int i = 0; i < 5; i++) cmds += "set k" + std::to_string(i) + " 0 0 1\r\nx\r\n";
  // Three reads of stored keys, all hits.
  for (int i = 0; i < 3; i++) cmds += "get k" + std::to_string(i) + "\r\n";
  // Two reads of keys never stored are misses. "quit" then ends the session on the server side.
  cmds += "get nope1\r\nget nope2\r\nquit\r\n";
  services_test::TcpExchange(mc.Port(), cmds);
  auto after = collect(*memcache::Connect(addr(mc.Port())));
  EXPECT_EQ(after["memcache.commands.set"] - before["memcache.commands.set"], 5);
  EXPECT_EQ(after["memcache.get.hits"] - before["memcache.get.hits"], 3);
  EXPECT_EQ(after["memcache.get.misses"] - before["memcache.get.misses"], 2);
  // The server is fresh and nothing expires, so the item count is absolute rather than a rise.
  EXPECT_EQ(after["memcache.items.current"], 5);
  // 22 distinct metric names per memcached collection.
  EXPECT_EQ(after.size(), 22u);
}

// ---- hangs ----

TEST_F(RealServers, AServerThatNeverAnswersEndsAtTheLimit) {
  // Every HTTP request is left without an answer.
  FakeHttpServer silent([](const FakeRequest&) { return FakeReply::Hang(); });
  ASSERT_TRUE(silent.StartTcp());
  // The text protocols never get a reply either: a bare TCP listener.
  int port = silent.Port();
  auto start = std::chrono::steady_clock::now();
  util::Error err;
  collect(*redis::Connect(addr(port), ""), &err);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("i/o timeout"), std::string::npos) << err.Message();
  // Between 4.9 and 7 seconds: Redis gives up near five seconds, not at once and not much later.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7s);

  start = std::chrono::steady_clock::now();
  collect(*memcache::Connect(addr(port)), &err);
  took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  // memcached reports the bare read timeout with the dialled address.
  EXPECT_EQ(err.Message(), "read tcp " + addr(port) + ": i/o timeout");
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7s);

  start = std::chrono::steady_clock::now();
  auto [m, cerr] = phpfpm::Create(silent.Url("/status"));
  ASSERT_FALSE(cerr);
  collect(*m, &err);
  took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("timed out"), std::string::npos) << err.Message();
  // For PHP-FPM only an upper bound is checked, and the error must say it timed out.
  EXPECT_LT(took, 7s);
}

// ---- nginx: HTTP URL, PHP-FPM, HAProxy ----

class WebServers : public RealServers {
 protected:
  void SetUp() override {
    // Kept, not asserted, so tests that need no PHP-FPM still run. PhpFpmStatusPage asserts it.
    fpm_ok_ = fpm_.Start();
    // An nginx server block for the port nginx is given; {{ and }} are literal braces for fmt. /ok
    // returns the five bytes "hello", /moved redirects there, /missing is a 404, and /status is
    // handed to PHP-FPM's unix socket.
    auto blocks = [&](int port) {
      return fmt::format(R"(server {{
      listen 127.0.0.1:{0};
      location = /ok {{ return 200 "hello"; }}
      location = /moved {{ return 302 /ok; }}
      location = /missing {{ return 404; }}
      location = /status {{
        fastcgi_pass unix:{1};
        include /etc/nginx/fastcgi_params;
        fastcgi_param SCRIPT_NAME /status;
        fastcgi_param SCRIPT_FILENAME /status;
      }}
    }})",
                         port, fpm_.Socket());
    };
    // An assertion in SetUp ends the test before its body runs.
    ASSERT_TRUE(nginx_.Start(blocks)) << nginx_.Error();
    web_port_ = nginx_.Port();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(web_port_) + path; }

  services_test::PhpFpm fpm_;
  bool fpm_ok_ = false;
  services_test::Nginx nginx_;
  int web_port_ = 0;
};

// A back end whose name makes graph titles longer than a title may be:
// "BE <name> - Network Usage" has 66 characters, so the name is cut.
const std::string kLongBackend = "storefront-orders-api-backend-eu-west-1-primary";

// An HTTP front end and a TCP proxy in front of nginx, a back end with a long
// name that nothing uses, and a stats listener with the page at /haproxy.
std::string haproxyConfig(int http_port, int tcp_port, int stats_port, int web_port) {
  // {0} to {3} are the HTTP front end, the TCP proxy, the stats listener and nginx. {4} names a
  // back end that no front end uses. Each listen section makes a front end and a back end of the
  // same name, so tcp-in appears as both.
  return fmt::format(R"(global
  maxconn 100
defaults
  timeout connect 2s
  timeout client 5s
  timeout server 5s
frontend http-in.public
  mode http
  bind 127.0.0.1:{0}
  default_backend web
backend web
  mode http
  server nginx1 127.0.0.1:{3}
backend {4}
  mode http
  server nginx3 127.0.0.1:{3}
listen tcp-in
  mode tcp
  bind 127.0.0.1:{1}
  server nginx2 127.0.0.1:{3}
listen stats
  mode http
  bind 127.0.0.1:{2}
  stats enable
  stats uri /haproxy
)",
                     http_port, tcp_port, stats_port, web_port, kLongBackend);
}

TEST_F(WebServers, HttpUrlChecks) {
  // cls is the response class that should read 1, e.g. 2 for 2xx. length is the expected body
  // length, or -1 to leave it unchecked.
  struct Case {
    std::string method, path;
    int cls;
    double length;
  };
  const Case cases[] = {
      {"GET", "/ok", 2, 5},
      {"GET", "/moved", 2, 5},  // followed
      {"HEAD", "/ok", 2, 0},
      {"GET", "/missing", 4, -1},
  };
  for (const auto& c : cases) {
    models::ServiceConfig_HttpURL cfg;
    cfg.URL = url(c.path);
    cfg.Method = c.method;
    auto m = collect(*httpurl::Create(cfg));
    for (int i = 1; i <= 5; i++) {
      // Exactly one of the five class samples is 1, and the others are 0.
      EXPECT_EQ(m["http.response." + std::to_string(i) + "xx"], i == c.cls ? 1 : 0) << c.method << " " << c.path;
    }
    if (c.length >= 0) { EXPECT_EQ(m["http.response.length"], c.length) << c.path; }
    EXPECT_GT(m["http.response.time"], 0) << c.path;
  }
  models::ServiceConfig_HttpURL down;
  // An address on which nothing accepts connections.
  const korvane_test::LoopbackSocket closed = korvane_test::LoopbackSocket::ClosedTcp();
  // Credentials in the URL; the error text must not carry the password.
  down.URL = "http://user:hunter22@" + closed.Address() + "/";
  down.Method = "GET";
  util::Error err;
  collect(*httpurl::Create(down), &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("hunter22"), std::string::npos) << err.Message();
}

TEST_F(WebServers, PhpFpmStatusPage) {
  ASSERT_TRUE(fpm_ok_) << fpm_.Error();
  auto [mon, err] = phpfpm::Create(url("/status"));
  ASSERT_FALSE(err);
  auto first = collect(*mon);
  auto second = collect(*mon);
  // Five metric names per PHP-FPM collection.
  EXPECT_EQ(second.size(), 5u);
  // Exactly one accepted connection between the two collections: the second collection's own
  // status request.
  EXPECT_EQ(second["phpfpm.request-accept.count"] - first["phpfpm.request-accept.count"], 1)
      << "each status request is one accepted connection";
  // The test's PHP-FPM pool has two processes in all, whatever their state.
  EXPECT_EQ(second["phpfpm.process.count.active"] + second["phpfpm.process.count.idle"], 2);

  // Creating the monitor succeeds for any well-formed URL. The 404 page only fails at collection,
  // because it is not a JSON object.
  auto [html, herr] = phpfpm::Create(url("/missing"));
  ASSERT_FALSE(herr);
  util::Error cerr;
  collect(*html, &cerr);
  EXPECT_TRUE(cerr) << "a page that is no JSON object";
}

TEST_F(WebServers, HAProxyStatistics) {
  services_test::HAProxy hap;
  // Three free ports are passed to the config in the order HTTP front end, TCP proxy, stats
  // listener.
  ASSERT_TRUE(hap.Start(3, [&](const std::vector<int>& p) { return haproxyConfig(p[0], p[1], p[2], web_port_); }))
      << hap.Error();
  const int http_port = hap.Ports()[0], stats_port = hap.Ports()[2];
  auto [mon, err] = haproxy::Create("http://127.0.0.1:" + std::to_string(stats_port) + "/haproxy?stats");
  ASSERT_FALSE(err);
  auto before = collect(*mon);
  util::http::Client client;
  for (int i = 0; i < 10; i++) {
    util::http::Response r;
    ASSERT_FALSE(client.Get("http://127.0.0.1:" + std::to_string(http_port) + "/ok", &r));
  }
  // HAProxy counts a request when its stream ends, which on a busy machine
  // may come after the client has read the answer: the counters are read
  // until they show all ten (or the wait gives up).
  std::map<std::string, double> after;
  (void)korvane_test::WaitUntil([&, &mon = mon] {
    after = collect(*mon);
    // The front end "http-in.public" appears in metric names as "fe-http-inpublic", without the
    // dot, while graph titles keep it.
    return after["hap.http_code_2xx:fe-http-inpublic"] - before["hap.http_code_2xx:fe-http-inpublic"] >= 10 &&
           after["hap.http_code_2xx:be-web"] - before["hap.http_code_2xx:be-web"] >= 10 &&
           after["hap.sessions_total:fe-http-inpublic"] - before["hap.sessions_total:fe-http-inpublic"] >= 10;
  });
  // Exactly ten, not just at least ten, so nothing else passed through the front end.
  EXPECT_EQ(after["hap.http_code_2xx:fe-http-inpublic"] - before["hap.http_code_2xx:fe-http-inpublic"], 10);
  EXPECT_EQ(after["hap.http_code_2xx:be-web"] - before["hap.http_code_2xx:be-web"], 10);
  EXPECT_EQ(after["hap.sessions_total:fe-http-inpublic"] - before["hap.sessions_total:fe-http-inpublic"], 10);
  EXPECT_EQ(after["hap.active_servers:be-web"], 1);
  EXPECT_EQ(after.count("hap.sessions:fe-tcp-in"), 1u);
  // The TCP back end still gets queue and timing samples, but no HTTP code samples.
  EXPECT_EQ(after.count("hap.http_code_2xx:be-tcp-in"), 0u) << "a TCP back end has no HTTP samples";
  EXPECT_EQ(after.count("hap.avg_queue_time:be-tcp-in"), 1u);
  EXPECT_EQ(after.count("hap.avg_response_time:be-web"), 1u);

  auto [graphs, gerr] = mon->GetGraphs("lb");
  ASSERT_FALSE(gerr);
  std::vector<std::string> titles;
  for (const auto& g : graphs) titles.push_back(g.Name);
  for (const std::string& want : std::vector<std::string>{"FE http-in.public - HTTP Responses", "BE web - Timings",
                                                          "BE tcp-in - Servers",
                                                          "BE " + kLongBackend.substr(0, 44) + "\u2026 - Network Usage"}) {
    EXPECT_NE(std::find(titles.begin(), titles.end(), want), titles.end()) << want;
  }
  for (const auto& g : graphs) EXPECT_TRUE(g.IsValid(false)) << g.Name;

  // Creation succeeds; the bad path only shows at collection.
  auto [bad, berr] = haproxy::Create("http://127.0.0.1:" + std::to_string(stats_port) + "/nowhere");
  ASSERT_FALSE(berr);
  util::Error cerr;
  collect(*bad, &cerr);
  ASSERT_TRUE(cerr);
  // The URL in the message ends in ";csv", the form in which the monitor asks for the page. The
  // stats listener answers unknown paths with 503.
  EXPECT_EQ(cerr.Message(), "non-200 response from http://127.0.0.1:" + std::to_string(stats_port) +
                                "/nowhere;csv: 503 Service Unavailable");
}

// ---- TLS is verified ----

TEST_F(RealServers, HttpsMonitorsVerifyCertificates) {
  korvane_test::TempTree dir;
  services_test::TestCA ca;
  // The certificate authority lives only in the temporary folder, so nothing on the machine trusts
  // it.
  ASSERT_TRUE(ca.Make(dir.Path()));
  services_test::Nginx nginx;
  // nginx serves TLS with a certificate from that authority and answers every path with the JSON
  // object "{}".
  ASSERT_TRUE(nginx.StartTls(ca, R"(location / { return 200 "{}"; })")) << nginx.Error();
  const int port = nginx.Port();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/status";
  util::Error err;
  // The creation error in .second is not checked. Each collection overwrites err, so each check
  // sees only its own monitor.
  collect(*phpfpm::Create(url).first, &err);
  EXPECT_NE(err.Message().find("certificate"), std::string::npos) << err.Message();
  collect(*haproxy::Create(url).first, &err);
  EXPECT_NE(err.Message().find("certificate"), std::string::npos) << err.Message();
  models::ServiceConfig_HttpURL cfg;
  cfg.URL = url;
  cfg.Method = "GET";
  collect(*httpurl::Create(cfg), &err);
  EXPECT_NE(err.Message().find("certificate"), std::string::npos) << err.Message();
}

// ---- Docker (a fake engine on a unix socket) ----

class FakeEngine : public RealServers {
 protected:
  // df: the disk-usage answer; stats by container id (absent: 500).
  void Serve(std::string df, std::map<std::string, FakeReply> stats) {
    // df and stats are captured by value, so the handler owns its copies after Serve returns.
    engine_ = std::make_unique<FakeHttpServer>([df, stats](const FakeRequest& r) {
      if (r.target == "/v1.34/system/df") return FakeReply::Status(200, df);
      for (const auto& [id, reply] : stats) {
        // Container statistics are only answered for the exact target with ?stream=false. Any
        // other container gets the 500 below.
        if (r.target == "/v1.34/containers/" + id + "/stats?stream=false") return reply;
      }
      // This message text comes back in the monitor's log line for a failed container.
      return FakeReply::Status(500, R"({"message":"no such container"})");
    });
    ASSERT_TRUE(engine_->StartUnix(dir_.File("docker.sock")));
  }
  std::string Url() const { return "unix://" + dir_.File("docker.sock"); }

  korvane_test::TempTree dir_;
  std::unique_ptr<FakeHttpServer> engine_;
};

// The system counters are fixed at 2000 now and 1000 before, a delta of 1000. A cpu delta of 250
// is therefore a quarter of it, counted over the two percpu_usage entries because online_cpus is
// 0. Each body adds blkio read 10 and write 20, network rx 5 and tx 6, and two pids.
std::string statsBody(int cpu_now, int cpu_before, std::uint64_t mem) {
  return fmt::format(R"({{"read":"x","pids_stats":{{"current":2}},"memory_stats":{{"usage":{2}}},
    "blkio_stats":{{"io_service_bytes_recursive":[{{"major":8,"op":"Read","value":10}},{{"op":"Write","value":20}}]}},
    "networks":{{"eth0":{{"rx_bytes":5,"tx_bytes":6}}}},
    "cpu_stats":{{"cpu_usage":{{"total_usage":{0},"percpu_usage":[1,2]}},"system_cpu_usage":2000,"online_cpus":0}},
    "precpu_stats":{{"cpu_usage":{{"total_usage":{1}}},"system_cpu_usage":1000}}}})",
                     cpu_now, cpu_before, mem);
}

TEST_F(FakeEngine, ContainersInEachState) {
  // Capture starts before the server and the collection, so the failure line for "gone" is caught.
  util::log::StartCapture();
  // Four containers in four states. Statistics exist only for run1 and pause1, so "gone" gets the
  // 500.
  Serve(R"({"LayersSize":900,"Images":[{"Containers":2,"VirtualSize":500,"SharedSize":200}],
    "Containers":[{"Id":"run1","State":"running","SizeRw":10},{"Id":"pause1","State":"paused","SizeRw":1},
                  {"Id":"gone","State":"restarting","SizeRw":0},{"Id":"old","State":"exited","SizeRw":7}],
    "Volumes":[{"UsageData":{"Size":50,"RefCount":1}},{"Name":"nodata"}]})",
        {{"run1", FakeReply::Status(200, statsBody(1250, 1000, 100))},
         {"pause1", FakeReply::Status(200, statsBody(1000, 1000, 30))}});
  models::ServiceConfig_Docker cfg;
  cfg.URL = Url();
  auto m = collect(*docker::Create(cfg));
  auto lines = util::log::Captured();
  util::log::StopCapture();
  EXPECT_EQ(m.size(), 24u);
  EXPECT_EQ(m["docker.containers.count.running"], 1);
  EXPECT_EQ(m["docker.containers.count.exited"], 1);
  EXPECT_EQ(m["docker.containers.size.reclaimable"], 7);
  EXPECT_EQ(m["docker.images.size.reclaimable"], 600);
  EXPECT_EQ(m["docker.volumes.count.inactive"], 1) << "a volume without usage data";
  // 100 from run1 plus 30 from pause1. The 500 for "gone" adds nothing.
  EXPECT_EQ(m["docker.usage.memory"], 130) << "the failed container is left out";
  EXPECT_EQ(m["docker.usage.cpu-used.percent"], 25) << "(50 + 0) / 2: 250/1000 * 2 cpus";
  // Read bytes are summed: 10 from each of the two containers with statistics.
  EXPECT_EQ(m["docker.usage.disk.read"], 20);
  // Transmitted bytes are summed: 6 from each of the two containers with statistics.
  EXPECT_EQ(m["docker.usage.net.tx.bytes"], 12);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "docker: failed to fetch container stats for gone: Error response from daemon: no such "
                       "container"),
            1);
  std::vector<FakeRequest> seen = engine_->Requests();
  // Four requests: the disk usage, plus one statistics call for each of run1, pause1 and gone.
  EXPECT_EQ(seen.size(), 4u) << "the exited container is not asked";
}

TEST_F(FakeEngine, EmptyEngineAndFailures) {
  Serve(R"({"LayersSize":0,"Images":[],"Containers":[],"Volumes":null})", {});
  models::ServiceConfig_Docker cfg;
  cfg.URL = Url();
  auto m = collect(*docker::Create(cfg));
  // An empty engine still yields all 24 metric names, each of them 0.
  EXPECT_EQ(m.size(), 24u);
  for (const auto& [k, v] : m) EXPECT_EQ(v, 0) << k;

  // The server is destroyed, so nothing answers on the socket path.
  engine_.reset();
  util::Error err;
  collect(*docker::Create(cfg), &err);
  EXPECT_TRUE(err) << "no engine behind the socket";
}

TEST_F(FakeEngine, ManyContainersAtMostSixteenAtOnce) {
  std::string containers;
  std::map<std::string, FakeReply> stats;
  for (int i = 0; i < 40; i++) {
    if (i) containers += ",";
    containers += fmt::format(R"({{"Id":"c{}","State":"running","SizeRw":1}})", i);
    FakeReply r = FakeReply::Status(200, statsBody(1000, 1000, 1));
    // Each answer is delayed 50 ms, so 40 calls made one after another would take about two
    // seconds.
    r.delay = 50ms;
    stats["c" + std::to_string(i)] = r;
  }
  Serve(R"({"LayersSize":0,"Images":[],"Containers":[)" + containers + R"(],"Volumes":[]})", stats);
  models::ServiceConfig_Docker cfg;
  cfg.URL = Url();
  auto m = collect(*docker::Create(cfg));
  // One byte of memory for each of the 40 containers.
  EXPECT_EQ(m["docker.usage.memory"], 40);
  // At most 16 statistics calls open at once; one connection above that is allowed.
  EXPECT_LE(engine_->MaxOpen(), 16 + 1);
  EXPECT_GE(engine_->MaxOpen(), 8) << "fetched in parallel";
}

TEST_F(FakeEngine, AHangingStatsCallEndsAtItsLimit) {
  // The disk usage lists a single running container, and its statistics call never gets an answer.
  Serve(R"({"Containers":[{"Id":"stuck","State":"running"}]})", {{"stuck", FakeReply::Hang()}});
  docker::EngineLimits limits;
  limits.container_stats = 300ms;
  auto start = std::chrono::steady_clock::now();
  // Calling the collection directly with shortened limits so the hang ends after 300 ms.
  auto [samples, err] = docker::collect(Url(), limits);
  // One stuck container is no failure of the whole collection, and all 24 samples still come back.
  ASSERT_FALSE(err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(samples.size(), 24u);
}

// ---- the web monitors and the engine through the scheduler and storage ----

class ScheduledWebServers : public services_test::ScheduledServices {
 protected:
  void SetUp() override {
    // The scheduler and storage base is set up first.
    services_test::ScheduledServices::SetUp();
    // This fixture does not derive from RealServers, so it initialises the HTTP library itself.
    ASSERT_FALSE(util::http::GlobalInit());
    ASSERT_TRUE(fpm_.Start()) << fpm_.Error();
    ASSERT_TRUE(nginx_.Start([&](int port) {
      return fmt::format(R"(server {{
      listen 127.0.0.1:{0};
      location = /ok {{ return 200 "hello"; }}
      location = /status {{
        fastcgi_pass unix:{1};
        include /etc/nginx/fastcgi_params;
        fastcgi_param SCRIPT_NAME /status;
        fastcgi_param SCRIPT_FILENAME /status;
      }}
    }})",
                         port, fpm_.Socket());
    })) << nginx_.Error();
    web_port_ = nginx_.Port();
    ASSERT_TRUE(hap_.Start(3, [&](const std::vector<int>& p) { return haproxyConfig(p[0], p[1], p[2], web_port_); }))
        << hap_.Error();
    http_port_ = hap_.Ports()[0];
    stats_port_ = hap_.Ports()[2];
    engine_ = std::make_unique<FakeHttpServer>([](const FakeRequest& r) {
      if (r.target == "/v1.34/system/df") {
        return FakeReply::Status(200, R"({"LayersSize":900,"Images":[{"Containers":1,"VirtualSize":500,"SharedSize":200}],
          "Containers":[{"Id":"run1","State":"running","SizeRw":10}],"Volumes":[]})");
      }
      // Every request other than the disk usage gets the same statistics, with 64 bytes of memory.
      return FakeReply::Status(200, R"({"pids_stats":{"current":4},"memory_stats":{"usage":64}})");
    });
    ASSERT_TRUE(engine_->StartUnix(dir_.Path() + "/docker.sock"));
  }
  std::string web(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", web_port_, path); }

  services_test::PhpFpm fpm_;
  services_test::Nginx nginx_;
  services_test::HAProxy hap_;
  std::unique_ptr<FakeHttpServer> engine_;
  int web_port_ = 0, http_port_ = 0, stats_port_ = 0;
  const korvane_test::LoopbackSocket closed_ = korvane_test::LoopbackSocket::ClosedTcp();  // a site that is down
};

TEST_F(ScheduledWebServers, TwoCyclesThroughTheScheduler) {
  // Five services are stored with their JSON configs, then collected by the scheduler rather than
  // called directly.
  Add("site", models::kServiceHttpURL, fmt::format(R"({{"url":"{}","method":"GET"}})", web("/ok")));
  Add("site-down", models::kServiceHttpURL,
      fmt::format(R"({{"url":"http://watch:hunter22@{}/","method":"GET"}})", closed_.Address()));
  Add("fpm", models::kServicePHP_FPM, fmt::format(R"({{"url":"{}"}})", web("/status")));
  Add("lb", models::kServiceHAProxy, fmt::format(R"({{"url":"http://127.0.0.1:{}/haproxy"}})", stats_port_));
  Add("engine", models::kServiceDocker, fmt::format(R"({{"url":"unix://{}/docker.sock"}})", dir_.Path()));

  // One cycle, ten requests through the HAProxy front end, then a second cycle: the counters' rise
  // between the two stored values must be exactly those ten.
  Cycles(1);
  util::http::Client client;
  for (int i = 0; i < 10; i++) {
    util::http::Response r;
    ASSERT_FALSE(client.Get(fmt::format("http://127.0.0.1:{}/ok", http_port_), &r));
  }
  Cycles(1);

  auto list = Services();
  for (const char* ok : {"site", "fpm", "lb", "engine"}) {
    // An empty fetch log with a set timestamp marks a collection that succeeded.
    EXPECT_EQ(list[ok].LastFetchLog, "") << ok;
    EXPECT_NE(list[ok].LastFetchTS, 0u) << ok;
  }
  const std::string& down = list["site-down"].LastFetchLog;
  // "onnect" matches both "Connect" and "connect".
  EXPECT_NE(down.find("onnect"), std::string::npos) << down;
  EXPECT_EQ(down.find("hunter22"), std::string::npos) << down;

  // What the servers themselves count, between the two cycles.
  auto rise = [&](const std::string& service, const std::string& metric) {
    // Reported gives one stored value per cycle, so two values are required. -1 makes the caller's
    // comparison fail too when they are missing.
    auto v = Reported(service, metric);
    EXPECT_EQ(v.size(), 2u) << service << " " << metric;
    return v.size() == 2 ? v[1] - v[0] : -1;
  };
  EXPECT_EQ(rise("lb", "hap.http_code_2xx:fe-http-inpublic"), 10);
  EXPECT_EQ(rise("lb", "hap.http_code_2xx:be-web"), 10);
  EXPECT_EQ(rise("fpm", "phpfpm.request-accept.count"), 1) << "one status request per cycle";
  EXPECT_EQ(Reported("site", "http.response.2xx"), (std::vector<double>{1, 1}));
  EXPECT_EQ(Reported("site", "http.response.length"), (std::vector<double>{5, 5}));
  EXPECT_EQ(Reported("engine", "docker.containers.count.running"), (std::vector<double>{1, 1}));
  EXPECT_EQ(Reported("engine", "docker.usage.memory"), (std::vector<double>{64, 64}));

  EXPECT_EQ(DashGraphs("site"), (std::vector<std::string>{"Response Code", "Response Time", "Content Length"}));
  EXPECT_EQ(DashGraphs("fpm"), (std::vector<std::string>{"Requests Per Second", "Pending Requests Per Second",
                                                         "Process Count", "Slow Requests Per Second"}));
  EXPECT_EQ(DashGraphs("engine"),
            (std::vector<std::string>{"Image Count", "Image Size", "Container Count", "Container Size", "Volume Count",
                                      "Volume Size", "CPU Usage", "Memory Usage", "Network Bandwidth",
                                      "Disk Throughput", "Process Count"}));
  const auto lb = DashGraphs("lb");
  for (const std::string want : {"FE http-in.public - HTTP Responses", "BE web - Timings", "BE tcp-in - Servers"}) {
    EXPECT_NE(std::find(lb.begin(), lb.end(), want), lb.end()) << want;
  }
  // Stored graphs pass their own check, the long back end's too.
  const models::Dashboard lbDash = Dash("lb");
  EXPECT_TRUE(lbDash.IsValid(true));
  for (const auto& g : lbDash.Graphs) EXPECT_TRUE(g.IsValid(true)) << g.Name;
  // Seven stored metric names for the URL check: five response classes, length and time.
  EXPECT_EQ(Metrics("site").size(), 7u);
  EXPECT_EQ(Metrics("fpm").size(), 5u);
  EXPECT_EQ(Metrics("engine").size(), 24u);
}

}  // namespace
