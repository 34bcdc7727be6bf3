// Operating-system collector: load average (/proc/loadavg), CPU time
// (/proc/stat "cpu" line) and process states (/proc/<pid>/stat). The Process*
// functions work on file text (tests feed fixtures); ReportOs reads the live
// files. Main thread only.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "agent/metric_sink.h"

namespace agent {

void ProcessLoadavg(std::string_view text, TimePoint at, MetricSink& sink);
void ProcessStat(std::string_view text, TimePoint at, double seconds_per_tick, MetricSink& sink);

// State index of one /proc/<pid>/stat text: 0 running, 1 sleeping, 2 disk
// wait, 3 zombie, 4 stopped or paging, -1 other or unreadable.
int ProcStateIndex(std::string_view stat_text);

// Counts the processes under proc_dir by state; false when it cannot be listed
// (logged as "error listing dir <dir>: ..."). *listed_at, when given, gets
// the time taken right after the listing (the samples' time).
bool CountProcesses(const std::string& proc_dir, std::array<int, 5>* counts, TimePoint* listed_at = nullptr);

void ReportOs(double seconds_per_tick, MetricSink& sink);

// Clock ticks per second (sysconf _SC_CLK_TCK).
unsigned long GetUserHZ();

}  // namespace agent
