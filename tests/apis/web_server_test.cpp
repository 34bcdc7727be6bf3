// korvane-server's two HTTP servers seen from outside: routes, static files,
// compression, basic authentication and the stop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "../common/server_tree.h"
#include "../httpd/http_client.h"
#include "util/base64.h"

namespace apis {
namespace {

using namespace korvane_test;
using namespace httpd::testing;

// Entries made with the openssl command-line tool (passwd -1 / -apr1, dgst -sha1).
const char* kHtpasswd =
    "# test users\n"
    "shauser:{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=\n"
    "apruser:$apr1$abcd1234$KISB.4aBzP4pecxr2tTpg1\n"
    "md5user:$1$saltsalt$31I8wIB9/AjNDrVEYkMoG0\n";

// Returns a whole header line ending in CRLF, ready to append to a request; the argument is the
// raw "user:password" text.
std::string basic(const std::string& userColonPassword) {
  return "Authorization: Basic " + util::Base64Encode(userColonPassword) + "\r\n";
}

class WebServerTest : public ServerTree {
 protected:
  // app.js is 34 bytes, and site.css is 5000 identical bytes that compress well. secret.txt lies
  // outside www but is reachable through the leak.js symlink inside it, and js/sub is an empty
  // directory; the static-file tests check that none of this leaks out.
  void SetUp() override {
    ServerTree::SetUp();
    writeFile("usr/share/korvane/www/js/app.js", "function korvane() { return 42; }\n");
    writeFile("usr/share/korvane/www/css/site.css", std::string(5000, 'c'));
    writeFile("usr/share/korvane/www/assets/robots.txt", "User-agent: *\n");
    writeFile("secret.txt", "top secret\n");
    fs::create_symlink(root_ / "secret.txt", root_ / "usr/share/korvane/www/js/leak.js");
    fs::create_directories(root_ / "usr/share/korvane/www/js/sub");
  }
};

TEST_F(WebServerTest, RoutesAnswerByMethodAndPath) {
  writeConfig();
  start();
  struct {
    const char* method;
    const char* path;
    int port;  // 0: web ui, 1: agent data
    int status;
    const char* body;
  } cases[] = {
      {"POST", "/ping", 0, 200, "OK"},
      {"GET", "/ping", 0, 200, "OK"},
      {"GET", "/api/v1/save", 0, 404, "404 page not found\n"},
      {"HEAD", "/js/app.js", 0, 404, nullptr},
      {"GET", "/sources/", 0, 404, "404 page not found\n"},
      {"GET", "/source/a/b", 0, 404, "404 page not found\n"},
      {"GET", "/pubapi/v1/status", 0, 404, "404 page not found\n"},
      {"PUT", "/api/v1/ping", 1, 200, "{}"},
      {"GET", "/ping", 1, 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    int port = c.port == 0 ? uiPort_ : dataPort_;
    // Content-Length: 0 lets the POST and PUT cases be answered without sending a body.
    std::string req = std::string(c.method) + " " + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
    int fd = Connect(port);
    SendAll(fd, req);
    std::string pending;
    // A HEAD reply has no body, so it is read only up to the end of the header instead of through
    // ReadReply.
    Reply r = std::string(c.method) == "HEAD" ? Reply{} : ReadReply(fd, &pending);
    if (std::string(c.method) == "HEAD") {
      std::string buf;
      while (buf.find("\r\n\r\n") == std::string::npos && ReadMore(fd, &buf)) {
      }
      // "HTTP/1.1 " is 9 characters long, so bytes 9 to 11 hold the status code.
      r.status = std::stoi(buf.substr(9, 3));
    }
    ::close(fd);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    }
  }
}

TEST_F(WebServerTest, StaticFilesStayInsideWww) {
  writeConfig();
  start();
  Reply js = Fetch(uiPort_, Get("/js/app.js"));
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "function korvane() { return 42; }\n");
  EXPECT_EQ(js.headers["content-type"], "text/javascript; charset=utf-8");
  EXPECT_EQ(Fetch(uiPort_, Get("/robots.txt")).body, "User-agent: *\n");

  // A path containing .. is cleaned and redirected, not served: /js/../x goes to /x.
  Reply dotdot = Fetch(uiPort_, Get("/js/../x"));
  EXPECT_EQ(dotdot.status, 301);
  EXPECT_EQ(dotdot.headers["location"], "/x");

