/*
 * Implements the retention cleaner. DataDeleter wraps a util::Periodic thread that runs the
 * cleaning it was given, and deleteData is the cleaning that Storage uses. deleteData reads every
 * series id through the storage thread, then has the series store purge samples older than
 * retentionSecs, then posts the alert-history purge. If either of the first two steps fails, the
 * cycle ends before the alert purge.
 */
#include "dal/retention.h"

#include "dal/alert_db.h"
#include "dal/dal.h"
#include "dal/main_db.h"
#include "dal/series_store.h"
#include "dal/series_table.h"
#include "util/duration.h"
#include "util/log.h"

namespace dal {
namespace {

std::pair<std::vector<std::uint64_t>, util::Error> getAllSeriesIds(const Queues& storage) {
  return storage.PostAndWait([](MainDB& db) { return db.Series().GetAllSeriesIds(); });
}

}  // namespace

DataDeleter::DataDeleter(std::uint64_t retentionDays, std::shared_ptr<util::Clock> clock, std::function<void()> clean)
    : retentionDays_(retentionDays),
      thread_("datadeleter", {kFirstDelay, kPeriod, util::Periodic::Schedule::Anchor::kFirstRunEnd}, std::move(clean),
              std::move(clock)) {}

void DataDeleter::Start() {
  thread_.Start();
  util::Logf("datadeleter: started, retain={} days, will clean every {} after {}", retentionDays_,
             util::FormatDuration(kPeriod), util::FormatDuration(kFirstDelay));
}

void DataDeleter::Stop() {
  util::Logf("datadeleter: stop requested");
  thread_.Stop();
  util::Logf("datadeleter: stopped successfully");
}

void deleteData(const Queues& storage, SeriesStore& series, std::uint64_t retentionSecs) {
  auto [ids, err] = getAllSeriesIds(storage);
  if (err) {
    util::Logf("datadeleter: error while querying list of series ids, this cycle fails");
    return;
  }
  // With no series, the series purge is skipped, but alert history is still purged.
  if (!ids.empty()) {
    // A truthy result from Purge is a failure. It also skips this cycle's alert purge.
    if (series.Purge(ids, retentionSecs)) {
      util::Logf("datadeleter: error trying to purge time series data, this cycle fails");
      return;
    }
  }
  // Posted, not waited for, so deleteData returns before the alert purge runs.
  storage.PostToAlert([retentionSecs](AlertDB& db) { db.Purge(retentionSecs); });
}

}  // namespace dal
