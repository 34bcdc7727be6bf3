// dal::CrossTableOps: the operations of main.db whose rows span table
// families, one home above them: a service and its source, dashboard and
// series; a server and its dashboard and series; a source's graphs report and
// its own dashboard; a source group and its dashboard and members; a
// dashboard's or group's name checked against sources and services; a graph
// and its alert row; a series and the graph metrics that draw it; a group's
// series and metrics. Each changing operation runs in one transaction named
// after itself (tx.h) and goes through the families' row steps; no family
// reaches another, and each keeps its statements to itself.
//
// The web API, the REST API, the pages, the agent data API, the alerter and
// the series queries call them as db.CrossTable().<Operation> from the
// functions they post to the storage thread.
//
// Owned by MainDB (main_db.h), which gives it the connection and the
// families; runs on the storage thread only.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dal/datapoint.h"
#include "models/dashboards.h"
#include "models/services.h"
#include "models/sources.h"
#include "util/error.h"

namespace dal {

class AlertTable;
class DashboardTable;
class SeriesTable;
class ServiceTable;
class SourceGroupTable;
class SourceTable;
class Tx;
struct SeriesQuery;
namespace sqlite {
class Database;
}  // namespace sqlite

class CrossTableOps {
 public:
  // The families the operations go through.
  struct Families {
    AlertTable& alerts;
    DashboardTable& dashboards;
    SeriesTable& series;
    ServiceTable& services;
    SourceGroupTable& sourceGroups;
    SourceTable& sources;
  };
  CrossTableOps(sqlite::Database& db, Families f) : db_(db), f_(f) {}
  CrossTableOps(const CrossTableOps&) = delete;
  CrossTableOps& operator=(const CrossTableOps&) = delete;

  // ---- Services (cross_table_ops.cpp) ----
  // A new service; its name may name no source, source group or user dashboard.
  util::Error AddService(const models::Service& s);
  // A rename follows into the service's source, own dashboard, system graphs
  // and every graph metric (unless the source of that name is a server's).
  util::Error UpdateService(const std::string& name, const models::Service& s);
  // Deletes a service with its source, dashboard, series, memberships, down
  // entry and graph metrics; its series files follow 120 seconds after the commit.
  util::Error DeleteService(const std::string& name);

  // ---- Sources (cross_table_ops.cpp) ----
  // Stores a graphs report as the source's system graphs (creating the source
  // row and its own dashboard at the first report) and rebuilds the own
  // dashboard while its modified flag is 0. No transaction when nothing changed.
  util::Error UpdateSourceSysGraphsAndDash(const std::string& name, std::uint64_t sourceType,
                                           const std::vector<models::Graph>& graphs);
  // Puts the stored system graphs back on the own dashboard and clears its flag.
  util::Error ResetSource(const std::string& name);
  // Deletes a server with its dashboard, series, memberships, down entry and
  // graph metrics; its series files follow 120 seconds after the commit.
  util::Error DeleteServer(const std::string& name);

  // ---- Source groups (cross_table_groups.cpp) ----
  // The four kinds, each with its own dashboard d (a graph list is required).
  util::Error CreateSourceGroupList(const models::SourceGroupList& g, const models::Dashboard& d);
  util::Error CreateSourceGroupShellRx(const models::SourceGroupShellRx& g, const models::Dashboard& d);
  util::Error CreateSourceGroupPosixRx(const models::SourceGroupPosixRx& g, const models::Dashboard& d);
  util::Error CreateSourceGroupAws(const models::SourceGroupAws& g, const models::Dashboard& d);
  // The group of that name becomes g; a rename follows into its dashboard,
  // system graphs and every graph metric.
  util::Error UpdateToSourceGroupList(const std::string& name, const models::SourceGroupList& g);
  util::Error UpdateToSourceGroupShellRx(const std::string& name, const models::SourceGroupShellRx& g);
  util::Error UpdateToSourceGroupPosixRx(const std::string& name, const models::SourceGroupPosixRx& g);
  util::Error UpdateToSourceGroupAws(const std::string& name, const models::SourceGroupAws& g);
  // Deletes a group with its dashboard and the graph metrics that name it.
  util::Error DeleteSourceGroup(const std::string& name);
  // Puts the group's stored system graphs back on its dashboard.
  util::Error ResetSourceGroup(const std::string& name);

