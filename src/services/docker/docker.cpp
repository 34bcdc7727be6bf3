/*
 * Turns one Docker engine's state into samples and graphs. collect first takes the engine's
 * disk-usage summary, then fetches the statistics of each live container in parallel into slots
 * indexed like that summary's container list. SamplesFrom then reduces both into counts, sizes and
 * usage figures, all stamped with one time. GetGraphs groups these sample names into graphs, and
 * MakeMonitor hands the scheduler a new monitor that does not fail.
 */
#include "services/docker/docker.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include "services/json_body.h"
#include "util/log.h"

namespace docker {
namespace {

// These seven states are sampled on every run, with 0 for any state not seen, so each series in
// the Container Count graph always has data.
const char* const kStates[] = {"created", "running", "paused", "restarting", "removing", "exited", "dead"};

// Only containers in these states have their statistics fetched, and only their writable layers
// count as used space.
bool isLive(const std::string& state) { return state == "running" || state == "paused" || state == "restarting"; }

std::string lower(std::string s) {
  // Each char is cast to unsigned char because tolower requires a value that fits unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Fetches one container's statistics into its slot; logs the two failures.
void fetchStats(const EngineClient& client, const std::string& id, std::optional<StatsJSON>* slot) {
  bool read_failure = false;
  auto [body, err] = client.ContainerStats(id, &read_failure);
  if (err) {
    // read_failure tells a failure to read the response apart from a failed request, so each gets
    // its own log line.
    if (read_failure) {
      util::Logf("docker: failed to read container stats for {}: {}", id, err);
    } else {
      util::Logf("docker: failed to fetch container stats for {}: {}", id, err);
    }
    return;
  }
  StatsJSON stats;
  // A body that fails to decode leaves the slot empty, so that container drops out of the usage
  // figures.
  if (services::DecodeJsonBody(body, &stats)) return;
  *slot = std::move(stats);
}

}  // namespace

std::unique_ptr<services::serviceImpl> Create(const models::ServiceConfig_Docker& config) {
  return std::make_unique<serviceImpl>(config);
}

std::pair<double, double> calculateBlockIO(const BlkioStats& blkio) {
  double read = 0, write = 0;
  for (const auto& e : blkio.io_service_bytes_recursive) {
    // Operation names are compared case-insensitively, so "Read" and "read" both count, and any
    // other operation is ignored.
    const std::string op = lower(e.op);
    if (op == "read") read += static_cast<double>(e.value);
    else if (op == "write") write += static_cast<double>(e.value);
  }
  return {read, write};
}

std::pair<double, double> calculateNetwork(const std::map<std::string, NetworkStats>& networks) {
  double rx = 0, tx = 0;
  // Byte counts from every network interface are added together.
  for (const auto& [name, n] : networks) {
    rx += static_cast<double>(n.rx_bytes);
    tx += static_cast<double>(n.tx_bytes);
  }
  return {rx, tx};
}

double calculateCPUPercent(const StatsJSON& s) {
  // The unsigned difference is cast to signed, so a counter that went backwards gives a negative
  // delta and a result of 0. Example: a CPU delta of 2e8 over a system delta of 4e9 on 4 CPUs
  // gives 2e8 / 4e9 * 4 * 100 = 20 percent.
  const double cpuDelta = static_cast<double>(static_cast<std::int64_t>(s.cpu_stats.cpu_usage.total_usage -
                                                                        s.precpu_stats.cpu_usage.total_usage));
  const double systemDelta =
      static_cast<double>(static_cast<std::int64_t>(s.cpu_stats.system_cpu_usage - s.precpu_stats.system_cpu_usage));
  double cpus = s.cpu_stats.online_cpus;
  // When online_cpus is 0, the number of per-CPU entries is used instead.
  if (cpus == 0) cpus = static_cast<double>(s.cpu_stats.cpu_usage.percpu_usage.size());
  if (systemDelta > 0 && cpuDelta > 0) return cpuDelta / systemDelta * cpus * 100.0;
  return 0;
}

services::Samples SamplesFrom(const DiskUsage& du, const std::vector<std::optional<StatsJSON>>& stats,
                              std::uint64_t ts) {
  using services::MakeSample;
  services::Samples out;
  // Images.
  // Sizes are summed as doubles: the engine's figures cannot overflow them.
  std::int64_t active = 0;
  double used = 0;
  for (const auto& img : du.Images) {
    if (img.Containers > 0) active++;
    // Only images in use and with both sizes known (not -1) add to used, each adding its virtual
    // size minus its shared size.
    if (img.Containers != 0 && img.VirtualSize != -1 && img.SharedSize != -1) {
      used += static_cast<double>(img.VirtualSize) - static_cast<double>(img.SharedSize);
    }
  }
  const auto images = static_cast<std::int64_t>(du.Images.size());
  out.push_back(MakeSample("docker.images.count.active", ts, static_cast<double>(active)));
  out.push_back(MakeSample("docker.images.count.inactive", ts, static_cast<double>(images - active)));
  out.push_back(MakeSample("docker.images.size.used", ts, used));
  // Reclaimable image space is the total layer size minus the used figure.
  out.push_back(MakeSample("docker.images.size.reclaimable", ts, static_cast<double>(du.LayersSize) - used));

  // Containers: the seven states always, then any other state met.
  std::vector<std::pair<std::string, std::int64_t>> counts;
  for (const char* s : kStates) counts.emplace_back(s, 0);
  double cUsed = 0, cReclaimable = 0;
  for (const auto& c : du.Containers) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& p) { return p.first == c.State; });
    // A state outside the seven is appended after them with a count of 1 and gets its own sample
    // name.
    if (it == counts.end()) counts.emplace_back(c.State, 1);
    else it->second++;
    (isLive(c.State) ? cUsed : cReclaimable) += static_cast<double>(c.SizeRw);
  }
  for (const auto& [state, n] : counts) {
    out.push_back(MakeSample("docker.containers.count." + state, ts, static_cast<double>(n)));
  }
  out.push_back(MakeSample("docker.containers.size.used", ts, cUsed));
  out.push_back(MakeSample("docker.containers.size.reclaimable", ts, cReclaimable));

  // Volumes: one without usage data counts as inactive with size 0.
  std::int64_t vActive = 0;
  double vUsed = 0, vReclaimable = 0;
  for (const auto& v : du.Volumes) {
    // A volume with no usage data, or with a size of 0 or less, adds 0.
    const double size = v.UsageData && v.UsageData->Size > 0 ? static_cast<double>(v.UsageData->Size) : 0;
    if (v.UsageData && v.UsageData->RefCount > 0) {
      vActive++;
      vUsed += size;
    } else {
      vReclaimable += size;
    }
  }
  const auto volumes = static_cast<std::int64_t>(du.Volumes.size());
  out.push_back(MakeSample("docker.volumes.count.active", ts, static_cast<double>(vActive)));
  out.push_back(MakeSample("docker.volumes.count.inactive", ts, static_cast<double>(volumes - vActive)));
  out.push_back(MakeSample("docker.volumes.size.used", ts, vUsed));
  out.push_back(MakeSample("docker.volumes.size.reclaimable", ts, vReclaimable));

  // Usage over the containers whose statistics came.
  double cpu = 0, mem = 0, rx = 0, tx = 0, rd = 0, wr = 0, pids = 0;
  // filled counts the containers that have statistics. CPU is averaged over them, while all other
  // figures are summed; for example, 20 and 40 percent give 30.
  int filled = 0;
  for (const auto& slot : stats) {
    if (!slot) continue;
    filled++;
    auto [r, w] = calculateBlockIO(slot->blkio_stats);
    auto [in, outb] = calculateNetwork(slot->networks);
    rd += r;
    wr += w;
    rx += in;
    tx += outb;
    pids += static_cast<double>(slot->pids_stats.current);
    mem += static_cast<double>(slot->memory_stats.usage);
    cpu += calculateCPUPercent(*slot);
  }
  out.push_back(MakeSample("docker.usage.cpu-used.percent", ts, filled > 0 ? cpu / filled : 0));
  out.push_back(MakeSample("docker.usage.memory", ts, mem));
  out.push_back(MakeSample("docker.usage.net.rx.bytes", ts, rx));
  out.push_back(MakeSample("docker.usage.net.tx.bytes", ts, tx));
  out.push_back(MakeSample("docker.usage.disk.read", ts, rd));
  out.push_back(MakeSample("docker.usage.disk.write", ts, wr));
  out.push_back(MakeSample("docker.usage.process-count", ts, pids));
  return out;
}

