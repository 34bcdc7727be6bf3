// What the scheduler asks of storage: the service list (waiting) and the
// samples, fetch status and graphs of a collection (posted, never waiting;
// dropped without a log line once storage shutdown has begun).
#include "dal/cross_table_ops.h"
#include "dal/dal.h"
#include "dal/intake_batch.h"
#include "dal/main_db.h"
#include "dal/services.h"
#include "dal/sources.h"
#include "services/services.h"

namespace services {
namespace {

// The source type under which every service datapoint and system graph is stored.
constexpr std::uint64_t kSourceTypeService = 1;

// The lambda captures by value ([=]), so it owns copies of service and metric after the caller's
// strings are gone. The results of PostToBulk and ReportDatapoint are discarded.
void ReportMetric(const dal::Queues& storage, const std::string& service, const std::string& metric,
                  std::uint64_t ts, double value) {
  (void)storage.PostToBulk([=](dal::IntakeBatch& batch) {
    (void)batch.ReportDatapoint(service, kSourceTypeService, metric, ts, value, false);
  });
}

void ReportStatus(const dal::Queues& storage, const std::string& service, std::uint64_t ts, const std::string& log) {
  (void)storage.PostToBulk(
      [=](dal::IntakeBatch& batch) { (void)batch.Db().Services().ReportServiceStatus(service, ts, log); });
}

// Graphs go through the main database queue, not the bulk intake batch, as one cross-table update
// of the source's system graphs and dashboard.
void ReportGraphs(const dal::Queues& storage, const std::string& service, const std::vector<models::Graph>& graphs) {
  (void)storage.Post([=](dal::MainDB& db) {
    (void)db.CrossTable().UpdateSourceSysGraphsAndDash(service, kSourceTypeService, graphs);
  });
}

}  // namespace

// Each lambda holds its own copy of storage, so the Reporter stays usable after the argument is
// gone.
Reporter StorageReporter(dal::Queues storage) {
  return Reporter{
      [storage](const std::string& service, const std::string& metric, std::uint64_t ts, double value) {
        ReportMetric(storage, service, metric, ts, value);
      },
      [storage](const std::string& service, std::uint64_t ts, const std::string& log) {
        ReportStatus(storage, service, ts, log);
      },
      [storage](const std::string& service, const std::vector<models::Graph>& graphs) {
        ReportGraphs(storage, service, graphs);
      }};
}

// Unlike the reporters, this waits for the database's answer, which Cycle needs before it can
// queue any jobs.
std::pair<std::vector<models::Service>, util::Error> getServices(const dal::Queues& storage) {
  return storage.PostAndWait([](dal::MainDB& db) { return db.Services().GetServices(); });
}

}  // namespace services
