// The Docker monitor's reading of the engine's answers: a disk-usage summary
// or a container's one-shot statistics record, decoded as the monitor does
// and turned into samples. The first byte picks which; the rest is the body.
#include <cmath>

#include "fuzz.h"
#include "services/docker/docker.h"
#include "services/json_body.h"

namespace {

void checkSamples(const services::Samples& samples) {
  for (const auto& s : samples) {
    FUZZ_CHECK(s.Metric.rfind("docker.", 0) == 0);
    FUZZ_CHECK(!std::isnan(s.Datapoint.Value));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietLog();
  if (size == 0) return 0;
  const std::string_view body = fuzz::Text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    docker::DiskUsage du;
    if (services::DecodeJsonBody(body, &du)) return 0;
    checkSamples(docker::SamplesFrom(du, std::vector<std::optional<docker::StatsJSON>>(du.Containers.size()), 7));
  } else {
    docker::StatsJSON stats;
    if (services::DecodeJsonBody(body, &stats)) return 0;
    const double cpu = docker::calculateCPUPercent(stats);
    FUZZ_CHECK(std::isfinite(cpu) && cpu >= 0);
    docker::DiskUsage du;
    du.Containers.resize(1);
    du.Containers[0].State = "running";
    checkSamples(docker::SamplesFrom(du, {stats}, 7));
  }
  return 0;
}
