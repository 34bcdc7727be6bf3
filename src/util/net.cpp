/*
 * Parses and checks "host:port" texts, formats socket addresses and opens listening sockets.
 * SplitHostPort is the common parser: PeerHost, ResolveAddress, BoundAddress and Listen all split
 * through it, and each of its failures reads "address <text>: <reason>". ResolveAddress only
 * validates through the resolver and frees what it returns, while Listen keeps the first addrinfo
 * result that binds. AddressText, LocalPort and HostName read back from the kernel what a socket
 * or the machine is called.
 */
#include "util/net.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>

#include "util/strconv.h"

namespace util {
namespace {

Error addrError(std::string_view addr, const char* why) {
  return Error::New("address " + std::string(addr) + ": " + why);
}

}  // namespace

Error SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  // rfind takes the last colon, so "[::1]:80" splits at index 5 and "a:b:80" leaves "a:b" as the
  // host, refused below.
  const std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return addrError(hostport, "missing port in address");
  std::string_view h;
  if (!hostport.empty() && hostport[0] == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    // Bracketed form: the port colon must follow ']' directly; "[::1]" has no port, "[::1]x:80" a
    // stray byte before it, "[a]:b:80" a second colon.
    if (end + 1 == hostport.size()) return addrError(hostport, "missing port in address");
    if (end + 1 != colon) {
      return addrError(hostport, hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    // The brackets are dropped: "[::1]:80" gives host "::1" and port "80".
    h = hostport.substr(1, end - 1);
    if (h.find('[') != std::string_view::npos) return addrError(hostport, "unexpected '[' in address");
  } else {
    // Unbracketed, the host may be empty (":6273" means every interface) but may hold no colon or
    // bracket.
    h = hostport.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return addrError(hostport, "too many colons in address");
    if (h.find('[') != std::string_view::npos) return addrError(hostport, "unexpected '[' in address");
    if (h.find(']') != std::string_view::npos) return addrError(hostport, "unexpected ']' in address");
  }
  std::string_view p = hostport.substr(colon + 1);
  if (p.find('[') != std::string_view::npos) return addrError(hostport, "unexpected '[' in address");
  if (p.find(']') != std::string_view::npos) return addrError(hostport, "unexpected ']' in address");
  *host = std::string(h);
  *port = std::string(p);
  return {};
}

std::string PeerHost(const std::string& hostport) {
  std::string host;
  std::string port;
  // An Error is true when set, so a text that does not split is returned whole.
  if (SplitHostPort(hostport, &host, &port)) return hostport;
  return host;
}

Error ResolveAddress(std::string_view text, Proto proto) {
  if (text.empty()) return {};
  std::string host, port;
  if (Error e = SplitHostPort(text, &host, &port)) return e;
  const char* protoName = proto == Proto::kTcp ? "tcp" : "udp";
  std::uint64_t num = 0;
  if (!port.empty() && !ParseUint(port, &num)) {
    if (num > 65535) return Error::New("address " + port + ": invalid port");
  } else if (!port.empty()) {
    if (getservbyname(port.c_str(), protoName) == nullptr) {
      return Error::New("lookup " + std::string(protoName) + "/" + port + ": unknown port");
    }
  }
  // With the port checked, an empty host stands for every interface and needs no lookup.
  if (host.empty()) return {};
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = proto == Proto::kTcp ? SOCK_STREAM : SOCK_DGRAM;
  struct addrinfo* res = nullptr;
  // Only the host is looked up (no service); the result is freed at once, since only success
  // matters here.
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // EAI_NONAME is worded as "no such host"; every other code uses gai_strerror's text.
    return Error::New("lookup " + host + ": " + (rc == EAI_NONAME ? std::string("no such host") : gai_strerror(rc)));
  }
  freeaddrinfo(res);
  return {};
}

}  // namespace util

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace util {

std::string AddressText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  // An IPv4 peer on a dual-stack socket appears as ::ffff:a.b.c.d; its last four bytes are printed
  // as plain IPv4.
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin6_port));
  }
  ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
}

int LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // A failed getsockname yields 0, the same value as an unbound port.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

std::string BoundAddress(std::string_view address, int fd) {
  std::string host, port;
  if (SplitHostPort(address, &host, &port)) return std::string(address);
  // Only a port that is empty or all zeros ("0", "00") is replaced; any other text is returned as
  // given.
  if (!port.empty() && port.find_first_not_of('0') != std::string::npos) return std::string(address);
  const std::string bound = std::to_string(LocalPort(fd));
  // A host with a colon is IPv6 and gets its brackets back: "::1" and port 43817 give
  // "[::1]:43817".
  return host.find(':') != std::string::npos ? "[" + host + "]:" + bound : host + ":" + bound;
}

Error Listen(std::string_view address, Proto proto, int* fd) {
  const std::string what = std::string("listen ") + (proto == Proto::kTcp ? "tcp " : "udp ") + std::string(address);
  std::string host, port;
  if (Error e = SplitHostPort(address, &host, &port)) return Error::New(what + ": " + e.Message());
  struct addrinfo hints {};
  // An empty host asks for the IPv6 wildcard, which with IPV6_V6ONLY cleared below also takes
  // IPv4; an empty port becomes "0", the kernel's choice.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = proto == Proto::kTcp ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &res);
  if (rc != 0) return Error::New(what + ": " + gai_strerror(rc));
  int s = -1;
  int lastErr = 0;
  const char* step = "socket";
  // Each result is tried in turn until one socket binds (and, for TCP, listens); step and lastErr
  // keep the last failure for the error text.
  for (struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) {
      lastErr = errno;
      step = "socket";
      continue;
    }
    int one = 1;
    // SO_REUSEADDR is set for TCP only, so a restarted server can bind a port still held by
    // connections in TIME_WAIT.
    if (proto == Proto::kTcp) ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6) {
      int zero = 0;  // an empty host listens on IPv4 and IPv6 alike
      ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(s, ai->ai_addr, ai->ai_addrlen) != 0) {
      lastErr = errno;
      step = "bind";
      ::close(s);
      s = -1;
      continue;
    }
    if (proto == Proto::kTcp && ::listen(s, SOMAXCONN) != 0) {
      lastErr = errno;
      step = "listen";
      ::close(s);
      s = -1;
      continue;
    }
    break;
  }
  freeaddrinfo(res);
  if (s < 0) return Error::New(what + ": " + step + ": " + ErrnoText(lastErr));
  *fd = s;
  return {};
}

std::string HostName() {
  char host[HOST_NAME_MAX + 1] = {0};
  // One byte is held back and the buffer zeroed, so the name stays terminated even when
  // gethostname truncates it.
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

}  // namespace util
