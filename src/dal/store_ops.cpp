/*
 * Encodes graph and metric lists as the JSON a graph row stores, choosing "[]" or "null" for an
 * empty list, and renders a graph in field-name form for log lines.
 */
#include "dal/store_ops.h"

#include <fmt/format.h>


namespace dal::ops {

util::Error EncodeGraphList(const std::vector<models::Graph>& graphs, std::string* out) {
  if (graphs.empty()) {
    *out = "[]";
    return {};
  }
  return util::json::Encode(graphs, out);
}

util::Error EncodeMetrics(const std::vector<models::GraphMetric>& metrics, std::string* out, bool asArray) {
  if (metrics.empty()) {
    *out = asArray ? "[]" : "null";
    return {};
  }
  return util::json::Encode(metrics, out);
}

util::Error EncodeMetrics(const util::json::List<models::GraphMetric>& metrics, std::string* out, bool asArray) {
  // A list that was made counts as an array, so made but empty is written [], and never made
  // writes null.
  return EncodeMetrics(static_cast<const std::vector<models::GraphMetric>&>(metrics), out, asArray || metrics.IsMade());
}

namespace {

std::string formatDouble(double d) { return util::json::FormatNumber(d); }

// Thresholds print as map[k:v k:v], space-separated in the map's iteration order, each value
// through the JSON number format.
std::string formatMetricPlusV(const models::GraphMetric& m) {
  std::string th = "map[";
  bool first = true;
  for (const auto& [k, v] : m.Thresholds) {
    if (!first) th.push_back(' ');
    first = false;
    th += k + ":" + formatDouble(v);
  }
  th.push_back(']');
  return fmt::format("{{SourceType:{} Source:{} Metric:{} CombineType:{} Thresholds:{}}}", m.SourceType, m.Source,
                     m.Metric, m.CombineType, th);
}

}  // namespace

std::string FormatGraphPlusV(const models::Graph& g) {
  std::string metrics = "[";
  // Metrics join with single spaces inside brackets, so two give [{...} {...}] and none give [].
  for (std::size_t i = 0; i < g.Metrics.size(); ++i) {
    if (i > 0) metrics.push_back(' ');
    metrics += formatMetricPlusV(g.Metrics[i]);
  }
  metrics.push_back(']');
  return fmt::format("{{Id:{} DashId:{} GraphType:{} Interval:{} PlotType:{} Name:{} Metrics:{} NoNeg:{}}}", g.Id,
                     g.DashId, g.GraphType, g.Interval, g.PlotType, g.Name, metrics, g.NoNeg);
}

}  // namespace dal::ops
