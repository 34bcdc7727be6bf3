#include "apis/wrappers.h"

#include "dal/main_db.h"
#include "util/log.h"

namespace apis {

std::pair<std::string, util::Error> configGet(const std::string& key) {
  return dal::PostAndWait([&](dal::MainDB& db) { return db.ConfigGet(key); });
}

util::Error configSet(const std::string& key, const std::string& json) {
  return dal::PostAndWait([&](dal::MainDB& db) { return db.ConfigSet(key, json); });
}

util::Error queryDatapoints(const dpQueryParams& q, std::vector<dal::Datapoint>* out) {
  auto [points, found, err] = dal::PostAndWait([&](dal::MainDB& db) {
    if (q.sourceType == 0) {
      return db.QueryOne(q.source, q.metric, q.from, q.to, q.graphType, q.interval, q.graphWidth, q.noneg);
    }
    return db.QueryGroup(q.source, q.metric, q.from, q.to, q.combine, q.graphType, q.interval, q.graphWidth, q.noneg);
  });
  (void)found;  // a series that does not exist simply has no points
  *out = std::move(points);
  return err;
}

void PostReportDatapoint(const MetricDatagram& d, const std::string& from) {
  // A refused post (storage stopping) drops the sample without a log line.
  (void)dal::PostToBulk([d, from] {
    if (util::Error e = dal::MainHandle().ReportDatapoint(d.source, 0, d.metric, d.timestamp, d.value, false)) {
      util::Logf("udp: src={} db failed: {}", from, e);
    }
  });
}

}  // namespace apis
