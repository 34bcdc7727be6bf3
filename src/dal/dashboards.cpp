// Dashboards (DashboardTable): the dash table, its graph list and modified
// flag, the public dashboard operations, and the row steps that the
// operations across families run inside their own transactions. The
// statements of the whole family are listed here.
#include "dal/dashboards.h"

#include <algorithm>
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

// The texts of dashboards.cpp and graphs.cpp, in the order of DashboardTable::Stmt.
constexpr std::array<std::string_view, 32> kSql = {
    // Dashboards
    "INSERT INTO dash (name,type) VALUES (?,?)",  // kInsertDash
    "UPDATE dash SET graphs=? WHERE id=?",  // kUpdateDashGraphs
    "SELECT id,graphs FROM dash WHERE name=?",  // kSelectDashByName
    "SELECT id,graphs FROM dash WHERE id=(SELECT dashid FROM graph WHERE id=?)",  // kSelectDashByGraphId
    "SELECT name,type,graphs FROM dash WHERE id=?",  // kSelectDash
    "SELECT id,name,type FROM dash ORDER BY name ASC",  // kSelectDashAllNoGraphs
    "SELECT id,name FROM dash WHERE type=2 ORDER BY name ASC",  // kSelectDashAllUserNoGraphs
    "SELECT 1 FROM dash WHERE name=? AND type=2",  // kCheckUserDash
    "UPDATE dash SET name=? WHERE id=? AND type=2",  // kUpdateUserDashName
    "UPDATE dash SET name=? WHERE name=? AND (type=0 OR type=1)",  // kUpdateSysDashName
    "DELETE FROM dash WHERE id=? AND type=2",  // kDeleteUserDash
    "DELETE FROM dash WHERE id=(SELECT dashid FROM sourcegroup WHERE name=?)",  // kDeleteSourceGroupDash
    "DELETE FROM dash WHERE id=(SELECT dashid FROM source WHERE name=?)",  // kDeleteSourceDash
    "SELECT modified FROM dash WHERE id=?",  // kSelectDashModified
    "UPDATE dash SET modified=1 WHERE id=(SELECT dashid FROM graph WHERE id=?)",  // kUpdateDashModifiedForGraph
    "UPDATE dash SET modified=? WHERE id=?",  // kUpdateDashModifiedForDash
    "SELECT dash.id,name FROM dash WHERE dash.id IN (SELECT dashid FROM graph WHERE graph.id in (SELECT graphid FROM alerts_graph))",  // kSelectAlertingDashInfo
    // Graphs
    "INSERT INTO graph (gtype,interval,ptype,dashid,name,metrics,noneg) VALUES (?,?,?,?,?,?,?)",  // kInsertGraph
    "SELECT id,gtype,interval,ptype,name,metrics,noneg FROM graph WHERE dashid=?",  // kSelectGraphsOfDash
    "DELETE FROM graph WHERE id=?",  // kDeleteGraph
    "DELETE FROM graph WHERE dashid=?",  // kDeleteGraphsOfDash
    "UPDATE graph SET metrics=? WHERE id=?",  // kUpdateGraphMetrics
    "SELECT gtype,interval,ptype,dashid,name,metrics,noneg FROM graph WHERE id=?",  // kSelectGraphById
    "UPDATE graph SET gtype=?, interval=?, ptype=?, name=?, metrics=?, noneg=? WHERE id=?",  // kUpdateGraph
    "SELECT id,gtype,interval,ptype,dashid,name,metrics,noneg FROM graph ORDER BY id ASC",  // kSelectAllGraphs
    "SELECT id,gtype,interval,ptype,dashid,name,metrics,noneg FROM graph WHERE id > ? ORDER BY id ASC LIMIT ?",  // kSelectGraphsAfter
    "SELECT id,gtype,interval,ptype,dashid,name,metrics,noneg FROM graph WHERE id IN (SELECT graphid FROM alerts_graph)",  // kSelectAlertingGraphs
    "SELECT name, type FROM source ORDER BY name COLLATE NOCASE ASC",  // kGetSourceNames
    "SELECT name, type FROM dash WHERE type != 0 ORDER BY name COLLATE NOCASE ASC",  // kGetDashNames
    "SELECT id,gtype,interval,ptype,dashid,name,metrics,noneg FROM graph WHERE dashid = (SELECT id FROM dash WHERE name=?) AND name=?",  // kGetGraphByNames
    "SELECT name FROM graph WHERE dashid = (SELECT id FROM dash WHERE name=?) ORDER BY name ASC",  // kGetGraphNamesOfDash
    "SELECT graph.id, graph.gtype, graph.interval, graph.ptype, graph.metrics, graph.name, dash.id, dash.type, dash.name FROM graph JOIN dash ON graph.dashid = dash.id",  // kGetThresholdInfo
};

}  // namespace

