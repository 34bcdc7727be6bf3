// dal::DashboardTable: the dashboards and graphs of main.db (the dash and
// graph tables). A dashboard keeps its graphs' ids in order in its graph list
// and a modified flag that stops the own dashboard of a source from following
// its graphs reports; a graph keeps its metrics as JSON. The public
// operations create, read, rename, reorder and delete dashboards and add,
// change and delete graphs (dashboards.cpp, graphs.cpp), with the name lists
// and the threshold overview the pages offer around them.
//
// The web API and the pages change and read them; the alerter reads the
// graphs. The source, source group and service operations (sources.h,
// source_groups.h, services.h) create, rebuild, rename and delete their own
// dashboards and follow renames and deletions into every graph's metrics
// through the steps at the end, inside their own transactions.
//
// Owned by MainDB (main_db.h), which prepares its statements; reached as
// db.Dashboards() by the functions posted to the storage thread, and runs there only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dal/statement_list.h"
#include "models/dashboards.h"
#include "util/error.h"

namespace dal {

class MainDB;
class Tx;
namespace sqlite {
class Database;
}  // namespace sqlite

class DashboardTable {
 public:
  DashboardTable(MainDB& main, sqlite::Database& db) : main_(main), db_(db) {}
  DashboardTable(const DashboardTable&) = delete;
  DashboardTable& operator=(const DashboardTable&) = delete;

  // ---- Dashboards (dashboards.cpp) ----
  std::tuple<std::uint64_t, std::vector<std::uint64_t>, util::Error> CreateDash(const models::Dashboard& d);
  std::pair<models::Dashboard, util::Error> GetDash(std::uint64_t id);
  std::pair<models::Dashboard, util::Error> GetDashWithoutGraph(std::uint64_t id);
  std::pair<std::vector<models::Dashboard>, util::Error> GetAllDashesWithoutGraphs();
  std::pair<std::vector<models::Dashboard>, util::Error> GetUserDashesWithoutGraphs();
  std::pair<std::uint64_t, util::Error> GetDashIdByName(const std::string& name);
  util::Error ReplaceGraphsInDash(std::uint64_t dashId, const std::vector<models::Graph>& graphs);
  std::pair<bool, util::Error> GetDashModified(std::uint64_t dashId);
  util::Error SetDashModifiedForGraph(std::uint64_t graphId);
  util::Error RenameDash(std::uint64_t id, const std::string& name);
  util::Error DeleteUserDash(std::uint64_t id);
  // ids must be a rearrangement of the dashboard's graph list; sets the flag.
  util::Error ReorderGraphs(std::uint64_t dashId, const std::vector<std::uint64_t>& ids);
  std::pair<std::map<std::string, std::string>, util::Error> GetAlertingDashInfo();

  // ---- Graphs (graphs.cpp) ----
  // No graph of that id: no graph and no error.
  std::pair<std::optional<models::Graph>, util::Error> GetGraph(std::uint64_t id);
  std::pair<std::vector<models::Graph>, util::Error> GetGraphs();
  // At most limit graphs with ids above afterId, by id: GetGraphs in pages,
  // for a caller that must not hold the storage thread for all of them.
  std::pair<std::vector<models::Graph>, util::Error> GetGraphsAfter(std::uint64_t afterId, std::size_t limit);
  // Rewrites a graph's definition (never its dashboard); ErrNotFound for an
  // id that names no graph.
  util::Error UpdateGraph(const models::Graph& g);
  std::tuple<std::uint64_t, std::uint64_t, util::Error> AddGraphToDash(const std::string& dashName,
                                                                      const models::Graph& g);
  // Copies the graph of that name from the source's own dashboard, or makes a
  // raw graph of the source's series of that metric, onto dashName.
  std::pair<std::uint64_t, util::Error> AddGraph(const std::string& graphName, const std::string& sourceName,
                                                 const std::string& dashName);
  // Deletes a graph from its dashboard's list, sets the flag and recomputes
  // the dashboard's alert totals.
  util::Error DeleteGraph(std::uint64_t graphId);
  // Servers, services, group dashboards, user dashboards.
  std::tuple<std::vector<std::string>, std::vector<std::string>, std::vector<std::string>, std::vector<std::string>,
             util::Error>
  GetGraphAddInfo();
  // Servers, services.
  std::tuple<std::vector<std::string>, std::vector<std::string>, util::Error> GetSourceNames();
  // The graph names of the dashboard of that name, or when it has none the
  // metric names of the source of that name.
  std::pair<std::vector<std::string>, util::Error> GetGraphsNamesOfDash(const std::string& name);
  std::pair<std::vector<models::ThresholdInfo>, util::Error> GetThresholdInfo();

