// The HTTP client layer against a scripted local server (requests as sent,
// redirects, time limits, refusals, unix sockets) and a real nginx with a
// test CA (TLS verification on, off, and with a CA file).
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "servers.h"
#include "util/http_client.h"

namespace {

using namespace std::chrono_literals;

std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned val = 0;
  int bits = -6;
  for (unsigned char c : in) {
    val = (val << 8) + c;
    bits += 8;
    for (; bits >= 0; bits -= 6) out.push_back(t[(val >> bits) & 0x3F]);
  }
  if (bits > -6) out.push_back(t[((val << 8) >> (bits + 8)) & 0x3F]);
  while (out.size() % 4) out.push_back('=');
  return out;
}
using services_test::FakeHttpServer;
using services_test::FakeReply;
using services_test::FakeRequest;
using util::http::Client;
using util::http::ClientOptions;
using util::http::Request;
using util::http::Response;

Request make(const std::string& method, const std::string& url, std::vector<util::http::Header> headers = {}) {
  Request r;
  r.method = method;
  r.url = url;
  r.headers = std::move(headers);
  return r;
}

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(util::http::GlobalInit()); }

  // A server answering every request with handler's reply.
  FakeHttpServer& Serve(FakeHttpServer::Handler handler) {
    server_ = std::make_unique<FakeHttpServer>(std::move(handler));
    EXPECT_TRUE(server_->StartTcp());
    return *server_;
  }

  std::unique_ptr<FakeHttpServer> server_;
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAsGiven) {
  auto& srv = Serve([](const FakeRequest&) { return FakeReply::Status(201, "made"); });
  Request req;
  req.method = "PUT";
  req.url = srv.Url("/put?x=1");
  req.headers = {{"X-One", "a"}, {"X-One", "b"}, {"X-Empty", ""}};
  req.body = "payload";
  Response resp;
  ASSERT_FALSE(Client().Do(req, &resp));
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.status_text, "201 X");
  EXPECT_EQ(resp.body, "made");
  ASSERT_EQ(srv.Requests().size(), 1u);
  FakeRequest got = srv.Requests()[0];
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.target, "/put?x=1");
  EXPECT_EQ(got.body, "payload");
  EXPECT_EQ(got.Header("content-length"), "7");
  EXPECT_EQ(got.headers.count("content-type"), 0u) << "no form content type of its own";
  EXPECT_EQ(got.headers.count("expect"), 0u);
  EXPECT_EQ(got.headers.count("accept-encoding"), 0u) << "no compression asked for";
  auto ones = got.headers.equal_range("x-one");
  std::vector<std::string> values;
  for (auto it = ones.first; it != ones.second; ++it) values.push_back(it->second);
  EXPECT_EQ(values, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got.headers.count("x-empty"), 1u);
}

TEST_F(HttpClientTest, MethodsAndBodies) {
  struct Case {
    std::string method, body;
    std::string want_method;
    bool want_length;
  };
  const Case cases[] = {
      {"GET", "", "GET", false},
      {"POST", "", "POST", false},
      {"POST", "a=b", "POST", true},
      {"HEAD", "", "HEAD", false},
      {"DELETE", "", "DELETE", false},
  };
  for (const auto& c : cases) {
    auto& srv = Serve([](const FakeRequest& r) {
      return FakeReply::Status(200, r.method == "HEAD" ? "" : "body");
    });
    Request req;
    req.method = c.method;
    req.url = srv.Url();
    req.body = c.body;
    Response resp;
    ASSERT_FALSE(Client().Do(req, &resp)) << c.method;
    ASSERT_EQ(srv.Requests().size(), 1u) << c.method;
    EXPECT_EQ(srv.Requests()[0].method, c.want_method);
    EXPECT_EQ(srv.Requests()[0].headers.count("content-length") == 1, c.want_length) << c.method;
    EXPECT_EQ(srv.Requests()[0].body, c.body) << c.method;
  }
}