// Prepares every text of kSql against db_ through stmts_, in array order. The static_assert makes
// the build fail when Stmt and kSql differ in length, but it cannot catch a text that sits in the
// wrong place: Prepared(Stmt::kX) returns whatever statement is at that index, so the entries must
// stay in the enum's order.
bool DashboardTable::Prepare() {
  static_assert(kSql.size() == static_cast<std::size_t>(Stmt::kCount));
  return stmts_.Prepare(db_, kSql);
}

// ---- statement wrappers ----

std::pair<std::vector<std::uint64_t>, util::Error> DashboardTable::AddGraphsToDash(Tx&, const std::vector<models::Graph>& graphs,
                                                                         std::uint64_t dashId) {
  // ids is filled in input order, so ids[i] is the new row id of graphs[i]. A failure returns no
  // ids at all, and the rows already inserted stay in the caller's transaction.
  std::vector<std::uint64_t> ids;
  ids.reserve(graphs.size());
  for (const models::Graph& g : graphs) {
    std::string metrics;
    // The metrics are stored as encoded text. ReadDashWithGraphs turns that text back into Metrics
    // with util::json::Decode.
    if (util::Error e = EncodeMetrics(g.Metrics, &metrics)) {
      Logf("addGraphsToDash: json marshal: {}", e);
      return {{}, e};
    }
    sqlite::Statement& s = Prepared(Stmt::kInsertGraph);
    sqlite::SqlError err =
        Exec(s, g.GraphType, g.Interval, g.PlotType, dashId, g.Name, metrics, g.NoNeg);
    if (err) {
      Logf("stmtInsertGraph: name=[{}]: {}", g.Name, err);
      // Every failed insert maps to ErrDatabase, a unique-constraint failure included.
      return {{}, ErrDatabase};
    }
    // The id is read straight after this graph's own insert, before the next one changes the
    // connection's last row id.
    ids.push_back(static_cast<std::uint64_t>(db_.LastInsertRowid()));
  }
  return {std::move(ids), {}};
}

// Inserts the dash row, then its graphs, then writes the graph list built from the new graph ids
// in the order of d.Graphs. Any failure returns dash id 0 with no graph ids, and the rows written
// so far stay in tx.
std::tuple<std::uint64_t, std::vector<std::uint64_t>, util::Error> DashboardTable::CreateDashInTx(Tx& tx,
                                                                                       const models::Dashboard& d) {
  sqlite::SqlError err = Exec(Prepared(Stmt::kInsertDash), d.Name, d.DashType);
  if (err) {
    Logf("stmtInsertDash: name=[{}]: {}", d.Name, err);
    // A unique-constraint violation becomes ErrAlreadyExists, which the caller can tell apart from
    // ErrDatabase.
    return {0, {}, isUniqueConstraintViolation(err) ? ErrAlreadyExists : ErrDatabase};
  }
  // The insert must report exactly one changed row before its row id is trusted.
  if (std::int64_t n = db_.Changes(); n != 1) {
    Logf("stmtInsertDash: unexpected rows affected: {}", n);
    return {0, {}, ErrDatabase};
  }
  // The dash id must be read here, before AddGraphsToDash, because each graph insert moves the
  // last row id to that graph.
  auto dashId = static_cast<std::uint64_t>(db_.LastInsertRowid());
  auto [ids, e] = AddGraphsToDash(tx, d.Graphs, dashId);
  if (e) return {0, {}, e};
  if (util::Error e2 = StoreGraphList(tx, csvUint64(ids), dashId)) return {0, {}, e2};
  return {dashId, std::move(ids), {}};
}

