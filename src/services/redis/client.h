// redis::RedisClient: the minimal Redis protocol client of the Redis monitor.
// It reads only the three reply kinds that AUTH and INFO produce: status
// (+), error (-) and bulk ($, at most 10240 bytes). One client per
// collection, on the worker thread that runs it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "services/tcp_conn.h"
#include "util/error.h"

namespace redis {

inline constexpr std::size_t kMaxBulk = 10 * 1024;
// The longest status, error or length line read: a server that sends an
// endless line fails with "redis response too long" instead of filling memory.
inline constexpr std::size_t kMaxLine = 64 * 1024;
inline constexpr std::chrono::seconds kLimit{5};

class RedisClient {
 public:
  // Connects within 5 seconds; the connection error unchanged.
  util::Error Open(const std::string& address);
  // Sends command (whole, already ending in CR LF) and reads one reply: the
  // status text, or the bulk bytes; an error reply is returned as the error.
  std::pair<std::string, util::Error> Exec(std::string_view command);
  void Close();

 private:
  // Up to and including the next LF, with one trailing CR LF removed.
  std::pair<std::string, util::Error> readString();
  std::pair<char, util::Error> readByte();
  util::Error fill();

  services::TcpConn conn_;
  char buf_[2048];
  std::size_t start_ = 0, end_ = 0;  // unread bytes of buf_
};

// The inline form of AUTH is not safe for passwords with blanks or line
// breaks; the protocol array form sends the password as one bulk string.
std::string AuthCommand(std::string_view password);

}  // namespace redis
