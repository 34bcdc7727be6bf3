/*
 * Implements the loopback receivers: a thread that decodes and stores every UDP datagram, and a
 * per-connection HTTP handler that reads one request, records it, and writes a single answer with
 * Connection: close. Both keep their lists in vectors under mu_. Received and Requests copy these
 * lists out, and WaitFor evaluates its predicate repeatedly with the lock held. HttpAnswer lets a
 * handler delay its answer or hang up instead of answering.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "../common/wait.h"
#include "receivers.h"

namespace agent_test {
namespace {

// True when poll reports the descriptor ready within ms milliseconds; a timeout or a poll error
// gives false.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// Waits for the time of a delayed answer; false as soon as the peer closed
// its end or the receiver is stopping (its Stop shuts the connection down),
// so a client that gave up costs no wait.
bool waitUnlessClosed(int conn, std::chrono::milliseconds delay) {
  const auto deadline = std::chrono::steady_clock::now() + delay;
  for (;;) {
    // The remaining time is recomputed on every pass, so a poll interrupted by EINTR waits only
    // for what is left of the delay.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    // POLLRDHUP reports that the peer shut down its writing side; any event, or an error other
    // than EINTR, ends the delay early.
    pollfd p{conn, POLLRDHUP, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return false;
    if (n < 0 && errno != EINTR) return false;
  }
}

std::string lower(std::string s) {
  // Casting to unsigned char keeps tolower defined for bytes above 127.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

template <class T>
bool waitFor(std::mutex& mu, const std::vector<T>& items, const std::function<bool(const std::vector<T>&)>& pred,
             std::chrono::milliseconds limit) {
  // The predicate runs under the lock on every poll, so it must not call Received or Requests,
  // which lock the same non-recursive mutex.
  return korvane_test::WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return pred(items);
      },
      limit);
}

}  // namespace

UdpReceiver::UdpReceiver() {
  if (!socket_.Ok()) throw std::runtime_error("no loopback socket for the receiver");
  const int fd = socket_.Fd();
  // 4 << 20 requests a 4 MiB receive buffer, so bursts of samples can queue while the thread is
  // between reads.
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  thread_ = std::thread([this, fd] {
    char buf[10240];
    while (!stop_) {
      // The 50 ms poll bounds how long the destructor's join waits after stop_ is set.
      if (!readable(fd, 50)) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      Datagram d;
      std::string bytes(buf, static_cast<std::size_t>(n));
      // A datagram that fails to decode is still stored, with its raw bytes and an empty metric,
      // so tests can detect it.
      if (!DecodeDatagram(bytes, &d)) d.bytes = bytes;  // kept, metric empty
      std::lock_guard lock(mu_);
      received_.push_back(std::move(d));
    }
  });
}

UdpReceiver::~UdpReceiver() {
  // stop_ must be set before join, because the thread checks it only between polls.
  stop_ = true;
  thread_.join();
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
  if (!peer_.StartTcp([this](int conn) { serve(conn); })) throw std::runtime_error("no loopback socket for the receiver");
}

void HttpReceiver::serve(int conn) {
  std::string data;
  char buf[8192];
  std::size_t header_end = std::string::npos;
  // Reading continues until the blank line that ends the headers; any bytes after it already
  // belong to the body.
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!readable(conn, 60000)) return;  // a Stop ends the wait at once
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  HttpRequest req;
  std::string head = data.substr(0, header_end);
  std::size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  // The path is whatever lies between the first and last spaces of the request line; for example,
  // "GET /a b HTTP/1.1" gives "/a b".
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
      // Header names are lower-cased so the content-length lookup below matches any
      // capitalisation; a repeated header keeps its last value.
      req.headers[lower(line.substr(0, colon))] = value;
    }
    pos = e + 2;
  }
  // Without Content-Length the length is zero, so the body is only what arrived with the headers
  // and no more is read.
  std::size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
  req.body = data.substr(header_end + 4);
  while (req.body.size() < length) {
    if (!readable(conn, 60000)) return;  // a Stop ends the wait at once
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  // The request is recorded after the handler returns, so a test waiting on Requests sees it only
  // once its answer has been chosen.
  HttpAnswer answer = handler_(req);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  if (answer.delay.count() > 0 && !waitUnlessClosed(conn, answer.delay)) return;  // the client gave up
  if (answer.hang_up) return;
  // MSG_NOSIGNAL keeps a send to a client that has already closed from raising SIGPIPE in the test
  // process.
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
