// File-system collector: space and inode figures (statfs) of every mounted
// local or network file system listed in /etc/mtab. GoodFilesystems and
// ComputeFsFigures are pure (tests feed fixtures); ReportFs samples the live
// system. Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/metric_sink.h"

namespace agent {

// Mount points to sample, in mtab order ("\040" decoded to a blank).
std::vector<std::string> GoodFilesystems(std::string_view mtab_text, const std::optional<std::regex>& blacklist);

struct StatfsCounts {
  std::uint64_t block_size = 0, blocks = 0, bfree = 0, bavail = 0, files = 0, ffree = 0;
};
struct FsFigures {
  std::uint64_t used = 0, reserved = 0, free = 0, inodes_used = 0, inodes_free = 0;
};
// Differences never wrap below zero (file systems that report more available
// than free blocks get reserved 0).
FsFigures ComputeFsFigures(const StatfsCounts& c);

void ReportFsFigures(const std::string& mount, const FsFigures& f, TimePoint at, MetricSink& sink);

void ReportFs(const std::optional<std::regex>& blacklist, MetricSink& sink, std::set<std::string>* mounts);

}  // namespace agent
