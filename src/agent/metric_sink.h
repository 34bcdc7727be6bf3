// MetricSink: where the agent's collectors put their samples. The program
// sends each sample as one datagram (UdpMetricSink, datagram.h); tests
// collect them in memory. Implementations must be safe to call from the
// main thread and the access-log thread at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace agent {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

class MetricSink {
 public:
  virtual ~MetricSink() = default;
  // One sample of this agent: metric name, sample time, value.
  virtual void Report(std::string_view metric, TimePoint at, double value) = 0;
};

}  // namespace agent
