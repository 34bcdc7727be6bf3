// Free loopback ports for tests that start a server of their own or hand a
// port to a program under test. The port is free when asked for; another
// process may still take it before it is used, which the ephemeral range
// makes unlikely. Any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace korvane_test {

namespace detail {
// Binds a socket of type to 127.0.0.1:port (0 for any) and returns it, or -1.
inline int bindLoopback(int type, int port, int* bound) {
  int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

// A free port on 127.0.0.1 for a socket of type (SOCK_STREAM or SOCK_DGRAM);
// 0 when none could be had.
inline int FreePort(int type = SOCK_STREAM) {
  int port = 0;
  int s = detail::bindLoopback(type, 0, &port);
  if (s < 0) return 0;
  ::close(s);
  return port;
}

// A port free for both TCP and UDP on 127.0.0.1 (a server that listens on
// both with one number); 0 when none could be had.
inline int FreeTcpUdpPort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int port = 0, udp_port = 0;
    int t = detail::bindLoopback(SOCK_STREAM, 0, &port);
    if (t < 0) continue;
    int u = detail::bindLoopback(SOCK_DGRAM, port, &udp_port);
    ::close(t);
    if (u >= 0) {
      ::close(u);
      return port;
    }
  }
  return 0;
}

}  // namespace korvane_test
