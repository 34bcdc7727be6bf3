/*
 * Lists the thermal_zone* entries of a directory in name order and reads each one's temp file as
 * millidegrees. It sends sys.hw.temp:<zone> and adds each reported zone name to the caller's set.
 * An unreadable or non-numeric file is logged and skipped.
 */
#include "agent/collect_temp.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "agent/text.h"
#include "util/file.h"
#include "util/log.h"
#include "util/strconv.h"

namespace agent {

std::optional<double> ParseTemperature(std::string_view text) {
  double v;
  if (util::ParseDouble(Trim(text), &v)) return std::nullopt;
  // Example: "45000\n" trims to 45000 and gives 45.0 degrees.
  return v / 1000;
}

void ReportTemperatures(const std::string& dir, bool debug, MetricSink& sink, std::set<std::string>* zones) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    // A missing directory is logged only in debug mode, while bad temp files further on are always
    // logged.
    if (debug) util::Logf("error listing dir {}: {}", dir, util::PathError("open", dir, errno));
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.starts_with("thermal_zone")) names.push_back(std::move(name));
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& entry : names) {
    struct stat st {};
    if (stat((dir + "/" + entry).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    TimePoint at = Clock::now();
    std::string text;
    if (auto err = util::ReadFile(dir + "/" + entry + "/temp", &text)) {
      util::Logf("procTemp: {}/temp: {}", entry, err);
      continue;
    }
    auto value = ParseTemperature(text);
    if (!value) {
      util::Logf("bad temperature value [{}] in {}/temp", Trim(text), entry);
      continue;
    }
    std::string zone = entry;
    // Every "thermal_" (8 characters) is erased, so "thermal_zone0" is reported as "zone0".
    for (std::size_t p; (p = zone.find("thermal_")) != std::string::npos;) zone.erase(p, 8);
    zones->insert(zone);
    sink.Report("sys.hw.temp:" + zone, at, *value);
  }
}

}  // namespace agent
