// models dashboards: dashboards, graphs and graph metrics with their JSON keys,
// checks and comparison, and the breach, alert-count and alert-history records
// that alerting, storage and the web layer exchange. The agent builds graphs
// too, so these keys are also a wire format between the two programs.
// Plain values, each holder owns its copy, any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace models {

// Dashboard types.
inline constexpr std::uint64_t kDashSource = 0;
inline constexpr std::uint64_t kDashSourceGroup = 1;
inline constexpr std::uint64_t kDashUser = 2;

// Breach types.
inline constexpr std::uint64_t kBreachNone = 0;
inline constexpr std::uint64_t kBreachCritLB = 1;
inline constexpr std::uint64_t kBreachWarnLB = 2;
inline constexpr std::uint64_t kBreachWarnUB = 3;
inline constexpr std::uint64_t kBreachCritUB = 4;
inline constexpr std::uint64_t kBreachNoData = 5;

struct GraphMetric {
  std::uint64_t SourceType = 0;   // 0 one source, 1 combined over a source group
  std::string Source;             // source or source group name
  std::string Metric;
  std::uint64_t CombineType = 0;  // for SourceType 1: 1 average, 2 sum
  // Any of "critlb", "warnlb", "warnub", "critub". IsMade() tells a map that
  // was given, even empty, from an absent one; an empty map is not written,
  // so only a graph read from JSON just now (not from storage) has one.
  util::json::Map<double> Thresholds;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("stype", s.SourceType);
    v("source", s.Source);
    v("metric", s.Metric);
    v("ctype", s.CombineType);
    v("thresholds", s.Thresholds, util::json::kOmitEmpty);
  }
  // SourceType 0 or 1, Source and Metric set, CombineType 1 or 2 for
  // SourceType 1, only the four threshold keys. checkIds has no effect.
  bool IsValid(bool checkIds) const;
  // Same SourceType, Source, Metric, CombineType and thresholds (Ids aside).
  bool Equals(const GraphMetric& other) const;
  // False when other is absent.
  bool Equals(const GraphMetric* other) const { return other != nullptr && Equals(*other); }
  friend bool operator==(const GraphMetric&, const GraphMetric&) = default;
};

struct Graph {
  std::uint64_t Id = 0;
  std::uint64_t DashId = 0;
  std::uint64_t GraphType = 0;  // 0 raw, 1 change, 2 sum, 3 min, 4 max, 5 average
  std::uint64_t Interval = 0;   // seconds per processed point
  std::uint64_t PlotType = 0;   // 0 lines, 1 stacked area
  std::string Name;             // the title
  util::json::List<GraphMetric> Metrics;
  bool NoNeg = false;           // negative values are shown as 0

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.Id);
    v("dashid", s.DashId);
    v("gtype", s.GraphType);
    v("interval", s.Interval);
    v("ptype", s.PlotType);
    v("name", s.Name);
    v("metrics", s.Metrics);
    v("noneg", s.NoNeg);
  }
  bool IsValid(bool checkIds) const;
  // Equal in everything but Id and DashId, metrics by GraphMetric::Equals.
  bool Equals(const Graph& other) const;
  // False when other is absent.
  bool Equals(const Graph* other) const { return other != nullptr && Equals(*other); }
  friend bool operator==(const Graph&, const Graph&) = default;
};

// Same length and Graph::Equals position by position.
bool Equals(const std::vector<Graph>& a, const std::vector<Graph>& b);

// The metrics of a graph that a monitor or an agent describes for its own
// source: one GraphMetric per metric name, in order, with SourceType 0,
// Source = source, CombineType 0 and no thresholds.
std::vector<GraphMetric> MakeMetricConfig(const std::string& source, const std::vector<std::string>& metrics);

struct Dashboard {
  std::uint64_t Id = 0;
  std::string Name;
  std::uint64_t DashType = 0;  // dashboard type
  util::json::List<Graph> Graphs;  // in display order

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.Id);
    v("name", s.Name);
    v("type", s.DashType);
    v("graphs", s.Graphs, util::json::kOmitEmpty);
  }
  bool IsValid(bool checkIds) const;
  friend bool operator==(const Dashboard&, const Dashboard&) = default;
};

// One graph metric's evaluation (no JSON form).
struct MetricBreachInfo {
  std::uint64_t Type = 0;  // breach type
  double Value = 0;        // the newest value
  double Threshold = 0;    // the threshold crossed
  friend bool operator==(const MetricBreachInfo&, const MetricBreachInfo&) = default;
};

