// A tiny blocking HTTP/1.1 client over loopback sockets for the server tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <string>

#include "../common/net.h"

namespace httpd::testing {

struct Reply {
  int status = 0;  // 0: no reply (connection closed or timed out)
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool whole = false;  // the body came as long as its framing says (its length, its last chunk, the close)
};

// A connection to 127.0.0.1:port; -1 when refused.
inline int Connect(int port) { return korvane_test::ConnectLoopback(port); }

inline bool SendAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads more bytes into buf; false on EOF, error or after timeoutMs without data.
inline bool ReadMore(int fd, std::string* buf, int timeoutMs = 10000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf->append(tmp, static_cast<std::size_t>(n));
  return true;
}

// Reads one reply (to a request that was not HEAD); pending keeps bytes read past it.
inline Reply ReadReply(int fd, std::string* pending, int timeoutMs = 10000) {
  Reply r;
  std::string& buf = *pending;
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore(fd, &buf, timeoutMs)) return r;
  }
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  std::size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  r.status = std::stoi(statusLine.substr(9, 3));
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers[name] = value;
    pos = e + 2;
  }
  if (r.status == 304 || r.status == 204 || (r.status >= 100 && r.status < 200)) {
    r.whole = true;
    return r;
  }
  if (r.headers.count("content-length")) {
    std::size_t len = std::stoul(r.headers["content-length"]);
    while (buf.size() < len) {
      if (!ReadMore(fd, &buf, timeoutMs)) break;
    }
    r.body = buf.substr(0, len);
    r.whole = r.body.size() == len;
    buf.erase(0, std::min(len, buf.size()));
  } else if (r.headers["transfer-encoding"] == "chunked") {
    for (;;) {
      std::size_t e;
      while ((e = buf.find("\r\n")) == std::string::npos) {
        if (!ReadMore(fd, &buf, timeoutMs)) return r;
      }
      std::size_t size = std::stoul(buf.substr(0, e), nullptr, 16);
      while (buf.size() < e + 2 + size + 2) {
        if (!ReadMore(fd, &buf, timeoutMs)) {
          r.body += buf.substr(std::min(e + 2, buf.size()), size);  // the part of the chunk that came
          return r;
        }
      }
      r.body += buf.substr(e + 2, size);
      buf.erase(0, e + 2 + size + 2);
      if (size == 0) break;
    }
    r.whole = true;
  } else {
    while (ReadMore(fd, &buf, timeoutMs)) {
    }
    r.body = buf;
    buf.clear();
    r.whole = true;
  }
  return r;
}

// One request on the connection fd (closed after the reply); an empty reply
// when it could not be made.
inline Reply FetchOn(int fd, const std::string& request) {
  if (fd < 0) return {};
  SendAll(fd, request);
  std::string pending;
  Reply r = ReadReply(fd, &pending);
  ::close(fd);
  return r;
}

// One request on a new connection.
inline Reply Fetch(int port, const std::string& request) { return FetchOn(Connect(port), request); }

// One request on a new connection from another loopback address (127.0.0.0/8).
inline Reply FetchFrom(const std::string& from, int port, const std::string& request) {
  return FetchOn(korvane_test::ConnectLoopbackFrom(from, port), request);
}

inline std::string Get(const std::string& target, const std::string& extraHeaders = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
}

inline std::string Post(const std::string& target, const std::string& body, const std::string& extraHeaders = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extraHeaders + "\r\n" + body;
}

// True when the server closes fd within timeoutMs, having sent at most a
// short reply first (a client cut off in the middle of its request is told
// 408); *said gets what it sent ("" when nothing came).
inline bool ClosedAfterReply(int fd, int timeoutMs, std::string* said = nullptr) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) return false;
    char tmp[4096];
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    got.append(tmp, static_cast<std::size_t>(n));
    if (got.size() > 4096) return false;  // a reply, not a cut-off
  }
  if (said) *said = got;
  return true;
}

// The status line of a reply text ("" for none).
inline std::string StatusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// True when the server closes fd within timeoutMs.
inline bool ClosedByPeer(int fd, int timeoutMs) {
  std::string buf;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char tmp[256];
  return ::recv(fd, tmp, sizeof tmp, 0) <= 0;
}

}  // namespace httpd::testing
