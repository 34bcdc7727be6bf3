// Network collector: interface counters (/proc/net/dev) and TCP connection
// counts by state (/proc/net/tcp and tcp6). ProcessNetDev and CountTcpStates
// work on file text (tests feed fixtures); ReportNet reads the live files.
// Main thread only.
#pragma once

#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>

#include "agent/metric_sink.h"

namespace agent {

void ProcessNetDev(std::string_view text, TimePoint at, const std::optional<std::regex>& filter, MetricSink& sink,
                   std::set<std::string>* interfaces);

struct TcpCounts {
  int listening = 0, starting = 0, established = 0, ending = 0;
};
// Counts one socket table; path only names the file in log lines.
TcpCounts CountTcpStates(std::string_view text, const std::string& path);

void ReportNet(const std::optional<std::regex>& filter, MetricSink& sink, std::set<std::string>* interfaces);

}  // namespace agent
