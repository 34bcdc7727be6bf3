#include "alerting/store.h"

#include <tuple>

#include "dal/alert_db.h"
#include "dal/alert_state.h"
#include "dal/config.h"
#include "dal/dal.h"
#include "dal/dashboards.h"
#include "dal/main_db.h"
#include "dal/series_table.h"

namespace alerting {

std::pair<std::vector<models::Graph>, util::Error> DalStore::GetGraphs() {
  return dal::PostAndWait([](dal::MainDB& db) { return db.Dashboards().GetGraphs(); });
}

std::pair<std::optional<models::Graph>, util::Error> DalStore::GetGraph(std::uint64_t id) {
  return dal::PostAndWait([id](dal::MainDB& db) { return db.Dashboards().GetGraph(id); });
}

std::pair<std::vector<dal::Datapoint>, util::Error> DalStore::QueryMetric(const models::Graph& g,
                                                                          const models::GraphMetric& m,
                                                                          std::uint64_t from, std::uint64_t to) {
  // The found flag is not used: a series or group storage lacks reads as no samples.
  auto [points, found, err] = dal::PostAndWait([&g, &m, from, to](dal::MainDB& db) {
    const dal::SeriesQuery q{.source = m.Source,
                             .metric = m.Metric,
                             .from = from,
                             .to = to,
                             .combineType = m.CombineType,
                             .graphType = g.GraphType,
                             .interval = g.Interval,
                             .noNeg = g.NoNeg};
    return m.SourceType == 1 ? db.Series().QueryGroup(q) : db.Series().QueryOne(q);
  });
  (void)found;
  return {std::move(points), err};
}

std::pair<DownLists, util::Error> DalStore::UpdateAlertsDown(std::uint64_t cutoff) {
  return dal::PostAndWait([cutoff](dal::MainDB& db) -> std::pair<DownLists, util::Error> {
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
  return dal::PostAndWait([id](dal::MainDB& db) -> std::pair<std::string, util::Error> {
    auto [dash, err] = db.Dashboards().GetDashWithoutGraph(id);
    if (err) return {"", err};
    return {dash.Name, {}};
  });
}

std::pair<std::string, util::Error> DalStore::ConfigGet(const std::string& key) {
  return dal::PostAndWait([&key](dal::MainDB& db) { return db.Config().ConfigGet(key); });
}

void DalStore::ReportStatus(const models::Graph& g, const models::GraphBreachInfo& e) {
  (void)dal::Post([g, e](dal::MainDB& db) { (void)db.Alerts().ReportAlertStatus(g, e); });
}

void DalStore::ReportHistory(const models::AlertHistoryEntry& entry) {
  (void)dal::PostToAlert([entry](dal::AlertDB& db) { (void)db.ReportEntry(entry); });
}

}  // namespace alerting
