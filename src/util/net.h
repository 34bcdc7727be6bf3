// Listen and dial addresses in "host:port" form ("[::1]:80", ":6273",
// "localhost:http"). Resolution only validates; callers keep the text.
// Any thread.
#pragma once

#include <string>
#include <string_view>

#include <sys/socket.h>

#include "util/error.h"

namespace util {

enum class Proto { kTcp, kUdp };

// Splits "host:port"; the host of "[v6]:port" loses its brackets.
Error SplitHostPort(std::string_view hostport, std::string* host, std::string* port);

// The host of a peer's "host:port", the key under which the lines about one
// client or sender are limited; the whole text when it does not split.
std::string PeerHost(const std::string& hostport);

// Checks that text names a host (empty: every interface; an IP address; a
// name the resolver knows) and a port (a number 0-65535 or a service name).
// The empty text also resolves.
Error ResolveAddress(std::string_view text, Proto proto);

}  // namespace util

namespace util {

// A socket address as "host:port" ("[v6]:port" for IPv6; an IPv4 peer of a
// dual-stack socket as plain IPv4).
std::string AddressText(const sockaddr_storage& ss);

// The local port a socket is bound to; 0 when it cannot be read.
int LocalPort(int fd);

// The address a listener got, for its log line: address as given, except
// that a port of 0 (or none: the kernel's choice) becomes the port fd is
// bound to ("127.0.0.1:0" -> "127.0.0.1:43817", ":0" -> ":43817",
// "[::1]:0" -> "[::1]:43817").
std::string BoundAddress(std::string_view address, int fd);

// This machine's host name (gethostname); empty when it cannot be read.
std::string HostName();

// Opens a listening socket (TCP: bound and listening; UDP: bound) on
// "host:port". Errors read "listen tcp 0.0.0.0:8080: bind: address already in use".
Error Listen(std::string_view address, Proto proto, int* fd);

}  // namespace util
