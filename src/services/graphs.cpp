/*
 * Shared helpers for the monitors: samples made from a metric name, timestamp and value, and graph
 * descriptions built from a source, title and metric list. Each graph builder below calls build
 * with a fixed graph type, plot type and NoNeg flag, so the builders differ only in those three
 * values. AddUintStat turns one entry of a map of text stats into a sample.
 */
#include "models/patterns.h"
#include "services/service_impl.h"
#include "util/log.h"
#include "util/strconv.h"

namespace services {
namespace {

models::Graph build(const std::string& source, const std::string& title, const std::vector<std::string>& metrics,
                    std::uint64_t graphType, std::uint64_t plotType, bool noNeg) {
  models::Graph g;
  g.GraphType = graphType;
  // Only graph type 1 gets an interval of 1; every other graph type keeps 0.
  g.Interval = graphType == 1 ? 1 : 0;
  g.PlotType = plotType;
  g.Name = models::GraphTitle(title);
  g.Metrics = models::MakeMetricConfig(source, metrics);
  g.NoNeg = noNeg;
  return g;
}

}  // namespace

void AddUintStat(Samples* out, const std::map<std::string, std::string>& stats, const std::string& key,
                 const std::string& metric, std::uint64_t timestamp, std::string_view tag) {
  // A missing key adds nothing and is not an error, so stats a server does not report are left
  // out.
  auto it = stats.find(key);
  if (it == stats.end()) return;
  std::uint64_t v = 0;
  // A value that does not parse as an unsigned integer is logged with the caller's tag and key,
  // and no sample is added for it.
  if (util::Error e = util::ParseUint(it->second, &v)) {
    util::Logf("{}: bad stat value \"{}\" for key \"{}\": {}", tag, it->second, key, e);
    return;
  }
  out->push_back(MakeSample(metric, timestamp, static_cast<double>(v)));
}

Sample MakeSample(std::string metric, std::uint64_t timestamp, double value) {
  Sample s;
  s.Metric = std::move(metric);
  s.Datapoint.Timestamp = timestamp;
  s.Datapoint.Value = value;
  return s;
}

models::Graph linesGraph(const std::string& source, const std::string& title, const std::vector<std::string>& metrics) {
  return build(source, title, metrics, 0, 0, false);
}
models::Graph stackedAreaGraph(const std::string& source, const std::string& title,
                               const std::vector<std::string>& metrics) {
  return build(source, title, metrics, 0, 1, false);
}
models::Graph perSecLinesGraph(const std::string& source, const std::string& title,
                               const std::vector<std::string>& metrics) {
  return build(source, title, metrics, 1, 0, false);
}
models::Graph perSecStackedAreaGraph(const std::string& source, const std::string& title,
                                     const std::vector<std::string>& metrics) {
  return build(source, title, metrics, 1, 1, false);
}
models::Graph noNegPerSecLinesGraph(const std::string& source, const std::string& title,
                                    const std::vector<std::string>& metrics) {
  return build(source, title, metrics, 1, 0, true);
}
models::Graph noNegPerSecStackedAreaGraph(const std::string& source, const std::string& title,
                                          const std::vector<std::string>& metrics) {
  return build(source, title, metrics, 1, 1, true);
}

// Returns a copy of g with NoNeg set, so NoNeg(perSecLinesGraph(...)) gives the same graph as
// noNegPerSecLinesGraph(...).
models::Graph NoNeg(models::Graph g) {
  g.NoNeg = true;
  return g;
}

}  // namespace services
