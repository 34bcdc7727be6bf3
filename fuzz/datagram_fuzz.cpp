// The UDP metric datagram as the server's intake reads it. A datagram that
// parses must be exactly what the agent's encoder writes for the parsed
// values (bytes after the value are ignored); every fault has a log line.
#include <cstring>

#include "agent/datagram.h"
#include "apis/udp_datagram.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  apis::MetricDatagram d;
  const apis::DatagramFault f = apis::ParseDatagram(in, &d);
  if (f.kind != apis::DatagramFault::Kind::kNone) {
    FUZZ_CHECK(!apis::DatagramFaultLine(f, "127.0.0.1:1").empty());
    return 0;
  }
  agent::StoreMetricRequest req;
  req.Source = d.source;
  req.Metric = d.metric;
  req.At = agent::TimePoint(std::chrono::seconds(static_cast<std::int64_t>(d.timestamp)));
  req.Value = d.value;
  std::string bytes;
  FUZZ_CHECK(!req.ToBytes(&bytes));
  FUZZ_CHECK(bytes.size() <= in.size());
  FUZZ_CHECK(std::memcmp(bytes.data(), in.data(), bytes.size()) == 0);
  return 0;
}
