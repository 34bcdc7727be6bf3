/*
 * Turns each storage operation the web layer needs into a blocking call from a request thread: the
 * operation is posted to the storage thread, run against the main database handle, and its results
 * come back unchanged. Some wrappers run several calls in the same posted request: alert counts,
 * series checks, graph saves, and the checked service and AWS-group updates. No other request's
 * change can fall between their reads and writes. Alert history goes through the alert database's
 * own queue. Custom datapoints go to the bulk queue without waiting.
 */
#include "apis/store/wrappers.h"

#include <cstdint>

#include "apis/store/secrets.h"
#include "dal/alert_db.h"
#include "dal/alert_state.h"
#include "dal/config.h"
#include "dal/dashboards.h"
#include "dal/main_db.h"
#include "dal/series_table.h"
#include "dal/services.h"
#include "dal/source_groups.h"
#include "dal/sources.h"
#include "util/log.h"

namespace apis {
namespace {

// Runs one MainDB operation on the storage thread and returns its results.
// The operation's lines go through the caller's log scope (a request's:
// limited per client and kind, values cut), which lives while it waits.
template <typename Op>
auto onStorage(Op op) {
  // The op is moved into the posted closure, and the caller's current log scope is captured with
  // it. The closure runs on the storage thread while this call waits for its result.
  return dal::PostAndWait([op = std::move(op), scope = util::log::LimitScope::Current()](dal::MainDB& db) mutable {
    // Reinstated for the run, so the operation's lines go through the calling request's limits.
    util::log::LimitScope limit(scope);
    return op(db);
  });
}

}  // namespace

util::Error updateSourceSysGraphsAndDash(const std::string& source, const std::vector<models::Graph>& graphs) {
  return onStorage([&](dal::MainDB& db) { return db.Sources().UpdateSourceSysGraphsAndDash(source, 0, graphs); });
}
util::Error updateSourceInstanceId(const std::string& source, const std::string& instanceId) {
  return onStorage([&](dal::MainDB& db) { return db.Sources().UpdateSourceInstanceId(source, instanceId); });
}
util::Error updateSourceInfo(const std::string& source, const models::SourceInfo& info) {
  return onStorage([&](dal::MainDB& db) { return db.Sources().UpdateSourceInfo(source, info); });
}

std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, util::Error> getAlertCount() {
  // The same two reads as AlertCount, in one request: if the status count fails, the down count is
  // not read and goes back as 0.
  return onStorage([](dal::MainDB& db) {
    auto [warn, crit, err] = db.Alerts().GetAlertStatusCount();
    if (err) return std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, util::Error>{warn, crit, 0, err};
    auto [down, downErr] = db.Alerts().GetAlertDownCount();
    return std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, util::Error>{warn, crit, down, downErr};
  });
}

// The same loop as CheckResult, but each entry is checked through the series table.
std::pair<std::vector<int>, util::Error> getCheckResult(const std::vector<CheckEntry>& entries) {
  return onStorage([&](dal::MainDB& db) {
    // codes starts zeroed, so on an error the entries read so far keep their codes and the rest
    // stay 0.
    std::vector<int> codes(entries.size(), 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const CheckEntry& e = entries[i];
      auto [code, err] = db.Series().Check(static_cast<int>(e.stype), e.source, e.metric);
      if (err) return std::pair<std::vector<int>, util::Error>{codes, err};
      codes[i] = code;
    }
    return std::pair<std::vector<int>, util::Error>{codes, {}};
  });
}

util::Error saveGraphAndSetModified(const models::Graph& g) {
  return onStorage([&](dal::MainDB& db) {
    // The dashboard is marked only once the graph update succeeded, and both steps run in one
    // request.
    if (util::Error e = db.Dashboards().UpdateGraph(g)) return e;
    return db.Dashboards().SetDashModifiedForGraph(g.Id);
  });
}

std::pair<std::uint64_t, util::Error> getDashIdForSource(const std::string& source) {
  return onStorage([&](dal::MainDB& db) {
    auto [src, err] = db.Sources().GetSource(source);
    // A failed lookup gives id 0 next to its error.
    return std::pair<std::uint64_t, util::Error>{err ? 0 : src.DashId, err};
  });
}

std::pair<std::uint64_t, util::Error> getDashIdByTitle(const std::string& name) {
  // Most wrappers from here pass one table call through unchanged. Their lambdas capture the
  // arguments by reference, which holds because onStorage waits for the result before it returns.
  return onStorage([&](dal::MainDB& db) { return db.Dashboards().GetDashIdByName(name); });
}
std::tuple<std::uint64_t, std::vector<std::uint64_t>, util::Error> createDash(const models::Dashboard& d) {
  return onStorage([&](dal::MainDB& db) { return db.Dashboards().CreateDash(d); });
}
std::tuple<std::uint64_t, std::uint64_t, util::Error> addGraphToDash(const std::string& dashName,
                                                                    const models::Graph& g) {
  return onStorage([&](dal::MainDB& db) { return db.Dashboards().AddGraphToDash(dashName, g); });
}
util::Error renameDash(std::uint64_t id, const std::string& name) {
  return onStorage([&](dal::MainDB& db) { return db.Dashboards().RenameDash(id, name); });
}
util::Error deleteUserDash(std::uint64_t id) {
  return onStorage([&](dal::MainDB& db) { return db.Dashboards().DeleteUserDash(id); });
}
util::Error deleteGraph(std::uint64_t graphId) {
  return onStorage([&](dal::MainDB& db) { return db.Dashboards().DeleteGraph(graphId); });
}
util::Error reorderGraphs(std::uint64_t dashId, const std::vector<std::uint64_t>& ids) {
  return onStorage([&](dal::MainDB& db) { return db.Dashboards().ReorderGraphs(dashId, ids); });
}
std::tuple<Names, Names, Names, Names, util::Error> getGraphAddInfo() {
  return onStorage([](dal::MainDB& db) { return db.Dashboards().GetGraphAddInfo(); });
}
std::pair<std::uint64_t, util::Error> addGraph(const std::string& graphName, const std::string& sourceName,
                                               const std::string& dashName) {
  return onStorage([&](dal::MainDB& db) { return db.Dashboards().AddGraph(graphName, sourceName, dashName); });
}
std::pair<Names, util::Error> getGraphNamesOfDash(const std::string& dashName) {
  return onStorage([&](dal::MainDB& db) { return db.Dashboards().GetGraphsNamesOfDash(dashName); });
}
std::pair<std::uint64_t, util::Error> getAlertLevelForGraph(std::uint64_t graphId) {
  return onStorage([&](dal::MainDB& db) { return db.Alerts().GetAlertLevelForGraph(graphId); });
}
std::pair<std::uint64_t, util::Error> getDashIdForSourceGroup(const std::string& group) {
  return onStorage([&](dal::MainDB& db) { return db.SourceGroups().GetSourceGroupDashId(group); });
}
std::pair<models::Dashboard, util::Error> getDash(std::uint64_t id) {
  return onStorage([&](dal::MainDB& db) { return db.Dashboards().GetDash(id); });
}
std::pair<models::Dashboard, util::Error> getDashWithoutGraph(std::uint64_t id) {
  return onStorage([&](dal::MainDB& db) { return db.Dashboards().GetDashWithoutGraph(id); });
}
std::pair<std::vector<models::Dashboard>, util::Error> getAllDashesWithoutGraphs() {
  return onStorage([](dal::MainDB& db) { return db.Dashboards().GetAllDashesWithoutGraphs(); });
}
std::pair<std::vector<models::Dashboard>, util::Error> getUserDashesWithoutGraphs() {
  return onStorage([](dal::MainDB& db) { return db.Dashboards().GetUserDashesWithoutGraphs(); });
}
std::pair<std::optional<models::Graph>, util::Error> getGraph(std::uint64_t id) {
  return onStorage([&](dal::MainDB& db) { return db.Dashboards().GetGraph(id); });
}
std::pair<std::vector<models::ThresholdInfo>, util::Error> getThresholdInfo() {
  return onStorage([](dal::MainDB& db) { return db.Dashboards().GetThresholdInfo(); });
}

util::Error createSourceGroupList(const models::SourceGroupList& g, const models::Dashboard& d) {
  return onStorage([&](dal::MainDB& db) { return db.SourceGroups().CreateSourceGroupList(g, d); });
}
util::Error createSourceGroupShellRx(const models::SourceGroupShellRx& g, const models::Dashboard& d) {
  return onStorage([&](dal::MainDB& db) { return db.SourceGroups().CreateSourceGroupShellRx(g, d); });
}
util::Error createSourceGroupPosixRx(const models::SourceGroupPosixRx& g, const models::Dashboard& d) {
  return onStorage([&](dal::MainDB& db) { return db.SourceGroups().CreateSourceGroupPosixRx(g, d); });
}
util::Error createSourceGroupAws(const models::SourceGroupAws& g, const models::Dashboard& d) {
  // The secret check runs on a copy before anything is posted. With no stored group to fall back
  // on, a "****" key refuses the creation with ErrSecretNeededAgain. Any other key leaves the copy
  // equal to g, and g is what gets stored.
  models::SourceGroupAws checked = g;
  if (!KeepStoredSecrets(&checked, nullptr)) return ErrSecretNeededAgain;
  return onStorage([&](dal::MainDB& db) { return db.SourceGroups().CreateSourceGroupAws(g, d); });
}
util::Error updateToSourceGroupList(const std::string& name, const models::SourceGroupList& g) {
  return onStorage([&](dal::MainDB& db) { return db.SourceGroups().UpdateToSourceGroupList(name, g); });
}
util::Error updateToSourceGroupShellRx(const std::string& name, const models::SourceGroupShellRx& g) {
  return onStorage([&](dal::MainDB& db) { return db.SourceGroups().UpdateToSourceGroupShellRx(name, g); });
}
util::Error updateToSourceGroupPosixRx(const std::string& name, const models::SourceGroupPosixRx& g) {
  return onStorage([&](dal::MainDB& db) { return db.SourceGroups().UpdateToSourceGroupPosixRx(name, g); });
}
util::Error updateToSourceGroupAws(const std::string& name, const models::SourceGroupAws& g) {
  // Stores g as given, key included; keeping a stored key behind a "****" is done by the wrapper
  // below.
  return onStorage([&](dal::MainDB& db) { return db.SourceGroups().UpdateToSourceGroupAws(name, g); });
}
util::Error updateToSourceGroupAwsKeepingSecret(const std::string& name, models::SourceGroupAws g) {
  return onStorage([&](dal::MainDB& db) {
    // Only a masked key needs a read. The read and the update share one request, so the stored key
    // cannot change between them.
    if (g.SecretAccessKey == kSecretMask) {
      auto [stored, err] = db.SourceGroups().GetSourceGroup(name);
      if (err) return err;
      // get_if is null when the name holds a group of another kind. KeepStoredSecrets then
      // refuses, as it does for an empty or masked stored key.
      if (!KeepStoredSecrets(&g, std::get_if<models::SourceGroupAws>(&stored))) return ErrSecretNeededAgain;
    }
    return db.SourceGroups().UpdateToSourceGroupAws(name, g);
  });
}
util::Error deleteSourceGroup(const std::string& name) {
  return onStorage([&](dal::MainDB& db) { return db.SourceGroups().DeleteSourceGroup(name); });
}
util::Error resetSourceGroup(const std::string& name) {
  return onStorage([&](dal::MainDB& db) { return db.SourceGroups().ResetSourceGroup(name); });
}
std::pair<std::vector<SourceGroupRecord>, util::Error> getAllSourceGroups() {
  // Each record is a variant over the four group kinds, returned with its secrets as stored;
  // MaskGroup masks them for the read paths.
  return onStorage([](dal::MainDB& db) { return db.SourceGroups().GetAllSourceGroups(); });
}
std::pair<std::vector<models::SourceGroup>, util::Error> getAllSourceGroupsInfo() {
  return onStorage([](dal::MainDB& db) { return db.SourceGroups().GetAllSourceGroupsInfo(); });
}
std::pair<bool, util::Error> sourceGroupHasSources(const std::string& name) {
  return onStorage([&](dal::MainDB& db) { return db.SourceGroups().SourceGroupHasSources(name); });
}
std::pair<Names, util::Error> getSourceGroupNames() {
  return onStorage([](dal::MainDB& db) { return db.SourceGroups().GetSourceGroupNames(); });
}
std::pair<Names, util::Error> getMetricsForSourceGroup(const std::string& name) {
  return onStorage([&](dal::MainDB& db) { return db.Series().GetMetricsForSourceGroup(name); });
}

util::Error resetSource(const std::string& name) {
  return onStorage([&](dal::MainDB& db) { return db.Sources().ResetSource(name); });
}
util::Error addService(const models::Service& s) {
  // Stored as given: there is no address check and no keeping of masked secrets here, unlike
  // updateServiceChecked.
  return onStorage([&](dal::MainDB& db) { return db.Services().AddService(s); });
}
util::Error updateService(const std::string& name, const models::Service& s) {
  return onStorage([&](dal::MainDB& db) { return db.Services().UpdateService(name, s); });
}
const util::Error ErrAddressRefused = util::Error::New("the address is one its monitor cannot poll");

util::Error updateServiceChecked(const std::string& name, models::Service s) {
  return onStorage([&](dal::MainDB& db) {
    auto [services, err] = db.Services().GetServices();
    if (err) return err;
    const models::Service* stored = nullptr;
    for (const models::Service& one : services) {
      // If several stored services share the name, the last one is used. A new name leaves stored
      // null, which skips the secret step but not the address check.
      if (one.Name == name) stored = &one;
    }
    // Any problem text refuses the change as ErrAddressRefused, before secrets are kept or
    // anything is written.
    if (!models::ServiceAddressProblem(s, stored).empty()) return ErrAddressRefused;
    // KeepStoredSecrets may rewrite s's configuration with the stored secrets, and that rewritten
    // s is what gets stored.
    if (stored != nullptr && !KeepStoredSecrets(&s, *stored)) return ErrSecretNeededAgain;
    return db.Services().UpdateService(name, s);
  });
}
util::Error deleteService(const std::string& name) {
  return onStorage([&](dal::MainDB& db) { return db.Services().DeleteService(name); });
}
util::Error deleteServer(const std::string& name) {
  return onStorage([&](dal::MainDB& db) { return db.Sources().DeleteServer(name); });
}
util::Error deleteSeries(const std::string& source, const std::string& metric) {
  return onStorage([&](dal::MainDB& db) { return db.Series().DeleteSeries(source, metric); });
}
std::pair<std::vector<models::Source>, util::Error> getSources(std::uint64_t sourceType) {
  return onStorage([&](dal::MainDB& db) { return db.Sources().GetSources(sourceType); });
}
std::pair<std::vector<models::Service>, util::Error> getAllServices() {
  // The services come back with their secrets as stored, not masked.
  return onStorage([](dal::MainDB& db) { return db.Services().GetServices(); });
}
std::pair<Names, util::Error> getMetricsForSource(const std::string& source) {
  return onStorage([&](dal::MainDB& db) { return db.Series().GetMetricsForSource(source); });
}
std::tuple<Names, Names, util::Error> getSourceNames() {
  return onStorage([](dal::MainDB& db) { return db.Dashboards().GetSourceNames(); });
}
std::pair<models::SourceInfo, util::Error> getSourceInfo(const std::string& source) {
  return onStorage([&](dal::MainDB& db) { return db.Sources().GetSourceInfo(source); });
}
std::pair<models::SourceInfo, util::Error> getSourceInfoForDash(std::uint64_t dashId) {
  return onStorage([&](dal::MainDB& db) { return db.Sources().GetSourceInfoForDash(dashId); });
}

std::pair<std::map<std::string, std::uint64_t>, util::Error> getAlertStatus(std::uint64_t dashId) {
  return onStorage([&](dal::MainDB& db) { return db.Alerts().GetAlertStatusForDash(dashId); });
}
std::pair<std::vector<std::uint64_t>, util::Error> getAlertStatusForGraph(std::uint64_t graphId) {
  return onStorage([&](dal::MainDB& db) { return db.Alerts().GetAlertStatusForGraph(graphId); });
}
std::pair<std::vector<models::AlertHistoryEntry>, util::Error> getAlertEntries() {
  // Alert history lives in the alert database and is reached through its own queue; the log scope
  // is carried over as in onStorage.
  return dal::PostAndWaitAlert([scope = util::log::LimitScope::Current()](dal::AlertDB& db) {
    util::log::LimitScope limit(scope);
    return db.GetEntries();
  });
}
std::pair<std::vector<models::AlertingGraph>, util::Error> getAllAlerts() {
  return onStorage([](dal::MainDB& db) { return db.Alerts().GetAllAlerts(); });
}
std::pair<std::vector<models::AlertingDash>, util::Error> getAlertsForDashes(std::uint64_t dashType) {
  return onStorage([&](dal::MainDB& db) { return db.Alerts().GetAlertsForDashes(dashType); });
}
std::pair<std::vector<models::Graph>, util::Error> getAlertingGraphs() {
  return onStorage([](dal::MainDB& db) { return db.Alerts().GetAlertingGraphs(); });
}
std::pair<std::map<std::string, std::string>, util::Error> getAlertingDashInfo() {
  return onStorage([](dal::MainDB& db) { return db.Dashboards().GetAlertingDashInfo(); });
}
std::pair<std::vector<models::AlertDown>, util::Error> getAlertDown() {
  return onStorage([](dal::MainDB& db) { return db.Alerts().GetAlertDown(); });
}
std::pair<std::uint64_t, util::Error> checkAlertDown(const std::string& source) {
  return onStorage([&](dal::MainDB& db) { return db.Alerts().CheckAlertDown(source); });
}

std::pair<std::string, util::Error> configGet(const std::string& key) {
  // Text and error as the config table gives them. DecodeStoredConfig reads an ErrNotFound from
  // here as the record's empty form.
  return onStorage([&](dal::MainDB& db) { return db.Config().ConfigGet(key); });
}
util::Error configSet(const std::string& key, const std::string& json) {
  // Writes the text as given; settings records are encoded by MakeJson before they reach here.
  return onStorage([&](dal::MainDB& db) { return db.Config().ConfigSet(key, json); });
}

util::Error queryDatapoints(const dpQueryParams& q, std::vector<dal::Datapoint>* out) {
  // The fields map one to one under new names: combine becomes combineType and graphWidth becomes
  // pointLimit. Any non-zero sourceType is passed on as true.
  const dal::SeriesQuery query{.source = q.source,
                               .metric = q.metric,
                               .from = q.from,
                               .to = q.to,
                               .combineType = q.combine,
                               .graphType = q.graphType,
                               .interval = q.interval,
                               .pointLimit = q.graphWidth,
                               .noNeg = q.noneg};
  // A dashboard's reads (a week of samples each) neither wait behind nor
  // hold up intake and the alerter's lookups on the storage thread.
  auto [points, found, err] = dal::SeriesTable::QueryOffStorage(
      [](auto op) { return onStorage(std::move(op)); }, query, q.sourceType != 0);
  (void)found;  // a series that does not exist simply has no points
  *out = std::move(points);
  // *out is replaced even when err is set, with whatever points the query returned.
  return err;
}

// Fire and forget: the post's result and the write's error are both dropped, so a refused or
// failed write never reaches the caller. All four values are captured by copy because the closure
// runs after this call has returned.
void PostCustomDatapoint(const std::string& source, const std::string& metric, std::uint64_t at, double value) {
  (void)dal::PostToBulk([source, metric, at, value](dal::MainDB& db) {
    (void)db.Series().ReportDatapoint(source, 0, metric, at, value, true);
  });
}

}  // namespace apis
