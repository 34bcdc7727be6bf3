// services::TcpConn: a TCP connection with a time limit on the connection
// attempt and deadlines on reads and writes, for the monitors that speak a
// text protocol themselves (Redis, memcached). Error texts name the operation
// and the address: "dial tcp 127.0.0.1:6379: connect: connection refused",
// "read tcp 127.0.0.1:6379: i/o timeout"; the end of the stream is kEOF.
// A deadline that has passed fails the operation even when data could still
// be read or written, so a peer that never stops sending cannot hold a read
// loop past it.
// A connection belongs to one thread; it closes itself when destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace services {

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
  // the system resolver allows).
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