// Order matters here: the old graph rows are deleted first, the new ones get fresh ids, and the
// list is rewritten to those ids. No old graph id survives the replace.
util::Error DashboardTable::ReplaceGraphsInTx(Tx& tx, std::uint64_t dashId, const std::vector<models::Graph>& graphs) {
  if (util::Error e = StmtDeleteGraphs(tx, dashId)) return e;
  auto [ids, e] = AddGraphsToDash(tx, graphs, dashId);
  if (e) return e;
  return StoreGraphList(tx, csvUint64(ids), dashId);
}

// The Tx pointer is unused, so callers outside a transaction pass nullptr. Graphs is left empty;
// the raw list text is returned beside the dash for the caller to parse.
std::tuple<models::Dashboard, std::string, util::Error> DashboardTable::DashRow(Tx*, std::uint64_t id) {
  sqlite::Statement& s = Prepared(Stmt::kSelectDash);
  sqlite::SqlError err;
  models::Dashboard d;
  std::string list;
  // The callers of ReadRow in this file treat ErrNotFound as "no row" and ErrDatabase as a
  // statement failure whose detail is put in err.
  util::Error e = ReadRow(s, &err, [&] {
    d.Id = id;
    d.Name = s.ColumnText(0);
    d.DashType = s.ColumnUint64(1);
    list = s.ColumnText(2);
  }, id);
  if (e == ErrNotFound) Logf("stmtSelectDash: dash [{}] not found", id);
  if (e == ErrDatabase) Logf("stmtSelectDash: {}", err);
  if (e) return {{}, "", e};
  return {std::move(d), std::move(list), {}};
}

namespace {

// The id and graph list of the one dashboard a statement selects.
template <class A>
std::tuple<std::uint64_t, std::string, util::Error> ReadDashIdAndList(sqlite::Statement& s, sqlite::SqlError* err,
                                                                      const A& arg) {
  // Nothing is logged here, so each caller logs the miss or failure under its own statement name.
  std::uint64_t id = 0;
  std::string list;
  util::Error e = ReadRow(s, err, [&] {
    id = s.ColumnUint64(0);
    list = s.ColumnText(1);
  }, arg);
  return {id, std::move(list), e};
}

}  // namespace

std::tuple<std::uint64_t, std::string, util::Error> DashboardTable::StmtSelectDashByName(const std::string& name) {
  sqlite::SqlError err;
  auto result = ReadDashIdAndList(Prepared(Stmt::kSelectDashByName), &err, name);
  if (std::get<2>(result) == ErrNotFound) Logf("stmtSelectDashByName: no such dash [{}]", name);
  if (std::get<2>(result) == ErrDatabase) Logf("stmtSelectDashByName: {}", err);
  return result;
}

// When no graph has graphId, the subquery yields NULL, no dash matches, and the result is
// ErrNotFound.
std::tuple<std::uint64_t, std::string, util::Error> DashboardTable::StmtSelectDashByGraphId(Tx&, std::uint64_t graphId) {
  sqlite::SqlError err;
  auto result = ReadDashIdAndList(Prepared(Stmt::kSelectDashByGraphId), &err, graphId);
  if (std::get<2>(result) == ErrNotFound) Logf("stmtSelectDashByGraphId: no such graph {}", graphId);
  if (std::get<2>(result) == ErrDatabase) Logf("stmtSelectDashByGraphId: {}", err);
  return result;
}

