/*
 * Speaks just enough of the Redis wire protocol to send one command and read one reply over a
 * TcpConn, with 5-second deadlines. Reply bytes are parsed out of buf_, where start_ to end_ are
 * the unread bytes. fill refills the buffer only when those are used up, so readByte, readString
 * and the bulk loop in Exec share one cursor and no byte is read twice or skipped.
 */
#include "services/redis/client.h"

#include <cstring>

#include <fmt/format.h>

#include "util/strconv.h"

namespace redis {

std::string AuthCommand(std::string_view password) {
  // The password goes out as a bulk string whose header is its byte length, so "pw" gives
  // "*2\r\n$4\r\nAUTH\r\n$2\r\npw\r\n".
  return fmt::format("*2\r\n$4\r\nAUTH\r\n${}\r\n{}\r\n", password.size(), password);
}

util::Error RedisClient::Open(const std::string& address) {
  start_ = end_ = 0;
  return conn_.Dial(address, kLimit);
}

void RedisClient::Close() { conn_.Close(); }

// Called only once start_ == end_. A read error or EOF returns before the cursor is touched, so
// start_ and end_ stay equal.
util::Error RedisClient::fill() {
  auto [n, err] = conn_.Read(buf_, sizeof buf_);
  if (err) return err;
  start_ = 0;
  end_ = n;
  return {};
}

std::pair<char, util::Error> RedisClient::readByte() {
  if (start_ == end_) {
    if (util::Error e = fill()) return {0, e};
  }
  return {buf_[start_++], {}};
}

std::pair<std::string, util::Error> RedisClient::readString() {
  std::string line;
  for (;;) {
    if (start_ == end_) {
      if (util::Error e = fill()) return {line, e};
    }
    const char* begin = buf_ + start_;
    const char* lf = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
    if (lf != nullptr) {
      line.append(begin, lf);
      start_ += static_cast<std::size_t>(lf - begin) + 1;
      // When CR and LF arrive in different reads, the CR was appended in an earlier pass and is
      // still the last byte of line, so it is removed here too.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return {line, {}};
    }
    line.append(begin, end_ - start_);
    start_ = end_;
    // The size is checked only after a buffer without an LF, so a line can pass kMaxLine by up to
    // one buffer before it fails.
    if (line.size() > kMaxLine) return {"", util::Error::New("redis response too long")};
  }
}

std::pair<std::string, util::Error> RedisClient::Exec(std::string_view command) {
  conn_.SetWriteDeadline(services::TcpConn::Clock::now() + kLimit);
  if (util::Error e = conn_.WriteAll(command)) return {"", e};
  conn_.SetReadDeadline(services::TcpConn::Clock::now() + kLimit);
  auto [type, err] = readByte();
  if (err) return {"", err};
  switch (type) {
    case '+': return readString();
    case '-': {
      auto [text, rerr] = readString();
      if (rerr) return {"", rerr};
      return {"", util::Error::New(text)};
    }
    case '$': {
      auto [len_text, rerr] = readString();
      if (rerr) return {"", rerr};
      std::uint64_t len = 0;
      if (util::Error e = util::ParseUint(len_text, &len)) return {"", e};
      if (len > kMaxBulk) return {"", util::Error::New("redis response too long")};
      std::string data;
      data.reserve(len);
      // The data may span several fills. The CR LF after it is consumed by the readString below,
      // so the next Exec starts at a reply's type byte.
      while (data.size() < len) {
        if (start_ == end_) {
          if (util::Error e = fill()) return {"", e};
        }
        std::size_t take = std::min<std::size_t>(len - data.size(), end_ - start_);
        data.append(buf_ + start_, take);
        start_ += take;
      }
      if (auto [rest, e] = readString(); e) return {"", e};
      return {data, {}};
    }
    default: return {"", util::Error::New("unhandled redis reponse type")};
  }
}

}  // namespace redis
