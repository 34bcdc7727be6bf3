// Builds metric datagrams the way korvane-agent writes them (marker 'C',
// source and metric each after a length byte, Unix seconds and the value as
// little-endian 64-bit fields; see docs/metric-datagram.md), for the tests of
// the server's intake. Names of more than 255 bytes are the caller's fault.
// Pure functions.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace korvane_test {

inline std::string BuildDatagram(const std::string& source, const std::string& metric, std::uint64_t unix_seconds,
                                  double value) {
  std::string out = "C";
  out += static_cast<char>(source.size());
  out += source;
  out += static_cast<char>(metric.size());
  out += metric;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((unix_seconds >> (8 * i)) & 0xff);
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 8; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xff);
  return out;
}

}  // namespace korvane_test
