// One HTTP/1.1 server without TLS: a listening socket, an accept thread and
// one thread per connection, each reading requests and handing them to the
// server's root handler on that thread. Accepted connections get TCP
// keep-alive with a 3-minute period and are registered with the server's
// connection tracker.
//
// The options bound what clients can hold:
// - Connections: at most maxConns open. At the bound the server first closes
//   the connections that have waited longest, a few at a time, to make room:
//   idle ones (waiting for the first byte of a request, kept-alive or new)
//   and those still sending a request header; only when none is either is a
//   new connection closed at once. A connection whose thread cannot be
//   started (a task limit) makes room the same way.
// - Time: a request, header and body, must be read within requestTime of its
//   first byte (or of the accept, for a connection's first request); its
//   header within headerTime of its first byte, headerTimeAtBound while the
//   server is at its bound; a kept-alive connection may wait idleTime for its
//   next request.
// - Size: a header beyond maxHeaderBytes gets 431; a body beyond maxBodyBytes
//   is not read: the handler gets the request with bodyError set and answers
//   it, then the connection closes.
// - Memory: the bodies being read and served at once hold at most
//   maxBodyBytesHeld bytes, those of one client address at most
//   maxBodyBytesPerClient (body_room.h). A body counts by the bytes it holds
//   as they arrive, not by its declared length; one whose declared length
//   finds no room is refused with 503 before it is read, one that runs out of
//   room while it is read gets 503 then. A body on GET or HEAD is not read:
//   the request is answered and the connection closes.
//   (korvane-server has the C allocator map large blocks on their own, so
//   that their memory goes back to the system when the request is done.)
// - Before a body is read the admission looks at the header and may answer
//   itself (credentials, origin, no route): such a body is never buffered.
// A connection the server closes while the client may still be sending is
// shut for sending first and drained for a moment, so the client reads the
// reply rather than a reset.
//
// Every line written while a request is served (admission, handler, the
// storage work it waits for) goes through the server's request limiter as a
// request scope keyed by the client's host (util/log.h): a few lines a second
// per client and kind, values cut. A refused connection and a failing accept
// are logged at most once a minute.
// ListenAndServe, CloseListener and the tracker's CloseClients are called by
// the thread that starts and stops the server; the handler and the admission
// run on the connection threads.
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

#include "httpd/body_room.h"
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
  // Bytes of request bodies held at once over all connections; 0 for no bound.
  std::size_t maxBodyBytesHeld = 0;
  // Of those, the bytes one client address may hold; 0 for no share.
  std::size_t maxBodyBytesPerClient = 0;
  // Time to read one request; 0 for no limit.
  std::chrono::milliseconds requestTime{0};
  // Time for a request header, from its first byte, and the shorter time
  // while the server is at its bound; 0 for no limit of its own.
  std::chrono::milliseconds headerTime{0};
  std::chrono::milliseconds headerTimeAtBound{0};
  // Time a kept-alive connection may wait for its next request; 0 for no limit.
  std::chrono::milliseconds idleTime{0};
  // Untracked servers (the profiling listener) are not closed by a stop and
  // enforce no request or idle time.
  bool tracked = true;
  // Runs on each request's header before its body is read; none: every body is read.
  Admission admit = {};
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
  using Buffer = boost::beast::flat_buffer;
  using Parser = boost::beast::http::request_parser<RoomBody>;

  void acceptLoop();
  // Takes the accepted fd: serves it on a thread of its own, or refuses it.
  void dispatch(int fd, const std::string& remote);
  // At the bound of open connections: true when idle ones, or ones sending
  // a header, were closed to make room.
  bool makeRoom();
  void serveConn(int fd, std::string remote);
  // Reads, admits and serves one request; false when the connection is to end.
  bool serveRequest(boost::asio::ip::tcp::socket& sock, Buffer& buffer, TrackedConn& conn, bool first,
                    const std::string& remote, const std::string& client);
  // Reads the next request's header into parser: the connection is idle
  // until its first byte (waiting at most the idle time, or for a first
  // request the request time), then sends its header (the header time)
  // and has the request time; false when it is to end.
  bool readHeader(boost::asio::ip::tcp::socket& sock, Buffer& buffer, Parser& parser, TrackedConn& conn, bool first);

  const std::string name_;
  const Handler handler_;
  const ServerOptions opts_;
  // The lines of requests, per client and kind; flushed by the tracker's scans.
  util::log::RateLimiter requestLog_;
  ConnList tracker_;
  std::atomic<std::size_t> open_{0};       // connections being served
  std::atomic<std::ptrdiff_t> idleClosing_{0};    // of those, ones closed to make room, not yet ended
  BodyRoom bodies_;  // request bodies being read or served
  util::log::RateLimiter refusedLog_;
  util::log::RateLimiter acceptLog_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> closing_{false};
  std::thread acceptThread_;
};

}  // namespace httpd