std::pair<services::Samples, util::Error> collect(const std::string& url, const EngineLimits& limits) {
  auto [client, err] = EngineClient::Create(url, limits);
  if (err) return {{}, err};
  auto [du, duErr] = client->DiskUsageSummary();
  if (duErr) return {{}, duErr};
  // The time is read after the disk-usage call and before the statistics fetches, and every sample
  // of this run carries it.
  const std::uint64_t ts = util::UnixNow();

  // Statistics of the live containers, fetched by at most 16 threads at once.
  std::vector<std::optional<StatsJSON>> stats(du.Containers.size());
  std::vector<std::size_t> live;
  for (std::size_t i = 0; i < du.Containers.size(); i++) {
    if (isLive(du.Containers[i].State)) live.push_back(i);
  }
  // Each worker claims the next live index with next++, so each container is fetched exactly once,
  // whatever number of threads started.
  std::atomic<std::size_t> next{0};
  // Plain references: structured bindings cannot be captured by every
  // compiler the project builds with.
  const EngineClient& engine = *client;
  const std::vector<ContainerSummary>& containers = du.Containers;
  std::vector<std::thread> threads;
  // With no live containers, no thread is started.
  const std::size_t n_threads = std::min(live.size(), kMaxStatsThreads);
  // Starting a thread can throw; the catch keeps the threads that did start, and they drain the
  // remaining work.
  try {
    for (std::size_t t = 0; t < n_threads; t++) {
      threads.emplace_back([&] {
        for (std::size_t k; (k = next++) < live.size();) {
          fetchStats(engine, containers[live[k]].Id, &stats[live[k]]);
        }
      });
    }
  } catch (...) {
    // A thread that cannot be started leaves its share to the others.
  }
  // If no thread is running, this thread does the fetches itself; with no live containers the loop
  // ends at once.
  if (threads.empty()) {
    for (std::size_t k; (k = next++) < live.size();) fetchStats(*client, du.Containers[live[k]].Id, &stats[live[k]]);
  }
  // The workers write into stats and capture locals by reference, so every one must be joined
  // before the samples are built or the function returns.
  for (auto& t : threads) t.join();
  return {SamplesFrom(du, stats, ts), {}};
}

