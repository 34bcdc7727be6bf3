// dal::SourceTable: the sources of main.db (the source table): servers and
// the sources of services, each with its newest-sample time, instance id,
// host information, system graphs (the graphs report as the agent sent it)
// and own dashboard. The public operations read sources, store the agent's
// reports (graphs, host information, instance id) and rebuild the own
// dashboard from the graphs unless a user changed it, reset it, and delete a
// server with everything that hangs on it.
//
// The agent data API stores the reports, the web API and the pages read and
// delete. Sample intake (series_table.h) creates a source on first sight;
// the service operations (services.h) rename and delete their sources; the
// dashboard and group operations check names against the sources and cloud
// discovery maps instance ids to names, all through the steps at the end.
//
// Owned by MainDB (main_db.h), which prepares its statements; reached as
// db.Sources() by the functions posted to the storage thread, and runs there only.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dal/statement_list.h"
#include "models/agent_reports.h"
#include "models/dashboards.h"
#include "models/sources.h"
#include "util/error.h"

namespace dal {

class MainDB;
class Tx;
namespace sqlite {
class Database;
}  // namespace sqlite

class SourceTable {
 public:
  SourceTable(MainDB& main, sqlite::Database& db) : main_(main), db_(db) {}
  SourceTable(const SourceTable&) = delete;
  SourceTable& operator=(const SourceTable&) = delete;

  std::pair<models::Source, util::Error> GetSource(const std::string& name);
  std::pair<std::vector<models::Source>, util::Error> GetSources(std::uint64_t sourceType);
  // Stores a graphs report as the source's system graphs (creating the source
  // row and its own dashboard at the first report) and rebuilds the own
  // dashboard while its modified flag is 0. No transaction when nothing changed.
  util::Error UpdateSourceSysGraphsAndDash(const std::string& name, std::uint64_t sourceType,
                                           const std::vector<models::Graph>& graphs);
  // Puts the stored system graphs back on the own dashboard and clears its flag.
  util::Error ResetSource(const std::string& name);
  util::Error UpdateSourceInstanceId(const std::string& name, const std::string& instanceId);
  util::Error UpdateSourceInfo(const std::string& name, const models::SourceInfo& info);
  std::pair<models::SourceInfo, util::Error> GetSourceInfo(const std::string& name);
  std::pair<models::SourceInfo, util::Error> GetSourceInfoForDash(std::uint64_t dashId);
  // Deletes a server with its dashboard, series, memberships, down entry and
  // graph metrics; its series files follow 120 seconds after the commit.
  util::Error DeleteServer(const std::string& name);
  std::tuple<std::uint64_t, std::vector<models::Graph>, util::Error> GetSourceSysGraphs(const std::string& name);
  util::Error UpdateSourceSysGraphs(const std::string& name, const std::vector<models::Graph>& graphs);
  util::Error UpdateSourceDashId(const std::string& name, std::uint64_t dashId);

  // ---- Steps of the other families ----
  // The source row of that name; ErrNotFound, not logged, when there is none.
  std::pair<models::Source, util::Error> stmtSelectSourceRow(const std::string& name, Tx* tx);
  util::Error stmtInsertSourceRow(const std::string& name, std::uint64_t sourceType, std::uint64_t last, bool custom,
                                  Tx& tx);
  // The name of the source carrying that instance id.
  std::pair<std::string, util::Error> stmtSelectSourceForInstance(const std::string& instanceId);
  // No error when a source of that name exists; ErrNotFound when none does
  // (another error when the read failed). Not logged.
  util::Error stmtCheckSourceExist(const std::string& name);
  util::Error stmtUpdateSourceName(const std::string& oldName, const std::string& newName, Tx& tx);
  util::Error stmtDeleteSourceService(const std::string& name, Tx& tx);
  // The system graphs of the source now named newName name it, not oldName.
  util::Error renameSourceInSysGraphs(const std::string& oldName, const std::string& newName, Tx& tx);

 private:
  friend class MainDB;

  // The statements, in the order of their texts in sources.cpp.
  enum class Stmt : int {
    kSelectSource,
    kInsertSource,
    kSelectSources,
    kUpdateSourceDashId,
    kUpdateSourceSysGraphs,
    kUpdateSourceInstanceId,
    kSelectSourceSysGraphs,
    kSelectSourceForInstance,
    kDeleteSourceService,
    kUpdateSourceName,
    kCheckSourceExist,
    kCheckServerExist,
    kDeleteSourceServer,
    kSelectSourceSysGraphsInTx,
    kUpdateSourceInfo,
    kGetSourceInfo,
    kGetSourceInfoForDash,
    kCount,
  };
  bool prepare();
  sqlite::Statement& stmt(Stmt id) { return stmts_[id]; }

  std::pair<std::vector<models::Source>, util::Error> stmtSelectSources(std::uint64_t sourceType);
  // A missing source is ErrNotFound, logged "no such source" unless the
  // caller expects it (a graphs report of a new source).
  std::tuple<std::uint64_t, std::string, util::Error> stmtSelectSourceSysGraphs(const std::string& name,
                                                                                bool missingExpected = false);
  std::pair<std::string, util::Error> stmtSelectSourceSysGraphsInTx(const std::string& name, Tx& tx);
  util::Error stmtUpdateSourceDashId(const std::string& name, std::uint64_t dashId, Tx& tx);
  util::Error stmtUpdateSourceSysGraphs(const std::string& name, const std::string& text, Tx& tx);
  util::Error stmtUpdateSourceInstanceId(const std::string& name, const std::string& instanceId, Tx& tx);
  util::Error stmtUpdateSourceInfo(const std::string& name, const std::string& text, Tx& tx);
  util::Error stmtDeleteSourceServer(const std::string& name, Tx& tx);
  std::pair<std::string, util::Error> stmtGetSourceInfo(const std::string& name);
  std::pair<std::string, util::Error> stmtGetSourceInfoForDash(std::uint64_t dashId);
  util::Error stmtCheckServerExist(const std::string& name);
  util::Error _stmtCheck(Stmt stmtNo, const std::string& name);
  std::tuple<std::uint64_t, std::vector<models::Graph>, util::Error> _getSysGraphs(const std::string& name);
  // The own dashboard's graphs in list order, and the listed ids that name no graph of it.
  std::tuple<std::vector<models::Graph>, std::vector<std::uint64_t>, util::Error> _getDashGraphs(std::uint64_t dashId);

  MainDB& main_;
  sqlite::Database& db_;
  StatementList stmts_;
};

}  // namespace dal
