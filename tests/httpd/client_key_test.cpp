#include "httpd/client_key.h"

#include <gtest/gtest.h>

namespace httpd {
namespace {

// A client counts by its IPv4 address, or by the /64 of its IPv6 address:
// every address of one /64 is one client.
TEST(ClientKeyTest, IPv6AddressesCountByTheirSlash64) {
  struct {
    const char* host;
    const char* want;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"127.0.0.1", "127.0.0.1"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"fe80::1:2:3:4", "fe80::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // an IPv4 client of a dual-stack socket
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientKey(c.host), c.want) << c.host;
}

}  // namespace
}  // namespace httpd
