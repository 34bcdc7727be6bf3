// Reading one metric datagram: marker byte 'C' (a server's sample), source
// name and metric name (each a length byte and that many bytes), the time
// (unsigned 64-bit little-endian Unix seconds) and the value (IEEE-754 double,
// little-endian). Bytes after the value are ignored. A pure function, called
// by the UDP processing thread and by tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace apis {

struct MetricDatagram {
  std::string source;
  std::string metric;
  std::uint64_t timestamp = 0;
  double value = 0;
};

struct DatagramFault {
  enum class Kind { kNone, kUnknownMarker, kStringHeader, kShortField };
  Kind kind = Kind::kNone;
  unsigned marker = 0;   // kUnknownMarker: the marker byte
  unsigned needed = 0;   // kShortField: bytes the field needed
};

// Parses data into out; the fault says why a datagram is dropped.
DatagramFault ParseDatagram(std::string_view data, MetricDatagram* out);

// The log line for a dropped datagram from the sender at from ("host:port").
std::string DatagramFaultLine(const DatagramFault& f, const std::string& from);

}  // namespace apis
