/*
 * Checks and compares dashboard models. A dashboard is valid when its type and name pass and each
 * graph passes, and a graph when its fields and each metric pass, so one bad metric fails the
 * whole dashboard. The Equals methods leave Ids out, while the defaulted == compares every field.
 */
#include "models/dashboards.h"

#include "models/patterns.h"

namespace models {

bool GraphMetric::IsValid(bool) const {
  if (SourceType > 1 || Source.empty() || Metric.empty()) return false;
  // A combined metric needs average or sum; for SourceType 0 the CombineType is not checked.
  if (SourceType == 1 && CombineType != 1 && CombineType != 2) return false;
  for (const auto& [key, value] : Thresholds) {
    // Only the keys are checked; any value passes.
    if (key != "critub" && key != "warnub" && key != "warnlb" && key != "critlb") return false;
  }
  return true;
}

std::vector<GraphMetric> MakeMetricConfig(const std::string& source, const std::vector<std::string>& metrics) {
  std::vector<GraphMetric> out;
  out.reserve(metrics.size());
  for (const auto& m : metrics) {
    GraphMetric gm;
    gm.SourceType = 0;
    gm.Source = source;
    gm.Metric = m;
    gm.CombineType = 0;
    out.push_back(std::move(gm));
  }
  return out;
}

bool GraphMetric::Equals(const GraphMetric& other) const {
  if (SourceType != other.SourceType || Source != other.Source || Metric != other.Metric ||
      CombineType != other.CombineType || Thresholds.size() != other.Thresholds.size()) {
    return false;
  }
  for (const auto& [key, value] : Thresholds) {
    // The sizes matched above, so finding every key with an equal value means both maps hold the
    // same keys.
    auto it = other.Thresholds.find(key);
    if (it == other.Thresholds.end() || !(it->second == value)) return false;
  }
  return true;
}

bool Graph::IsValid(bool checkIds) const {
  if (GraphType > 5 || PlotType > 1 || !MatchesGraphTitlePattern(Name)) return false;
  // Only raw graphs (type 0) may have any interval; the others need 1 to 86400 seconds.
  if (GraphType != 0 && (Interval < 1 || Interval > 86400)) return false;
  if (checkIds && (Id == 0 || DashId == 0)) return false;
  for (const GraphMetric& m : Metrics) {
    if (!m.IsValid(checkIds)) return false;
  }
  return true;
}

bool Graph::Equals(const Graph& other) const {
  if (GraphType != other.GraphType || Interval != other.Interval || PlotType != other.PlotType ||
      Name != other.Name || Metrics.size() != other.Metrics.size() || NoNeg != other.NoNeg) {
    return false;
  }
  for (std::size_t i = 0; i < Metrics.size(); i++) {
    if (!Metrics[i].Equals(other.Metrics[i])) return false;
  }
  return true;
}

bool Equals(const std::vector<Graph>& a, const std::vector<Graph>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    if (!a[i].Equals(b[i])) return false;
  }
  return true;
}

bool Dashboard::IsValid(bool checkIds) const {
  if (DashType > kDashUser || !MatchesNamePattern(Name)) return false;
  if (checkIds && Id == 0) return false;
  for (const Graph& g : Graphs) {
    if (!g.IsValid(checkIds)) return false;
    // With checkIds, each graph's DashId must equal this dashboard's Id: a dashboard with Id 7
    // refuses a graph with DashId 3.
    if (checkIds && g.DashId != Id) return false;
  }
  return true;
}

std::vector<std::uint64_t> GraphBreachInfo::ToStatusArray() const {
  std::vector<std::uint64_t> out;
  out.reserve(Metrics.size());
  // Keeps the metrics' order, so position i holds metric i's breach type.
  for (const MetricBreachInfo& m : Metrics) out.push_back(m.Type);
  return out;
}

}  // namespace models