// Overwrites the dash's graph list text.
util::Error DashboardTable::StoreGraphList(Tx&, const std::string& text, std::uint64_t dashId) {
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kUpdateDashGraphs), text, dashId)) {
    Logf("stmtUpdateDashGraphs: {}", err);
    return ErrDatabase;
  }
  // A matched row counts as changed even when the text is unchanged. Zero changes therefore means
  // the id matched no dash, which is reported as ErrBadInput and not ErrNotFound.
  if (db_.Changes() != 1) {
    Logf("stmtUpdateDashGraphs: dash id [{}] not found", dashId);
    return ErrBadInput;
  }
  return {};
}

std::pair<bool, util::Error> DashboardTable::StmtSelectDashModified(std::uint64_t dashId) {
  sqlite::Statement& s = Prepared(Stmt::kSelectDashModified);
  sqlite::SqlError err;
  bool modified = false;
  // Any nonzero stored value reads as modified.
  util::Error e = ReadRow(s, &err, [&] { modified = s.ColumnInt64(0) != 0; }, dashId);
  if (e == ErrNotFound) Logf("stmtSelectDashModified: dash [{}] not found", dashId);
  if (e == ErrDatabase) Logf("stmtSelectDashModified: {}", err);
  return {modified, e};
}

// The flag is stored as 1 or 0. As in StoreGraphList, an id that matches no dash gives
// ErrBadInput.
util::Error DashboardTable::SetDashModified(Tx&, std::uint64_t dashId, bool flag) {
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kUpdateDashModifiedForDash), flag ? 1 : 0, dashId)) {
    Logf("stmtUpdateDashModifiedForDash: {}", err);
    return ErrDatabase;
  }
  if (db_.Changes() != 1) {
    Logf("stmtUpdateDashModifiedForDash: dash [{}] not found", dashId);
    return ErrBadInput;
  }
  return {};
}

// Marks the dash that owns graphId as modified. An unknown graph makes the subquery NULL, so no
// row changes and the result is ErrBadInput.
util::Error DashboardTable::StmtUpdateDashModifiedForGraph(Tx&, std::uint64_t graphId) {
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kUpdateDashModifiedForGraph), graphId)) {
    Logf("stmtUpdateDashModified: {}", err);
    return ErrDatabase;
  }
  if (db_.Changes() != 1) {
    Logf("stmtUpdateDashModified: graph [{}] not found", graphId);
    return ErrBadInput;
  }
  return {};
}

// Only renames dashes of type 0 or 1. A name held by a user dash, or by no dash at all, gives
// ErrNotFound.
util::Error DashboardTable::RenameSysDash(Tx&, const std::string& oldName, const std::string& newName) {
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kUpdateSysDashName), newName, oldName)) {
    if (isUniqueConstraintViolation(err)) {
      Logf("stmtUpdateSysDashName: dash [{}] cannot be renamed to [{}], name is taken", oldName, newName);
      return ErrAlreadyExists;
    }
    Logf("stmtUpdateSysDashName: {}", err);
    return ErrDatabase;
  }
  if (db_.Changes() == 0) {
    Logf("stmtUpdateSysDashName: dash [{}] not found", oldName);
    return ErrNotFound;
  }
  return {};
}

// On success, *rows is 0 when the source had no dash and 1 when it did. It is left untouched on
// any error, the more-than-one case included.
util::Error DashboardTable::DeleteSourceDash(Tx&, const std::string& name, std::int64_t* rows) {
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kDeleteSourceDash), name)) {
    Logf("stmtDeleteSourceDash: source [{}]: {}", name, err);
    return ErrDatabase;
  }
  std::int64_t n = db_.Changes();
  if (n > 1) {
    Logf("stmtDeleteSourceDash: unexpected rows affected: {}", n);
    return ErrDatabase;
  }
  *rows = n;
  return {};
}