std::pair<services::Samples, util::Error> serviceImpl::CollectData() { return collect(config_.URL, limits_); }

// The Container Count graph lists only the seven fixed states, and the network and disk byte
// figures are drawn as per-second rates.
std::pair<services::Graphs, util::Error> serviceImpl::GetGraphs(const std::string& name) {
  using namespace services;
  return {{
              stackedAreaGraph(name, "Image Count", {"docker.images.count.active", "docker.images.count.inactive"}),
              stackedAreaGraph(name, "Image Size", {"docker.images.size.used", "docker.images.size.reclaimable"}),
              stackedAreaGraph(name, "Container Count",
                               {"docker.containers.count.created", "docker.containers.count.running",
                                "docker.containers.count.paused", "docker.containers.count.restarting",
                                "docker.containers.count.removing", "docker.containers.count.exited",
                                "docker.containers.count.dead"}),
              stackedAreaGraph(name, "Container Size",
                               {"docker.containers.size.used", "docker.containers.size.reclaimable"}),
              stackedAreaGraph(name, "Volume Count", {"docker.volumes.count.active", "docker.volumes.count.inactive"}),
              stackedAreaGraph(name, "Volume Size", {"docker.volumes.size.used", "docker.volumes.size.reclaimable"}),
              linesGraph(name, "CPU Usage", {"docker.usage.cpu-used.percent"}),
              linesGraph(name, "Memory Usage", {"docker.usage.memory"}),
              perSecStackedAreaGraph(name, "Network Bandwidth", {"docker.usage.net.rx.bytes", "docker.usage.net.tx.bytes"}),
              perSecStackedAreaGraph(name, "Disk Throughput", {"docker.usage.disk.read", "docker.usage.disk.write"}),
              linesGraph(name, "Process Count", {"docker.usage.process-count"}),
          },
          {}};
}

}  // namespace docker

namespace services {

// The monitor is always built, so the error part is always empty.
MonitorOrError MakeMonitor(const models::ServiceConfig_Docker& c) {
  return MonitorOrError{docker::Create(c), util::Error()};
}

}  // namespace services
