// Sources (SourceTable): the source table's wrappers and row steps, a
// source's system graphs, instance id and host information.
#include "dal/sources.h"

#include <array>
#include <string_view>

#include "dal/sqlite.h"
#include "dal/store_ops.h"
#include "dal/tx.h"
#include "util/log.h"

namespace dal {

using namespace ops;
using util::Logf;

namespace {

// The texts of sources.cpp, in the order of SourceTable::Stmt.
constexpr std::array<std::string_view, 19> kSql = {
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
    "SELECT type FROM source WHERE name=?",  // kSelectSourceType
    "UPDATE source SET last=?, custom=? WHERE name=?",  // kUpdateSourceLast
};

// Source-table updates of one column: a count other than one is a database error.
util::Error CheckOneRow(std::int64_t n, const char* wrapper, const std::string& name) {
  // Shared check for the one-column updates of a named source. n is the changed-row count from
  // db_.Changes(). Any value but one, for example 0 for a name with no row, is logged with wrapper
  // and name and returned as ErrDatabase, not ErrNotFound.
  if (n != 1) {
    Logf("{}: source [{}]: unexpected rows affected: {}", wrapper, name, n);
    return ErrDatabase;
  }
  return {};
}

}  // namespace

// Each Stmt value indexes kSql, so both must list the statements in the same order. The
// static_assert catches only a count mismatch.
bool SourceTable::Prepare() {
  static_assert(kSql.size() == static_cast<std::size_t>(Stmt::kCount));
  return stmts_.Prepare(db_, kSql);
}

// ---- statement wrappers ----

std::pair<models::Source, util::Error> SourceTable::SourceRow(const std::string& name, Tx*) {
  // ReadRow runs the lambda only when the row exists. Name is copied from the argument because the
  // SELECT does not return it, and SubType comes from the type column. The Tx pointer is unused,
  // so GetSource can pass nullptr. ErrNotFound is returned unlogged.
  sqlite::Statement& s = Prepared(Stmt::kSelectSource);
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

// Gives the name of the source whose instanceid equals instanceId. A miss comes back as
// ErrNotFound without a log line; only database errors are logged.
std::pair<std::string, util::Error> SourceTable::StmtSelectSourceForInstance(const std::string& instanceId) {
  sqlite::SqlError err;
  auto result = SelectText(Prepared(Stmt::kSelectSourceForInstance), &err, instanceId);
  if (result.second == ErrDatabase) Logf("stmtSelectSourceForInstance: instance id [{}]: {}", instanceId, err);
  return result;
}

// Lists the sources of one type in name order. SubType is filled from the argument because the
// WHERE clause already fixes it. custom is stored as an integer, so any non-zero value reads as
// true. A failed read discards the rows gathered so far and returns only the error.
std::pair<std::vector<models::Source>, util::Error> SourceTable::StmtSelectSources(std::uint64_t sourceType) {
  std::vector<models::Source> out;
  sqlite::Statement& s = Prepared(Stmt::kSelectSources);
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

// Returns dashId, the raw sysgraphs text and the read's error together. missingExpected lets a
// caller that expects an absent source skip the not-found log line; database errors are always
// logged. On failure dashId stays 0 and text stays empty.
std::tuple<std::uint64_t, std::string, util::Error> SourceTable::SysGraphsRow(const std::string& name,
                                                                                      bool missingExpected) {
  sqlite::Statement& s = Prepared(Stmt::kSelectSourceSysGraphs);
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

// Reads the same column as SysGraphsRow but without dashid, for use inside a rename. ErrNotFound
// is not logged.
std::pair<std::string, util::Error> SourceTable::StmtSelectSourceSysGraphsInTx(const std::string& name, Tx&) {
  sqlite::SqlError err;
  auto result = SelectText(Prepared(Stmt::kSelectSourceSysGraphsInTx), &err, name);
  if (result.second == ErrDatabase) Logf("stmtSelectSourceSysGraphs: service [{}]: {}", name, err);
  return result;
}

// custom is stored as 1 or 0, which matches the non-zero test in StmtSelectSources. A primary-key
// violation means the name is taken and returns ErrAlreadyExists with its own log line. The
// changed-row count is not checked.
util::Error SourceTable::InsertSourceRow(const std::string& name, std::uint64_t sourceType, std::uint64_t last,
                                         bool custom, Tx&) {
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kInsertSource), name, sourceType, last, custom ? 1 : 0)) {
    if (isPrimaryKeyViolation(err)) {
      Logf("stmtInsertSource: [{}] already exists", name);
      return ErrAlreadyExists;
    }
    Logf("stmtInsertSource: source [{}]: {}", name, err);
    return ErrDatabase;
  }
  return {};
}

// The type of a source, in the caller's transaction; ErrNotFound without a log line.
std::pair<std::uint64_t, util::Error> SourceTable::SourceType(Tx&, const std::string& name) {
  // Steps the statement itself instead of using ReadRow so that the three outcomes stay separate.
  // A row returns its type, no row returns ErrNotFound unlogged, and only a step error is logged
  // and returned as ErrDatabase.
  sqlite::Statement& s = Prepared(Stmt::kSelectSourceType);
  auto use = s.Use();
  s.BindAll(name);
  sqlite::SqlError err;
  switch (s.Step(&err)) {
    case sqlite::StepResult::kRow:
      return {s.ColumnUint64(0), {}};
    case sqlite::StepResult::kDone:
      return {0, ErrNotFound};
    case sqlite::StepResult::kError:
      break;
  }
  Logf("stmtSelectSource: source [{}]: {}", name, err);
  return {0, ErrDatabase};
}

// Binds last, custom and name in the SQL's order. Exactly one changed row is required, so a
// missing source is reported as ErrDatabase here.
util::Error SourceTable::UpdateSourceLast(Tx&, const std::string& name, std::uint64_t last, bool custom) {
  sqlite::Statement& s = Prepared(Stmt::kUpdateSourceLast);
  auto use = s.Use();
  s.BindAll(last, custom, name);
  if (sqlite::SqlError err = s.Run()) {
    Logf("stmtUpdateSourceLast: source [{}]: {}", name, err);
    return ErrDatabase;
  }
  if (const std::int64_t n = db_.Changes(); n != 1) {
    Logf("stmtUpdateSourceLast: source [{}]: unexpected rows affected: {}", name, n);
    return ErrDatabase;
  }
  return {};
}

// Runs the same statement as UpdateSourceLast but logs nothing. It returns an SqlError whose
// message is prefixed with the source name, and a row count other than one becomes an SqlError
// with code 1, leaving the caller to log or wrap it.
sqlite::SqlError SourceTable::WriteSourceLast(const std::string& name, std::uint64_t last, bool custom) {
  sqlite::Statement& s = Prepared(Stmt::kUpdateSourceLast);
  auto use = s.Use();
  s.BindAll(last, custom, name);
  if (sqlite::SqlError err = s.Run()) {
    err.message = fmt::format("source [{}]: {}", name, err.message);
    return err;
  }
  if (const std::int64_t n = db_.Changes(); n != 1) {
    return sqlite::SqlError{1, fmt::format("source [{}]: unexpected rows affected: {}", name, n)};
  }
  return {};
}

// StoreDashId, StoreSysGraphs and StmtUpdateSourceInstanceId share one shape: a failed statement
// is ErrDatabase, and CheckOneRow turns a missing source into ErrDatabase as well.
util::Error SourceTable::StoreDashId(const std::string& name, std::uint64_t dashId, Tx&) {
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kUpdateSourceDashId), dashId, name)) {
    Logf("stmtUpdateSourceDashId: source [{}]: {}", name, err);
    return ErrDatabase;
  }
  return CheckOneRow(db_.Changes(), "stmtUpdateSourceDashId", name);
}

