// Source groups (SourceGroupTable): creation of the four kinds with their
// dashboards, updates (renames and changes of kind), deletion and reset, and
// stored members. The name check and the propagation of renames and
// deletions into graph metrics are steps of the dashboards (dashboards.h).
#include "dal/source_groups.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "dal/dashboards.h"
#include "dal/main_db.h"
#include "dal/sources.h"
#include "dal/sqlite.h"
#include "dal/store_ops.h"
#include "dal/tx.h"
#include "util/log.h"

namespace dal {

using namespace ops;
using util::Logf;

namespace {

// The texts of source_groups.cpp and group_reading.cpp, in the order of SourceGroupTable::Stmt.
constexpr std::array<std::string_view, 16> kSql = {
    "SELECT type, dashid, sysgraphs, config, fetchts, fetchlog FROM sourcegroup WHERE name=?",  // kSelectSourceGroup
    "SELECT name, type, config, fetchts, fetchlog FROM sourcegroup ORDER BY name ASC",  // kSelectSourceGroupsAll
    "SELECT name, type, config, fetchts, fetchlog FROM sourcegroup WHERE type=?",  // kSelectSourceGroupsOfType
    "SELECT name FROM sourcegroup ORDER BY name COLLATE NOCASE ASC",  // kGetSourceGroupNames
    "DELETE FROM sourcegroup_source WHERE sourcegroup=?",  // kDeleteSourceGroupSources
    "INSERT INTO sourcegroup_source (sourcegroup, source) VALUES (?, ?)",  // kInsertSourceGroupSource
    "UPDATE sourcegroup SET fetchts=?, fetchlog=? WHERE name=?",  // kUpdateSourceGroupLog
    "SELECT source FROM sourcegroup_source WHERE sourcegroup=? ORDER BY source ASC",  // kSelectSourceGroupSources
    "SELECT COUNT(*) FROM sourcegroup_source WHERE sourcegroup=?",  // kCountSourceGroupSources
    "SELECT COUNT(*) FROM source WHERE name LIKE ? ESCAPE '~'",  // kGetSourceCountShellRx
    "SELECT COUNT(*) FROM source WHERE name REGEXP ?",  // kGetSourceCountPosixRx
    "INSERT INTO sourcegroup (name,type,config,dashid,sysgraphs) VALUES (?,?,?,?,?)",  // kInsertSourceGroup
    "UPDATE sourcegroup SET name=?, type=?, config=?, fetchts=0, fetchlog='' WHERE name=?",  // kUpdateSourceGroup
    "DELETE FROM sourcegroup WHERE name=?",  // kDeleteSourceGroup
    "SELECT sysgraphs FROM sourcegroup WHERE name=?",  // kSelectSGSysGraphs
    "UPDATE sourcegroup SET sysgraphs=? WHERE name=?",  // kUpdateSGSysGraphs
};

}  // namespace

bool SourceGroupTable::prepare() {
  static_assert(kSql.size() == static_cast<std::size_t>(Stmt::kCount));
  return stmts_.Prepare(db_, kSql);
}

// ---- statement wrappers ----

std::pair<SourceGroupTable::sourceGroupDetail, util::Error> SourceGroupTable::stmtSelectSourceGroupRow(const std::string& name) {
  sqlite::Statement& s = stmt(Stmt::kSelectSourceGroup);
  sqlite::SqlError err;
  sourceGroupDetail d;
  util::Error e = ReadRow(s, &err, [&] {
    d.sgType = s.ColumnUint64(0);
    d.dashId = s.ColumnIsNull(1) ? 0 : s.ColumnUint64(1);
    d.sysGraphs = s.ColumnText(2);
    d.config = s.ColumnText(3);
    d.lfTS = s.ColumnUint64(4);
    d.lfLog = s.ColumnText(5);
  }, name);
  if (e == ErrDatabase) Logf("stmtSelectSourceGroup: {}", err);
  if (e) return {{}, e};
  return {std::move(d), {}};
}

util::Error SourceGroupTable::stmtDeleteSourceGroupSources(const std::string& name, Tx&) {
  if (sqlite::SqlError err = Exec(stmt(Stmt::kDeleteSourceGroupSources), name)) {
    Logf("stmtDeleteSourceGroupSources: {}", err);
    return ErrDatabase;
  }
  return {};
}

util::Error SourceGroupTable::stmtInsertSourceGroupSource(const std::string& group, const std::string& source, Tx&) {
  if (sqlite::SqlError err = Exec(stmt(Stmt::kInsertSourceGroupSource), group, source)) {
    Logf("stmtInsertSourceGroupSource: {}", err);
    return isForeignKeyViolation(err) ? ErrNotFound : ErrDatabase;
  }
  if (std::int64_t n = db_.Changes(); n != 1) {
    Logf("stmtInsertSourceGroupSource: unexpected rows affected: {}", n);
    return ErrDatabase;
  }
  return {};
}

util::Error SourceGroupTable::stmtInsertSourceGroup(const std::string& name, std::uint64_t sgType, const std::string& config,
                                          std::uint64_t dashId, const std::string& sysGraphs, Tx&) {
  if (sqlite::SqlError err = Exec(stmt(Stmt::kInsertSourceGroup), name, sgType, config, dashId, sysGraphs)) {
    Logf("stmtInsertSourceGroup: {}", err);
    return isPrimaryKeyViolation(err) ? ErrAlreadyExists : ErrDatabase;
  }
  if (std::int64_t n = db_.Changes(); n != 1) {
    Logf("stmtInsertSourceGroup: unexpected rows affected: {}", n);
    return ErrDatabase;
  }
  return {};
}

util::Error SourceGroupTable::stmtUpdateSourceGroup(const std::string& newName, std::uint64_t sgType, const std::string& config,
                                          const std::string& name, Tx&) {
  if (sqlite::SqlError err = Exec(stmt(Stmt::kUpdateSourceGroup), newName, sgType, config, name)) {
    Logf("stmtUpdateSourceGroup: {}", err);
    return isPrimaryKeyViolation(err) ? ErrAlreadyExists : ErrDatabase;
  }
  std::int64_t n = db_.Changes();
  if (n == 0) return ErrNotFound;
  if (n > 1) {
    Logf("stmtUpdateSourceGroup: unexpected rows affected: {}", n);
    return ErrDatabase;
  }
  return {};
}

util::Error SourceGroupTable::stmtDeleteSourceGroup(const std::string& name, Tx&) {
  if (sqlite::SqlError err = Exec(stmt(Stmt::kDeleteSourceGroup), name)) {
    Logf("stmtDeleteSourceGroup: sourcegroup [{}]: {}", name, err);
    return ErrDatabase;
  }
  std::int64_t n = db_.Changes();
  if (n == 0) {
    Logf("stmtDeleteSourceGroup: sourcegroup [{}] not found", name);
    return ErrNotFound;
  }
  if (n != 1) {
    Logf("stmtDeleteSourceGroup: sourcegroup [{}]: unexpected rows affected: {}", name, n);
    return ErrDatabase;
  }
  Logf("stmtDeleteSourceGroup: deleted sourcegroup [{}]", name);
  return {};
}

std::pair<std::string, util::Error> SourceGroupTable::stmtSelectSGSysGraphs(const std::string& name, Tx&) {
  sqlite::SqlError err;
  auto result = SelectText(stmt(Stmt::kSelectSGSysGraphs), &err, name);
  if (result.second == ErrDatabase) Logf("stmtSelectSGSysGraphs: sourcegroup [{}]: {}", name, err);
  return result;
}

util::Error SourceGroupTable::stmtUpdateSGSysGraphs(const std::string& name, const std::string& text, Tx&) {
  if (sqlite::SqlError err = Exec(stmt(Stmt::kUpdateSGSysGraphs), text, name)) {
    Logf("stmtUpdateSGSysGraphs: sourcegroup [{}]: {}", name, err);
    return ErrDatabase;
  }
  if (std::int64_t n = db_.Changes(); n != 1) {
    Logf("stmtUpdateSGSysGraphs: sourcegroup [{}]: unexpected rows affected: {}", name, n);
    return ErrDatabase;
  }
  return {};
}

// ---- shared routines ----

util::Error SourceGroupTable::updateSourceGroupSourcesInTx(const std::string& name, const std::vector<std::string>& sources,
                                                 Tx& tx) {
  if (util::Error e = stmtDeleteSourceGroupSources(name, tx)) return e;
  for (const std::string& src : sources) {
    if (util::Error e = stmtInsertSourceGroupSource(name, src, tx)) return e;
  }
  return {};
}

util::Error SourceGroupTable::checkMembersKnown(const char* op, const std::string& group,
                                                 const std::vector<std::string>& sources, Tx&) {
  std::vector<std::string> unknown;
  for (const std::string& src : sources) {
    util::Error e = main_.Sources().stmtCheckSourceExist(src);
    if (e == ErrNotFound) {
      if (std::find(unknown.begin(), unknown.end(), src) == unknown.end()) unknown.push_back(src);
    } else if (e) {
      Logf("{}: sourcegroup [{}]: cannot look up source [{}]: {}", op, group, src, e);
      return e;
    }
  }
  if (unknown.empty()) return {};
  std::string names;
  for (const std::string& u : unknown) names += (names.empty() ? "[" : ", [") + u + "]";
  Logf("{}: sourcegroup [{}]: no source named {}", op, group, names);
  return ErrNotFound;
}

util::Error SourceGroupTable::createSourceGroupInTx(const models::SourceGroup& c, const std::string& config,
                                          const models::Dashboard& d, Tx& tx) {
  std::string sysGraphs;
  if (util::Error e = EncodeGraphList(d.Graphs, &sysGraphs)) {
    Logf("createSourceGroupInTx: json marshal: {}", e);
    return e;
  }
  auto [dashId, ids, err] = main_.Dashboards().createDashInTx(tx, d);
  if (err) return err;
  return stmtInsertSourceGroup(c.Name, c.Type, config, dashId, sysGraphs, tx);
}

util::Error SourceGroupTable::createSourceGroup(const models::SourceGroup& c, const std::string& config,
                                      const models::Dashboard& d) {
  if (!main_.Dashboards().checkForSourceOrServiceOrUserDash(c.Name)) return ErrAlreadyExists;
  return RunInTx(db_, "createSourceGroup", [&](Tx& tx) { return createSourceGroupInTx(c, config, d, tx); });
}

util::Error SourceGroupTable::handleSGRename(const std::string& oldName, const std::string& newName, Tx& tx) {
  if (util::Error e = main_.Dashboards().stmtUpdateSysDashName(tx, oldName, newName)) return e;
  if (util::Error e = renameSGInSysGraphs(oldName, newName, tx)) return e;
  return main_.Dashboards().updateReferringGraphs(oldName, newName, tx);
}

util::Error SourceGroupTable::renameSGInSysGraphs(const std::string& oldName, const std::string& newName, Tx& tx) {
  auto [text, err] = stmtSelectSGSysGraphs(newName, tx);
  if (err) return err;
  std::vector<models::Graph> graphs;
  if (util::Error e = util::json::Decode(text, &graphs)) {
    Logf("renameSGInSysGraphs: json unmarshal error: {}", e);
    return e;
  }
  for (models::Graph& g : graphs) {
    for (models::GraphMetric& m : g.Metrics) {
      if (m.SourceType == 1 && m.Source == oldName) m.Source = newName;
    }
  }
  std::string out;
  if (util::Error e = EncodeGraphList(graphs, &out)) {
    Logf("renameSGInSysGraphs: json marshal error: {}", e);
    return e;
  }
  return stmtUpdateSGSysGraphs(newName, out, tx);
}

util::Error SourceGroupTable::updateSourceGroup(const std::string& name, const std::string& newName, std::uint64_t kind,
                                      const std::string& config, bool clearOnRename, const char*) {
  if (!main_.Dashboards().checkForSourceOrServiceOrUserDash(newName)) return ErrAlreadyExists;
  return RunInTx(db_, "updateSourceGroup", [&](Tx& tx) -> util::Error {
    if (clearOnRename && newName != name) {
      if (util::Error e = stmtDeleteSourceGroupSources(name, tx)) return e;
    }
    if (util::Error e = stmtUpdateSourceGroup(newName, kind, config, name, tx)) return e;
    if (newName != name) return handleSGRename(name, newName, tx);
    return {};
  });
}

// ---- public operations ----

namespace {

// A group's dashboard must come with a graph list; an empty one ([]) will do.
bool hasGraphList(const models::Dashboard& d) { return d.Graphs.IsMade(); }

}  // namespace


util::Error SourceGroupTable::CreateSourceGroupList(const models::SourceGroupList& g, const models::Dashboard& d) {
  // A record of another kind would be stored under the wrong type.
  if (!g.IsValid() || g.Type != models::kSourceGroupList || !hasGraphList(d)) {
    Logf("CreateSourceGroupList: bad input");
    return ErrBadInput;
  }
  if (!main_.Dashboards().checkForSourceOrServiceOrUserDash(g.Name)) return ErrAlreadyExists;
  return RunInTx(db_, "CreateSourceGroupList", [&](Tx& tx) -> util::Error {
    if (util::Error e = checkMembersKnown("CreateSourceGroupList", g.Name, g.Sources, tx)) return e;
    if (util::Error e = createSourceGroupInTx(g, "", d, tx)) return e;
    return updateSourceGroupSourcesInTx(g.Name, g.Sources, tx);
  });
}

util::Error SourceGroupTable::CreateSourceGroupShellRx(const models::SourceGroupShellRx& g, const models::Dashboard& d) {
  if (!g.IsValid() || g.Type != models::kSourceGroupShellRx || !hasGraphList(d)) {
    Logf("CreateSourceGroupShellRx: bad input");
    return ErrBadInput;
  }
  return createSourceGroup(g, g.Regex, d);
}

util::Error SourceGroupTable::CreateSourceGroupPosixRx(const models::SourceGroupPosixRx& g, const models::Dashboard& d) {
  if (!g.IsValid() || g.Type != models::kSourceGroupPosixRx || !hasGraphList(d)) {
    Logf("CreateSourceGroupPosixRx: bad input");
    return ErrBadInput;
  }
  return createSourceGroup(g, g.Regex, d);
}

util::Error SourceGroupTable::CreateSourceGroupAws(const models::SourceGroupAws& g, const models::Dashboard& d) {
  if (!g.IsValid() || g.Type != models::kSourceGroupAws || !hasGraphList(d)) {
    Logf("CreateSourceGroupAws: bad input");
    return ErrBadInput;
  }
  std::string config;
  if (util::Error e = util::json::Encode(static_cast<const models::AwsConfig&>(g), &config)) {
    Logf("CreateSourceGroupAws: json marshal: {}", e);
    return e;
  }
  return createSourceGroup(g, config, d);
}

util::Error SourceGroupTable::UpdateToSourceGroupList(const std::string& name, const models::SourceGroupList& g) {
  if (name.empty() || !g.IsValid() || g.Type != models::kSourceGroupList) {
    Logf("UpdateToSourceGroupList: bad input");
    return ErrBadInput;
  }
  if (!main_.Dashboards().checkForSourceOrServiceOrUserDash(g.Name)) return ErrAlreadyExists;
  return RunInTx(db_, "UpdateToSourceGroupList", [&](Tx& tx) -> util::Error {
    if (util::Error e = checkMembersKnown("UpdateToSourceGroupList", name, g.Sources, tx)) return e;
    if (util::Error e = stmtDeleteSourceGroupSources(name, tx)) return e;
    if (util::Error e = stmtUpdateSourceGroup(g.Name, models::kSourceGroupList, "", name, tx)) return e;
    if (util::Error e = updateSourceGroupSourcesInTx(g.Name, g.Sources, tx)) return e;
    if (g.Name != name) return handleSGRename(name, g.Name, tx);
    return {};
  });
}

util::Error SourceGroupTable::UpdateToSourceGroupShellRx(const std::string& name, const models::SourceGroupShellRx& g) {
  if (name.empty() || !g.IsValid() || g.Type != models::kSourceGroupShellRx) {
    Logf("UpdateToSourceGroupShellRx: bad input");
    return ErrBadInput;
  }
  return updateSourceGroup(name, g.Name, models::kSourceGroupShellRx, g.Regex, false, "UpdateToSourceGroupShellRx");
}

util::Error SourceGroupTable::UpdateToSourceGroupPosixRx(const std::string& name, const models::SourceGroupPosixRx& g) {
  if (name.empty() || !g.IsValid() || g.Type != models::kSourceGroupPosixRx) {
    Logf("UpdateToSourceGroupPosixRx: bad input");
    return ErrBadInput;
  }
  return updateSourceGroup(name, g.Name, models::kSourceGroupPosixRx, g.Regex, false, "UpdateToSourceGroupPosixRx");
}

util::Error SourceGroupTable::UpdateToSourceGroupAws(const std::string& name, const models::SourceGroupAws& g) {
  if (name.empty() || !g.IsValid() || g.Type != models::kSourceGroupAws) {
    Logf("UpdateToSourceGroupAws: bad input");
    return ErrBadInput;
  }
  std::string config;
  if (util::Error e = util::json::Encode(static_cast<const models::AwsConfig&>(g), &config)) {
    Logf("UpdateToSourceGroupAws: json marshal: old name [{}]: {}", name, e);
    return ErrBadInput;
  }
  return updateSourceGroup(name, g.Name, models::kSourceGroupAws, config, true, "UpdateToSourceGroupAws");
}

util::Error SourceGroupTable::DeleteSourceGroup(const std::string& name) {
  if (name.empty()) {
    Logf("DeleteSourceGroup: bad input");
    return ErrBadInput;
  }
  bool dashDeleted = false;
  util::Error err = RunInTx(db_, "DeleteSourceGroup", [&](Tx& tx) -> util::Error {
    if (util::Error e = main_.Dashboards().stmtDeleteSourceGroupDash(tx, name, &dashDeleted)) return e;
    if (util::Error e = stmtDeleteSourceGroup(name, tx)) return e;
    return main_.Dashboards().deleteReferringGraphMetrics(name, tx);
  });
  // Said once the deletion is committed, and only when there was a dashboard.
  if (!err && dashDeleted) Logf("stmtDeleteSourceGroupDash: successfully deleted dash for sourcegroup [{}]", name);
  return err;
}

util::Error SourceGroupTable::ResetSourceGroup(const std::string& name) {
  if (name.empty()) {
    Logf("ResetSourceGroup: bad input");
    return ErrBadInput;
  }
  auto [detail, err] = stmtSelectSourceGroupRow(name);
  if (err) return err;
  if (detail.dashId == 0) {
    Logf("ResetSourceGroup: no dash for sourcegroup [{}]: cannot reset", name);
    return ErrBadInput;
  }
  std::vector<models::Graph> graphs;
  if (!detail.sysGraphs.empty()) {
    if (util::Error e = util::json::Decode(detail.sysGraphs, &graphs)) {
      Logf("ResetSourceGroup: bad sysgraphs for sourcegroup [{}]: {}", name, e);
      return ErrInternal;
    }
  }
  util::Error txErr = RunInTx(db_, "ResetSourceGroup", [&, dashId = detail.dashId](Tx& tx) {
    return main_.Dashboards().replaceGraphsInDashInTx(tx, dashId, graphs);
  });
  if (txErr) return txErr;
  Logf("ResetSourceGroup: reset dash for sourcegroup [{}]", name);
  return {};
}

}  // namespace dal
