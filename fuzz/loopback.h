// A one-reply server on 127.0.0.1 for the fuzz targets whose parser reads a
// socket itself (the Redis and memcached clients): the next connection gets
// the given bytes, then the server's end of the stream, and the server waits
// until the client closes. One server per process, reused by every input;
// Serve and Wait are called by the target's single thread, the reply is
// written by a short-lived thread per input.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace fuzz {

class LoopbackReplier {
 public:
  LoopbackReplier() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("fuzz loopback server");
      std::abort();
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  LoopbackReplier(const LoopbackReplier&) = delete;
  LoopbackReplier& operator=(const LoopbackReplier&) = delete;
  ~LoopbackReplier() { ::close(fd_); }

  const std::string& Address() const { return address_; }

  // Answers the next connection with reply in a thread of its own; the
  // caller connects exactly once and then calls Wait.
  void Serve(std::string reply) {
    thread_ = std::thread([this, reply = std::move(reply)] {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::size_t sent = 0;
      while (sent < reply.size()) {
        const ssize_t n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      char buf[4096];
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    });
  }
  void Wait() { thread_.join(); }

 private:
  int fd_ = -1;
  std::string address_;
  std::thread thread_;
};

// The process's one server.
inline LoopbackReplier& Loopback() {
  static LoopbackReplier* server = new LoopbackReplier;
  return *server;
}

}  // namespace fuzz