util::Error SourceTable::StoreSysGraphs(const std::string& name, const std::string& text, Tx&) {
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kUpdateSourceSysGraphs), text, name)) {
    Logf("stmtUpdateSourceSysGraphs: source [{}]: {}", name, err);
    return ErrDatabase;
  }
  return CheckOneRow(db_.Changes(), "stmtUpdateSourceSysGraphs", name);
}

util::Error SourceTable::StmtUpdateSourceInstanceId(const std::string& name, const std::string& instanceId, Tx&) {
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kUpdateSourceInstanceId), instanceId, name)) {
    Logf("stmtUpdateSourceInstanceId: source [{}]: {}", name, err);
    return ErrDatabase;
  }
  return CheckOneRow(db_.Changes(), "stmtUpdateSourceInstanceId", name);
}

// Unlike the one-column updates above, zero changed rows here means the source does not exist, and
// the result is ErrNotFound.
util::Error SourceTable::StmtUpdateSourceInfo(const std::string& name, const std::string& text, Tx&) {
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kUpdateSourceInfo), text, name)) {
    Logf("stmtUpdateSourceInfo: source [{}]: {}", name, err);
    return ErrDatabase;
  }
  if (db_.Changes() == 0) {
    Logf("stmtUpdateSourceInfo: source [{}] not found", name);
    return ErrNotFound;
  }
  return {};
}

