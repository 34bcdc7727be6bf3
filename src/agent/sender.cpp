/*
 * Sends the agent's traffic to korvane-server over UDP and HTTP. Every SendUdp call resolves the
 * host and opens, connects and closes a socket of its own through dialUdp. Every SendTcp call
 * builds a new HTTP client and sorts the reply into delivered or failed. Nothing is shared between
 * calls beyond the Sender's fields, which do not change.
 */
#include "agent/sender.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "util/http_client.h"
#include "util/log.h"

namespace agent {
namespace {

// Lets unique_ptr release the getaddrinfo list on every return path.
struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Opens a UDP socket connected to host:port, trying every address.
util::Error dialUdp(const std::string& host, int port, int* fd_out) {
  const std::string address = JoinHostPort(host, port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno rather than in the resolver's own code.
    std::string reason = rc == EAI_SYSTEM ? util::ErrnoText(errno) : gai_strerror(rc);
    return util::Error::Format("dial udp {}: lookup {}: {}", address, host, reason);
  }
  std::unique_ptr<addrinfo, AddrInfoFree> list(res);
  // If the lookup returns no address, the loop never runs and this value becomes the reported
  // reason.
  int last_errno = EADDRNOTAVAIL;
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    // Connecting a UDP socket fixes its destination, so send() needs no address. The first address
    // that connects is used.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      *fd_out = fd;
      return {};
    }
    last_errno = errno;
    ::close(fd);
  }
  return util::Error::Format("dial udp {}: connect: {}", address, util::ErrnoText(last_errno));
}

}  // namespace

std::string JoinHostPort(std::string_view host, int port) {
  // Any colon counts as an IPv6 literal: "::1" with port 6273 gives "[::1]:6273".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

util::Error Sender::SendUdp(std::string_view bytes) const {
  int fd = -1;
  if (auto err = dialUdp(host_, metrics_port_, &fd)) {
    util::Logf("sendUdp: udp error: {}", err);
    return err;
  }
  ssize_t n;
  do {
    n = ::send(fd, bytes.data(), bytes.size(), 0);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // A failed send is logged as "0 of N", and both a failure and a short send return "partial
  // send".
  if (n < 0) n = 0;
  if (static_cast<std::size_t>(n) != bytes.size()) {
    util::Logf("sendUdp: partial send ({} of {})", n, bytes.size());
    return util::Error::New("partial send");
  }
  return {};
}

util::Error Sender::SendTcp(const std::string& json, std::string_view kind, bool accept404) const {
  const std::string url = fmt::format("http://{}/api/v1/agent/{}", JoinHostPort(host_, data_port_), kind);
  util::http::ClientOptions opts;
  opts.timeout = report_timeout_;
  opts.connect_timeout = report_timeout_;
  // With redirects off, a 3xx reply counts as a failed POST.
  opts.follow_redirects = false;
  util::http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json;
  req.send_empty_body = true;
  req.discard_body = true;  // read to its end, never looked at
  util::http::Response resp;
  const util::Error err = util::http::Client(std::move(opts)).Do(req, &resp);
  // A status of 0 means no reply was read at all; an error with a status set means the body read
  // failed after the headers came.
  if (err && resp.status == 0) {
    util::Logf("sendTcp: unable to do HTTP POST: {}", err);
    return err;
  }
  if (resp.status == 200 || (resp.status == 404 && accept404)) {
    if (resp.status == 404 && debug_) util::Logf("sendTcp: ignoring 404 on URL {}", url);
    // A body-read error only matters when the status would otherwise count as delivered.
    if (err) {
      util::Logf("sendTcp: error reading response: {}", err);
      return err;
    }
    return {};
  }
  // When the reply has no reason phrase, the number is used instead, for example "503".
  std::string status_text = resp.status_text.empty() ? std::to_string(resp.status) : resp.status_text;
  util::Logf("sendTcp: HTTP POST failed with status: {}", status_text);
  return util::Error::New("HTTP POST failed: " + status_text);
}

}  // namespace agent