  // ---- Dashboards and graphs (cross_table_dash.cpp) ----
  std::tuple<std::uint64_t, std::vector<std::uint64_t>, util::Error> CreateDash(const models::Dashboard& d);
  util::Error RenameDash(std::uint64_t id, const std::string& name);
  // Replaces every graph of a dashboard and recomputes its alert totals.
  util::Error ReplaceGraphsInDash(std::uint64_t dashId, const std::vector<models::Graph>& graphs);
  // Rewrites a graph's definition (never its dashboard), its alert row
  // following; ErrNotFound for an id that names no graph.
  util::Error UpdateGraph(const models::Graph& g);
  // Copies the graph of that name from the source's own dashboard, or makes a
  // raw graph of the source's series of that metric, onto dashName.
  std::pair<std::uint64_t, util::Error> AddGraph(const std::string& graphName, const std::string& sourceName,
                                                 const std::string& dashName);
  // Deletes a graph from its dashboard's list, sets the flag and recomputes
  // the dashboard's alert totals.
  util::Error DeleteGraph(std::uint64_t graphId);
  // The graph names of the dashboard of that name, or when it has none the
  // metric names of the source of that name.
  std::pair<std::vector<std::string>, util::Error> GetGraphsNamesOfDash(const std::string& name);
  // Stores a graph's breach evaluation (AlertTable::ReportAlertStatus), the
  // history entries naming the graph's dashboard.
  util::Error ReportAlertStatus(const models::Graph& g, const models::GraphBreachInfo& e);

  // ---- Series (cross_table_ops.cpp) ----
  // Kind 0: 0 the series exists, 1 no such source, 2 the source lacks the
  // metric. Kind 1: 0 the group exists, 1 it does not.
  std::pair<int, util::Error> Check(int kind, const std::string& name, const std::string& metric);
  std::pair<std::vector<std::string>, util::Error> GetMetricsForSourceGroup(const std::string& group);
  // Deletes one series with the graph metrics that draw it; its file follows
  // 120 seconds after the commit.
  util::Error DeleteSeries(const std::string& source, const std::string& metric);
  // One metric combined (combineType 1 average, 2 sum) over the members of
  // the source group q.source, processed and compressed as by
  // SeriesTable::QueryOne; ResolveGroup is its first half, the series ids
  // (series_queries.h reads them on threads of its own).
  std::tuple<std::vector<Datapoint>, bool, util::Error> QueryGroup(const SeriesQuery& q);
  std::tuple<std::vector<std::uint64_t>, bool, util::Error> ResolveGroup(const SeriesQuery& q);

 private:
  // Whether a service may take name: no source group, source or user
  // dashboard bears it (logged when one does).
  bool NameFreeForService(const std::string& name);
  // Whether name is free for a new source group or dashboard: no source,
  // service or user dashboard bears it (logged when one does).
  bool NameFreeForEntity(const std::string& name);
  // Whether the source bearing a service's name is a server's, which the
  // service operations leave alone (op names the operation in the log).
  std::pair<bool, util::Error> NameHeldByServer(const std::string& name, Tx& tx, const char* op);
  // Removes the metrics of source name (DeleteReferringGraphMetrics), or of
  // one series of it (DeleteReferringSeriesMetrics), from every graph, each
  // graph's alert row following.
  util::Error DeleteReferringGraphMetrics(const std::string& name, Tx& tx);
  util::Error DeleteReferringSeriesMetrics(const std::string& source, const std::string& metric, Tx& tx);
  // Replaces every graph of a dashboard and recomputes its alert totals.
  util::Error ReplaceDashGraphs(Tx& tx, std::uint64_t dashId, const std::vector<models::Graph>& graphs);

  // Source groups.
  util::Error CreateSourceGroup(const models::SourceGroup& c, const std::string& config, const models::Dashboard& d);
  util::Error CreateSourceGroupInTx(const models::SourceGroup& c, const std::string& config,
                                    const models::Dashboard& d, Tx& tx);
  util::Error UpdateSourceGroup(const std::string& name, const std::string& newName, std::uint64_t kind,
                                const std::string& config, bool clearOnRename);
  util::Error HandleGroupRename(const std::string& oldName, const std::string& newName, Tx& tx);
  // ErrNotFound when a member of a list group is no known source, with one
  // line of op naming every such member (a foreign key would refuse the
  // first alone, and read as a database fault).
  util::Error CheckMembersKnown(const char* op, const std::string& group, const std::vector<std::string>& sources);

  sqlite::Database& db_;
  Families f_;
};

}  // namespace dal
