// dal::DashboardTable: the dashboards and graphs of main.db (the dash and
// graph tables). A dashboard keeps its graphs' ids in order in its graph list
// and a modified flag that stops the own dashboard of a source from following
// its graphs reports; a graph keeps its metrics as JSON. The public
// operations read dashboards and graphs, reorder and delete dashboards and
// add graphs (dashboards.cpp, graphs.cpp), with the name lists and the
// threshold overview the pages offer around them.
//
// The web API and the pages change and read them; the alerter reads the
// graphs. Creating and renaming a dashboard (a name check against sources and
// services), changing, copying and deleting a graph (its alert row and its
// dashboard's totals follow), and the source, group and service operations
// that create, rebuild, rename and delete their own dashboards and follow
// renames and deletions into every graph's metrics live above the families
// (cross_table_ops.h) and go through the row steps at the end.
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
  explicit DashboardTable(sqlite::Database& db) : db_(db) {}
  DashboardTable(const DashboardTable&) = delete;
  DashboardTable& operator=(const DashboardTable&) = delete;

  // ---- Dashboards (dashboards.cpp) ----
  std::pair<models::Dashboard, util::Error> GetDash(std::uint64_t id);
  std::pair<models::Dashboard, util::Error> GetDashWithoutGraph(std::uint64_t id);
  std::pair<std::vector<models::Dashboard>, util::Error> GetAllDashesWithoutGraphs();
  std::pair<std::vector<models::Dashboard>, util::Error> GetUserDashesWithoutGraphs();
  std::pair<std::uint64_t, util::Error> GetDashIdByName(const std::string& name);
  std::pair<bool, util::Error> GetDashModified(std::uint64_t dashId);
  util::Error SetDashModifiedForGraph(std::uint64_t graphId);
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
  std::tuple<std::uint64_t, std::uint64_t, util::Error> AddGraphToDash(const std::string& dashName,
                                                                      const models::Graph& g);
  // The graphs that have an alert row.
  std::pair<std::vector<models::Graph>, util::Error> GetAlertingGraphs();
  // Servers, services, group dashboards, user dashboards.
  std::tuple<std::vector<std::string>, std::vector<std::string>, std::vector<std::string>, std::vector<std::string>,
             util::Error>
  GetGraphAddInfo();
  // Servers, services.
  std::tuple<std::vector<std::string>, std::vector<std::string>, util::Error> GetSourceNames();
  std::pair<std::vector<models::ThresholdInfo>, util::Error> GetThresholdInfo();

  // ---- Row steps, for the operations across families (cross_table_ops.h) ----
  // No error when a user dashboard of that name exists; ErrNotFound when none
  // does (another error when the read failed). Not logged.
  util::Error CheckUserDash(const std::string& name);
  // Creates a dashboard with its graphs; its id and the graphs' ids.
  std::tuple<std::uint64_t, std::vector<std::uint64_t>, util::Error> CreateDashInTx(Tx& tx, const models::Dashboard& d);
  // Replaces every graph of a dashboard (their alert rows go with them; the
  // caller recomputes the dashboard's alert totals).
  util::Error ReplaceGraphsInTx(Tx& tx, std::uint64_t dashId, const std::vector<models::Graph>& graphs);
  // A dashboard's row (no graphs) and its graph list text.
  std::tuple<models::Dashboard, std::string, util::Error> DashRow(Tx* tx, std::uint64_t id);
  // A dashboard with the graphs its list names, in list order, and the listed
  // ids that name no graph of it.
  std::tuple<models::Dashboard, std::vector<std::uint64_t>, util::Error> ReadDashWithGraphs(std::uint64_t id);
  util::Error StoreGraphList(Tx& tx, const std::string& text, std::uint64_t dashId);
  util::Error SetDashModified(Tx& tx, std::uint64_t dashId, bool flag);
  // Renames a user dashboard (never the own dashboard of a source or group).
  util::Error RenameUserDash(Tx& tx, std::uint64_t id, const std::string& name);
  // Renames the own dashboard of a source or group (never a user dashboard).
  util::Error RenameSysDash(Tx& tx, const std::string& oldName, const std::string& newName);
  // Deletes the source's own dashboard; *rows: how many (0 or 1). The caller
  // logs it once the deletion is committed.
  util::Error DeleteSourceDash(Tx& tx, const std::string& name, std::int64_t* rows);
  // Deletes the group's dashboard; *deleted tells whether there was one.
  util::Error DeleteSourceGroupDash(Tx& tx, const std::string& name, bool* deleted);
  // One graph row and its undecoded metrics text; no graph without a row.
  std::tuple<std::optional<models::Graph>, std::string, util::Error> GraphRow(std::uint64_t id);
  // Rewrites a graph's definition with metrics (its encoded metrics), never its dashboard.
  util::Error UpdateGraphRow(Tx& tx, const models::Graph& g, const std::string& metrics);
  util::Error UpdateGraphMetrics(std::uint64_t graphId, const std::string& text, Tx& tx);
  // The graph of that name on the dashboard of that name (the last one read
  // when there are several); ErrNotFound, logged, when there is none.
  std::pair<models::Graph, util::Error> GraphByNames(const std::string& dashName, const std::string& graphName);
  // Deletes a graph from its dashboard and its list, and sets the flag; the
  // dashboard's id.
  std::pair<std::uint64_t, util::Error> RemoveGraph(Tx& tx, std::uint64_t graphId);
  // The graph names of the dashboard of that name (none when there is no such dashboard).
  std::pair<std::vector<std::string>, util::Error> GraphNamesOfDash(const std::string& name);
  std::pair<std::vector<models::Graph>, util::Error> AllGraphs(Tx* tx);
  // Every graph metric of source oldName now names newName.
  util::Error UpdateReferringGraphs(const std::string& oldName, const std::string& newName, Tx& tx);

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
  bool Prepare();
  sqlite::Statement& Prepared(Stmt id) { return stmts_[id]; }

  // dashboards.cpp
  std::pair<std::vector<std::uint64_t>, util::Error> AddGraphsToDash(Tx& tx, const std::vector<models::Graph>& graphs,
                                                                     std::uint64_t dashId);
  std::tuple<std::uint64_t, std::string, util::Error> StmtSelectDashByName(const std::string& name);
  std::tuple<std::uint64_t, std::string, util::Error> StmtSelectDashByGraphId(Tx& tx, std::uint64_t graphId);
  std::pair<bool, util::Error> StmtSelectDashModified(std::uint64_t dashId);
  util::Error StmtUpdateDashModifiedForGraph(Tx& tx, std::uint64_t graphId);
  util::Error StmtDeleteGraphs(Tx& tx, std::uint64_t dashId);

  // graphs.cpp
  // afterId and limit bind kSelectGraphsAfter's parameters.
  std::pair<std::vector<models::Graph>, util::Error> StmtSelectGraphs(Stmt stmtNo, Tx* tx, std::uint64_t afterId = 0,
                                                                      std::size_t limit = 0);
  util::Error StmtDeleteGraph(Tx& tx, std::uint64_t graphId);
  std::tuple<std::vector<std::string>, std::vector<std::string>, util::Error> StmtGetSourceNames();

  sqlite::Database& db_;
  StatementList stmts_;
};

}  // namespace dal
