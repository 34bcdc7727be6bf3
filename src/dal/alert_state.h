// dal::AlertTable: the alert state of main.db. Per graph, the breach type of
// each metric and their counts (alerts_graph); per dashboard, the totals of
// its graphs (alerts_dash); the down list of sources without recent samples
// (alerts_down). ReportAlertStatus also writes one alert-history entry per
// metric whose breach type changed (alert_db.h, posted without waiting).
//
// The alerter writes the state (through db.CrossTable(), which reads the
// dashboard's name for the history) and the pages read it. The operations
// that change graphs (cross_table_ops.h) keep it in step through the two row
// steps at the end.
//
// Owned by MainDB (main_db.h), which prepares its statements; reached as
// db.Alerts() by the functions posted to the storage thread, and runs there only.
#pragma once

#include <cstdint>
#include <functional>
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
class Queues;
class Tx;
namespace sqlite {
class Database;
}  // namespace sqlite

class AlertTable {
 public:
  // history: where the history entries go (MainDB::AlertHistory, read at each report).
  AlertTable(sqlite::Database& db, const Queues& history) : db_(db), history_(history) {}
  AlertTable(const AlertTable&) = delete;
  AlertTable& operator=(const AlertTable&) = delete;

  // The name of the dashboard of that id; none when it cannot be read.
  using DashNameReader = std::function<std::optional<std::string>(std::uint64_t dashId)>;
  // Stores a graph's breach evaluation and its dashboard's totals; after the
  // commit, posts one history entry per metric whose breach type changed,
  // naming the dashboard as dashNameOf reads it (once, at the first change;
  // no entries when it cannot be read).
  util::Error ReportAlertStatus(const models::Graph& g, const models::GraphBreachInfo& e,
                                const DashNameReader& dashNameOf);
  // Rebuilds the down list: every source whose newest sample is before cutoff.
  util::Error UpdateAlertsDown(std::uint64_t cutoff);
  std::pair<std::vector<models::AlertDown>, util::Error> GetAlertDown();
  std::pair<std::uint64_t, util::Error> GetAlertDownCount();
  std::pair<std::uint64_t, util::Error> CheckAlertDown(const std::string& source);
  std::tuple<std::uint64_t, std::uint64_t, util::Error> GetAlertStatusCount();
  std::pair<std::vector<models::AlertingGraph>, util::Error> GetAllAlerts();
  std::pair<std::vector<models::AlertingDash>, util::Error> GetAlertsForDashes(std::uint64_t dashType);
  std::pair<std::map<std::string, std::uint64_t>, util::Error> GetAlertStatusForDash(std::uint64_t dashId);
  std::pair<std::vector<std::uint64_t>, util::Error> GetAlertStatusForGraph(std::uint64_t graphId);
  // 2 criticals, 1 warnings, else 0 (also for a graph without alert row).
  std::pair<std::uint64_t, util::Error> GetAlertLevelForGraph(std::uint64_t graphId);

  // ---- Row steps, for the operations across families (cross_table_ops.h) ----
  // Recomputes a dashboard's alert totals from its graphs' alert rows.
  util::Error RefreshDashAlertTotals(std::uint64_t dashId, Tx& tx);
  // Keeps graph g's alert row (and its dashboard's totals) in step when the
  // graph's metrics change from g.Metrics to metrics.
  util::Error AlertRowFollowsMetrics(const models::Graph& g, const std::vector<models::GraphMetric>& metrics, Tx& tx);

 private:
  friend class MainDB;

  // The statements, in the order of their texts in alert_state.cpp.
  enum class Stmt : int {
    kSelectAlertGraphStatus,
    kUpdateAlertGraph,
    kClearAlertGraph,
    kTotalForDash,
    kAlertStatusForDash,
    kAlertStatusCount,
    kAlertStatusAllGraphs,
    kAlertStatusForDashes,
    kUpdateAlertDash,
    kClearAlertDash,
    kClearAlertsDown,
    kUpdateAlertsDown,
    kAlertDownCount,
    kAlertDown,
    kAlertDownCheck,
    kCount,
  };
  bool Prepare();
  sqlite::Statement& Prepared(Stmt id) { return stmts_[id]; }

  std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::string, util::Error> StmtSelectAlertGraphStatus(
      std::uint64_t graphId);
  util::Error StmtUpdateAlertGraph(std::uint64_t graphId, std::uint64_t nwarn, std::uint64_t ncrit,
                                   std::uint64_t ndown, const std::string& status, Tx& tx);
  util::Error StmtClearAlertGraph(std::uint64_t graphId, Tx& tx);
  std::tuple<std::uint64_t, std::uint64_t, util::Error> StmtTotalForDash(std::uint64_t dashId, Tx& tx);
  util::Error StmtUpdateAlertDash(std::uint64_t dashId, std::uint64_t nwarn, std::uint64_t ncrit, Tx& tx);
  util::Error StmtClearAlertDash(std::uint64_t dashId, Tx& tx);

  sqlite::Database& db_;
  const Queues& history_;
  StatementList stmts_;
};

}  // namespace dal
