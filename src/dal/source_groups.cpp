// Source groups (SourceGroupTable): the statement wrappers and the row steps
// that creating, changing, deleting and resetting a group are made of
// (cross_table_ops.h runs those operations).
#include "dal/source_groups.h"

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

// Each Stmt value indexes kSql, so the enum and the array must list the statements in the same
// order. The static_assert catches a count mismatch but not two swapped entries, and a false
// return leaves the statements unprepared.
bool SourceGroupTable::Prepare() {
  static_assert(kSql.size() == static_cast<std::size_t>(Stmt::kCount));
  return stmts_.Prepare(db_, kSql);
}

// ---- statement wrappers ----

std::pair<SourceGroupTable::sourceGroupDetail, util::Error> SourceGroupTable::SourceGroupRow(const std::string& name) {
  // Reads the one row of the named group. ReadRow fills d through the lambda only when a row
  // exists. A missing group comes back as ErrNotFound without a log line; only database failures
  // are logged here.
  sqlite::Statement& s = Prepared(Stmt::kSelectSourceGroup);
  sqlite::SqlError err;
  sourceGroupDetail d;
  util::Error e = ReadRow(s, &err, [&] {
    d.sgType = s.ColumnUint64(0);
    // A NULL dashid is read as 0 rather than through ColumnUint64.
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

// Removes every stored member of the group. Removing none is not an error, so this works on a
// group that has no stored members. The Tx parameter is unused and only ties the call to a
// transaction the caller holds.
util::Error SourceGroupTable::DeleteMembers(const std::string& name, Tx&) {
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kDeleteSourceGroupSources), name)) {
    Logf("stmtDeleteSourceGroupSources: {}", err);
    return ErrDatabase;
  }
  return {};
}

// Binds group then source, matching the column list. A foreign-key violation, which SQLite raises
// when a referenced row is missing, maps to ErrNotFound. Any row count other than one is treated
// as a database error.
util::Error SourceGroupTable::StmtInsertSourceGroupSource(const std::string& group, const std::string& source, Tx&) {
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kInsertSourceGroupSource), group, source)) {
    Logf("stmtInsertSourceGroupSource: {}", err);
    return isForeignKeyViolation(err) ? ErrNotFound : ErrDatabase;
  }
  if (std::int64_t n = db_.Changes(); n != 1) {
    Logf("stmtInsertSourceGroupSource: unexpected rows affected: {}", n);
    return ErrDatabase;
  }
  return {};
}

// Binds the five values in the order of the column list; fetchts and fetchlog are not set by this
// insert. A primary-key violation maps to ErrAlreadyExists.
util::Error SourceGroupTable::InsertSourceGroupRow(const std::string& name, std::uint64_t sgType, const std::string& config,
                                          std::uint64_t dashId, const std::string& sysGraphs, Tx&) {
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kInsertSourceGroup), name, sgType, config, dashId, sysGraphs)) {
    Logf("stmtInsertSourceGroup: {}", err);
    return isPrimaryKeyViolation(err) ? ErrAlreadyExists : ErrDatabase;
  }
  if (std::int64_t n = db_.Changes(); n != 1) {
    Logf("stmtInsertSourceGroup: unexpected rows affected: {}", n);
    return ErrDatabase;
  }
  return {};
}

// Binds newName, sgType, config and then name, matching the SQL, which also zeroes fetchts and
// empties fetchlog. Zero changed rows means there is no group of that name and returns ErrNotFound
// unlogged; more than one is a database error.
util::Error SourceGroupTable::UpdateSourceGroupRow(const std::string& newName, std::uint64_t sgType, const std::string& config,
                                          const std::string& name, Tx&) {
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kUpdateSourceGroup), newName, sgType, config, name)) {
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

// Unlike the other row steps, this logs a missing group and a success as well as failures. Zero
// deleted rows gives ErrNotFound, so deleting the same name twice fails the second time.
util::Error SourceGroupTable::DeleteSourceGroupRow(const std::string& name, Tx&) {
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kDeleteSourceGroup), name)) {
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

// Only database errors are logged; ErrNotFound reaches the caller unlogged.
std::pair<std::string, util::Error> SourceGroupTable::StmtSelectSGSysGraphs(const std::string& name, Tx&) {
  sqlite::SqlError err;
  auto result = SelectText(Prepared(Stmt::kSelectSGSysGraphs), &err, name);
  if (result.second == ErrDatabase) Logf("stmtSelectSGSysGraphs: sourcegroup [{}]: {}", name, err);
  return result;
}

// Binds text before name because the SQL sets sysgraphs first. A missing group leaves zero changed
// rows, which is reported as ErrDatabase rather than ErrNotFound.
util::Error SourceGroupTable::StmtUpdateSGSysGraphs(const std::string& name, const std::string& text, Tx&) {
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kUpdateSGSysGraphs), text, name)) {
    Logf("stmtUpdateSGSysGraphs: sourcegroup [{}]: {}", name, err);
    return ErrDatabase;
  }
  if (std::int64_t n = db_.Changes(); n != 1) {
    Logf("stmtUpdateSGSysGraphs: sourcegroup [{}]: unexpected rows affected: {}", name, n);
    return ErrDatabase;
  }
  return {};
}

// ---- row steps ----

util::Error SourceGroupTable::SetMembers(const std::string& name, const std::vector<std::string>& sources,
                                                 Tx& tx) {
  // Deleting first makes sources the whole new member list, and an empty vector leaves the group
  // with none. The first failing insert stops the loop, and the earlier inserts stay in the
  // caller's transaction.
  if (util::Error e = DeleteMembers(name, tx)) return e;
  for (const std::string& src : sources) {
    if (util::Error e = StmtInsertSourceGroupSource(name, src, tx)) return e;
  }
  return {};
}

util::Error SourceGroupTable::RenameInSysGraphs(const std::string& oldName, const std::string& newName, Tx& tx) {
  // Reads by newName, so the group row must already have been renamed by UpdateSourceGroupRow in
  // this transaction before this step runs.
  auto [text, err] = StmtSelectSGSysGraphs(newName, tx);
  if (err) return err;
  std::vector<models::Graph> graphs;
  if (util::Error e = util::json::Decode(text, &graphs)) {
    Logf("renameSGInSysGraphs: json unmarshal error: {}", e);
    return e;
  }
  for (models::Graph& g : graphs) {
    for (models::GraphMetric& m : g.Metrics) {
      // Only metrics with SourceType 1 whose Source equals oldName change. For example, renaming
      // "web" to "api" turns a metric {SourceType 1, Source "web"} into "api", while a metric of
      // another SourceType naming "web" is left as it is.
      if (m.SourceType == 1 && m.Source == oldName) m.Source = newName;
    }
  }
  std::string out;
  if (util::Error e = EncodeGraphList(graphs, &out)) {
    Logf("renameSGInSysGraphs: json marshal error: {}", e);
    return e;
  }
  // Writes the graphs back to the row now named newName; StmtUpdateSGSysGraphs requires exactly
  // one changed row.
  return StmtUpdateSGSysGraphs(newName, out, tx);
}

}  // namespace dal
