// docker engine: the records of the Docker Engine API (version 1.34) answers
// that the Docker monitor reads, and a small engine client on the HTTP
// client layer. An engine address is "unix:///path/to/socket", or an http or
// https URL (TLS verified against the system CAs). Every request is bounded:
// 30 seconds for the disk-usage summary, 5 seconds for one container's
// statistics. A client may be used by several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/http_client.h"
#include "util/json.h"

namespace docker {

inline constexpr char kApiVersion[] = "1.34";

struct ImageSummary {
  std::int64_t Containers = 0;
  std::int64_t VirtualSize = 0;
  std::int64_t SharedSize = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("Containers", s.Containers);
    v("VirtualSize", s.VirtualSize);
    v("SharedSize", s.SharedSize);
  }
};

struct ContainerSummary {
  std::string Id;
  std::string State;
  std::int64_t SizeRw = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("Id", s.Id);
    v("State", s.State);
    v("SizeRw", s.SizeRw);
  }
};

struct VolumeUsage {
  std::int64_t Size = 0;
  std::int64_t RefCount = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("Size", s.Size);
    v("RefCount", s.RefCount);
  }
};

struct VolumeSummary {
  std::optional<VolumeUsage> UsageData;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("UsageData", s.UsageData);
  }
};

struct DiskUsage {
  std::int64_t LayersSize = 0;
  std::vector<ImageSummary> Images;
  std::vector<ContainerSummary> Containers;
  std::vector<VolumeSummary> Volumes;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("LayersSize", s.LayersSize);
    v("Images", s.Images);
    v("Containers", s.Containers);
    v("Volumes", s.Volumes);
  }
};

struct BlkioEntry {
  std::string op;
  std::uint64_t value = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("op", s.op);
    v("value", s.value);
  }
};

struct NetworkStats {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("rx_bytes", s.rx_bytes);
    v("tx_bytes", s.tx_bytes);
  }
};

struct CPUUsage {
  std::uint64_t total_usage = 0;
  std::vector<std::uint64_t> percpu_usage;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("total_usage", s.total_usage);
    v("percpu_usage", s.percpu_usage);
  }
};

struct CPUStats {
  CPUUsage cpu_usage;
  std::uint64_t system_cpu_usage = 0;
  std::uint32_t online_cpus = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("cpu_usage", s.cpu_usage);
    v("system_cpu_usage", s.system_cpu_usage);
    v("online_cpus", s.online_cpus);
  }
};

struct PidsStats {
  std::uint64_t current = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("current", s.current);
  }
};

struct MemoryStats {
  std::uint64_t usage = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("usage", s.usage);
  }
};

struct BlkioStats {
  std::vector<BlkioEntry> io_service_bytes_recursive;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("io_service_bytes_recursive", s.io_service_bytes_recursive);
  }
};

struct StatsJSON {
  PidsStats pids_stats;
  MemoryStats memory_stats;
  BlkioStats blkio_stats;
  std::map<std::string, NetworkStats> networks;
  CPUStats cpu_stats;
  CPUStats precpu_stats;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("pids_stats", s.pids_stats);
    v("memory_stats", s.memory_stats);
    v("blkio_stats", s.blkio_stats);
    v("networks", s.networks);
    v("cpu_stats", s.cpu_stats);
    v("precpu_stats", s.precpu_stats);
  }
};

struct EngineLimits {
  std::chrono::milliseconds disk_usage{30000};
  std::chrono::milliseconds container_stats{5000};
};

class EngineClient {
 public:
  // Checks the address; an unusable one is the error.
  static std::pair<std::unique_ptr<EngineClient>, util::Error> Create(const std::string& address,
                                                                      const EngineLimits& limits = {});

  // The disk-usage summary.
  std::pair<DiskUsage, util::Error> DiskUsageSummary() const;
  // One container's one-shot statistics as the engine sent them, left to
  // the caller to decode. A failure is the error; read_failure tells that
  // the answer had begun (its headers had come) when it failed.
  std::pair<std::string, util::Error> ContainerStats(const std::string& id, bool* read_failure) const;

 private:
  EngineClient(std::string base, util::http::Client df, util::http::Client stats)
      : base_(std::move(base)), df_(std::move(df)), stats_(std::move(stats)) {}
  std::pair<std::string, util::Error> get(const util::http::Client& client, const std::string& path,
                                          bool* read_failure) const;

  std::string base_;  // "http://localhost" for a unix socket
  util::http::Client df_;
  util::http::Client stats_;
};

}  // namespace docker