// Renames only the source row. A primary-key violation means newName is taken and returns
// ErrAlreadyExists; zero changed rows means oldName does not exist. Graph metrics that name
// oldName are changed separately by RenameSourceInSysGraphs.
util::Error SourceTable::RenameSource(const std::string& oldName, const std::string& newName, Tx&) {
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kUpdateSourceName), newName, oldName)) {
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

// Deletes the row only when it also has type 1. Zero deleted rows is not an error, so a missing
// name or a source of another type returns success.
util::Error SourceTable::DeleteServiceSource(const std::string& name, Tx&) {
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kDeleteSourceService), name)) {
    Logf("stmtDeleteSourceService: source [{}]: {}", name, err);
    return ErrDatabase;
  }
  return {};
}

// Works like DeleteServiceSource but for rows of type 0; a missing row also counts as success.
util::Error SourceTable::DeleteServerSource(const std::string& name, Tx&) {
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kDeleteSourceServer), name)) {
    Logf("stmtDeleteSourceServer: source [{}]: {}", name, err);
    return ErrDatabase;
  }
  return {};
}

// Both a missing source and a database error are logged here, unlike the reads above that leave
// ErrNotFound unlogged.
std::pair<std::string, util::Error> SourceTable::StmtGetSourceInfo(const std::string& name) {
  sqlite::SqlError err;
  auto result = SelectText(Prepared(Stmt::kGetSourceInfo), &err, name);
  if (result.second == ErrNotFound) Logf("stmtGetSourceInfo: source [{}] not found", name);
  if (result.second == ErrDatabase) Logf("stmtGetSourceInfo: source [{}]: {}", name, err);
  return result;
}

std::pair<std::string, util::Error> SourceTable::StmtGetSourceInfoForDash(std::uint64_t dashId) {
  sqlite::SqlError err;
  auto result = SelectText(Prepared(Stmt::kGetSourceInfoForDash), &err, dashId);
  if (result.second == ErrNotFound) Logf("stmtGetSourceInfoForDash: no source for dash id [{}]", dashId);
  if (result.second == ErrDatabase) Logf("stmtGetSourceInfoForDash: dash id [{}]: {}", dashId, err);
  return result;
}

// The lambda does nothing because only the presence of a row matters. ReadRow returns no error
// when the SELECT 1 finds a row and ErrNotFound when it does not.
util::Error SourceTable::StmtCheck(Stmt stmtNo, const std::string& name) {
  sqlite::SqlError err;  // not logged: the callers say what a failed check means
  return ReadRow(Prepared(stmtNo), &err, [] {}, name);
}

util::Error SourceTable::CheckSourceExists(const std::string& name) { return StmtCheck(Stmt::kCheckSourceExist, name); }
util::Error SourceTable::CheckServerExists(const std::string& name) { return StmtCheck(Stmt::kCheckServerExist, name); }

// ---- row steps ----

util::Error SourceTable::RenameSourceInSysGraphs(const std::string& oldName, const std::string& newName, Tx& tx) {
  // Reads by newName, so RenameSource must already have renamed the row in this transaction.
  auto [text, err] = StmtSelectSourceSysGraphsInTx(newName, tx);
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
      // Every metric naming oldName is renamed whatever its SourceType, unlike the source-group
      // version, which checks for SourceType 1.
      if (m.Source == oldName) m.Source = newName;
    }
  }
  std::string out;
  if (util::Error e2 = EncodeGraphList(graphs, &out)) {
    Logf("renameSourceInSysGraphs: json marshal error: {}", e2);
    return e2;
  }
  // StoreSysGraphs needs exactly one changed row, so the renamed row must exist.
  return StoreSysGraphs(newName, out, tx);
}

// ---- public operations ----

std::pair<models::Source, util::Error> SourceTable::GetSource(const std::string& name) {
  // An empty name is refused before any query runs.
  if (name.empty()) {
    Logf("GetSource: bad input");
    return {{}, ErrBadInput};
  }
  return SourceRow(name, nullptr);
}

