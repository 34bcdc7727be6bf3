/*
 * Gives the service monitors a blocking-style TCP connection on top of a non-blocking socket.
 * ResolveTcp turns "host:port" into endpoints, and Dial tries them in order within one overall
 * deadline. WriteAll and Read loop over send and recv, waiting in poll through waitFor until the
 * write or read deadline set beforehand. Errors read "<op> tcp <address>: <reason>", and a peer
 * close is reported as the shared kEOF value. TcpConn owns fd_, which Close and move assignment
 * release.
 */
#include "services/tcp_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "util/net.h"

namespace services {

const util::Error TcpConn::kEOF = util::Error::New("EOF");

std::string TcpEndpoint::Host() const {
  char host[NI_MAXHOST];
  // NI_NUMERICHOST gives the numeric address text without a reverse lookup. Any failure returns an
  // empty string.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    return "";
  }
  return host;
}

unsigned TcpEndpoint::Port() const {
  if (Family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  if (Family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  // Families other than IPv4 and IPv6 have no port here and give 0.
  return 0;
}

util::Error ResolveTcp(const std::string& address, std::vector<TcpEndpoint>* out) {
  out->clear();
  std::string host, port;
  if (util::Error e = util::SplitHostPort(address, &host, &port)) return e;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Without AI_PASSIVE, no host resolves to the loopback addresses.
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return util::Error::Format("lookup {}: {}", host, ::gai_strerror(rc));
  }
  // The unique_ptr frees the list on every return.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, ::freeaddrinfo);
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Entries larger than sockaddr_storage are skipped, so the memcpy fits in ep.addr.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    TcpEndpoint ep;
    std::memcpy(&ep.addr, ai->ai_addr, ai->ai_addrlen);
    ep.len = ai->ai_addrlen;
    out->push_back(ep);
  }
  return {};
}

TcpConn& TcpConn::operator=(TcpConn&& o) noexcept {
  if (this != &o) {
    // The old socket is closed before o's is taken over. o is left at -1, so its own Close does
    // nothing.
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
    address_ = std::move(o.address_);
    write_deadline_ = o.write_deadline_;
    read_deadline_ = o.read_deadline_;
  }
  return *this;
}

void TcpConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

util::Error TcpConn::waitFor(short events, Clock::time_point deadline, const char* op) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return util::Error::Format("{} tcp {}: i/o timeout", op, address_);
    // The wait is rounded up to whole milliseconds, so a deadline 0.3 ms away polls for 1 ms
    // instead of spinning at 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd_, events, 0};
    // Each poll lasts at most 60 s. A timeout or EINTR loops back to recheck the deadline, so a
    // longer limit is covered by several polls.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
    // Any ready event counts, including error and hang-up flags. The following send, recv or
    // SO_ERROR check reports the actual failure.
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return util::Error::Format("{} tcp {}: {}", op, address_, util::ErrnoText(errno));
  }
}

util::Error TcpConn::Dial(const std::string& address, std::chrono::milliseconds limit) {
  Close();
  address_ = address;
  // One deadline covers all endpoints. A first address that times out uses the whole limit and
  // ends Dial with its timeout, without trying the rest.
  const auto deadline = Clock::now() + limit;
  std::vector<TcpEndpoint> endpoints;
  if (util::Error e = ResolveTcp(address, &endpoints)) return util::Error::Format("dial tcp {}: {}", address, e.Message());
  util::Error last;
  for (const TcpEndpoint& ep : endpoints) {
    fd_ = ::socket(ep.Family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
      last = util::Error::Format("dial tcp {}: socket: {}", address, util::ErrnoText(errno));
      continue;
    }
    // A non-blocking connect may complete at once. Otherwise EINPROGRESS means waiting for the
    // socket to become writable.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) == 0) return {};
    if (errno != EINPROGRESS) {
      last = util::Error::Format("dial tcp {}: connect: {}", address, util::ErrnoText(errno));
      Close();
      continue;
    }
    if (util::Error e = waitFor(POLLOUT, deadline, "dial")) {
      Close();
      return e;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr == 0) return {};
    last = util::Error::Format("dial tcp {}: connect: {}", address, util::ErrnoText(soerr));
    Close();
  }
  // When the lookup yields no endpoints, last was never set and the "no address" error is
  // returned.
  return last ? last : util::Error::Format("dial tcp {}: no address", address);
}

util::Error TcpConn::WriteAll(std::string_view data) {
  if (fd_ < 0) return util::Error::Format("write tcp {}: use of closed network connection", address_);
  while (!data.empty()) {
    // The deadline is checked before every send, so a write that keeps making slow progress still
    // stops at write_deadline_.
    if (Clock::now() >= write_deadline_) return util::Error::Format("write tcp {}: i/o timeout", address_);
    // MSG_NOSIGNAL makes a closed peer give an EPIPE error instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (util::Error e = waitFor(POLLOUT, write_deadline_, "write")) return e;
      continue;
    }
    return util::Error::Format("write tcp {}: {}", address_, util::ErrnoText(errno));
  }
  return {};
}

std::pair<std::size_t, util::Error> TcpConn::Read(char* buf, std::size_t n) {
  if (fd_ < 0) return {0, util::Error::Format("read tcp {}: use of closed network connection", address_)};
  for (;;) {
    // A peer that always has more to send must not outlast the deadline.
    if (Clock::now() >= read_deadline_) return {0, util::Error::Format("read tcp {}: i/o timeout", address_)};
    // A single recv returns whatever has arrived, so callers get between 1 and n bytes per
    // successful Read.
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got > 0) return {static_cast<std::size_t>(got), {}};
    // recv returning 0 is the peer's orderly close, reported as the shared kEOF error.
    if (got == 0) return {0, kEOF};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (util::Error e = waitFor(POLLIN, read_deadline_, "read")) return {0, e};
      continue;
    }
    return {0, util::Error::Format("read tcp {}: {}", address_, util::ErrnoText(errno))};
  }
}

}  // namespace services
