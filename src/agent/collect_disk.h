// Disk collector: cumulative I/O counters of whole disks from /proc/diskstats.
// ProcessDiskstats works on the file's text (tests feed fixtures);
// ReportDisk reads the live file. Main thread only.
#pragma once

#include <regex>
#include <set>
#include <string>
#include <string_view>

#include "agent/metric_sink.h"

namespace agent {

// Whether a device name is sampled: whitelisted, or a name that does not end
// in a digit (partitions and numbered devices are left out).
bool IsSampledDisk(std::string_view name, const std::regex& whitelist);

// Sends sys.disk.* for every sampled disk with I/O and adds it to *disks.
// Lines of fewer than 14 fields are skipped; newer kernels' longer lines
// keep the first 14 fields in place and are read.
void ProcessDiskstats(std::string_view text, TimePoint at, const std::regex& whitelist, MetricSink& sink,
                      std::set<std::string>* disks);

void ReportDisk(const std::regex& whitelist, MetricSink& sink, std::set<std::string>* disks);

}  // namespace agent
