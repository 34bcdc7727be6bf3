#include "alerting/store.h"

#include <tuple>

#include "dal/alert_db.h"
#include "dal/alert_state.h"
#include "dal/config.h"
#include "dal/cross_table_ops.h"
#include "dal/dal.h"
#include "dal/dashboards.h"
#include "dal/main_db.h"
#include "dal/series_queries.h"

namespace alerting {

std::pair<std::vector<models::Graph>, util::Error> DalStore::GetGraphs() {
  // In pages, so that reading a fleet's graphs (100,000 and their metrics)
  // does not hold the storage thread, and the dashboards and intake waiting
  // for it, for the whole read.
  constexpr std::size_t kPage = 1000;
  std::vector<models::Graph> graphs;
  for (;;) {
    const std::uint64_t after = graphs.empty() ? 0 : graphs.back().Id;
    auto [page, err] =
        storage_.PostAndWait([after](dal::MainDB& db) { return db.Dashboards().GetGraphsAfter(after, kPage); });
    if (err) return {{}, err};
    const bool last = page.size() < kPage;
    graphs.insert(graphs.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
    if (last) return {std::move(graphs), {}};
  }
}

std::pair<std::optional<models::Graph>, util::Error> DalStore::GetGraph(std::uint64_t id) {
  return storage_.PostAndWait([id](dal::MainDB& db) { return db.Dashboards().GetGraph(id); });
}

std::pair<std::vector<dal::Datapoint>, util::Error> DalStore::QueryMetric(const models::Graph& g,
                                                                          const models::GraphMetric& m,
                                                                          std::uint64_t from, std::uint64_t to) {
  const dal::SeriesQuery q{.source = m.Source,
                           .metric = m.Metric,
                           .from = from,
                           .to = to,
                           .combineType = m.CombineType,
                           .graphType = g.GraphType,
                           .interval = g.Interval,
                           .noNeg = g.NoNeg};
  // The storage thread finds the series; their files are read on this
  // thread, so that the alerter's reads go in parallel and leave the storage
  // thread to intake. A series or group storage lacks reads as no samples.
  if (series_ == nullptr) return {{}, dal::ErrShutdown};
  auto [points, found, err] = series_->Query(q, m.SourceType == 1);
  (void)found;
  return {std::move(points), err};
}

std::pair<DownLists, util::Error> DalStore::UpdateAlertsDown(std::uint64_t cutoff) {
  return storage_.PostAndWait([cutoff](dal::MainDB& db) -> std::pair<DownLists, util::Error> {
    DownLists lists;
    util::Error err;
    std::tie(lists.before, err) = db.Alerts().GetAlertDown();
    if (err) return {{}, err};
    if ((err = db.Alerts().UpdateAlertsDown(cutoff))) return {{}, err};
    std::tie(lists.after, err) = db.Alerts().GetAlertDown();
    if (err) return {{}, err};
    return {std::move(lists), {}};
  });
}

std::pair<std::string, util::Error> DalStore::GetDashName(std::uint64_t id) {
  return storage_.PostAndWait([id](dal::MainDB& db) -> std::pair<std::string, util::Error> {
    auto [dash, err] = db.Dashboards().GetDashWithoutGraph(id);
    if (err) return {"", err};
    return {dash.Name, {}};
  });
}

std::pair<std::string, util::Error> DalStore::ConfigGet(const std::string& key) {
  return storage_.PostAndWait([&key](dal::MainDB& db) { return db.Config().ConfigGet(key); });
}

void DalStore::ReportStatus(const models::Graph& g, const models::GraphBreachInfo& e) {
  auto report = [g, e](dal::MainDB& db) { (void)db.CrossTable().ReportAlertStatus(g, e); };
  // A run posts the status of every graph at once: unchecked, a fleet's
  // 100,000 would stand in the storage thread's queue in front of every
  // dashboard query and page for most of a second. Every so many, the post
  // waits for its turn, so that at most that many wait; their order stays.
  constexpr std::uint64_t kQueuedAtMost = 256;
  if (++statuses_ % kQueuedAtMost == 0) {
    (void)storage_.PostAndWait(std::move(report));
  } else {
    (void)storage_.Post(std::move(report));
  }
}

void DalStore::ReportHistory(const models::AlertHistoryEntry& entry) {
  (void)storage_.PostToAlert([entry](dal::AlertDB& db) { (void)db.ReportEntry(entry); });
}

}  // namespace alerting
