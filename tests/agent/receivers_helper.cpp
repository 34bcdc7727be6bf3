#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "receivers.h"

namespace agent_test {
namespace {

int bindLoopback(int type, int* port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// Waits for the time of a delayed answer; false as soon as the peer closed
// its end or the receiver is stopping, so a client that gave up costs no wait.
bool waitUnlessClosed(int conn, std::chrono::milliseconds delay, const std::atomic<bool>& stop) {
  const auto deadline = std::chrono::steady_clock::now() + delay;
  while (!stop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd p{conn, POLLRDHUP, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50))) > 0) return false;
  }
  return false;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

template <class T>
bool waitFor(std::mutex& mu, const std::vector<T>& items, const std::function<bool(const std::vector<T>&)>& pred,
             std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (pred(items)) return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

bool DecodeDatagram(const std::string& b, Datagram* out) {
  if (b.size() < 19 || static_cast<unsigned char>(b[0]) != 0x43) return false;
  std::size_t n = static_cast<unsigned char>(b[1]);
  if (b.size() < 2 + n + 1) return false;
  std::size_t m = static_cast<unsigned char>(b[2 + n]);
  if (b.size() != 19 + n + m) return false;
  out->source = b.substr(2, n);
  out->metric = b.substr(3 + n, m);
  std::uint64_t t = 0, v = 0;
  for (int i = 7; i >= 0; --i) t = (t << 8) | static_cast<unsigned char>(b[3 + n + m + i]);
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[11 + n + m + i]);
  out->at = t;
  std::memcpy(&out->value, &v, 8);
  out->bytes = b;
  return true;
}

UdpReceiver::UdpReceiver() {
  fd_ = bindLoopback(SOCK_DGRAM, &port_);
  int size = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  thread_ = std::thread([this] {
    char buf[10240];
    while (!stop_) {
      if (!readable(fd_, 50)) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      Datagram d;
      std::string bytes(buf, static_cast<std::size_t>(n));
      if (!DecodeDatagram(bytes, &d)) d.bytes = bytes;  // kept, metric empty
      std::lock_guard lock(mu_);
      received_.push_back(std::move(d));
    }
  });
}

UdpReceiver::~UdpReceiver() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::vector<Datagram> UdpReceiver::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool UdpReceiver::WaitFor(const std::function<bool(const std::vector<Datagram>&)>& pred,
                          std::chrono::milliseconds limit) const {
  return waitFor(mu_, received_, pred, limit);
}

HttpReceiver::HttpReceiver(std::function<HttpAnswer(const HttpRequest&)> handler) : handler_(std::move(handler)) {
  fd_ = bindLoopback(SOCK_STREAM, &port_);
  ::listen(fd_, 64);
  thread_ = std::thread([this] {
    while (!stop_) {
      if (!readable(fd_, 50)) continue;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      serve(conn);
      ::close(conn);
    }
  });
}

HttpReceiver::~HttpReceiver() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void HttpReceiver::serve(int conn) {
  std::string data;
  char buf[8192];
  std::size_t header_end = std::string::npos;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!readable(conn, 2000)) return;
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  HttpRequest req;
  std::string head = data.substr(0, header_end);
  std::size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
      req.headers[lower(line.substr(0, colon))] = value;
    }
    pos = e + 2;
  }
  std::size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
  req.body = data.substr(header_end + 4);
  while (req.body.size() < length) {
    if (!readable(conn, 2000)) return;
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  HttpAnswer answer = handler_(req);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  if (answer.delay.count() > 0 && !waitUnlessClosed(conn, answer.delay, stop_)) return;  // the client gave up
  std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason +
                      "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                      "\r\nConnection: close\r\n\r\n" + answer.body;
  ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
}

std::vector<HttpRequest> HttpReceiver::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool HttpReceiver::WaitFor(const std::function<bool(const std::vector<HttpRequest>&)>& pred,
                           std::chrono::milliseconds limit) const {
  return waitFor(mu_, requests_, pred, limit);
}

}  // namespace agent_test
