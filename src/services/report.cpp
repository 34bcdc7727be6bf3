// What the scheduler asks of storage: the service list (waiting) and the
// samples, fetch status and graphs of a collection (posted, never waiting;
// dropped without a log line once storage shutdown has begun).
#include "dal/dal.h"
#include "dal/main_db.h"
#include "dal/series_table.h"
#include "dal/services.h"
#include "dal/sources.h"
#include "services/services.h"

namespace services {
namespace {

constexpr std::uint64_t kSourceTypeService = 1;

void reportMetric(const std::string& service, const std::string& metric, std::uint64_t ts, double value) {
  (void)dal::PostToBulk([=](dal::MainDB& db) {
    (void)db.Series().ReportDatapoint(service, kSourceTypeService, metric, ts, value, false);
  });
}

void reportStatus(const std::string& service, std::uint64_t ts, const std::string& log) {
  (void)dal::PostToBulk([=](dal::MainDB& db) { (void)db.Services().ReportServiceStatus(service, ts, log); });
}

void reportGraphs(const std::string& service, const std::vector<models::Graph>& graphs) {
  (void)dal::Post([=](dal::MainDB& db) { (void)db.Sources().UpdateSourceSysGraphsAndDash(service, kSourceTypeService, graphs); });
}

}  // namespace

Reporter StorageReporter() { return Reporter{reportMetric, reportStatus, reportGraphs}; }

std::pair<std::vector<models::Service>, util::Error> getServices() {
  return dal::PostAndWait([](dal::MainDB& db) { return db.Services().GetServices(); });
}

}  // namespace services
