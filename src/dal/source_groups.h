// dal::SourceGroupTable: the source groups of main.db (the sourcegroup and
// sourcegroup_source tables). A group is a list of sources, a shell or POSIX
// pattern over source names, or an AWS query that cloud discovery runs; each
// has its own dashboard and system graphs. The public operations read groups
// as the record of their kind, with what cloud discovery needs: stored
// members, fetch logs (group_reading.cpp). Creating, changing, deleting and
// resetting a group reach the dashboards, the sources and the graph metrics
// too: those operations live above the families (cross_table_ops.h) and go
// through the row steps at the end (source_groups.cpp).
//
// The web API, the REST API and the pages read groups; cloud discovery reads
// the AWS groups and stores their members and fetch logs.
//
// Owned by MainDB (main_db.h), which prepares its statements; reached as
// db.SourceGroups() by the functions posted to the storage thread, and runs there only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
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

// A stored pattern that the check of a pattern refuses (one stored by an
// older server, or by hand) is never run: a read of its group's members
// fails with PatternRefused, the start names each such group once
// (SourceGroupTable::LogRefusedPatterns), and the pages show the words beside
// the pattern.
//
// Why the configuration of a group of kind sgType is a regular expression
// that the check refuses: the check's words, or "" when it is taken or the
// kind has no regular expression (a shell pattern is matched by LIKE).
std::string StoredPatternProblem(std::uint64_t sgType, std::string_view config);
// The error (of the kind ErrPatternRefused) of a read of the members of the
// group name, whose stored configuration is config: "the pattern is
// refused: <words>; edit the pattern of the source group \"web\" (Manage
// Source Groups)", logged as a failed read; no error when
// StoredPatternProblem finds nothing.
util::Error PatternRefused(const std::string& name, std::uint64_t sgType, std::string_view config);
// What a read does before it runs the stored configuration of the group name:
// PatternRefused, and the group named for the words of a read that must wait
// for the matching of new source names (group_matches.h).
util::Error BeginPatternRead(const std::string& name, std::uint64_t sgType, std::string_view config);

class SourceGroupTable {
 public:
  explicit SourceGroupTable(sqlite::Database& db) : db_(db) {}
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
  // One line for each group whose stored pattern is refused (at the start).
  void LogRefusedPatterns();

  // ---- Row steps, for the operations across families (cross_table_ops.h) ----
  // The group row of that name; ErrNotFound, not logged, when there is none.
  std::pair<sourceGroupDetail, util::Error> SourceGroupRow(const std::string& name);
  util::Error InsertSourceGroupRow(const std::string& name, std::uint64_t sgType, const std::string& config,
                                   std::uint64_t dashId, const std::string& sysGraphs, Tx& tx);
  // The row of name takes newName, sgType and config.
  util::Error UpdateSourceGroupRow(const std::string& newName, std::uint64_t sgType, const std::string& config,
                                   const std::string& name, Tx& tx);
  util::Error DeleteSourceGroupRow(const std::string& name, Tx& tx);
  // The stored members of a group: dropped (DeleteMembers), or replaced by sources (SetMembers).
  util::Error DeleteMembers(const std::string& name, Tx& tx);
  util::Error SetMembers(const std::string& name, const std::vector<std::string>& sources, Tx& tx);
  // The system graphs of the group now named newName name it, not oldName.
  util::Error RenameInSysGraphs(const std::string& oldName, const std::string& newName, Tx& tx);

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
  bool Prepare();
  sqlite::Statement& Prepared(Stmt id) { return stmts_[id]; }

  // source_groups.cpp
  util::Error StmtInsertSourceGroupSource(const std::string& group, const std::string& source, Tx& tx);
  std::pair<std::string, util::Error> StmtSelectSGSysGraphs(const std::string& name, Tx& tx);
  util::Error StmtUpdateSGSysGraphs(const std::string& name, const std::string& text, Tx& tx);

  // group_reading.cpp
  std::pair<SourceGroupRecord, util::Error> MakeSourceGroup(const sourceGroupCols& c);
  std::pair<std::vector<SourceGroupRecord>, util::Error> MakeSourceGroups(const std::vector<sourceGroupCols>& rows);
  std::pair<std::vector<sourceGroupCols>, util::Error> StmtSelectSourceGroupsAll();
  std::pair<std::vector<sourceGroupCols>, util::Error> StmtSelectSourceGroupsOfType(std::uint64_t sgType);
  std::pair<std::vector<std::string>, util::Error> StmtGetSourceGroupNames();
  util::Error StmtUpdateSourceGroupLog(const std::string& name, std::uint64_t fetchTS, const std::string& fetchLog,
                                       Tx& tx);
  std::pair<std::vector<std::string>, util::Error> StmtSelectSourceGroupSources(const std::string& name);
  std::pair<std::uint64_t, util::Error> StmtGetCount(Stmt stmtNo, const std::string& arg, const char* wrapper);

  sqlite::Database& db_;
  StatementList stmts_;
};

}  // namespace dal
