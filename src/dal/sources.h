// dal::SourceTable: the sources of main.db (the source table): servers and
// the sources of services, each with its newest-sample time, instance id,
// host information, system graphs (the graphs report as the agent sent it)
// and own dashboard. The public operations read sources, store the agent's
// host information and instance id, and map instance ids to names for cloud
// discovery.
//
// The agent data API stores the reports, the web API and the pages read.
// Sample intake (intake_batch.h) creates a source on first sight and keeps its
// newest-sample time through the steps of sample intake. Storing a graphs report with the own dashboard,
// resetting that dashboard and deleting a server reach other families: those
// operations live above the families (cross_table_ops.h), as do the service
// operations that rename and delete a service's source and the name checks
// of the others; they go through the row steps at the end.
//
// Owned by MainDB (main_db.h), which prepares its statements; reached as
// db.Sources() by the functions posted to the storage thread, and runs there only.
#pragma once

#include <cstdint>
#include <map>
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
struct SqlError;
}  // namespace sqlite

class SourceTable {
 public:
  explicit SourceTable(sqlite::Database& db) : db_(db) {}
  SourceTable(const SourceTable&) = delete;
  SourceTable& operator=(const SourceTable&) = delete;

  std::pair<models::Source, util::Error> GetSource(const std::string& name);
  std::pair<std::vector<models::Source>, util::Error> GetSources(std::uint64_t sourceType);
  util::Error UpdateSourceInstanceId(const std::string& name, const std::string& instanceId);
  util::Error UpdateSourceInfo(const std::string& name, const models::SourceInfo& info);
  std::pair<models::SourceInfo, util::Error> GetSourceInfo(const std::string& name);
  std::pair<models::SourceInfo, util::Error> GetSourceInfoForDash(std::uint64_t dashId);
  std::tuple<std::uint64_t, std::vector<models::Graph>, util::Error> GetSourceSysGraphs(const std::string& name);
  util::Error UpdateSourceSysGraphs(const std::string& name, const std::vector<models::Graph>& graphs);
  util::Error UpdateSourceDashId(const std::string& name, std::uint64_t dashId);
  // Replaces, in place, the value of every key that a source carries as its
  // instance id with that source's name; returns the same map.
  std::map<std::string, std::string>& TranslateInstanceIds(std::map<std::string, std::string>& m);

  // ---- The steps of sample intake (intake_batch.h), in the caller's transaction ----
  // A new source row (ErrAlreadyExists, logged, when one of that name exists).
  util::Error InsertSourceRow(const std::string& name, std::uint64_t sourceType, std::uint64_t last, bool custom,
                              Tx& tx);
  // The type stored in a source's row (ErrNotFound without a log line), its
  // newest-sample time and custom flag (logged), and the same write without
  // a line, for an intake batch's deferred updates.
  std::pair<std::uint64_t, util::Error> SourceType(Tx& tx, const std::string& name);
  util::Error UpdateSourceLast(Tx& tx, const std::string& name, std::uint64_t last, bool custom);
  sqlite::SqlError WriteSourceLast(const std::string& name, std::uint64_t last, bool custom);

  // ---- Row steps, for the operations across families (cross_table_ops.h) ----
  // The source row of that name; ErrNotFound, not logged, when there is none.
  std::pair<models::Source, util::Error> SourceRow(const std::string& name, Tx* tx);
  // No error when a source (a server: CheckServerExists) of that name exists;
  // ErrNotFound when none does (another error when the read failed). Not logged.
  util::Error CheckSourceExists(const std::string& name);
  util::Error CheckServerExists(const std::string& name);
  // The own dashboard's id and the stored system graphs (JSON) of a source. A
  // missing source is ErrNotFound, logged "no such source" unless the caller
  // expects it (a graphs report of a new source).
  std::tuple<std::uint64_t, std::string, util::Error> SysGraphsRow(const std::string& name,
                                                                  bool missingExpected = false);
  util::Error StoreSysGraphs(const std::string& name, const std::string& text, Tx& tx);
  util::Error StoreDashId(const std::string& name, std::uint64_t dashId, Tx& tx);
  util::Error RenameSource(const std::string& oldName, const std::string& newName, Tx& tx);
  // The system graphs of the source now named newName name it, not oldName.
  util::Error RenameSourceInSysGraphs(const std::string& oldName, const std::string& newName, Tx& tx);
  // Deletes the source of that name if it is a service's (DeleteServiceSource)
  // or a server's (DeleteServerSource).
  util::Error DeleteServiceSource(const std::string& name, Tx& tx);
  util::Error DeleteServerSource(const std::string& name, Tx& tx);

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
    kSelectSourceType,
    kUpdateSourceLast,
    kCount,
  };
  bool Prepare();
  sqlite::Statement& Prepared(Stmt id) { return stmts_[id]; }

  std::pair<std::vector<models::Source>, util::Error> StmtSelectSources(std::uint64_t sourceType);
  // The name of the source carrying that instance id.
  std::pair<std::string, util::Error> StmtSelectSourceForInstance(const std::string& instanceId);
  std::pair<std::string, util::Error> StmtSelectSourceSysGraphsInTx(const std::string& name, Tx& tx);
  util::Error StmtUpdateSourceInstanceId(const std::string& name, const std::string& instanceId, Tx& tx);
  util::Error StmtUpdateSourceInfo(const std::string& name, const std::string& text, Tx& tx);
  std::pair<std::string, util::Error> StmtGetSourceInfo(const std::string& name);
  std::pair<std::string, util::Error> StmtGetSourceInfoForDash(std::uint64_t dashId);
  util::Error StmtCheck(Stmt stmtNo, const std::string& name);

  sqlite::Database& db_;
  StatementList stmts_;
};

}  // namespace dal
