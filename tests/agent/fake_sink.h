// Test helpers of the agent tests: a MetricSink that keeps the samples, and
// fixture reading.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/metric_sink.h"
#include "util/clock.h"

namespace agent_test {

struct Sample {
  std::string metric;
  std::int64_t at;
  double value;
};

class FakeSink : public agent::MetricSink {
 public:
  void Report(std::string_view metric, agent::TimePoint at, double value) override {
    std::lock_guard lock(mu_);
    samples_.push_back({std::string(metric), util::UnixSeconds(at), value});
  }
  std::vector<Sample> Samples() const {
    std::lock_guard lock(mu_);
    return samples_;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> n;
    for (const auto& s : Samples()) n.push_back(s.metric);
    return n;
  }
  // metric -> value of the last sample with that name.
  std::map<std::string, double> Values() const {
    std::map<std::string, double> m;
    for (const auto& s : Samples()) m[s.metric] = s.value;
    return m;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Sample> samples_;
};

// The text of tests/agent/data/<name>.
std::string Fixture(const std::string& name);

}  // namespace agent_test
