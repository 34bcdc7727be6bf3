// Builds a metric datagram as korvane-agent sends it, for the intake tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace apis::testing {

inline std::string Datagram(const std::string& source, const std::string& metric, std::uint64_t ts, double v) {
  std::string out = "C" + std::string(1, static_cast<char>(source.size())) + source +
                    std::string(1, static_cast<char>(metric.size())) + metric;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((ts >> (8 * i)) & 0xff);
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  for (int i = 0; i < 8; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xff);
  return out;
}

}  // namespace apis::testing