// No matching source group or dash is not an error: *deleted is simply false.
util::Error DashboardTable::DeleteSourceGroupDash(Tx&, const std::string& name, bool* deleted) {
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kDeleteSourceGroupDash), name)) {
    Logf("stmtDeleteSourceGroupDash: sourcegroup [{}]: {}", name, err);
    return ErrDatabase;
  }
  *deleted = db_.Changes() > 0;
  return {};
}

// Deleting zero rows succeeds, so a dash without graphs is fine.
util::Error DashboardTable::StmtDeleteGraphs(Tx&, std::uint64_t dashId) {
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kDeleteGraphsOfDash), dashId)) {
    Logf("stmtDeleteGraphs: {}", err);
    return ErrDatabase;
  }
  return {};
}

namespace {

// Reads the id/name/type rows of a dashboard list; userOnly rows carry no type column.
std::pair<std::vector<models::Dashboard>, util::Error> ReadDashList(sqlite::Statement& s, const char* wrapper,
                                                                   bool userOnly) {
  std::vector<models::Dashboard> out;
  // The reserve is only a capacity hint; lists of any length are read.
  out.reserve(100);
  auto use = s.Use();
  util::Error err = ReadRows(s, RowsLog::Named(wrapper), [&] {
    models::Dashboard d;
    d.Id = s.ColumnUint64(0);
    d.Name = s.ColumnText(1);
    // The user-only query filters on type 2 and selects no type column, so every row gets
    // kDashUser.
    d.DashType = userOnly ? models::kDashUser : s.ColumnUint64(2);
    out.push_back(std::move(d));
  });
  if (err) return {{}, err};
  return {std::move(out), {}};
}

}  // namespace

// ---- row steps ----

util::Error DashboardTable::CheckUserDash(const std::string& name) {
  sqlite::SqlError err;  // not logged: the callers say what a failed check means
  // Returns no error when a user dash (type 2) with this name exists, and ErrNotFound when none
  // does.
  return ReadRow(Prepared(Stmt::kCheckUserDash), &err, [] {}, name);
}

// ---- public operations ----

std::pair<models::Dashboard, util::Error> DashboardTable::GetDash(std::uint64_t id) {
  // Id 0 is refused before any query.
  if (id == 0) {
    Logf("GetDash: bad input");
    return {{}, ErrBadInput};
  }
  // stale holds listed ids that have no graph row. GetDash treats any such id as ErrInternal and
  // names the first.
  auto [dash, stale, err] = ReadDashWithGraphs(id);
  if (err) return {{}, err};
  if (!stale.empty()) {
    Logf("GetDash: dash id [{}] has graph [{}] but not in graph table", id, stale.front());
    return {{}, ErrInternal};
  }
  return {std::move(dash), {}};
}