TEST_F(HttpClientTest, RefusesWhatCannotBeSentSafely) {
  struct Case {
    std::string name;
    Request req;
    std::string want;  // part of the error
  };
  const Case cases[] = {
      {"ftp scheme", make("GET", "ftp://127.0.0.1/x"), "unsupported protocol scheme \"ftp\""},
      {"file scheme", make("GET", "file:///etc/passwd"), "unsupported protocol scheme \"file\""},
      {"no scheme", make("GET", "127.0.0.1:80/x"), "Get \"127.0.0.1:80/x\""},
      {"header with line break", make("GET", "http://127.0.0.1:1/", {{"X-A", "v\r\nX-B: injected"}}),
       "invalid header field value for \"X-A\""},
      {"bad header name", make("GET", "http://127.0.0.1:1/", {{"X A", "v"}}), "invalid header field name"},
      {"bad method", make("GE T", "http://127.0.0.1:1/"), "invalid method"},
  };
  for (const auto& c : cases) {
    Response resp;
    util::Error e = Client().Do(c.req, &resp);
    ASSERT_TRUE(e) << c.name;
    EXPECT_NE(e.Message().find(c.want), std::string::npos) << c.name << ": " << e.Message();
  }
}

TEST_F(HttpClientTest, FollowsRedirectsWithinTheLimit) {
  auto& srv = Serve([](const FakeRequest& r) {
    if (r.target.rfind("/hop/", 0) == 0) {
      int n = std::stoi(r.target.substr(5));
      if (n > 0) return FakeReply::Status(302, "", "Location: /hop/" + std::to_string(n - 1) + "\r\n");
      return FakeReply::Status(200, "landed");
    }
    if (r.target == "/to-file") return FakeReply::Status(302, "", "Location: file:///etc/passwd\r\n");
    return FakeReply::Status(404, "");
  });
  Response resp;
  ASSERT_FALSE(Client().Get(srv.Url("/hop/10"), &resp));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "landed");
  EXPECT_EQ(resp.final_url, srv.Url("/hop/0"));

  util::Error e = Client().Get(srv.Url("/hop/11"), &resp);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("redirects"), std::string::npos) << e.Message();

  ClientOptions no_follow;
  no_follow.follow_redirects = false;
  ASSERT_FALSE(Client(no_follow).Get(srv.Url("/hop/3"), &resp));
  EXPECT_EQ(resp.status, 302);

  EXPECT_TRUE(Client().Get(srv.Url("/to-file"), &resp)) << "a redirect to another scheme is refused";
}

TEST_F(HttpClientTest, EveryWaitEndsAtItsLimit) {
  auto& srv = Serve([](const FakeRequest&) { return FakeReply::Hang(); });
  ClientOptions o;
  o.timeout = 300ms;
  Response resp;
  auto start = std::chrono::steady_clock::now();
  util::Error e = Client(o).Get(srv.Url("/slow"), &resp);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("timed out"), std::string::npos) << e.Message();
  EXPECT_LT(took, 2s);
}

TEST_F(HttpClientTest, BodyLimitAndDiscardedBodies) {
  auto& srv = Serve([](const FakeRequest&) { return FakeReply::Status(200, std::string(5000, 'x')); });
  ClientOptions o;
  o.max_body = 4096;
  Response resp;
  util::Error e = Client(o).Get(srv.Url(), &resp);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("longer than 4096 bytes"), std::string::npos) << e.Message();

  // Cutting instead keeps the first max_body bytes, and that is no error.
  ClientOptions cut = o;
  cut.cut_long_body = true;
  ASSERT_FALSE(Client(cut).Get(srv.Url(), &resp));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, std::string(4096, 'x'));
  EXPECT_EQ(resp.body_bytes, 4096u);
  cut.max_body = 5000;  // a body of exactly the limit is whole
  ASSERT_FALSE(Client(cut).Get(srv.Url(), &resp));
  EXPECT_EQ(resp.body.size(), 5000u);

  Request counted = make("GET", srv.Url());
  counted.discard_body = true;
  ASSERT_FALSE(Client(o).Do(counted, &resp));
  EXPECT_EQ(resp.body_bytes, 5000u);
  EXPECT_TRUE(resp.body.empty());
}

