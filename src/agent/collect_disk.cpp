/*
 * Turns /proc/diskstats text into four cumulative sys.disk.* samples per sampled device.
 * ReportDisk stamps the time before reading the file. ProcessDiskstats then filters each line
 * through IsSampledDisk and records each reported device name in the caller's set.
 */
#include "agent/collect_disk.h"

#include "agent/text.h"

namespace agent {

bool IsSampledDisk(std::string_view name, const std::regex& whitelist) {
  if (std::regex_search(name.begin(), name.end(), whitelist)) return true;
  // If the whitelist does not match, a name is dropped only when it has at least two characters
  // and ends in a digit. So "sda1" is skipped and "sda" is kept, and a one-character name is kept
  // either way.
  return !(name.size() > 1 && name.back() >= '0' && name.back() <= '9');
}

void ProcessDiskstats(std::string_view text, TimePoint at, const std::regex& whitelist, MetricSink& sink,
                      std::set<std::string>* disks) {
  for (auto line : SplitLines(text)) {
    auto f = Fields(line);
    if (f.size() < 14) continue;
    std::string name(f[2]);
    if (!IsSampledDisk(name, whitelist)) continue;
    std::int64_t reads = LenientInt64(f[3]);
    std::int64_t sectors_read = LenientInt64(f[5]);
    std::int64_t writes = LenientInt64(f[7]);
    std::int64_t sectors_written = LenientInt64(f[9]);
    // A device with no reads and no writes sends nothing and stays out of *disks.
    if (reads <= 0 && writes <= 0) continue;
    sink.Report("sys.disk.ops.read:" + name, at, static_cast<double>(reads));
    // Sectors count as 512 bytes, so 8 sectors read give 4096 bytes.
    sink.Report("sys.disk.bytes.read:" + name, at, static_cast<double>(sectors_read) * 512);
    sink.Report("sys.disk.ops.write:" + name, at, static_cast<double>(writes));
    sink.Report("sys.disk.bytes.write:" + name, at, static_cast<double>(sectors_written) * 512);
    disks->insert(name);
  }
}

void ReportDisk(const std::regex& whitelist, MetricSink& sink, std::set<std::string>* disks) {
  TimePoint at = Clock::now();
  std::string text;
  if (!ReadFileLogged("/proc/diskstats", &text)) return;
  ProcessDiskstats(text, at, whitelist, sink, disks);
}

}  // namespace agent
