// dal::MainDB: the main database, main.db in the storage directory. Holds the
// connection and the statement table (main_db_stmts.h), every statement
// prepared once by openMainDB. Every storage operation on main.db is a method
// of this one class, declared here whole; the definitions live in one file
// per group of operations, named in each section below:
//
//   main_db.cpp        opening (schema creation, upgrade.cpp), closing
//   config.cpp         the configuration table
//   series_ids.cpp     the series id list of the retention cleaner
//   series_table.cpp   sample intake and series queries (processing.cpp
//                      holds the series processing they call)
//   sources.cpp        sources: servers and the sources of services
//   alert_state.cpp    graph and dashboard alert state, the down list
//   source_groups.cpp  creating, changing and deleting source groups
//   group_reading.cpp  reading source groups, discovery support
//   services.cpp       services
//   dashboards.cpp     dashboards and their graph lists
//   graphs.cpp         graphs
//
// Conventions for operations (see tx.h, conventions.h): validate first (log
// "<Operation>: bad input", return ErrBadInput); changing operations run in a
// transaction named after themselves (inTx, RunInTx); results come back as
// std::pair<T, util::Error> (or std::tuple<..., util::Error>), so that
// dal::PostAndWait can hand them to the waiting caller unchanged.
//
// openMainDB runs on the storage thread inside dal::Storage::Start; every method runs
// on the storage thread only; close runs in dal::Storage::Fini after that thread ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "dal/datapoint.h"
#include "dal/errors.h"
#include "dal/main_db_stmts.h"
#include "dal/sqlite.h"
#include "dal/tx.h"
#include "models/agent_reports.h"
#include "models/dashboards.h"
#include "models/services.h"
#include "models/sources.h"

namespace dal {

class MainDB;
class AlertTable;
class DashboardTable;
class ConfigTable;
class SeriesTable;
class SourceTable;
class ServiceTable;

// Opens (creating or upgrading) main.db at path and prepares every statement.
// Any failure is logged and gives ErrDatabase with no handle.
std::pair<std::unique_ptr<MainDB>, util::Error> openMainDB(const std::string& path);

class MainDB {
 public:
  MainDB(const MainDB&) = delete;
  MainDB& operator=(const MainDB&) = delete;
  ~MainDB();

  // Finalizes every statement and closes the connection.
  void close();

  // ---- Record and row types of the operations below ----
  // A source group as the record of its kind.
  using SourceGroupRecord =
      std::variant<models::SourceGroupList, models::SourceGroupShellRx, models::SourceGroupPosixRx, models::SourceGroupAws>;
  // One row of a group listing.
  struct sourceGroupCols {
    std::string name;
    std::uint64_t sgtype = 0;
    std::string config;
    std::uint64_t fetchts = 0;
    std::string fetchlog;
  };

  // One group row read by name (dashId 0 for NULL).
  struct sourceGroupDetail {
    std::uint64_t dashId = 0;
    std::uint64_t sgType = 0;
    std::string sysGraphs;
    std::string config;
    std::uint64_t lfTS = 0;
    std::string lfLog;
  };

  // ---- Source groups (source_groups.cpp) ----
  util::Error CreateSourceGroupList(const models::SourceGroupList& g, const models::Dashboard& d);
  util::Error CreateSourceGroupShellRx(const models::SourceGroupShellRx& g, const models::Dashboard& d);
  util::Error CreateSourceGroupPosixRx(const models::SourceGroupPosixRx& g, const models::Dashboard& d);
  util::Error CreateSourceGroupAws(const models::SourceGroupAws& g, const models::Dashboard& d);
  util::Error UpdateToSourceGroupList(const std::string& name, const models::SourceGroupList& g);
  util::Error UpdateToSourceGroupShellRx(const std::string& name, const models::SourceGroupShellRx& g);
  util::Error UpdateToSourceGroupPosixRx(const std::string& name, const models::SourceGroupPosixRx& g);
  util::Error UpdateToSourceGroupAws(const std::string& name, const models::SourceGroupAws& g);
  util::Error DeleteSourceGroup(const std::string& name);
  util::Error ResetSourceGroup(const std::string& name);

  // ---- Group reading and discovery support (group_reading.cpp) ----
  std::pair<std::vector<SourceGroupRecord>, util::Error> GetAllSourceGroups();
  std::pair<std::vector<models::SourceGroup>, util::Error> GetAllSourceGroupsInfo();
  std::pair<std::vector<SourceGroupRecord>, util::Error> GetSourceGroupsOfType(std::uint64_t sgType);
  std::pair<SourceGroupRecord, util::Error> GetSourceGroup(const std::string& name);
  std::pair<std::uint64_t, util::Error> GetSourceGroupDashId(const std::string& name);
  // Whether the group has at least one member now (patterns evaluated anew).
  std::pair<bool, util::Error> SourceGroupHasSources(const std::string& name);
  std::pair<std::vector<std::string>, util::Error> GetSourceGroupNames();
  util::Error UpdateSourceGroupSources(const std::string& name, const std::vector<std::string>& sources);
  util::Error UpdateSourceGroupLog(const std::string& name, std::uint64_t fetchTS, const std::string& fetchLog);
  // Replaces, in place, the value of every key that a source carries as its
  // instance id with that source's name; returns the same map.
  std::map<std::string, std::string>& TranslateInstanceIds(std::map<std::string, std::string>& m);

