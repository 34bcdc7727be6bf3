// docker: the Docker monitor (service type 9). One collection reads the
// engine's disk-usage summary and a one-shot statistics record of every live
// container (fetched in parallel, at most 16 at once, 5 seconds each) and
// reports counts, sizes and the containers' summed resource use; eleven
// fixed system graphs. Built anew for each collection and used by one
// worker thread, which waits for every statistics thread it started.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/services.h"
#include "services/docker/engine.h"
#include "services/service_impl.h"

namespace docker {

inline constexpr std::size_t kMaxStatsThreads = 16;

class serviceImpl : public services::serviceImpl {
 public:
  explicit serviceImpl(models::ServiceConfig_Docker config, EngineLimits limits = {})
      : config_(std::move(config)), limits_(limits) {}

  void Close() override {}
  std::pair<services::Samples, util::Error> CollectData() override;
  std::pair<services::Graphs, util::Error> GetGraphs(const std::string& name) override;
  void SetDebug(bool debug) override { debug_ = debug; }

 private:
  models::ServiceConfig_Docker config_;
  EngineLimits limits_;
  bool debug_ = false;
};

std::unique_ptr<services::serviceImpl> Create(const models::ServiceConfig_Docker& config);

std::pair<services::Samples, util::Error> collect(const std::string& url, const EngineLimits& limits = {});
// Read and written bytes of the block I/O entries (op "read"/"write", any case).
std::pair<double, double> calculateBlockIO(const BlkioStats& blkio);
// Received and sent bytes over every interface.
std::pair<double, double> calculateNetwork(const std::map<std::string, NetworkStats>& networks);
// One container's CPU use in percent of one CPU (200 for two whole CPUs).
double calculateCPUPercent(const StatsJSON& stats);
// The samples of one disk-usage summary and the statistics gathered (one
// slot per container of du, empty when not had).
services::Samples SamplesFrom(const DiskUsage& du, const std::vector<std::optional<StatsJSON>>& stats,
                              std::uint64_t ts);

}  // namespace docker

namespace services {
// The monitor of a service of this kind, built by the scheduler (connect.cpp).
MonitorOrError MakeMonitor(const models::ServiceConfig_Docker& c);
}  // namespace services
