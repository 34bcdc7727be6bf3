/*
 * Parses /proc/meminfo lines of the form "Key: value kB" into a table of byte values, keyed with
 * the colon kept. It sends sys.mem.* samples from the table and sets the caller's swap flag when
 * both swap figures are present.
 */
#include "agent/collect_memory.h"

#include <map>
#include <string>

#include "agent/text.h"
#include "util/log.h"
#include "util/strconv.h"

namespace agent {

void ProcessMeminfo(std::string_view text, TimePoint at, MetricSink& sink, bool* swap) {
  std::map<std::string, double, std::less<>> table;
  for (auto line : SplitLines(text)) {
    auto f = Fields(line);
    if (f.size() != 3 || f[2] != "kB") continue;
    std::int64_t v = 0;
    if (auto err = util::ParseInt(f[1], &v)) {
      util::Logf("error parsing value [{}]: {}", f[1], err);
      continue;
    }
    table[std::string(f[0])] = static_cast<double>(v) * 1024;
  }
  auto get = [&](const char* key) {
    auto it = table.find(key);
    return it == table.end() ? 0.0 : it->second;
  };
  // sys.mem.used is sent even when keys are missing, with each missing key counting as 0.
  sink.Report("sys.mem.used", at, get("MemTotal:") - get("MemFree:") - get("Buffers:") - get("Cached:"));
  if (table.count("MemFree:")) sink.Report("sys.mem.free", at, get("MemFree:"));
  if (table.count("Buffers:")) sink.Report("sys.mem.buffers", at, get("Buffers:"));
  if (table.count("Cached:")) sink.Report("sys.mem.cached", at, get("Cached:"));
  // Without both swap keys, *swap is left unchanged. When both are zero there is no swap, so the
  // flag is cleared and no swap sample is sent.
  if (!table.count("SwapTotal:") || !table.count("SwapFree:")) return;
  if (get("SwapTotal:") == 0 && get("SwapFree:") == 0) {
    *swap = false;
    return;
  }
  *swap = true;
  sink.Report("sys.mem.swap.used", at, get("SwapTotal:") - get("SwapFree:"));
}

void ReportMemory(MetricSink& sink, bool* swap) {
  TimePoint at = Clock::now();
  std::string text;
  if (!ReadFileLogged("/proc/meminfo", &text)) return;
  ProcessMeminfo(text, at, sink, swap);
}

}  // namespace agent
