// Sources (SourceTable): the source table's wrappers, a source's system
// graphs and own dashboard, instance id and host information, and the
// deletion of servers with their graph metrics and series files.
#include "dal/sources.h"

#include <array>
#include <string_view>

#include "dal/dashboards.h"
#include "dal/main_db.h"
#include "dal/series_table.h"
#include "dal/sqlite.h"
#include "dal/store_ops.h"
#include "dal/tx.h"
#include "util/clock.h"
#include "util/log.h"

namespace dal {

using namespace ops;
using util::Logf;

namespace {

// The texts of sources.cpp, in the order of SourceTable::Stmt.
constexpr std::array<std::string_view, 17> kSql = {
    "SELECT type, last, instanceid, dashid FROM source WHERE name=?",  // kSelectSource
    "INSERT INTO source (name, type, last, custom) VALUES (?, ?, ?, ?)",  // kInsertSource
    "SELECT name, last, instanceid, dashid, custom FROM source WHERE type=? ORDER BY name ASC",  // kSelectSources
    "UPDATE source SET dashid=? WHERE name=?",  // kUpdateSourceDashId
    "UPDATE source SET sysgraphs=? WHERE name=?",  // kUpdateSourceSysGraphs
    "UPDATE source SET instanceid=? WHERE name=?",  // kUpdateSourceInstanceId
    "SELECT dashid, sysgraphs FROM source WHERE name=?",  // kSelectSourceSysGraphs
    "SELECT name FROM source WHERE instanceid=?",  // kSelectSourceForInstance
    "DELETE FROM source WHERE name=? AND type=1",  // kDeleteSourceService
    "UPDATE source SET name=? WHERE name=?",  // kUpdateSourceName
    "SELECT 1 FROM source WHERE name=?",  // kCheckSourceExist
    "SELECT 1 FROM source WHERE name=? AND type=0",  // kCheckServerExist
    "DELETE FROM source WHERE name=? AND type=0",  // kDeleteSourceServer
    "SELECT sysgraphs FROM source WHERE name=?",  // kSelectSourceSysGraphsInTx
    "UPDATE source SET info=? WHERE name=?",  // kUpdateSourceInfo
    "SELECT info FROM source WHERE name=?",  // kGetSourceInfo
    "SELECT info FROM source WHERE dashid=?",  // kGetSourceInfoForDash
};

// Source-table updates of one column: a count other than one is a database error.
util::Error checkOneRow(std::int64_t n, const char* wrapper, const std::string& name) {
  if (n != 1) {
    Logf("{}: source [{}]: unexpected rows affected: {}", wrapper, name, n);
    return ErrDatabase;
  }
  return {};
}

}  // namespace

bool SourceTable::prepare() {
  static_assert(kSql.size() == static_cast<std::size_t>(Stmt::kCount));
  return stmts_.Prepare(db_, kSql);
}

// ---- statement wrappers ----

std::pair<models::Source, util::Error> SourceTable::stmtSelectSourceRow(const std::string& name, Tx*) {
  sqlite::Statement& s = stmt(Stmt::kSelectSource);
  sqlite::SqlError err;
  models::Source src;
  util::Error e = ReadRow(s, &err, [&] {
    src.Name = name;
    src.SubType = s.ColumnUint64(0);
    src.Last = s.ColumnUint64(1);
    src.InstanceId = s.ColumnText(2);
    src.DashId = s.ColumnUint64(3);
  }, name);
  if (e == ErrDatabase) Logf("stmtSelectSource: source [{}]: {}", name, err);
  if (e) return {{}, e};
  return {std::move(src), {}};
}

std::pair<std::string, util::Error> SourceTable::stmtSelectSourceForInstance(const std::string& instanceId) {
  sqlite::SqlError err;
  auto result = SelectText(stmt(Stmt::kSelectSourceForInstance), &err, instanceId);
  if (result.second == ErrDatabase) Logf("stmtSelectSourceForInstance: instance id [{}]: {}", instanceId, err);
  return result;
}

std::pair<std::vector<models::Source>, util::Error> SourceTable::stmtSelectSources(std::uint64_t sourceType) {
  std::vector<models::Source> out;
  sqlite::Statement& s = stmt(Stmt::kSelectSources);
  auto use = s.Use();
  s.BindAll(sourceType);
  const RowsLog log{fmt::format("stmtSelectSources: type [{}]: ", sourceType), "stmtSelectSources: iter: "};
  util::Error err = ReadRows(s, log, [&] {
    models::Source src;
    src.Name = s.ColumnText(0);
    src.SubType = sourceType;
    src.Last = s.ColumnUint64(1);
    src.InstanceId = s.ColumnText(2);
    src.DashId = s.ColumnUint64(3);
    src.Custom = s.ColumnInt64(4) != 0;
    out.push_back(std::move(src));
  });
  if (err) return {{}, err};
  return {std::move(out), {}};
}

std::tuple<std::uint64_t, std::string, util::Error> SourceTable::stmtSelectSourceSysGraphs(const std::string& name,
                                                                                      bool missingExpected) {
  sqlite::Statement& s = stmt(Stmt::kSelectSourceSysGraphs);
  sqlite::SqlError err;
  std::uint64_t dashId = 0;
  std::string text;
  util::Error e = ReadRow(s, &err, [&] {
    dashId = s.ColumnUint64(0);
    text = s.ColumnText(1);
  }, name);
  if (e == ErrNotFound && !missingExpected) Logf("stmtSelectSourceSysGraphs: no such source [{}]", name);
  if (e == ErrDatabase) Logf("stmtSelectSourceSysGraphs: source [{}]: {}", name, err);
  return {dashId, std::move(text), e};
}

std::pair<std::string, util::Error> SourceTable::stmtSelectSourceSysGraphsInTx(const std::string& name, Tx&) {
  sqlite::SqlError err;
  auto result = SelectText(stmt(Stmt::kSelectSourceSysGraphsInTx), &err, name);
  if (result.second == ErrDatabase) Logf("stmtSelectSourceSysGraphs: service [{}]: {}", name, err);
  return result;
}

util::Error SourceTable::stmtInsertSourceRow(const std::string& name, std::uint64_t sourceType, std::uint64_t last,
                                     bool custom, Tx&) {
  if (sqlite::SqlError err = Exec(stmt(Stmt::kInsertSource), name, sourceType, last, custom ? 1 : 0)) {
    if (isPrimaryKeyViolation(err)) {
      Logf("stmtInsertSource: [{}] already exists", name);
      return ErrAlreadyExists;
    }
    Logf("stmtInsertSource: source [{}]: {}", name, err);
    return ErrDatabase;
  }
  return {};
}

util::Error SourceTable::stmtUpdateSourceDashId(const std::string& name, std::uint64_t dashId, Tx&) {
  if (sqlite::SqlError err = Exec(stmt(Stmt::kUpdateSourceDashId), dashId, name)) {
    Logf("stmtUpdateSourceDashId: source [{}]: {}", name, err);
    return ErrDatabase;
  }
  return checkOneRow(db_.Changes(), "stmtUpdateSourceDashId", name);
}

util::Error SourceTable::stmtUpdateSourceSysGraphs(const std::string& name, const std::string& text, Tx&) {
  if (sqlite::SqlError err = Exec(stmt(Stmt::kUpdateSourceSysGraphs), text, name)) {
    Logf("stmtUpdateSourceSysGraphs: source [{}]: {}", name, err);
    return ErrDatabase;
  }
  return checkOneRow(db_.Changes(), "stmtUpdateSourceSysGraphs", name);
}

util::Error SourceTable::stmtUpdateSourceInstanceId(const std::string& name, const std::string& instanceId, Tx&) {
  if (sqlite::SqlError err = Exec(stmt(Stmt::kUpdateSourceInstanceId), instanceId, name)) {
    Logf("stmtUpdateSourceInstanceId: source [{}]: {}", name, err);
    return ErrDatabase;
  }
  return checkOneRow(db_.Changes(), "stmtUpdateSourceInstanceId", name);
}

util::Error SourceTable::stmtUpdateSourceInfo(const std::string& name, const std::string& text, Tx&) {
  if (sqlite::SqlError err = Exec(stmt(Stmt::kUpdateSourceInfo), text, name)) {
    Logf("stmtUpdateSourceInfo: source [{}]: {}", name, err);
    return ErrDatabase;
  }
  if (db_.Changes() == 0) {
    Logf("stmtUpdateSourceInfo: source [{}] not found", name);
    return ErrNotFound;
  }
  return {};
}

util::Error SourceTable::stmtUpdateSourceName(const std::string& oldName, const std::string& newName, Tx&) {
  if (sqlite::SqlError err = Exec(stmt(Stmt::kUpdateSourceName), newName, oldName)) {
    if (isPrimaryKeyViolation(err)) {
      Logf("stmtUpdateSourceName: source [{}] cannot be renamed to [{}], name is taken", oldName, newName);
      return ErrAlreadyExists;
    }
    Logf("stmtUpdateSourceName: source [{}]: {}", oldName, err);
    return ErrDatabase;
  }
  if (db_.Changes() == 0) {
    Logf("stmtUpdateSourceName: source [{}] not found", oldName);
    return ErrNotFound;
  }
  return {};
}

util::Error SourceTable::stmtDeleteSourceService(const std::string& name, Tx&) {
  if (sqlite::SqlError err = Exec(stmt(Stmt::kDeleteSourceService), name)) {
    Logf("stmtDeleteSourceService: source [{}]: {}", name, err);
    return ErrDatabase;
  }
  return {};
}

util::Error SourceTable::stmtDeleteSourceServer(const std::string& name, Tx&) {
  if (sqlite::SqlError err = Exec(stmt(Stmt::kDeleteSourceServer), name)) {
    Logf("stmtDeleteSourceServer: source [{}]: {}", name, err);
    return ErrDatabase;
  }
  return {};
}

std::pair<std::string, util::Error> SourceTable::stmtGetSourceInfo(const std::string& name) {
  sqlite::SqlError err;
  auto result = SelectText(stmt(Stmt::kGetSourceInfo), &err, name);
  if (result.second == ErrNotFound) Logf("stmtGetSourceInfo: source [{}] not found", name);
  if (result.second == ErrDatabase) Logf("stmtGetSourceInfo: source [{}]: {}", name, err);
  return result;
}

std::pair<std::string, util::Error> SourceTable::stmtGetSourceInfoForDash(std::uint64_t dashId) {
  sqlite::SqlError err;
  auto result = SelectText(stmt(Stmt::kGetSourceInfoForDash), &err, dashId);
  if (result.second == ErrNotFound) Logf("stmtGetSourceInfoForDash: no source for dash id [{}]", dashId);
  if (result.second == ErrDatabase) Logf("stmtGetSourceInfoForDash: dash id [{}]: {}", dashId, err);
  return result;
}

util::Error SourceTable::_stmtCheck(Stmt stmtNo, const std::string& name) {
  sqlite::SqlError err;  // not logged: the callers say what a failed check means
  return ReadRow(stmt(stmtNo), &err, [] {}, name);
}

util::Error SourceTable::stmtCheckSourceExist(const std::string& name) { return _stmtCheck(Stmt::kCheckSourceExist, name); }
util::Error SourceTable::stmtCheckServerExist(const std::string& name) { return _stmtCheck(Stmt::kCheckServerExist, name); }

// ---- internal ----

std::tuple<std::uint64_t, std::vector<models::Graph>, util::Error> SourceTable::_getSysGraphs(const std::string& name) {
  // A source seen for the first time has no row yet: the report creates it.
  auto [dashId, text, err] = stmtSelectSourceSysGraphs(name, true);
  if (err) return {0, {}, err};
  std::vector<models::Graph> graphs;
  if (!text.empty()) {
    if (util::Error e = util::json::Decode(text, &graphs)) return {0, {}, e};
  }
  return {dashId, std::move(graphs), {}};
}

std::tuple<std::vector<models::Graph>, std::vector<std::uint64_t>, util::Error> SourceTable::_getDashGraphs(
    std::uint64_t dashId) {
  auto [dash, stale, err] = main_.Dashboards().readDashWithGraphs(dashId);
  if (err) return {{}, {}, err};
  return {std::move(dash.Graphs), std::move(stale), {}};
}

util::Error SourceTable::renameSourceInSysGraphs(const std::string& oldName, const std::string& newName, Tx& tx) {
  auto [text, err] = stmtSelectSourceSysGraphsInTx(newName, tx);
  if (err) return err;
  // No graphs report yet (the samples came first): nothing to rename.
  if (text.empty()) return {};
  std::vector<models::Graph> graphs;
  if (util::Error e = util::json::Decode(text, &graphs)) {
    Logf("renameSourceInSysGraphs: json unmarshal error: {}", e);
    return e;
  }
  for (models::Graph& g : graphs) {
    for (models::GraphMetric& m : g.Metrics) {
      if (m.Source == oldName) m.Source = newName;
    }
  }
  std::string out;
  if (util::Error e2 = EncodeGraphList(graphs, &out)) {
    Logf("renameSourceInSysGraphs: json marshal error: {}", e2);
    return e2;
  }
  return stmtUpdateSourceSysGraphs(newName, out, tx);
}

// ---- public operations ----

std::pair<models::Source, util::Error> SourceTable::GetSource(const std::string& name) {
  if (name.empty()) {
    Logf("GetSource: bad input");
    return {{}, ErrBadInput};
  }
  return stmtSelectSourceRow(name, nullptr);
}

std::pair<std::vector<models::Source>, util::Error> SourceTable::GetSources(std::uint64_t sourceType) {
  if (sourceType > 1) {
    Logf("GetSources: bad input");
    return {{}, ErrBadInput};
  }
  return stmtSelectSources(sourceType);
}

util::Error SourceTable::UpdateSourceSysGraphsAndDash(const std::string& name, std::uint64_t sourceType,
                                                 const std::vector<models::Graph>& graphs) {
  if (name.empty() || sourceType > 1) {
    Logf("UpdateSourceSysGraphsAndDash: bad input");
    return ErrBadInput;
  }
  auto [dashId, stored, err] = _getSysGraphs(name);
  bool isNew = false;
  if (err == ErrNotFound) {
    isNew = true;
    dashId = 0;
    stored.clear();
  } else if (err) {
    return err;
  }
  bool store = isNew || !models::Equals(stored, graphs);
  bool create = isNew || dashId == 0;
  bool replace = false;
  // A listed id that names no graph (left by a damaged or older file) would
  // fail every read of the dashboard: the report drops it from the list.
  bool dropStale = false;
  std::vector<std::uint64_t> kept;
  if (dashId != 0) {
    auto [current, stale, e1] = _getDashGraphs(dashId);
    if (e1) return e1;
    auto [modified, e2] = main_.Dashboards().stmtSelectDashModified(dashId);
    if (e2) return e2;
    replace = !models::Equals(current, graphs) && !modified;
    for (std::uint64_t id : stale) {
      Logf("UpdateSourceSysGraphsAndDash: dash [{}] lists graph [{}] that does not exist: dropped from its list",
           dashId, id);
    }
    dropStale = !stale.empty() && !replace;
    for (const models::Graph& g : current) kept.push_back(g.Id);
  }
  if (!store && !create && !replace && !dropStale) return {};

  std::string text;
  if (util::Error e = EncodeGraphList(graphs, &text)) {
    Logf("UpdateSourceSysGraphsAndDash: source [{}]: json marshal: {}", name, e);
    return e;
  }
  return RunInTx(db_, "UpdateSourceSysGraphsAndDash", [&, dashId = dashId](Tx& tx) -> util::Error {
    if (isNew) {
      if (util::Error e = stmtInsertSourceRow(name, sourceType, util::UnixNow(), false, tx)) return e;
    }
    if (store) {
      if (util::Error e = stmtUpdateSourceSysGraphs(name, text, tx)) return e;
    }
    if (create) {
      models::Dashboard d;
      d.Name = name;
      d.DashType = models::kDashSource;
      d.Graphs = graphs;
      auto [newId, ids, e] = main_.Dashboards().createDashInTx(tx, d);
      if (e) return e;
      return stmtUpdateSourceDashId(name, newId, tx);
    }
    if (replace) return main_.Dashboards().replaceGraphsInDashInTx(tx, dashId, graphs);
    if (dropStale) return main_.Dashboards().stmtUpdateDashGraphs(tx, csvUint64(kept), dashId);
    return {};
  });
}

util::Error SourceTable::ResetSource(const std::string& name) {
  if (name.empty()) {
    Logf("ResetSource: bad input");
    return ErrBadInput;
  }
  auto [dashId, text, err] = stmtSelectSourceSysGraphs(name);
  if (err) return err;
  if (dashId == 0) {
    Logf("ResetSource: no dash for source [{}]: cannot reset", name);
    return ErrBadInput;
  }
  std::vector<models::Graph> graphs;
  if (!text.empty()) {
    if (util::Error e = util::json::Decode(text, &graphs)) {
      Logf("ResetSource: bad sysgraphs for source [{}]: {}", name, e);
      return ErrInternal;
    }
  }
  util::Error txErr = RunInTx(db_, "ResetSource", [&, dashId = dashId](Tx& tx) -> util::Error {
    if (util::Error e = main_.Dashboards().replaceGraphsInDashInTx(tx, dashId, graphs)) return e;
    return main_.Dashboards().stmtUpdateDashModifiedForDash(tx, dashId, false);
  });
  if (txErr) return txErr;
  Logf("ResetSource: reset dash for source [{}]", name);
  return {};
}

util::Error SourceTable::DeleteServer(const std::string& name) {
  if (name.empty()) {
    Logf("DeleteServer: bad input");
    return ErrBadInput;
  }
  if (stmtCheckServerExist(name) == ErrNotFound) {
    Logf("DeleteServer: server source [{}] does not exist", name);
    return ErrNotFound;
  }
  std::vector<std::uint64_t> seriesIds;
  std::int64_t dashRows = -1;
  util::Error err = RunInTx(db_, "DeleteServer", [&](Tx& tx) -> util::Error {
    auto [ids, e] = main_.Series().stmtSelectIdsOfSource(tx, name);
    if (e) return e;
    seriesIds = std::move(ids);
    if (util::Error e2 = main_.Dashboards().stmtDeleteSourceDash(tx, name, &dashRows)) return e2;
    if (util::Error e3 = stmtDeleteSourceServer(name, tx)) return e3;
    return main_.Dashboards().deleteReferringGraphMetrics(name, tx);
  });
  if (err) return err;
  if (dashRows >= 0) Logf("stmtDeleteSourceDash: deleted dash for source [{}], rows={}", name, dashRows);
  // Only once the rows are gone for good do their files follow.
  main_.Series().scheduleSeriesFileDeletion(seriesIds);
  Logf("server source [{}] deleted successfully", name);
  return {};
}

util::Error SourceTable::UpdateSourceInstanceId(const std::string& name, const std::string& instanceId) {
  if (name.empty() || instanceId.empty()) {
    Logf("UpdateSourceInstanceId: bad input");
    return ErrBadInput;
  }
  return RunInTx(db_, "UpdateSourceInstanceId",
              [&](Tx& tx) { return stmtUpdateSourceInstanceId(name, instanceId, tx); });
}

util::Error SourceTable::UpdateSourceInfo(const std::string& name, const models::SourceInfo& info) {
  if (name.empty() || info.Version != 1) {
    Logf("UpdateSourceInfo: bad input");
    return ErrBadInput;
  }
  std::string text;
  if (util::Error e = util::json::Encode(info, &text)) {
    Logf("UpdateSourceInfo: source=[{}]: {}", name, e);
    return ErrBadInput;
  }
  return RunInTx(db_, "UpdateSourceInfo", [&](Tx& tx) { return stmtUpdateSourceInfo(name, text, tx); });
}

std::pair<models::SourceInfo, util::Error> SourceTable::GetSourceInfo(const std::string& name) {
  if (name.empty()) {
    Logf("GetSourceInfo: bad input");
    return {{}, ErrBadInput};
  }
  auto [text, err] = stmtGetSourceInfo(name);
  if (err) return {{}, err};
  models::SourceInfo info;
  if (text.empty()) return {info, {}};
  if (util::Error e = util::json::Decode(text, &info)) {
    Logf("GetSourceInfo: source=[{}]: json unmarshal error: {}", name, e);
    return {std::move(info), e};
  }
  return {std::move(info), {}};
}

std::pair<models::SourceInfo, util::Error> SourceTable::GetSourceInfoForDash(std::uint64_t dashId) {
  if (dashId == 0) {
    Logf("GetSourceInfoForDash: bad input");
    return {{}, ErrBadInput};
  }
  auto [text, err] = stmtGetSourceInfoForDash(dashId);
  if (err) return {{}, err};
  models::SourceInfo info;
  // A source that never sent its description has none: an empty record, so
  // that its dashboard page still renders.
  if (text.empty()) return {info, {}};
  if (util::Error e = util::json::Decode(text, &info)) {
    Logf("GetSourceInfoForDash: dashid=[{}] json unmarshal error: {}", dashId, e);
    return {models::SourceInfo{}, e};
  }
  return {std::move(info), {}};
}

std::tuple<std::uint64_t, std::vector<models::Graph>, util::Error> SourceTable::GetSourceSysGraphs(
    const std::string& name) {
  if (name.empty()) {
    Logf("GetSourceSysGraphs: bad input");
    return {0, {}, ErrBadInput};
  }
  auto [dashId, text, err] = stmtSelectSourceSysGraphs(name);
  if (err) return {0, {}, err};
  std::vector<models::Graph> graphs;
  if (!text.empty()) {
    if (util::Error e = util::json::Decode(text, &graphs)) {
      Logf("GetSourceSysGraphs: json unmarshal for source [{}]: {}", name, e);
      return {0, {}, e};
    }
  }
  return {dashId, std::move(graphs), {}};
}

util::Error SourceTable::UpdateSourceSysGraphs(const std::string& name, const std::vector<models::Graph>& graphs) {
  if (name.empty() || graphs.empty()) {
    Logf("UpdateSourceSysGraphs: bad input");
    return ErrBadInput;
  }
  std::string text;
  if (util::Error e = EncodeGraphList(graphs, &text)) {
    Logf("UpdateSourceSysGraphs: json marshal: {}", e);
    return e;
  }
  return RunInTx(db_, "UpdateSourceSysGraphs", [&](Tx& tx) { return stmtUpdateSourceSysGraphs(name, text, tx); });
}

util::Error SourceTable::UpdateSourceDashId(const std::string& name, std::uint64_t dashId) {
  if (name.empty() || dashId == 0) {
    Logf("UpdateSourceDashId: bad input");
    return ErrBadInput;
  }
  return RunInTx(db_, "UpdateSourceDashId", [&](Tx& tx) { return stmtUpdateSourceDashId(name, dashId, tx); });
}

}  // namespace dal
