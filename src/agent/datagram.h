// The metric datagram: one sample of one source, as korvane-agent sends it to
// the server's agent-metrics port (layout in docs/metric-datagram.md).
// StoreMetricRequest encodes it; UdpMetricSink is the agent's one road for
// samples (encode, send through the Sender, log in debug mode).
// Encoding is pure; UdpMetricSink may be used by both agent threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/metric_sink.h"
#include "util/error.h"

namespace agent {

class Sender;

inline constexpr std::uint8_t kDatagramMarker = 0x43;
inline constexpr std::size_t kMaxDatagramName = 255;

struct StoreMetricRequest {
  std::uint64_t SubType = 0;  // source type: 0 server
  std::string Source;
  std::string Metric;
  TimePoint At;
  double Value = 0;

  // The datagram bytes into *out; an error (nothing written) when a name is
  // longer than 255 bytes and so cannot be carried by its length byte.
  util::Error ToBytes(std::string* out) const;
  util::Error SendUsing(const Sender& sender) const;
};

// Field writers of the datagram.
util::Error AppendString(std::string* buf, std::string_view text);
void AppendTime(std::string* buf, TimePoint t);
void AppendDouble(std::string* buf, double v);

// Sends every sample as its own datagram under the agent name.
class UdpMetricSink : public MetricSink {
 public:
  UdpMetricSink(const Sender& sender, std::string agent_name, bool debug)
      : sender_(sender), name_(std::move(agent_name)), debug_(debug) {}
  void Report(std::string_view metric, TimePoint at, double value) override;

 private:
  const Sender& sender_;
  const std::string name_;
  const bool debug_;
};

}  // namespace agent