TEST_F(HttpClientTest, UserInfoNeverShowsAndAuthenticates) {
  auto& srv = Serve([](const FakeRequest& r) { return FakeReply::Status(200, r.Header("authorization")); });
  const std::string with_user = "http://admin:s3cret-pw@127.0.0.1:" + std::to_string(srv.Port()) + "/x";
  Response resp;
  ASSERT_FALSE(Client().Get(with_user, &resp));
  EXPECT_EQ(resp.body, "Basic " + base64("admin:s3cret-pw"));
  EXPECT_EQ(resp.final_url.find("s3cret"), std::string::npos);

  Request explicit_auth = make("GET", srv.Url("/y"));
  explicit_auth.user = "bob";
  explicit_auth.password = "pw:1";
  ASSERT_FALSE(Client().Do(explicit_auth, &resp));
  EXPECT_EQ(resp.body, "Basic " + base64("bob:pw:1"));

  const korvane_test::LoopbackSocket closed = korvane_test::LoopbackSocket::ClosedTcp();
  for (const std::string& url : std::vector<std::string>{"http://admin:s3cret-pw@" + closed.Address() + "/x",
                          "http://admin:s3cret-pw@no-such-host.invalid/x"}) {
    util::Error e = Client().Get(url, &resp);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message().find("s3cret"), std::string::npos) << e.Message();
    EXPECT_EQ(e.Message().find("admin"), std::string::npos) << e.Message();
  }
  EXPECT_EQ(util::http::RedactUrl("https://u:p@h:1/a@b?c@d"), "https://h:1/a@b?c@d");
  EXPECT_EQ(util::http::RedactUrl("http://h/x"), "http://h/x");
}

TEST_F(HttpClientTest, IgnoresTheProxyEnvironment) {
  auto& srv = Serve([](const FakeRequest&) { return FakeReply::Status(200, "direct"); });
  const korvane_test::LoopbackSocket dead = korvane_test::LoopbackSocket::ClosedTcp();
  const std::string proxy = "http://" + dead.Address();
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
  ::setenv("ALL_PROXY", proxy.c_str(), 1);
  Response resp;
  util::Error e = Client().Get(srv.Url(), &resp);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(resp.body, "direct");
}

TEST_F(HttpClientTest, SpeaksOverAUnixSocket) {
  korvane_test::TempTree dir;
  FakeHttpServer srv([](const FakeRequest& r) { return FakeReply::Status(200, "unix " + r.target); });
  ASSERT_TRUE(srv.StartUnix(dir.File("engine.sock")));
  ClientOptions o;
  o.unix_socket = dir.File("engine.sock");
  Response resp;
  ASSERT_FALSE(Client(o).Get("http://localhost/v1.34/system/df", &resp));
  EXPECT_EQ(resp.body, "unix /v1.34/system/df");
}

TEST_F(HttpClientTest, OneClientServesManyThreads) {
  auto& srv = Serve([](const FakeRequest& r) { return FakeReply::Status(200, r.target); });
  const Client client;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      Response resp;
      if (!client.Get(srv.Url("/" + std::to_string(i)), &resp) && resp.body == "/" + std::to_string(i)) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
}

class HttpClientTlsTest : public HttpClientTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.Make(dir_.Path()));
    ASSERT_TRUE(nginx_.Start([&](int port) {
      return fmt::format(R"(server {{
      listen 127.0.0.1:{} ssl;
      ssl_certificate {};
      ssl_certificate_key {};
      location / {{ return 200 "secure"; }}
    }})",
                         port, ca_.server_cert, ca_.server_key);
    })) << nginx_.Error();
    port_ = nginx_.Port();
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

  korvane_test::TempTree dir_;
  services_test::TestCA ca_;
  services_test::Nginx nginx_;
  int port_ = 0;
};

TEST_F(HttpClientTlsTest, VerifiesCertificatesUnlessTurnedOff) {
  Response resp;
  util::Error e = Client().Get(Url(), &resp);
  ASSERT_TRUE(e) << "a certificate of an unknown CA fails with the system CAs";
  EXPECT_NE(e.Message().find("certificate"), std::string::npos) << e.Message();

  ClientOptions with_ca;
  with_ca.ca_file = ca_.ca_cert;
  ASSERT_FALSE(Client(with_ca).Get(Url(), &resp));
  EXPECT_EQ(resp.body, "secure");

  ClientOptions off;
  off.verify_tls = false;
  ASSERT_FALSE(Client(off).Get(Url(), &resp));
  EXPECT_EQ(resp.body, "secure");
}

}  // namespace
