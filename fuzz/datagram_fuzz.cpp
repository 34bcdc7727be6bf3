// The UDP metric datagram as the server's intake reads it. A datagram that
// parses must be exactly what the agent's encoder writes for the parsed
// values (bytes after the value are ignored); every fault has a log line.
#include <cstring>

#include "agent/datagram.h"
#include "apis/intake/udp_datagram.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  apis::MetricDatagram d;
  const apis::DatagramFault f = apis::ParseDatagram(in, &d);
  if (f.kind != apis::DatagramFault::Kind::kNone) {
    FUZZ_CHECK(!apis::DatagramFaultLine(f, "127.0.0.1:1").empty());
    return 0;
  }
  // The agent's field writers for the names and the value; the time is
  // written here byte by byte, since a time stamp from the wire need not fit
  // a clock time point (the agent never has one that does not).
  std::string bytes(1, static_cast<char>(agent::kDatagramMarker));
  FUZZ_CHECK(!agent::AppendString(&bytes, d.source));
  FUZZ_CHECK(!agent::AppendString(&bytes, d.metric));
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((d.timestamp >> (8 * i)) & 0xff));
  agent::AppendDouble(&bytes, d.value);
  FUZZ_CHECK(bytes.size() <= in.size());
  FUZZ_CHECK(std::memcmp(bytes.data(), in.data(), bytes.size()) == 0);
  // Where the time fits a time point, the whole encoder writes the same.
  constexpr std::uint64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(agent::TimePoint::duration::max()).count();
  if (d.timestamp <= kMaxSeconds) {
    agent::StoreMetricRequest req;
    req.Source = d.source;
    req.Metric = d.metric;
    req.At = agent::TimePoint(std::chrono::seconds(static_cast<std::int64_t>(d.timestamp)));
    req.Value = d.value;
    std::string encoded;
    FUZZ_CHECK(!req.ToBytes(&encoded));
    FUZZ_CHECK(encoded == bytes);
  }
  return 0;
}