  // These paths cover percent-encoded dots and slashes in either case, a backslash form, the
  // symlink, directories and a bare encoded "..". None may return 200 or contain the secret text,
  // and a 301 is followed once so its target is checked too.
  for (const char* path : {"/js/%2e%2e/%2e%2e/%2e%2e/%2e%2e/secret.txt", "/js/..%2f..%2f..%2f..%2fsecret.txt",
                           "/js/%2E%2E%2F%2E%2E%2F%2E%2E%2F%2E%2E%2Fsecret.txt", "/js/leak.js", "/js/sub/",
                           "/js/", "/js/..%5c..%5csecret.txt", "/js/%2e%2e"}) {
    Reply r = Fetch(uiPort_, Get(path));
    EXPECT_NE(r.status, 200) << path;
    EXPECT_EQ(r.body.find("top secret"), std::string::npos) << path;
    if (r.status == 301) {
      Reply followed = Fetch(uiPort_, Get(r.headers["location"]));
      EXPECT_EQ(followed.body.find("top secret"), std::string::npos) << path;
    }
  }
}

TEST_F(WebServerTest, RangesAndConditionalRequests) {
  writeConfig();
  start();
  // Bytes 9 through 15 inclusive of "function korvane() { return 42; }\n" are the 7 characters of
  // korvane, out of 34 bytes in total.
  Reply part = Fetch(uiPort_, Get("/js/app.js", "Range: bytes=9-15\r\n"));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "korvane");
  EXPECT_EQ(part.headers["content-range"], "bytes 9-15/34");
  // A suffix range takes the last 3 bytes; a start at byte 100 lies past the 34-byte file, hence
  // 416.
  EXPECT_EQ(Fetch(uiPort_, Get("/js/app.js", "Range: bytes=-3\r\n")).body, " }\n");
  EXPECT_EQ(Fetch(uiPort_, Get("/js/app.js", "Range: bytes=100-\r\n")).status, 416);

  Reply full = Fetch(uiPort_, Get("/js/app.js"));
  const std::string lastModified = full.headers["last-modified"];
  ASSERT_FALSE(lastModified.empty());
  // Sending Last-Modified back gives 304, while a date from before the file was written gives the
  // full 200.
  EXPECT_EQ(Fetch(uiPort_, Get("/js/app.js", "If-Modified-Since: " + lastModified + "\r\n")).status, 304);
  EXPECT_EQ(Fetch(uiPort_, Get("/js/app.js", "If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT\r\n")).status, 200);
}

TEST_F(WebServerTest, CompressionOnTheWebUiOnly) {
  writeConfig();
  start();
  for (const char* enc : {"gzip", "deflate"}) {
    Reply r = Fetch(uiPort_, Get("/css/site.css", std::string("Accept-Encoding: ") + enc + "\r\n"));
    EXPECT_EQ(r.status, 200) << enc;
    EXPECT_EQ(r.headers["content-encoding"], enc);
    // A body smaller than the 5000 bytes written shows it was really compressed.
    EXPECT_LT(r.body.size(), 5000u) << enc;
  }
  // The agent data server ignores Accept-Encoding even when both codings are offered.
  Reply agent = Fetch(dataPort_, Post("/api/v1/ping", "", "Accept-Encoding: gzip, deflate\r\n"));
  EXPECT_EQ(agent.status, 200);
  EXPECT_EQ(agent.headers.count("content-encoding"), 0u);
  EXPECT_EQ(agent.body, "{}");
}

