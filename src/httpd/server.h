// One HTTP/1.1 server without TLS: a listening socket, an accept thread and
// one thread per connection, each reading requests and handing them to the
// server's root handler on that thread. A thread whose connection ended waits
// a few seconds for the next one before it ends (as long as the threads of
// the server stay within its bound of connections), so that connections
// coming and going by the thousand do not each start and end a thread.
// Accepted connections get TCP keep-alive with a 3-minute period and are
// registered with the server's connection tracker.
//
// The options bound what clients can hold:
// - Connections: at most maxConns open, maxConnsPerClient of them from one
//   client (an address; IPv6: its /64, client_key.h). At a bound the server
//   first closes the connections that have waited longest, a few at a time,
//   to make room (at the client's share: that client's own): idle ones
//   (waiting for the first byte of a request, kept-alive or new), those
//   still sending a request header and those whose body has stalled
//   (ordered by their last byte); only when none is any of these is a new
//   connection closed at once. A connection whose thread cannot be started
//   (a task limit) makes room the same way.
// - Time: a request, header and body, must be read within requestTime of its
//   first byte (or of the accept, for a connection's first request); its
//   header within headerTime of its first byte, and its body may go
//   bodyStallTime without a byte; the shorter headerTimeAtBound and
//   bodyStallTimeAtBound hold while the server is at its bound (or made room
//   within the last headerTimeAtBound). A kept-alive connection may wait
//   idleTime for its next request. A client cut off in the middle of a
//   request gets 408 where the reply fits in without waiting.
// - Size: a header beyond maxHeaderBytes gets 431; a body beyond maxBodyBytes
//   is not read: the handler gets the request with bodyError set and answers
//   it, then the connection closes.
// - Memory: the bodies being read and served at once hold at most
//   maxBodyBytesHeld bytes, those of one client at most
//   maxBodyBytesPerClient; a large body (over largeBodyBytes) takes room only
//   while at most maxLargeBodyBytesHeld are held in all and
//   maxLargeBodyBytesPerClient by its client (body_room.h). A body counts by
//   the bytes it holds as they arrive, not by its declared length. A small
//   body that finds no room waits up to smallBodyRoomWait for some, and
//   meanwhile has the bodies being read slower than minBodyRate cut off
//   (the slowest first; each is told 408 where the reply fits in without
//   waiting, and logged); a body whose declared length finds no room then
//   is refused with 503 before it is read, one that runs out of room while
//   it is read gets 503 then. A body on GET or HEAD is not read: the request
//   is answered and the connection closes.
//   (korvane-server has the C allocator map large blocks on their own, so
//   that their memory goes back to the system when the request is done.)
// - Before a body is read the admission looks at the header and may answer
//   itself (credentials, origin, no route): such a body is never buffered.
// A reply its handler cut short (ResponseWriter::CutShort) goes out as far as
// it was written, incomplete, and its connection closes after it.
// A connection the server closes while the client may still be sending is
// shut for sending first and drained for a moment, so the client reads the
// reply rather than a reset.
//
// Every line written while a request is served (admission, handler, the
// storage work it waits for) goes through the server's request limiter as a
// request scope keyed by the client's host (util/log.h): a few lines a second
// per client and kind, values cut. So does the refusal of a client's new
// connection at its share (keyed by the client), which is also told "503
// Service Unavailable" where the reply fits in without waiting. A connection
// refused at the server's bound and a failing accept are logged at most once
// a minute.
// ListenAndServe, CloseListener and the tracker's CloseClients are called by
// the thread that starts and stops the server; the handler and the admission
// run on the connection threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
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
  // Open connections at most, and from one client; 0 for no bound.
  std::size_t maxConns = 0;
  std::size_t maxConnsPerClient = 0;
  std::size_t maxHeaderBytes = 64 * 1024;
  std::size_t maxBodyBytes = 16 * 1024 * 1024;
  // Bytes of request bodies held at once over all connections; 0 for no bound.
  std::size_t maxBodyBytesHeld = 0;
  // Of those, the bytes one client may hold; 0 for no share.
  std::size_t maxBodyBytesPerClient = 0;
  // A body of more bytes is large; 0: none is. A large body takes room only
  // while these are not passed (0: the bounds above).
  std::size_t largeBodyBytes = 0;
  std::size_t maxLargeBodyBytesHeld = 0;
  std::size_t maxLargeBodyBytesPerClient = 0;
  // How long a small body waits for room before it is refused; 0: not at all.
  std::chrono::milliseconds smallBodyRoomWait{0};
  // Meanwhile it may have bodies still being read that arrive slower than
  // minBodyRate bytes a second (over the last bodyRateWindow or two, once
  // they have been read that long) cut off, the slowest first; 0: none is.
  std::size_t minBodyRate = 0;
  std::chrono::milliseconds bodyRateWindow{2000};
  // Time to read one request; 0 for no limit.
  std::chrono::milliseconds requestTime{0};
  // Time for a request header, from its first byte, and the shorter time
  // while the server is at its bound; 0 for no limit of its own.
  std::chrono::milliseconds headerTime{0};
  std::chrono::milliseconds headerTimeAtBound{0};
  // Time a request body may go without a byte, and the shorter time while
  // the server is at its bound; 0 for no limit of its own.
  std::chrono::milliseconds bodyStallTime{0};
  std::chrono::milliseconds bodyStallTimeAtBound{0};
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
  // Writes the summaries its log limiters still hold (an owner that stops
  // calls it, so that they are written before its own last line).
  void FlushLogs();
  ConnList& Tracker() { return tracker_; }
  // The room of the request bodies being read and served.
  BodyRoom& Bodies() { return bodies_; }
  // The connections being served: accepted, and not yet ended by their threads.
  std::size_t OpenConnections() const { return open_.load(); }
  // The port actually bound (useful when the address asked for port 0).
  int Port() const { return port_; }

 private:
  using Buffer = boost::beast::flat_buffer;
  using Parser = boost::beast::http::request_parser<RoomBody>;

  // The connections of one client: open, and of those closed to make room
  // but not yet ended (for a moment below zero, when one ends before its
  // closing is counted).
  struct clientConns {
    std::size_t open = 0;
    std::ptrdiff_t closing = 0;
  };

  void acceptLoop();
  // Takes the accepted fd: serves it on a thread of its own, or refuses it.
  void dispatch(int fd, const std::string& remote);
  // Whether a new connection of client may be served, once connections
  // waiting longest were closed to make room for it where it is at a bound.
  // Refused, fd is closed; at the client's share the client is told so
  // first, and the refusal logged through the request limiter.
  bool roomForConnection(int fd, const std::string& client);
  // True when connections waiting longest (of client; empty: of anyone)
  // were closed to make room.
  bool makeRoom(const std::string& client);
  // A connection of client begins, or ends (closedForRoom: it was counted as closing).
  void clientOpened(const std::string& client);
  void clientEnded(const std::string& client, bool closedForRoom);
  // A connection for a connection thread.
  struct connWork {
    int fd = -1;
    std::shared_ptr<TrackedConn> tracked;
    std::string remote;
  };
  // Runs on a connection thread: serves w, then the connections handed over
  // to it while it waits for them.
  void connThread(connWork w);
  // Hands w to a connection thread waiting for one; false when none waits.
  bool handOver(connWork& w);
  // Ends the waits of the connection threads without a connection.
  void endWaits();
  void serveConn(int fd, std::shared_ptr<TrackedConn> tracked, std::string remote);
  // Reads, admits and serves one request; false when the connection is to end.
  bool serveRequest(boost::asio::ip::tcp::socket& sock, Buffer& buffer, TrackedConn& conn, bool first,
                    const std::string& remote, const std::string& host);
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
  std::mutex clientsMu_;
  std::map<std::string, clientConns, std::less<>> clients_;  // guarded by clientsMu_: clients with connections
  BodyRoom bodies_;  // request bodies being read or served
  std::mutex threadsMu_;
  std::condition_variable handedOver_;  // notified when a connection is handed over, or waits end
  // Guarded by threadsMu_: connections handed over, not yet taken; the
  // connection threads waiting for one; whether waits have ended for good.
  std::deque<connWork> handed_;
  std::size_t waiting_ = 0;
  bool waitsEnded_ = false;
  util::log::RateLimiter refusedLog_;
  util::log::RateLimiter acceptLog_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> closing_{false};
  std::thread acceptThread_;
};

}  // namespace httpd