std::pair<std::vector<models::Source>, util::Error> SourceTable::GetSources(std::uint64_t sourceType) {
  // Only types 0 and 1 pass; for example, 2 returns ErrBadInput without running a query.
  if (sourceType > 1) {
    Logf("GetSources: bad input");
    return {{}, ErrBadInput};
  }
  return StmtSelectSources(sourceType);
}

util::Error SourceTable::UpdateSourceInstanceId(const std::string& name, const std::string& instanceId) {
  if (name.empty() || instanceId.empty()) {
    Logf("UpdateSourceInstanceId: bad input");
    return ErrBadInput;
  }
  // RunInTx wraps the single update in a transaction and is given the operation's name.
  return RunInTx(db_, "UpdateSourceInstanceId",
              [&](Tx& tx) { return StmtUpdateSourceInstanceId(name, instanceId, tx); });
}

util::Error SourceTable::UpdateSourceInfo(const std::string& name, const models::SourceInfo& info) {
  // Only Version 1 is accepted. The record is encoded before the transaction, so an encoding
  // failure never opens one; that failure is reported as ErrBadInput.
  if (name.empty() || info.Version != 1) {
    Logf("UpdateSourceInfo: bad input");
    return ErrBadInput;
  }
  std::string text;
  if (util::Error e = util::json::Encode(info, &text)) {
    Logf("UpdateSourceInfo: source=[{}]: {}", name, e);
    return ErrBadInput;
  }
  return RunInTx(db_, "UpdateSourceInfo", [&](Tx& tx) { return StmtUpdateSourceInfo(name, text, tx); });
}

std::pair<models::SourceInfo, util::Error> SourceTable::GetSourceInfo(const std::string& name) {
  if (name.empty()) {
    Logf("GetSourceInfo: bad input");
    return {{}, ErrBadInput};
  }
  auto [text, err] = StmtGetSourceInfo(name);
  if (err) return {{}, err};
  models::SourceInfo info;
  // An empty info column gives a default SourceInfo with no error. A decoding failure returns the
  // record as far as Decode filled it, together with the error, whereas GetSourceInfoForDash
  // returns an empty record.
  if (text.empty()) return {info, {}};
  if (util::Error e = util::json::Decode(text, &info)) {
    Logf("GetSourceInfo: source=[{}]: json unmarshal error: {}", name, e);
    return {std::move(info), e};
  }
  return {std::move(info), {}};
}

std::pair<models::SourceInfo, util::Error> SourceTable::GetSourceInfoForDash(std::uint64_t dashId) {
  // A dashId of 0 is refused as bad input before any query runs.
  if (dashId == 0) {
    Logf("GetSourceInfoForDash: bad input");
    return {{}, ErrBadInput};
  }
  auto [text, err] = StmtGetSourceInfoForDash(dashId);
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
  // An empty sysgraphs column gives an empty graph list, the stored dashId and no error. A
  // decoding failure returns dashId 0.
  auto [dashId, text, err] = SysGraphsRow(name);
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
  // An empty graph list is refused, so this call cannot clear a source's graphs. Encoding happens
  // before the transaction opens.
  if (name.empty() || graphs.empty()) {
    Logf("UpdateSourceSysGraphs: bad input");
    return ErrBadInput;
  }
  std::string text;
  if (util::Error e = EncodeGraphList(graphs, &text)) {
    Logf("UpdateSourceSysGraphs: json marshal: {}", e);
    return e;
  }
  return RunInTx(db_, "UpdateSourceSysGraphs", [&](Tx& tx) { return StoreSysGraphs(name, text, tx); });
}

util::Error SourceTable::UpdateSourceDashId(const std::string& name, std::uint64_t dashId) {
  // A dashId of 0 is refused, as is an empty name.
  if (name.empty() || dashId == 0) {
    Logf("UpdateSourceDashId: bad input");
    return ErrBadInput;
  }
  return RunInTx(db_, "UpdateSourceDashId", [&](Tx& tx) { return StoreDashId(name, dashId, tx); });
}

std::map<std::string, std::string>& SourceTable::TranslateInstanceIds(std::map<std::string, std::string>& m) {
  // Rewrites m in place: each value becomes the name of the source with that instance id. For
  // example, {"id1": ""} becomes {"id1": "db1"} when source db1 has instanceid id1. A failed
  // lookup, whether missing or a database error, leaves the value as it was.
  for (auto& [instanceId, name] : m) {
    auto [source, err] = StmtSelectSourceForInstance(instanceId);
    if (!err) name = source;
  }
  return m;
}

}  // namespace dal
