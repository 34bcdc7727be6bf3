// Memory collector: /proc/meminfo -> sys.mem.* samples and the swap flag.
// ProcessMeminfo works on the file's text (tests feed fixtures);
// ReportMemory reads the live file. Main thread only.
#pragma once

#include <string_view>

#include "agent/metric_sink.h"

namespace agent {

void ProcessMeminfo(std::string_view text, TimePoint at, MetricSink& sink, bool* swap);
void ReportMemory(MetricSink& sink, bool* swap);

}  // namespace agent
