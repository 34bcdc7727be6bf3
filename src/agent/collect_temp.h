// Hardware collector: thermal-zone temperatures from the kernel's thermal
// class directory. ReportTemperatures takes the directory so tests can point
// it at a fixture tree. Main thread only.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agent/metric_sink.h"

namespace agent {

inline constexpr char kThermalDir[] = "/sys/devices/virtual/thermal";

// Degrees Celsius from a temp file's millidegrees; nullopt when not a number.
std::optional<double> ParseTemperature(std::string_view text);

// Sends sys.hw.temp:<zone> for every readable thermal_zone* entry of dir.
void ReportTemperatures(const std::string& dir, bool debug, MetricSink& sink, std::set<std::string>* zones);

}  // namespace agent
