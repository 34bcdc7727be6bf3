// Loopback sockets for the tests: the only way a test gets a port. A test
// never picks a number and hopes it stays free; it binds port 0 and the
// kernel hands it a port nobody else holds (LoopbackSocket), or, for a
// program that cannot bind port 0 and report what it got, it goes through
// LaunchOnFreePorts (launch.h), which starts the program again on other
// ports when one was taken. tests/common/check_ports.py enforces this: no
// file outside tests/common calls bind() or listen() itself.
//
// Also the client side every test shares: a connection to a loopback port
// and one datagram sent to one.
//
// Any thread; one object is used by one thread at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>

namespace korvane_test {

namespace detail {

inline sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A socket of type bound to 127.0.0.1:port (0: the kernel's choice); -1 on
// failure. *bound is the port it got.
inline int bindLoopback(int type, int port, int* bound) {
  const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (type == SOCK_STREAM) {
    const int one = 1;  // a port whose last connections linger in TIME_WAIT can be held again
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in a = loopback(port);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(s);
    return -1;
  }
  *bound = ntohs(a.sin_port);
  return s;
}

}  // namespace detail

// A socket on 127.0.0.1 at a port the kernel chose, closed with the object.
//   Tcp():       listening; accept() on Fd().
//   Udp():       bound; recv() on Fd().
//   ClosedTcp(): bound, not listening: a connection to Port() is refused,
//                and no other process can listen there while it is held.
//                The port for "a peer that is not there".
// Ok() is false when the socket could not be had (the test should fail).
class LoopbackSocket {
 public:
  static LoopbackSocket Tcp() { return LoopbackSocket(SOCK_STREAM, 0, true); }
  static LoopbackSocket Udp() { return LoopbackSocket(SOCK_DGRAM, 0, false); }
  static LoopbackSocket ClosedTcp() { return LoopbackSocket(SOCK_STREAM, 0, false); }
  // Holds a TCP port that a stopped server had, bound and not listening, so
  // that connections to it stay refused; !Ok() when another process took it
  // in the meantime.
  static LoopbackSocket HoldClosed(int port) { return LoopbackSocket(SOCK_STREAM, port, false); }

  LoopbackSocket() = default;
  ~LoopbackSocket() { Close(); }
  LoopbackSocket(LoopbackSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(std::exchange(o.port_, 0)) {}
  LoopbackSocket& operator=(LoopbackSocket&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
      port_ = std::exchange(o.port_, 0);
    }
    return *this;
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool Ok() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  int Port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Hands the descriptor over (the caller closes it); the object holds nothing.
  int Release() {
    port_ = 0;
    return std::exchange(fd_, -1);
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  LoopbackSocket(int type, int port, bool listening) {
    fd_ = detail::bindLoopback(type, port, &port_);
    if (fd_ >= 0 && listening && ::listen(fd_, SOMAXCONN) != 0) Close();
  }

  int fd_ = -1;
  int port_ = 0;
};

// A TCP connection to 127.0.0.1:port; -1 when refused.
inline int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = detail::loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A TCP connection to 127.0.0.1:port from the loopback address from (any of
// 127.0.0.0/8, a port of the kernel's choice); -1 when it fails.
inline int ConnectLoopbackFrom(const std::string& from, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  sockaddr_in dst = detail::loopback(port);
  if (::inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one datagram to 127.0.0.1:port from a socket of its own; whether it left.
inline bool SendDatagram(int port, const std::string& data) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a = detail::loopback(port);
  const bool ok = ::sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
                  static_cast<ssize_t>(data.size());
  ::close(s);
  return ok;
}

// A datagram socket that sends many datagrams to 127.0.0.1:port.
class DatagramSender {
 public:
  explicit DatagramSender(int port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), to_(detail::loopback(port)) {}
  ~DatagramSender() {
    if (fd_ >= 0) ::close(fd_);
  }
  DatagramSender(const DatagramSender&) = delete;
  DatagramSender& operator=(const DatagramSender&) = delete;
  bool Send(const std::string& data) const {
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) ==
           static_cast<ssize_t>(data.size());
  }
  int Fd() const { return fd_; }

 private:
  int fd_;
  sockaddr_in to_;
};

}  // namespace korvane_test