  // ---- Intake batches (main_db.cpp) ----
  // The storage thread runs the samples waiting on the bulk queue between
  // BeginBatch and EndBatch, in one transaction: every ReportDatapoint in it
  // (and every other changing operation) is a savepoint of that transaction,
  // with its own outcome and log lines, and its sample reaches the series
  // files only once EndBatch committed. A sample of a source and series that
  // the batch already handled needs no savepoint: its source row's update is
  // deferred to EndBatch (series_table.h). When EndBatch fails, the whole batch
  // is rolled back and none of its samples is queued (the caller then runs
  // the batch's functions again one by one). BeginBatch fails (false) when
  // the transaction cannot begin; the caller then runs them one by one.
  bool BeginBatch();
  util::Error EndBatch();

  // ---- The table families ----
  AlertTable& Alerts() { return *alerts_; }
  DashboardTable& Dashboards() { return *dashboards_; }
  ConfigTable& Config() { return *config_; }
  SeriesTable& Series() { return *series_; }
  SourceTable& Sources() { return *sources_; }
  ServiceTable& Services() { return *services_; }

  // ---- Access for the storage files and their tests ----
  sqlite::Database& db() { return db_; }
  sqlite::Statement& stmt(Stmt id) { return stmts_[static_cast<std::size_t>(id)]; }

 private:
  friend std::pair<std::unique_ptr<MainDB>, util::Error> openMainDB(const std::string& path);
  // The families whose operations still call steps of MainDB.
  friend class AlertTable;
  friend class DashboardTable;
  friend class SeriesTable;
  friend class SourceTable;
  friend class ServiceTable;
  explicit MainDB(sqlite::Database db);
  // Prepares the statements of MainDB and of every family; false (logged) when one fails.
  bool prepare();

  // ---- Statement wrappers and steps, by the file that defines them ----
  // source_groups.cpp
  std::pair<sourceGroupDetail, util::Error> stmtSelectSourceGroupRow(const std::string& name);
  util::Error createSourceGroup(const models::SourceGroup& c, const std::string& config, const models::Dashboard& d);
  util::Error createSourceGroupInTx(const models::SourceGroup& c, const std::string& config,
                                    const models::Dashboard& d, Tx& tx);
  util::Error updateSourceGroup(const std::string& name, const std::string& newName, std::uint64_t kind,
                                const std::string& config, bool clearOnRename, const char* opName);
  util::Error handleSGRename(const std::string& oldName, const std::string& newName, Tx& tx);
  util::Error renameSGInSysGraphs(const std::string& oldName, const std::string& newName, Tx& tx);
  util::Error updateSourceGroupSourcesInTx(const std::string& name, const std::vector<std::string>& sources, Tx& tx);
  util::Error stmtDeleteSourceGroupSources(const std::string& name, Tx& tx);
  util::Error stmtInsertSourceGroupSource(const std::string& group, const std::string& source, Tx& tx);
  util::Error stmtInsertSourceGroup(const std::string& name, std::uint64_t sgType, const std::string& config,
                                    std::uint64_t dashId, const std::string& sysGraphs, Tx& tx);
  util::Error stmtUpdateSourceGroup(const std::string& newName, std::uint64_t sgType, const std::string& config,
                                    const std::string& name, Tx& tx);
  util::Error stmtDeleteSourceGroup(const std::string& name, Tx& tx);
  std::pair<std::string, util::Error> stmtSelectSGSysGraphs(const std::string& name, Tx& tx);
  util::Error stmtUpdateSGSysGraphs(const std::string& name, const std::string& text, Tx& tx);

  // group_reading.cpp
  std::pair<SourceGroupRecord, util::Error> makeSourceGroup(const sourceGroupCols& c);
  std::pair<std::vector<SourceGroupRecord>, util::Error> makeSourceGroups(const std::vector<sourceGroupCols>& rows);
  std::pair<std::vector<sourceGroupCols>, util::Error> stmtSelectSourceGroupsAll();
  std::pair<std::vector<sourceGroupCols>, util::Error> stmtSelectSourceGroupsOfType(std::uint64_t sgType);
  std::pair<std::vector<std::string>, util::Error> stmtGetSourceGroupNames();
  util::Error stmtUpdateSourceGroupLog(const std::string& name, std::uint64_t fetchTS, const std::string& fetchLog,
                                       Tx& tx);
  std::pair<std::vector<std::string>, util::Error> stmtSelectSourceGroupSources(const std::string& name);
  std::pair<std::uint64_t, util::Error> _stmtGetCount(Stmt stmtNo, const std::string& arg, const char* wrapper);

  // main_db.h: runs steps in one transaction named name: commits when they succeed,
  // rolls back otherwise. Returns ErrDatabase when the transaction cannot be
  // begun or ended, else the steps' error.
  util::Error inTx(const char* name, const std::function<util::Error(Tx&)>& steps) { return RunInTx(db_, name, steps); }

  // Declared after db_, so the statements are finalized before the connection closes.
  sqlite::Database db_;
  std::vector<sqlite::Statement> stmts_;
  std::unique_ptr<AlertTable> alerts_;
  std::unique_ptr<DashboardTable> dashboards_;
  std::unique_ptr<ConfigTable> config_;
  std::unique_ptr<SeriesTable> series_;
  std::unique_ptr<SourceTable> sources_;
  std::unique_ptr<ServiceTable> services_;
};

}  // namespace dal
