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

void PostReportDatapoint(const MetricDatagram& d, const std::string& from) {
  dal::PostToBulk([d, from] {
    (void)d;
    (void)from;
  });
}

}  // namespace apis
