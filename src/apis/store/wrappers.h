// The storage wrappers of the web layer: every handler reaches storage only
// through these. Each runs one storage operation (four run a short sequence)
// on the storage thread through the shared post-and-wait helper
// (dal::PostAndWait; dal::PostAndWaitAlert for the alert history) and waits,
// without time limit, for its results. Once storage shutdown has begun the
// post is refused and the wrapper returns dal::ErrShutdown at once with empty
// results. Results come back as storage gives them, the error value last;
// storage errors are the same values, compared by identity. Wrappers write no
// log lines of their own; what a storage operation writes goes through the
// caller's log scope (a request's: per client and kind, values cut). Called
// on request threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "apis/store/datapoints_query.h"
#include "dal/web_bridge.h"  // temporary: until main hands the web layer its storage handle
#include "dal/datapoint.h"
#include "models/agent_reports.h"
#include "models/dashboards.h"
#include "models/services.h"
#include "models/sources.h"

namespace apis {

using SourceGroupRecord = std::variant<models::SourceGroupList, models::SourceGroupShellRx, models::SourceGroupPosixRx,
                                       models::SourceGroupAws>;
using Names = std::vector<std::string>;

// One entry of a check request: source type (0 a source, 1 a group), name, metric.
struct CheckEntry {
  std::uint64_t stype = 0;
  std::string source;
  std::string metric;
};

// Agent reports.
util::Error updateSourceSysGraphsAndDash(const std::string& source, const std::vector<models::Graph>& graphs);
util::Error updateSourceInstanceId(const std::string& source, const std::string& instanceId);
util::Error updateSourceInfo(const std::string& source, const models::SourceInfo& info);

// Sequences run in one posted function.
std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, util::Error> getAlertCount();  // warn, crit, down
std::pair<std::vector<int>, util::Error> getCheckResult(const std::vector<CheckEntry>& entries);
util::Error saveGraphAndSetModified(const models::Graph& g);
std::pair<std::uint64_t, util::Error> getDashIdForSource(const std::string& source);

// Dashboards and graphs.
std::pair<std::uint64_t, util::Error> getDashIdByTitle(const std::string& name);
std::tuple<std::uint64_t, std::vector<std::uint64_t>, util::Error> createDash(const models::Dashboard& d);
std::tuple<std::uint64_t, std::uint64_t, util::Error> addGraphToDash(const std::string& dashName,
                                                                    const models::Graph& g);
util::Error renameDash(std::uint64_t id, const std::string& name);
util::Error deleteUserDash(std::uint64_t id);
util::Error deleteGraph(std::uint64_t graphId);
util::Error reorderGraphs(std::uint64_t dashId, const std::vector<std::uint64_t>& ids);
std::tuple<Names, Names, Names, Names, util::Error> getGraphAddInfo();
std::pair<std::uint64_t, util::Error> addGraph(const std::string& graphName, const std::string& sourceName,
                                               const std::string& dashName);
std::pair<Names, util::Error> getGraphNamesOfDash(const std::string& dashName);
std::pair<std::uint64_t, util::Error> getAlertLevelForGraph(std::uint64_t graphId);
std::pair<std::uint64_t, util::Error> getDashIdForSourceGroup(const std::string& group);
std::pair<models::Dashboard, util::Error> getDash(std::uint64_t id);
std::pair<models::Dashboard, util::Error> getDashWithoutGraph(std::uint64_t id);
std::pair<std::vector<models::Dashboard>, util::Error> getAllDashesWithoutGraphs();
std::pair<std::vector<models::Dashboard>, util::Error> getUserDashesWithoutGraphs();
std::pair<std::optional<models::Graph>, util::Error> getGraph(std::uint64_t id);
std::pair<std::vector<models::ThresholdInfo>, util::Error> getThresholdInfo();

// Source groups.
util::Error createSourceGroupList(const models::SourceGroupList& g, const models::Dashboard& d);
util::Error createSourceGroupShellRx(const models::SourceGroupShellRx& g, const models::Dashboard& d);
util::Error createSourceGroupPosixRx(const models::SourceGroupPosixRx& g, const models::Dashboard& d);
util::Error createSourceGroupAws(const models::SourceGroupAws& g, const models::Dashboard& d);
util::Error updateToSourceGroupList(const std::string& name, const models::SourceGroupList& g);
util::Error updateToSourceGroupShellRx(const std::string& name, const models::SourceGroupShellRx& g);
util::Error updateToSourceGroupPosixRx(const std::string& name, const models::SourceGroupPosixRx& g);
util::Error updateToSourceGroupAws(const std::string& name, const models::SourceGroupAws& g);
// As updateToSourceGroupAws, in the same storage request as the read of the
// stored group: a secret key sent as "****" keeps the stored one.
util::Error updateToSourceGroupAwsKeepingSecret(const std::string& name, models::SourceGroupAws g);
util::Error deleteSourceGroup(const std::string& name);
util::Error resetSourceGroup(const std::string& name);
std::pair<std::vector<SourceGroupRecord>, util::Error> getAllSourceGroups();
std::pair<std::vector<models::SourceGroup>, util::Error> getAllSourceGroupsInfo();
std::pair<bool, util::Error> sourceGroupHasSources(const std::string& name);
std::pair<Names, util::Error> getSourceGroupNames();
std::pair<Names, util::Error> getMetricsForSourceGroup(const std::string& name);

// Sources, servers, services and series.
util::Error resetSource(const std::string& name);
util::Error addService(const models::Service& s);
util::Error updateService(const std::string& name, const models::Service& s);
// A client's change of a service (web API and REST): as updateService, in
// the same storage request as the read of the stored service. The address
// is checked (models::ServiceAddressProblem) unless the change keeps the
// stored one: ErrAddressRefused; secrets sent as "****" keep the stored ones:
// ErrSecretNeededAgain (nothing stored) when a "****" stands for no stored
// secret of the same destination.
util::Error updateServiceChecked(const std::string& name, models::Service s);
extern const util::Error ErrAddressRefused;
util::Error deleteService(const std::string& name);
util::Error deleteServer(const std::string& name);
util::Error deleteSeries(const std::string& source, const std::string& metric);
std::pair<std::vector<models::Source>, util::Error> getSources(std::uint64_t sourceType);
std::pair<std::vector<models::Service>, util::Error> getAllServices();
std::pair<Names, util::Error> getMetricsForSource(const std::string& source);
std::tuple<Names, Names, util::Error> getSourceNames();  // servers, services
std::pair<models::SourceInfo, util::Error> getSourceInfo(const std::string& source);
std::pair<models::SourceInfo, util::Error> getSourceInfoForDash(std::uint64_t dashId);

// Alert state and history.
std::pair<std::map<std::string, std::uint64_t>, util::Error> getAlertStatus(std::uint64_t dashId);
std::pair<std::vector<std::uint64_t>, util::Error> getAlertStatusForGraph(std::uint64_t graphId);
std::pair<std::vector<models::AlertHistoryEntry>, util::Error> getAlertEntries();
std::pair<std::vector<models::AlertingGraph>, util::Error> getAllAlerts();
std::pair<std::vector<models::AlertingDash>, util::Error> getAlertsForDashes(std::uint64_t dashType);
std::pair<std::vector<models::Graph>, util::Error> getAlertingGraphs();
std::pair<std::map<std::string, std::string>, util::Error> getAlertingDashInfo();
std::pair<std::vector<models::AlertDown>, util::Error> getAlertDown();
std::pair<std::uint64_t, util::Error> checkAlertDown(const std::string& source);

// Configuration table.
std::pair<std::string, util::Error> configGet(const std::string& key);
util::Error configSet(const std::string& key, const std::string& json);

// The points of a datapoints query: one source's series (QueryOne) or a
// metric combined over a source group (QueryGroup).
util::Error queryDatapoints(const dpQueryParams& q, std::vector<dal::Datapoint>* out);

// Posts one REST-reported sample (source type server, custom) on the storage
// bulk queue without waiting; a refused post and the operation's own result
// are dropped.
void PostCustomDatapoint(const std::string& source, const std::string& metric, std::uint64_t at, double value);

}  // namespace apis
