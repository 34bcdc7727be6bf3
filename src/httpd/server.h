// One HTTP/1.1 server without TLS: a listening socket, an accept thread and
// one thread per connection, each reading requests and handing them to the
// server's root handler on that thread. Accepted connections get TCP
// keep-alive with a 3-minute period and are registered with the server's
// connection tracker. The options bound what one client can hold: the number
// of open connections (beyond it new ones are closed at once), the size of a
// request's header and body (431 and 413 beyond them), and the time to read
// one request, header and body, counted from its first byte (or from the
// accept, for a connection's first request); a connection idle between two
// requests waits without limit. A refused connection and a failing accept
// are logged at most once a minute.
// ListenAndServe, CloseListener and the tracker's CloseClients are called by
// the thread that starts and stops the server; the handler runs on the
// connection threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "httpd/conn_tracker.h"
#include "httpd/types.h"
#include "util/error.h"
#include "util/log_limiter.h"

namespace httpd {

struct ServerOptions {
  // Open connections at most; 0 for no bound.
  std::size_t maxConns = 0;
  std::size_t maxHeaderBytes = 64 * 1024;
  std::size_t maxBodyBytes = 16 * 1024 * 1024;
  // Time to read one request; 0 for no limit.
  std::chrono::milliseconds requestTime{0};
  // Untracked servers (the profiling listener) are not closed by a stop and
  // enforce no request time.
  bool tracked = true;
};

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  HttpServer(std::string name, Handler handler, ServerOptions opts = {});
  ~HttpServer();

  // Binds the address (empty: ":http") and starts the accept thread. Logs
  // "web: unable to bind to ..." or "web: listening on ... (name)"; the
  // quiet variant logs nothing.
  util::Error ListenAndServe(const std::string& address, bool quiet = false);
  // Stops accepting; open connections are left alone.
  void CloseListener();
  ConnList& Tracker() { return tracker_; }
  // The port actually bound (useful when the address asked for port 0).
  int Port() const { return port_; }

 private:
  void acceptLoop();
  // Takes the accepted fd: serves it on a thread of its own, or refuses it.
  void dispatch(int fd, const std::string& remote);
  void serveConn(int fd, std::string remote);
  // Reads the next request into parser: waits without limit for its first
  // byte on a kept-alive connection, then within the request time.
  bool readRequest(boost::asio::ip::tcp::socket& sock, boost::beast::flat_buffer& buffer,
                   boost::beast::http::request_parser<boost::beast::http::string_body>& parser, TrackedConn& conn,
                   bool first);

  const std::string name_;
  const Handler handler_;
  const ServerOptions opts_;
  ConnList tracker_;
  std::atomic<std::size_t> open_{0};  // connections being served
  util::log::RateLimiter refusedLog_;
  util::log::RateLimiter acceptLog_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> closing_{false};
  std::thread acceptThread_;
};

}  // namespace httpd
