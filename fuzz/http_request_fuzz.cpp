// The HTTP server's reading of requests from a real loopback connection:
// request line, header, target and path, the admission on the header, body
// bounds (declared, chunked, held at once and per client, malformed chunks),
// a body on GET, 100-continue, pipelined requests
// on one connection. The input is what the client sends before it closes
// its sending side; whatever the server answers must be HTTP replies, and
// the server must close the connection once the client has nothing more.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "../tests/httpd/http_client.h"
#include "fuzz.h"
#include "httpd/router.h"
#include "httpd/server.h"

namespace {

// One server per process, reused by every input; never destroyed.
const httpd::HttpServer& server() {
  static const std::shared_ptr<httpd::HttpServer>* server = [] {
    auto router = std::make_shared<httpd::Router>();
    router->Handle("", "/echo/{name}", [](httpd::ResponseWriter& w, httpd::Request& r) {
      if (!r.bodyError.empty()) return httpd::HttpError(w, r.bodyError, 400);
      w.Write(r.method + " " + r.vars["name"] + " " + std::to_string(r.body.size()) + " " + r.rawQuery);
    });
    router->Handle(
        "POST", "/guarded", [](httpd::ResponseWriter& w, httpd::Request& r) { w.Write(r.body); },
        [](httpd::ResponseWriter& w, httpd::Request& r) {
          if (r.headers.Get("X-Pass") == "1") return true;
          httpd::HttpError(w, "401 Unauthorized", 401);
          return false;
        });
    httpd::ServerOptions o{.maxConns = 64,
                           .maxHeaderBytes = 4096,
                           .maxBodyBytes = 1000,
                           .maxBodyBytesHeld = 3000,
                           .maxBodyBytesPerClient = 2000,
                           .requestTime = std::chrono::seconds(5),
                           .idleTime = std::chrono::seconds(5),
                           .admit = [router](httpd::ResponseWriter& w, httpd::Request& r) {
                             return router->Admit(w, r);
                           }};
    auto* s = new std::shared_ptr<httpd::HttpServer>(std::make_shared<httpd::HttpServer>(
        "fuzz", [router](httpd::ResponseWriter& w, httpd::Request& r) { router->Serve(w, r); }, o));
    if ((*s)->ListenAndServe("127.0.0.1:0", true)) std::abort();
    return s;
  }();
  return **server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietLog();
  int fd = -1;
  for (int attempt = 0; attempt < 10 && fd < 0; ++attempt) fd = httpd::testing::Connect(server().Port());
  FUZZ_CHECK(fd >= 0);
  (void)httpd::testing::SendAll(fd, std::string(fuzz::Text(data, size)));
  ::shutdown(fd, SHUT_WR);
  std::string got;
  bool closed = false;
  // libFuzzer's timer signals interrupt the wait: it goes on until the deadline.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (!closed) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[16384];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed = true;
    } else {
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  FUZZ_CHECK(closed);
  FUZZ_CHECK(got.empty() || got.rfind("HTTP/1.1 ", 0) == 0 || got.rfind("HTTP/1.0 ", 0) == 0);
  return 0;
}
