// services::serviceImpl: the interface every service monitor implements, and
// the graph builders with which monitors describe their system graphs.
//
// The scheduler (scheduler.h) builds one new monitor per service and
// collection, calls SetDebug, then CollectData, then GetGraphs when the
// service's graphs are due (only after CollectData succeeded), and Close
// exactly once on every way out of the collection, also after a failure
// thrown from inside a monitor. A monitor is used by one worker thread only;
// the builders are pure functions that any thread may call.
//
// Rules every monitor keeps: metric names are the monitor's prefix, a dot and
// the statistic ("redis.keys.expired"), with ":" and the instance's name
// appended for per-instance metrics ("hap.sessions:fe-http_in"); counters are
// reported cumulative, per-second graphs turn them into rates; every network
// wait is bounded (5 seconds unless the monitor says otherwise); a monitor
// stores nothing itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/dashboards.h"
#include "models/services.h"
#include "models/sources.h"
#include "util/clock.h"  // util::UnixNow, the time stamp of a collection
#include "util/error.h"

namespace services {

using Sample = models::Sample;
using Samples = std::vector<models::Sample>;
using Graphs = std::vector<models::Graph>;

class serviceImpl {
 public:
  virtual ~serviceImpl() = default;

  // Releases what the monitor holds.
  virtual void Close() = 0;
  // One collection: the samples, or an error whose text becomes the
  // service's fetch log (the samples are then ignored).
  virtual std::pair<Samples, util::Error> CollectData() = 0;
  // The service's system graphs; every metric names `name` as its source.
  virtual std::pair<Graphs, util::Error> GetGraphs(const std::string& name) = 0;
  virtual void SetDebug(bool debug) = 0;
};

// A monitor, or why it could not be built.
using MonitorOrError = std::pair<std::unique_ptr<serviceImpl>, util::Error>;

// Each monitor's folder declares and defines, in namespace services, the
// builder of its monitor from its kind's configuration record:
//   MonitorOrError MakeMonitor(const models::ServiceConfig_<Kind>& config);
// The scheduler (connect.cpp) finds it by the record of the service's kind.

// One sample.
Sample MakeSample(std::string metric, std::uint64_t timestamp, double value);
// Appends the sample `metric` from the unsigned integer stat `key` of a
// monitor's key/value reply; a missing key adds nothing, a value that is not
// an unsigned integer is logged ("<tag>: bad stat value ...") and adds nothing.
void AddUintStat(Samples* out, const std::map<std::string, std::string>& stats, const std::string& key,
                 const std::string& metric, std::uint64_t timestamp, std::string_view tag);

// The graph builders: Name = title fitted by models::GraphTitle (so a title
// made with a long or odd name still passes the graph check), Metrics from
// models::MakeMetricConfig, Id and DashId 0.
//   builder                      GraphType  Interval  PlotType  NoNeg
//   linesGraph                   0 raw      0         0 lines   false
//   stackedAreaGraph             0 raw      0         1 stacked false
//   perSecLinesGraph             1 change   1         0 lines   false
//   perSecStackedAreaGraph       1 change   1         1 stacked false
//   noNegPerSecLinesGraph        1 change   1         0 lines   true
//   noNegPerSecStackedAreaGraph  1 change   1         1 stacked true
models::Graph linesGraph(const std::string& source, const std::string& title, const std::vector<std::string>& metrics);
models::Graph stackedAreaGraph(const std::string& source, const std::string& title,
                               const std::vector<std::string>& metrics);
models::Graph perSecLinesGraph(const std::string& source, const std::string& title,
                               const std::vector<std::string>& metrics);
models::Graph perSecStackedAreaGraph(const std::string& source, const std::string& title,
                                     const std::vector<std::string>& metrics);
models::Graph noNegPerSecLinesGraph(const std::string& source, const std::string& title,
                                    const std::vector<std::string>& metrics);
models::Graph noNegPerSecStackedAreaGraph(const std::string& source, const std::string& title,
                                          const std::vector<std::string>& metrics);

// The graph with NoNeg set, for the monitors that mark some graphs so.
models::Graph NoNeg(models::Graph g);

}  // namespace services
