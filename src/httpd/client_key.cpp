/*
 * Turns a peer address into its client key: text that does not parse as IPv6 stays as it is,
 * IPv4-mapped addresses become plain IPv4, and other IPv6 addresses become their /64.
 */
#include "httpd/client_key.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace httpd {

std::string ClientKey(const std::string& host) {
  if (host.find(':') == std::string::npos) return host;
  in6_addr a{};
  if (::inet_pton(AF_INET6, host.c_str(), &a) != 1) return host;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    char v4[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.s6_addr[12], v4, sizeof v4);
    return v4;
  }
  // Zeroing the interface half makes 2001:db8:1:2:a:b:c:d print as 2001:db8:1:2::.
  std::fill(a.s6_addr + 8, a.s6_addr + 16, 0);
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &a, text, sizeof text);
  return std::string(text) + "/64";
}

}  // namespace httpd