// Reads the dash row and its list, loads the dash's graph rows, then emits graphs in list order.
// Example: list "3,1" with rows 1, 3 and 5 gives Graphs [3,1] and leaves out 5. List "3,9" gives
// [3] and stale [9]. An id listed twice appears twice.
std::tuple<models::Dashboard, std::vector<std::uint64_t>, util::Error> DashboardTable::ReadDashWithGraphs(std::uint64_t id) {
  auto [dash, listText, err] = DashRow(nullptr, id);
  if (err) return {{}, {}, err};
  // A list that fails to parse becomes empty, and the dash is then returned with no graphs and no
  // error.
  std::vector<std::uint64_t> listed = uncsvUint64(listText).value_or(std::vector<std::uint64_t>{});
  if (listed.empty()) return {std::move(dash), {}, {}};

  // The dashboard's graph rows, in no particular order.
  struct Row {
    models::Graph g;
    std::string metrics;
  };
  std::vector<Row> rows;
  rows.reserve(50);
  {
    sqlite::Statement& s = Prepared(Stmt::kSelectGraphsOfDash);
    auto use = s.Use();
    s.BindAll(id);
    util::Error rowsErr = ReadRows(s, RowsLog::Named("stmtSelectGraph"), [&] {
      Row r;
      r.g.Id = s.ColumnUint64(0);
      r.g.GraphType = s.ColumnUint64(1);
      r.g.Interval = s.ColumnUint64(2);
      r.g.PlotType = s.ColumnUint64(3);
      r.g.Name = s.ColumnText(4);
      r.metrics = s.ColumnText(5);
      r.g.NoNeg = s.ColumnInt64(6) != 0;
      // The query does not select dashid, so it is filled from the argument.
      r.g.DashId = id;
      rows.push_back(std::move(r));
    });
    if (rowsErr) return {{}, {}, rowsErr};
  }
  dash.Graphs.reserve(listed.size());
  std::vector<std::uint64_t> stale;
  for (std::uint64_t gid : listed) {
    // A linear search for each listed id, so the cost grows with listed size times row count.
    auto it = std::find_if(rows.begin(), rows.end(), [gid](const Row& r) { return r.g.Id == gid; });
    if (it == rows.end()) {
      stale.push_back(gid);
      continue;
    }
    models::Graph g = it->g;
    // The first metrics text that fails to decode fails the whole read.
    if (util::Error e = util::json::Decode(it->metrics, &g.Metrics)) {
      Logf("GetDash: unmarshal: {}", e);
      return {{}, {}, e};
    }
    dash.Graphs.push_back(std::move(g));
  }
  return {std::move(dash), std::move(stale), {}};
}

std::pair<models::Dashboard, util::Error> DashboardTable::GetDashWithoutGraph(std::uint64_t id) {
  if (id == 0) {
    Logf("GetDashWithoutGraph: bad input");
    return {{}, ErrBadInput};
  }
  // The list text is fetched but ignored, so no graph rows are read.
  auto [dash, listText, err] = DashRow(nullptr, id);
  if (err) return {{}, err};
  return {std::move(dash), {}};
}

std::pair<std::vector<models::Dashboard>, util::Error> DashboardTable::GetAllDashesWithoutGraphs() {
  return ReadDashList(Prepared(Stmt::kSelectDashAllNoGraphs), "stmtSelectDashAllNoGraphs", false);
}

std::pair<std::vector<models::Dashboard>, util::Error> DashboardTable::GetUserDashesWithoutGraphs() {
  return ReadDashList(Prepared(Stmt::kSelectDashAllUserNoGraphs), "stmtSelectDashAllUserNoGraphs", true);
}

// An empty name is refused before the lookup. Only the id is returned, and the list text is
// dropped.
std::pair<std::uint64_t, util::Error> DashboardTable::GetDashIdByName(const std::string& name) {
  if (name.empty()) {
    Logf("GetDashIdByName: bad input");
    return {0, ErrBadInput};
  }
  auto [id, text, err] = StmtSelectDashByName(name);
  if (err) return {0, err};
  return {id, {}};
}

std::pair<bool, util::Error> DashboardTable::GetDashModified(std::uint64_t dashId) { return StmtSelectDashModified(dashId); }

util::Error DashboardTable::SetDashModifiedForGraph(std::uint64_t graphId) {
  if (graphId == 0) {
    Logf("SetDashModifiedForGraph: bad input");
    return ErrBadInput;
  }
  // Runs in a transaction of its own, unlike the Tx-taking steps that join their caller's.
  return RunInTx(db_, "SetDashModifiedForGraph", [&](Tx& tx) { return StmtUpdateDashModifiedForGraph(tx, graphId); });
}

