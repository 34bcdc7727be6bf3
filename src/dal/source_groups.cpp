// Source groups: creation of the four kinds with their dashboards, updates
// (renames and changes of kind), deletion and reset, stored members, the
// cross-kind name check of group and dashboard names, and the propagation of
// renames and deletions into the metrics of every graph.
#include <chrono>

#include "dal/dal.h"
#include "dal/alert_state.h"
#include "dal/dashboards.h"
#include "dal/main_db.h"
#include "dal/services.h"
#include "dal/store_ops.h"
#include "util/duration.h"
#include "util/log.h"

namespace dal {

using namespace ops;
using util::Logf;

// ---- statement wrappers ----

std::pair<MainDB::sourceGroupDetail, util::Error> MainDB::stmtSelectSourceGroupRow(const std::string& name) {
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

util::Error MainDB::stmtDeleteSourceGroupSources(const std::string& name, Tx&) {
  if (sqlite::SqlError err = Exec(stmt(Stmt::kDeleteSourceGroupSources), name)) {
    Logf("stmtDeleteSourceGroupSources: {}", err);
    return ErrDatabase;
  }
  return {};
}

util::Error MainDB::stmtInsertSourceGroupSource(const std::string& group, const std::string& source, Tx&) {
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

util::Error MainDB::stmtInsertSourceGroup(const std::string& name, std::uint64_t sgType, const std::string& config,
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

util::Error MainDB::stmtUpdateSourceGroup(const std::string& newName, std::uint64_t sgType, const std::string& config,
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

util::Error MainDB::stmtDeleteSourceGroup(const std::string& name, Tx&) {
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

std::pair<std::string, util::Error> MainDB::stmtSelectSGSysGraphs(const std::string& name, Tx&) {
  sqlite::SqlError err;
  auto result = SelectText(stmt(Stmt::kSelectSGSysGraphs), &err, name);
  if (result.second == ErrDatabase) Logf("stmtSelectSGSysGraphs: sourcegroup [{}]: {}", name, err);
  return result;
}

util::Error MainDB::stmtUpdateSGSysGraphs(const std::string& name, const std::string& text, Tx&) {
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

util::Error MainDB::updateSourceGroupSourcesInTx(const std::string& name, const std::vector<std::string>& sources,
                                                 Tx& tx) {
  if (util::Error e = stmtDeleteSourceGroupSources(name, tx)) return e;
  for (const std::string& src : sources) {
    if (util::Error e = stmtInsertSourceGroupSource(name, src, tx)) return e;
  }
  return {};
}

util::Error MainDB::createSourceGroupInTx(const models::SourceGroup& c, const std::string& config,
                                          const models::Dashboard& d, Tx& tx) {
  std::string sysGraphs;
  if (util::Error e = EncodeGraphList(d.Graphs, &sysGraphs)) {
    Logf("createSourceGroupInTx: json marshal: {}", e);
    return e;
  }
  auto [dashId, ids, err] = Dashboards().createDashInTx(tx, d);
  if (err) return err;
  return stmtInsertSourceGroup(c.Name, c.Type, config, dashId, sysGraphs, tx);
}

util::Error MainDB::createSourceGroup(const models::SourceGroup& c, const std::string& config,
                                      const models::Dashboard& d) {
  if (!Dashboards().checkForSourceOrServiceOrUserDash(c.Name)) return ErrAlreadyExists;
  return inTx("createSourceGroup", [&](Tx& tx) { return createSourceGroupInTx(c, config, d, tx); });
}

util::Error MainDB::handleSGRename(const std::string& oldName, const std::string& newName, Tx& tx) {
  if (util::Error e = Dashboards().stmtUpdateSysDashName(tx, oldName, newName)) return e;
  if (util::Error e = renameSGInSysGraphs(oldName, newName, tx)) return e;
  return Dashboards().updateReferringGraphs(oldName, newName, tx);
}

util::Error MainDB::renameSGInSysGraphs(const std::string& oldName, const std::string& newName, Tx& tx) {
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

util::Error MainDB::updateSourceGroup(const std::string& name, const std::string& newName, std::uint64_t kind,
                                      const std::string& config, bool clearOnRename, const char*) {
  if (!Dashboards().checkForSourceOrServiceOrUserDash(newName)) return ErrAlreadyExists;
  return inTx("updateSourceGroup", [&](Tx& tx) -> util::Error {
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


util::Error MainDB::CreateSourceGroupList(const models::SourceGroupList& g, const models::Dashboard& d) {
  // A record of another kind would be stored under the wrong type.
  if (!g.IsValid() || g.Type != models::kSourceGroupList || !hasGraphList(d)) {
    Logf("CreateSourceGroupList: bad input");
    return ErrBadInput;
  }
  if (!Dashboards().checkForSourceOrServiceOrUserDash(g.Name)) return ErrAlreadyExists;
  return inTx("CreateSourceGroupList", [&](Tx& tx) -> util::Error {
    if (util::Error e = createSourceGroupInTx(g, "", d, tx)) return e;
    return updateSourceGroupSourcesInTx(g.Name, g.Sources, tx);
  });
}

util::Error MainDB::CreateSourceGroupShellRx(const models::SourceGroupShellRx& g, const models::Dashboard& d) {
  if (!g.IsValid() || g.Type != models::kSourceGroupShellRx || !hasGraphList(d)) {
    Logf("CreateSourceGroupShellRx: bad input");
    return ErrBadInput;
  }
  return createSourceGroup(g, g.Regex, d);
}

util::Error MainDB::CreateSourceGroupPosixRx(const models::SourceGroupPosixRx& g, const models::Dashboard& d) {
  if (!g.IsValid() || g.Type != models::kSourceGroupPosixRx || !hasGraphList(d)) {
    Logf("CreateSourceGroupPosixRx: bad input");
    return ErrBadInput;
  }
  return createSourceGroup(g, g.Regex, d);
}

util::Error MainDB::CreateSourceGroupAws(const models::SourceGroupAws& g, const models::Dashboard& d) {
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

util::Error MainDB::UpdateToSourceGroupList(const std::string& name, const models::SourceGroupList& g) {
  if (name.empty() || !g.IsValid() || g.Type != models::kSourceGroupList) {
    Logf("UpdateToSourceGroupList: bad input");
    return ErrBadInput;
  }
  if (!Dashboards().checkForSourceOrServiceOrUserDash(g.Name)) return ErrAlreadyExists;
  return inTx("UpdateToSourceGroupList", [&](Tx& tx) -> util::Error {
    if (util::Error e = stmtDeleteSourceGroupSources(name, tx)) return e;
    if (util::Error e = stmtUpdateSourceGroup(g.Name, models::kSourceGroupList, "", name, tx)) return e;
    if (util::Error e = updateSourceGroupSourcesInTx(g.Name, g.Sources, tx)) return e;
    if (g.Name != name) return handleSGRename(name, g.Name, tx);
    return {};
  });
}

util::Error MainDB::UpdateToSourceGroupShellRx(const std::string& name, const models::SourceGroupShellRx& g) {
  if (name.empty() || !g.IsValid() || g.Type != models::kSourceGroupShellRx) {
    Logf("UpdateToSourceGroupShellRx: bad input");
    return ErrBadInput;
  }
  return updateSourceGroup(name, g.Name, models::kSourceGroupShellRx, g.Regex, false, "UpdateToSourceGroupShellRx");
}

util::Error MainDB::UpdateToSourceGroupPosixRx(const std::string& name, const models::SourceGroupPosixRx& g) {
  if (name.empty() || !g.IsValid() || g.Type != models::kSourceGroupPosixRx) {
    Logf("UpdateToSourceGroupPosixRx: bad input");
    return ErrBadInput;
  }
  return updateSourceGroup(name, g.Name, models::kSourceGroupPosixRx, g.Regex, false, "UpdateToSourceGroupPosixRx");
}

util::Error MainDB::UpdateToSourceGroupAws(const std::string& name, const models::SourceGroupAws& g) {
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

util::Error MainDB::DeleteSourceGroup(const std::string& name) {
  if (name.empty()) {
    Logf("DeleteSourceGroup: bad input");
    return ErrBadInput;
  }
  bool dashDeleted = false;
  util::Error err = inTx("DeleteSourceGroup", [&](Tx& tx) -> util::Error {
    if (util::Error e = Dashboards().stmtDeleteSourceGroupDash(tx, name, &dashDeleted)) return e;
    if (util::Error e = stmtDeleteSourceGroup(name, tx)) return e;
    return Dashboards().deleteReferringGraphMetrics(name, tx);
  });
  // Said once the deletion is committed, and only when there was a dashboard.
  if (!err && dashDeleted) Logf("stmtDeleteSourceGroupDash: successfully deleted dash for sourcegroup [{}]", name);
  return err;
}

util::Error MainDB::ResetSourceGroup(const std::string& name) {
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
  util::Error txErr = inTx("ResetSourceGroup", [&, dashId = detail.dashId](Tx& tx) {
    return Dashboards().replaceGraphsInDashInTx(tx, dashId, graphs);
  });
  if (txErr) return txErr;
  Logf("ResetSourceGroup: reset dash for sourcegroup [{}]", name);
  return {};
}

}  // namespace dal