// A graph's evaluation, one entry per metric in the graph's order (no JSON form).
struct GraphBreachInfo {
  std::chrono::system_clock::time_point At;
  std::vector<MetricBreachInfo> Metrics;

  // The breach type of every metric, in order.
  std::vector<std::uint64_t> ToStatusArray() const;
};

// One row of storage's down list.
struct AlertDown {
  std::string Source;
  std::uint64_t Last = 0;  // Unix seconds of the newest sample

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("source", s.Source);
    v("last", s.Last);
  }
  friend bool operator==(const AlertDown&, const AlertDown&) = default;
};

// Open-alert counts of one graph.
struct AlertingGraph {
  std::uint64_t GraphId = 0;
  std::uint64_t Warn = 0;
  std::uint64_t Crit = 0;
  util::json::List<std::uint64_t> Status;  // one breach type per graph metric

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("graphid", s.GraphId);
    v("nwarn", s.Warn);
    v("ncrit", s.Crit);
    v("status", s.Status);
  }
  friend bool operator==(const AlertingGraph&, const AlertingGraph&) = default;
};

// Open-alert totals of one dashboard; no keys of its own, so its field names.
struct AlertingDash {
  std::uint64_t DashId = 0;
  std::string DashName;
  std::uint64_t Warn = 0;
  std::uint64_t Crit = 0;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("DashId", s.DashId);
    v("DashName", s.DashName);
    v("Warn", s.Warn);
    v("Crit", s.Crit);
  }
  friend bool operator==(const AlertingDash&, const AlertingDash&) = default;
};

// A change of a graph metric's breach state. A value or threshold that is not
// a finite number (a sample of +Inf, say) is stored as null and read back as NaN.
struct AlertHistoryEntry_Breach {
  std::string Source;
  std::uint64_t SourceType = 0;
  std::uint64_t CombineType = 0;
  std::string Metric;
  std::uint64_t GraphType = 0;
  std::uint64_t Interval = 0;
  double Value = 0;
  double Threshold = 0;
  std::uint64_t BreachType = 0;
  std::uint64_t GraphId = 0;
  std::string GraphName;
  std::uint64_t DashId = 0;
  std::string DashName;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("source", s.Source);
    v("stype", s.SourceType);
    v("ctype", s.CombineType);
    v("metric", s.Metric);
    v("gtype", s.GraphType);
    v("interval", s.Interval);
    v("value", s.Value, util::json::kNullIfNotFinite);
    v("threshold", s.Threshold, util::json::kNullIfNotFinite);
    v("btype", s.BreachType);
    v("graphid", s.GraphId);
    v("graphname", s.GraphName);
    v("dashid", s.DashId);
    v("dashname", s.DashName);
  }
  friend bool operator==(const AlertHistoryEntry_Breach&, const AlertHistoryEntry_Breach&) = default;
};

// A source went silent (Down true) or reports again (Down false).
struct AlertHistoryEntry_Down {
  std::string Source;
  bool Down = false;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("source", s.Source);
    v("down", s.Down);
  }
  friend bool operator==(const AlertHistoryEntry_Down&, const AlertHistoryEntry_Down&) = default;
};

// One alert history entry (stored as JSON in alert.db); exactly one of
// Breach and Down is present.
struct AlertHistoryEntry {
  std::uint64_t At = 0;  // Unix seconds
  std::optional<AlertHistoryEntry_Breach> Breach;
  std::optional<AlertHistoryEntry_Down> Down;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("at", s.At);
    v("breach", s.Breach, util::json::kOmitEmpty);
    v("down", s.Down, util::json::kOmitEmpty);
  }
  friend bool operator==(const AlertHistoryEntry&, const AlertHistoryEntry&) = default;
};

// One graph metric on the threshold settings page.
struct ThresholdInfo {
  std::string DashName;
  std::uint64_t DashId = 0;
  std::uint64_t DashType = 0;
  std::string GraphName;
  std::uint64_t GraphId = 0;
  std::uint64_t GraphType = 0;
  std::uint64_t Interval = 0;
  std::uint64_t PlotType = 0;
  GraphMetric Metric;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("dname", s.DashName);
    v("did", s.DashId);
    v("dtype", s.DashType);
    v("gname", s.GraphName);
    v("gid", s.GraphId);
    v("gtype", s.GraphType);
    v("interval", s.Interval);
    v("ptype", s.PlotType);
    v("metric", s.Metric);
  }
  friend bool operator==(const ThresholdInfo&, const ThresholdInfo&) = default;
};

}  // namespace models
