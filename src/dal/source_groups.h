// dal::SourceGroupTable: the source groups of main.db (the sourcegroup and
// sourcegroup_source tables). A group is a list of sources, a shell or POSIX
// pattern over source names, or an AWS query that cloud discovery runs; each
// has its own dashboard and system graphs. The public operations create the
// four kinds with their dashboards, change them (renames follow into the
// dashboard, the system graphs and every graph metric), delete and reset
// them (source_groups.cpp), and read them as the record of their kind, with
// what cloud discovery needs: stored members, fetch logs, instance ids
// (group_reading.cpp).
//
// The web API, the REST API and the pages change and read groups; cloud
// discovery reads the AWS groups and stores their members and fetch logs.
// Series queries over a group and the service operations read a group's row
// through the step at the end.
//
// Owned by MainDB (main_db.h), which prepares its statements; reached as
// db.SourceGroups() by the functions posted to the storage thread, and runs there only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "dal/statement_list.h"
#include "models/dashboards.h"
#include "models/sources.h"
#include "util/error.h"

namespace dal {

class MainDB;
class Tx;
namespace sqlite {
class Database;
}  // namespace sqlite

// A source group as the record of its kind.
using SourceGroupRecord =
    std::variant<models::SourceGroupList, models::SourceGroupShellRx, models::SourceGroupPosixRx, models::SourceGroupAws>;

class SourceGroupTable {
 public:
  SourceGroupTable(MainDB& main, sqlite::Database& db) : main_(main), db_(db) {}
  SourceGroupTable(const SourceGroupTable&) = delete;
  SourceGroupTable& operator=(const SourceGroupTable&) = delete;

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

  // ---- Changing groups (source_groups.cpp) ----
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

  // ---- Reading groups and discovery support (group_reading.cpp) ----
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

  // ---- Step of the other families ----
  // The group row of that name; ErrNotFound, not logged, when there is none.
  std::pair<sourceGroupDetail, util::Error> stmtSelectSourceGroupRow(const std::string& name);

 private:
  friend class MainDB;

  // The statements, in the order of their texts in source_groups.cpp.
  enum class Stmt : int {
    kSelectSourceGroup,
    kSelectSourceGroupsAll,
    kSelectSourceGroupsOfType,
    kGetSourceGroupNames,
    kDeleteSourceGroupSources,
    kInsertSourceGroupSource,
    kUpdateSourceGroupLog,
    kSelectSourceGroupSources,
    kCountSourceGroupSources,
    kGetSourceCountShellRx,
    kGetSourceCountPosixRx,
    kInsertSourceGroup,
    kUpdateSourceGroup,
    kDeleteSourceGroup,
    kSelectSGSysGraphs,
    kUpdateSGSysGraphs,
    kCount,
  };
  bool prepare();
  sqlite::Statement& stmt(Stmt id) { return stmts_[id]; }

  // source_groups.cpp
  util::Error createSourceGroup(const models::SourceGroup& c, const std::string& config, const models::Dashboard& d);
  util::Error createSourceGroupInTx(const models::SourceGroup& c, const std::string& config,
                                    const models::Dashboard& d, Tx& tx);
  util::Error updateSourceGroup(const std::string& name, const std::string& newName, std::uint64_t kind,
                                const std::string& config, bool clearOnRename, const char* opName);
  util::Error handleSGRename(const std::string& oldName, const std::string& newName, Tx& tx);
  util::Error renameSGInSysGraphs(const std::string& oldName, const std::string& newName, Tx& tx);
  util::Error updateSourceGroupSourcesInTx(const std::string& name, const std::vector<std::string>& sources, Tx& tx);
  // ErrNotFound when a member of a list group is no known source, with one
  // line of op naming every such member (a foreign key would refuse the
  // first alone, and read as a database fault).
  util::Error checkMembersKnown(const char* op, const std::string& group, const std::vector<std::string>& sources,
                                Tx& tx);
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

  MainDB& main_;
  sqlite::Database& db_;
  StatementList stmts_;
};

}  // namespace dal
