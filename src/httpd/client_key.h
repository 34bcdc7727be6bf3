// The key a client of the HTTP servers counts under for its share of
// connections and of the room for request bodies: its IPv4 address, or for
// IPv6 its /64 network (one host or site is handed a whole /64 and may use
// any address of it). Pure function; any thread.
#pragma once

#include <string>

namespace httpd {

// host: the peer's address as text ("192.0.2.7", "2001:db8::1"). An IPv6
// address gives its /64 ("2001:db8:1:2::/64"); anything else is its own key.
std::string ClientKey(const std::string& host);

}  // namespace httpd
