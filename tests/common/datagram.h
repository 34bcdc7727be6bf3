// Metric datagrams as korvane-agent writes them (marker 'C', source and
// metric each after a length byte, Unix seconds and the value as
// little-endian 64-bit fields; see docs/metric-datagram.md): built for the
// tests of the server's intake, taken apart for the tests of the agent's
// sender. Names of more than 255 bytes are the caller's fault. Pure
// functions.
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

// One datagram taken apart; bytes is the datagram as received.
struct Datagram {
  std::string source, metric;
  std::uint64_t at = 0;
  double value = 0;
  std::string bytes;
};

// Takes a metric datagram apart; false when it does not follow the layout.
inline bool DecodeDatagram(const std::string& b, Datagram* out) {
  if (b.size() < 19 || static_cast<unsigned char>(b[0]) != 'C') return false;
  const std::size_t n = static_cast<unsigned char>(b[1]);
  if (b.size() < 2 + n + 1) return false;
  const std::size_t m = static_cast<unsigned char>(b[2 + n]);
  if (b.size() != 19 + n + m) return false;
  out->source = b.substr(2, n);
  out->metric = b.substr(3 + n, m);
  std::uint64_t t = 0, v = 0;
  for (int i = 7; i >= 0; --i) t = (t << 8) | static_cast<unsigned char>(b[3 + n + m + i]);
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[11 + n + m + i]);
  out->at = t;
  std::memcpy(&out->value, &v, sizeof v);
  out->bytes = b;
  return true;
}

}  // namespace korvane_test