// Only a dash of type 2 can be renamed here. Any other id, or a missing one, gives ErrNotFound.
util::Error DashboardTable::RenameUserDash(Tx&, std::uint64_t id, const std::string& name) {
  sqlite::SqlError err = Exec(Prepared(Stmt::kUpdateUserDashName), name, id);
  if (err) {
    if (isUniqueConstraintViolation(err)) {
      Logf("stmtUpdateUserDashName: dash [{}] cannot be renamed to [{}], name is taken", id, name);
      return ErrAlreadyExists;
    }
    Logf("stmtUpdateUserDashName: {}", err);
    return ErrDatabase;
  }
  if (db_.Changes() == 0) {
    Logf("stmtUpdateUserDashName: *user* dash [{}] not found", id);
    return ErrNotFound;
  }
  return {};
}

util::Error DashboardTable::DeleteUserDash(std::uint64_t id) {
  if (id == 0) {
    Logf("DeleteUserDash: bad input");
    return ErrBadInput;
  }
  // Because of the type=2 condition, a system dash id counts as not found.
  return RunInTx(db_, "DeleteUserDash", [&](Tx&) -> util::Error {
    if (sqlite::SqlError err = Exec(Prepared(Stmt::kDeleteUserDash), id)) {
      Logf("stmtDeleteUserDash: dash {}: {}", id, err);
      return ErrDatabase;
    }
    std::int64_t n = db_.Changes();
    if (n == 0) {
      Logf("stmtDeleteUserDash: user dash [{}] not found", id);
      return ErrNotFound;
    }
    if (n != 1) {
      Logf("stmtDeleteUserDash: unexpected rows affected: {}", n);
      return ErrDatabase;
    }
    Logf("stmtDeleteUserDash: successfully deleted user dash id {}", id);
    return {};
  });
}

namespace {

// Whether b is a rearrangement of a: same length, same ids as often.
bool SortAndCompare(std::vector<std::uint64_t> a, std::vector<std::uint64_t> b) {
  // The vectors arrive by value, so sorting never changes the caller's lists. Example: [1,2,2]
  // against [2,1,2] is true; [1,2] against [1,1] is false.
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

}  // namespace

// ids must be a rearrangement of the stored list. Example: with "4,5,6" stored, [6,4,5] is saved
// and the dash is marked modified, while [6,4] or [6,4,7] gives ErrBadInput. The read, check and
// write share one transaction.
util::Error DashboardTable::ReorderGraphs(std::uint64_t dashId, const std::vector<std::uint64_t>& ids) {
  if (dashId == 0 || ids.empty()) {
    Logf("ReorderGraphs: bad input");
    return ErrBadInput;
  }
  util::Error err = RunInTx(db_, "ReorderGraphs", [&](Tx& tx) -> util::Error {
    auto [dash, listText, e] = DashRow(&tx, dashId);
    if (e) return e;
    // An unreadable stored list becomes empty, so the check below refuses any nonempty ids.
    std::vector<std::uint64_t> current = uncsvUint64(listText).value_or(std::vector<std::uint64_t>{});
    if (!SortAndCompare(current, ids)) {
      Logf("ReorderGraphs: ids not up to date");
      return ErrBadInput;
    }
    if (util::Error e2 = StoreGraphList(tx, csvUint64(ids), dashId)) return e2;
    return SetDashModified(tx, dashId, true);
  });
  // The success line is logged only after the transaction has returned without error.
  if (!err) Logf("ReorderGraphs: successfully reordered graphs in dash {}", dashId);
  return err;
}

// Maps each dash that has at least one graph in alerts_graph, keyed by its id as text, to its
// name. The string keys sort as text, so "10" comes before "9".
std::pair<std::map<std::string, std::string>, util::Error> DashboardTable::GetAlertingDashInfo() {
  std::map<std::string, std::string> out;
  sqlite::Statement& s = Prepared(Stmt::kSelectAlertingDashInfo);
  auto use = s.Use();
  util::Error err = ReadRows(s, RowsLog::Named("stmtSelectAlertingDashInfo"),
                             [&] { out[s.ColumnText(0)] = s.ColumnText(1); });
  if (err) return {{}, err};
  return {std::move(out), {}};
}

}  // namespace dal
