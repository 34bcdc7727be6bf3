// One HTTP/1.1 server without TLS: a listening socket, an accept thread and
// one thread per connection, each reading requests (line and headers up to
// 64 KiB, bodies up to 16 MiB, larger ones refused with 413) and handing them
// to the server's root handler on that thread. Accepted connections get TCP
// keep-alive with a 3-minute period and are registered with the server's
// connection tracker; no read, write or idle time limit is set.
// ListenAndServe, CloseListener and the tracker's CloseClients are called by
// the thread that starts and stops the server; the handler runs on the
// connection threads.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "httpd/conn_tracker.h"
#include "httpd/types.h"
#include "util/error.h"

namespace httpd {

inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  HttpServer(std::string name, Handler handler, bool tracked = true);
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
  void serveConn(int fd, std::string remote);

  const std::string name_;
  const Handler handler_;
  const bool tracked_;
  ConnList tracker_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> closing_{false};
  std::thread acceptThread_;
};

}  // namespace httpd