  // ---- Steps of the other families, inside their transactions ----
  // Whether name is free for a new source group or dashboard: no source,
  // service or user dashboard bears it (logged when one does).
  bool checkForSourceOrServiceOrUserDash(const std::string& name);
  // No error when a user dashboard of that name exists; ErrNotFound when none
  // does (another error when the read failed). Not logged.
  util::Error stmtCheckUserDash(const std::string& name);
  // Creates a dashboard with its graphs; its id and the graphs' ids.
  std::tuple<std::uint64_t, std::vector<std::uint64_t>, util::Error> createDashInTx(Tx& tx, const models::Dashboard& d);
  // Replaces every graph of a dashboard and recomputes its alert totals.
  util::Error replaceGraphsInDashInTx(Tx& tx, std::uint64_t dashId, const std::vector<models::Graph>& graphs);
  // A dashboard's row (no graphs) and its graph list text.
  std::tuple<models::Dashboard, std::string, util::Error> stmtSelectDash(Tx* tx, std::uint64_t id);
  // A dashboard with the graphs its list names, in list order, and the listed
  // ids that name no graph of it.
  std::tuple<models::Dashboard, std::vector<std::uint64_t>, util::Error> readDashWithGraphs(std::uint64_t id);
  util::Error stmtUpdateDashGraphs(Tx& tx, const std::string& text, std::uint64_t dashId);
  std::pair<bool, util::Error> stmtSelectDashModified(std::uint64_t dashId);
  util::Error stmtUpdateDashModifiedForDash(Tx& tx, std::uint64_t dashId, bool flag);
  // Renames the own dashboard of a source or group (never a user dashboard).
  util::Error stmtUpdateSysDashName(Tx& tx, const std::string& oldName, const std::string& newName);
  // Deletes the source's own dashboard; *rows: how many (0 or 1). The caller
  // logs it once the deletion is committed.
  util::Error stmtDeleteSourceDash(Tx& tx, const std::string& name, std::int64_t* rows);
  // Deletes the group's dashboard; *deleted tells whether there was one.
  util::Error stmtDeleteSourceGroupDash(Tx& tx, const std::string& name, bool* deleted);
  std::pair<std::vector<models::Graph>, util::Error> stmtSelectAllGraphs(Tx* tx);
  std::pair<std::vector<models::Graph>, util::Error> stmtSelectAlertingGraphs(Tx* tx);
  // Every graph metric of source oldName now names newName.
  util::Error updateReferringGraphs(const std::string& oldName, const std::string& newName, Tx& tx);
  // Drops every graph metric of source name (and keeps the alert rows in step).
  util::Error deleteReferringGraphMetrics(const std::string& name, Tx& tx);
  // Drops every graph metric of that source and metric (and keeps the alert rows in step).
  util::Error deleteReferringGraphMetricsSM(const std::string& source, const std::string& metric, Tx& tx);

 private:
  friend class MainDB;

  // The statements, in the order of their texts in dashboards.cpp.
  enum class Stmt : int {
    // Dashboards
    kInsertDash,
    kUpdateDashGraphs,
    kSelectDashByName,
    kSelectDashByGraphId,
    kSelectDash,
    kSelectDashAllNoGraphs,
    kSelectDashAllUserNoGraphs,
    kCheckUserDash,
    kUpdateUserDashName,
    kUpdateSysDashName,
    kDeleteUserDash,
    kDeleteSourceGroupDash,
    kDeleteSourceDash,
    kSelectDashModified,
    kUpdateDashModifiedForGraph,
    kUpdateDashModifiedForDash,
    kSelectAlertingDashInfo,
    // Graphs
    kInsertGraph,
    kSelectGraphsOfDash,
    kDeleteGraph,
    kDeleteGraphsOfDash,
    kUpdateGraphMetrics,
    kSelectGraphById,
    kUpdateGraph,
    kSelectAllGraphs,
    kSelectGraphsAfter,
    kSelectAlertingGraphs,
    kGetSourceNames,
    kGetDashNames,
    kGetGraphByNames,
    kGetGraphNamesOfDash,
    kGetThresholdInfo,
    kCount,
  };
  bool prepare();
  sqlite::Statement& stmt(Stmt id) { return stmts_[id]; }

  // dashboards.cpp
  std::pair<std::vector<std::uint64_t>, util::Error> addGraphsToDash(Tx& tx, const std::vector<models::Graph>& graphs,
                                                                     std::uint64_t dashId);
  std::tuple<std::uint64_t, std::string, util::Error> stmtSelectDashByName(const std::string& name);
  std::tuple<std::uint64_t, std::string, util::Error> stmtSelectDashByGraphId(Tx& tx, std::uint64_t graphId);
  util::Error stmtUpdateDashModifiedForGraph(Tx& tx, std::uint64_t graphId);
  util::Error stmtDeleteGraphs(Tx& tx, std::uint64_t dashId);

  // graphs.cpp
  // One graph row and its undecoded metrics text; no graph without a row.
  std::tuple<std::optional<models::Graph>, std::string, util::Error> stmtSelectGraphById(std::uint64_t id);
  // afterId and limit bind kSelectGraphsAfter's parameters.
  std::pair<std::vector<models::Graph>, util::Error> stmtSelectGraphs(Stmt stmtNo, Tx* tx, std::uint64_t afterId = 0,
                                                                      std::size_t limit = 0);
  util::Error stmtDeleteGraph(Tx& tx, std::uint64_t graphId);
  util::Error stmtUpdateGraph(Tx& tx, const models::Graph& g, const std::string& metrics);
  util::Error stmtUpdateGraphMetrics(std::uint64_t graphId, const std::string& text, Tx& tx);
  std::tuple<std::vector<std::string>, std::vector<std::string>, util::Error> stmtGetSourceNames();

  MainDB& main_;
  sqlite::Database& db_;
  StatementList stmts_;
};

}  // namespace dal