TEST_F(WebServerTest, BasicAuthenticationGuardsChanges) {
  writeFile("etc/korvane/htpasswd", kHtpasswd);
  writeConfig("htpasswd = " + (root_ / "etc/korvane/htpasswd").string() + "\napi.enable = 1\n");
  start();
  EXPECT_TRUE(hasLine("web: htpasswd: 3 usernames from [" + (root_ / "etc/korvane/htpasswd").string() + "]"));
  struct {
    const char* path;
    std::string auth;
    bool accepted;
  } cases[] = {
      {"/api/v1/save", basic("shauser:secret"), true},
      {"/api/v1/save", basic("shauser:wrong"), false},
      {"/api/v1/createsg", basic("apruser:secret"), true},
      {"/api/v1/createsg", basic("apruser:secret2"), false},
      {"/api/v1/deletegraph", basic("md5user:pa:ss word"), true},
      {"/api/v1/deletegraph", basic("md5user:pa:ss"), false},
      {"/api/v1/rmdash", basic("nobody:secret"), false},
      {"/api/v1/rmdash", "", false},
      {"/pubapi/v1/server/delete", "", false},
  };
  for (const auto& c : cases) {
    // An accepted request need only get past authentication: the handler may still refuse the "{}"
    // body with another status. The md5user case also shows that only the first colon separates
    // user from password.
    Reply r = Fetch(uiPort_, Post(c.path, "{}", c.auth));
    if (c.accepted) {
      EXPECT_NE(r.status, 401) << c.path << " " << c.auth;
    } else {
      EXPECT_EQ(r.status, 401) << c.path << " " << c.auth;
      EXPECT_EQ(r.body, "401 Unauthorized\n");
      EXPECT_EQ(r.headers["www-authenticate"], "Basic realm=\"Korvane\"");
    }
  }
  // Never guarded: reads, the REST report, the agent data server.
  EXPECT_NE(Fetch(uiPort_, Post("/pubapi/v1/report", "{}")).status, 401);
  EXPECT_NE(Fetch(dataPort_, Post("/api/v1/ping", "{}")).status, 401);
  EXPECT_TRUE(hasLine("web: auth failed, incorrect password for user [shauser]"));
  EXPECT_TRUE(hasLine("web: auth failed, user [nobody] not known"));
}

TEST_F(WebServerTest, MalformedHtpasswdRefusesEveryChange) {
  writeFile("etc/korvane/htpasswd", std::string(kHtpasswd) + "broken line\n");
  writeConfig("htpasswd = " + (root_ / "etc/korvane/htpasswd").string() + "\n");
  start();
  EXPECT_TRUE(hasLine("web: syntax error in htpasswd file [" + (root_ / "etc/korvane/htpasswd").string() +
                      "] line [5]"));
  // Even correct credentials are refused, while GET /ping below stays open.
  EXPECT_EQ(Fetch(uiPort_, Post("/api/v1/save", "{}", basic("shauser:secret"))).status, 401);
  EXPECT_EQ(Fetch(uiPort_, Post("/api/v1/save", "{}")).status, 401);
  EXPECT_EQ(Fetch(uiPort_, Get("/ping")).status, 200);
}

TEST_F(WebServerTest, StopClosesOpenConnectionsWithinFiveSeconds) {
  writeConfig();
  start();
  int idle = Connect(uiPort_);
  std::string pending;
  // After one reply this connection sits idle on keep-alive; agentIdle never sends anything.
  SendAll(idle, Get("/ping"));
  ASSERT_EQ(ReadReply(idle, &pending).status, 200);
  int agentIdle = Connect(dataPort_);
  int halfSent = Connect(uiPort_);
  // Announces 1000 body bytes but sends only 6, leaving the server waiting mid-request.
  SendAll(halfSent, "POST /api/v1/save HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{\"id\":");
  // stop() returns the seconds the server took to exit.
  double took = stop();
  EXPECT_LT(took, 6.0);
  EXPECT_TRUE(ClosedByPeer(idle, 1000));
  EXPECT_TRUE(ClosedByPeer(agentIdle, 1000));
  // Its header may be read only during the stop (on a busy machine its
  // thread may come to it late): it is then answered "503 shutting down"
  // before the close.
  std::string rest;
  // Drains whatever the half-sent connection receives until it is closed or 1000 ms pass.
  while (ReadMore(halfSent, &rest, 1000)) {
  }
  EXPECT_TRUE(rest.empty() || rest.rfind("HTTP/1.1 503 ", 0) == 0) << rest;
  EXPECT_TRUE(ClosedByPeer(halfSent, 0));
  ::close(idle);
  ::close(agentIdle);
  ::close(halfSent);
  std::vector<std::string> want = {"web: stop requested", "web: waiting for in-flight requests to finish processing",
                                   "web: stopped successfully"};
  std::vector<std::string> got;
  for (const auto& l : logLines()) {
    // The two prefixes keep "stop requested", the waiting line and "stopped successfully", in log
    // order.
    if (l.rfind("web: sto", 0) == 0 || l.rfind("web: wait", 0) == 0) got.push_back(l);
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace apis
