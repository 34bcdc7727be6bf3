// cal metric info: the built-in display units of the 248 metrics that
// korvane-agent and the service monitors produce (unit text and whether values
// are shown with decimals), looked up by the web layer for the metric names it
// is about to show. The table is built once, on first use, and only read
// afterwards, so any thread may call GetMetricInfo.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "util/json.h"

namespace cal {

struct OneMetricInfo {
  // "bytes", "%", "°C" (U+00B0 then C), "millisec", "seconds" or "" for a plain count.
  std::string Units;
  bool Decimals = false;  // values are shown with decimals

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("units", s.Units);
    v("decimals", s.Decimals);
  }
  friend bool operator==(const OneMetricInfo&, const OneMetricInfo&) = default;
};

// Full metric name -> display information; sent to the pages as a JSON object.
using MetricInfo = std::map<std::string, OneMetricInfo>;

// The display information of every name whose base (the part before the first
// ':') the table knows, keyed by the full name; empty names and unknown bases
// are left out. Never fails.
MetricInfo GetMetricInfo(const std::vector<std::string>& names);

// Number of base names in the table (248).
std::size_t MetricInfoTableSize();

}  // namespace cal
