// services::TcpConn: a TCP connection with a time limit on the connection
// attempt and deadlines on reads and writes, for the monitors that speak a
// text protocol themselves (Redis, memcached). Error texts name the operation
// and the address: "dial tcp 127.0.0.1:6379: connect: connection refused",
// "read tcp 127.0.0.1:6379: i/o timeout"; the end of the stream is kEOF.
// A deadline that has passed fails the operation even when data could still
// be read or written, so a peer that never stops sending cannot hold a read
// loop past it.
// A connection belongs to one thread; it closes itself when destroyed.
//
// ResolveTcp, the one reading of a monitor's "host:port" into the addresses
// to try in turn, serves TcpConn and the monitors whose client library
// connects by itself (MySQL). Any thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace services {

// One address of a host, with the port, ready for connect().
struct TcpEndpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;

  int Family() const { return addr.ss_family; }
  // The numeric host ("127.0.0.1", "::1") and the port.
  std::string Host() const;
  unsigned Port() const;
};

// The addresses of "host:port" (the port is required: a number or a service
// name), in the resolver's order, to be tried in turn until one connects: a
// name gives each of its addresses, and an empty host (":6379") is this
// machine, its loopback addresses ::1 and 127.0.0.1, so that a server
// listening on either one answers. Errors: util::SplitHostPort's ("address
// db1: missing port in address"), "lookup <host>: <the resolver's reason>".
util::Error ResolveTcp(const std::string& address, std::vector<TcpEndpoint>* out);

class TcpConn {
 public:
  using Clock = std::chrono::steady_clock;
  // Read's error at the end of the stream, compared by identity.
  static const util::Error kEOF;

  TcpConn() = default;
  TcpConn(TcpConn&& o) noexcept { *this = std::move(o); }
  TcpConn& operator=(TcpConn&& o) noexcept;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;
  ~TcpConn() { Close(); }

  // Connects to "host:port" within limit (name resolution included as far as
  // the system resolver allows), trying each address of ResolveTcp in turn.
  util::Error Dial(const std::string& address, std::chrono::milliseconds limit);
  void SetWriteDeadline(Clock::time_point t) { write_deadline_ = t; }
  void SetReadDeadline(Clock::time_point t) { read_deadline_ = t; }
  // Writes all of data before the write deadline.
  util::Error WriteAll(std::string_view data);
  // Reads what is there (at most n bytes, at least 1) before the read deadline.
  std::pair<std::size_t, util::Error> Read(char* buf, std::size_t n);
  void Close();
  bool Open() const { return fd_ >= 0; }

 private:
  // Waits for events on the socket until deadline; an error when it passes.
  util::Error waitFor(short events, Clock::time_point deadline, const char* op);

  int fd_ = -1;
  std::string address_;
  Clock::time_point write_deadline_ = Clock::time_point::max();
  Clock::time_point read_deadline_ = Clock::time_point::max();
};

}  // namespace services
