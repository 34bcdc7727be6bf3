// Graphs: reading one graph or all of them, adding one to a dashboard, the
// name lists and threshold overview offered around them (DashboardTable),
// the row steps of changing, copying and deleting a graph, and graph metrics
// that follow the renames of sources and groups.
#include "dal/dashboards.h"

#include <algorithm>
#include <chrono>

#include "dal/dal.h"
#include "dal/sqlite.h"
#include "dal/store_ops.h"
#include "dal/tx.h"
#include "util/duration.h"
#include "util/log.h"

namespace dal {

using namespace ops;
using util::Logf;

namespace {

// Reads the eight graph columns id, gtype, interval, ptype, dashid, name,
// metrics, noneg of the current row, decoding the metrics.
util::Error ScanGraphRow(sqlite::Statement& s, models::Graph* g) {
  // Column indexes follow the select order of the list statements (id first). GraphRow's statement
  // has no id column, so it reads the same fields shifted by one and cannot share this scanner.
  g->Id = s.ColumnUint64(0);
  g->GraphType = s.ColumnUint64(1);
  g->Interval = s.ColumnUint64(2);
  g->PlotType = s.ColumnUint64(3);
  g->DashId = s.ColumnUint64(4);
  g->Name = s.ColumnText(5);
  std::string metrics = s.ColumnText(6);
  g->NoNeg = s.ColumnInt64(7) != 0;
  // Cleared first, so that metrics already in a reused Graph do not end up in this row's result.
  g->Metrics.clear();
  if (util::Error e = util::json::Decode(metrics, &g->Metrics)) {
    Logf("scanGraphRow: json unmarshal of graph id {}: {}", g->Id, e);
    // The decode error is only logged; the caller gets ErrDatabase, not the JSON error.
    return ErrDatabase;
  }
  return {};
}

// A dashboard's graph list for an operation that rewrites it: "" is the
// empty list, while a text that is no id list is refused with ErrInternal, since
// writing it back shortened would hide the dashboard's other graphs.
std::pair<std::vector<std::uint64_t>, util::Error> ReadGraphList(std::uint64_t dashId, const std::string& text,
                                                                 const char* op) {
  // An empty text is a dashboard with no graphs, not a parse failure.
  if (text.empty()) return {{}, {}};
  // uncsvUint64 yields no value for a text it cannot read, which falls through to the ErrInternal
  // refusal below.
  if (auto list = uncsvUint64(text)) return {std::move(*list), {}};
  Logf("{}: dash [{}] has an unreadable graph list [{}]", op, dashId, text);
  return {{}, ErrInternal};
}

// Reads a list of names (and, for two-column statements, a type per name).
struct NamedRow {
  std::string name;
  std::uint64_t type = 0;
};

std::pair<std::vector<NamedRow>, util::Error> ReadNames(sqlite::Statement& s, const char* wrapper, bool withType,
                                                        std::size_t reserve) {
  std::vector<NamedRow> out;
  // The reserve is only a capacity hint; the list grows past it as rows come.
  out.reserve(reserve);
  auto use = s.Use();
  util::Error err = ReadRows(s, RowsLog::Named(wrapper),
                             [&] { out.push_back({s.ColumnText(0), withType ? s.ColumnUint64(1) : 0}); });
  // On a read error the rows gathered so far are dropped, and only the error is returned.
  if (err) return {{}, err};
  return {std::move(out), {}};
}

}  // namespace

// ---- statement wrappers ----

std::pair<std::vector<models::Graph>, util::Error> DashboardTable::StmtSelectGraphs(Stmt stmtNo, Tx*,
                                                                                   std::uint64_t afterId,
                                                                                   std::size_t limit) {
  std::vector<models::Graph> out;
  // Only the paged statement knows its row count ahead (limit); the full reads reserve a fixed
  // 10000.
  out.reserve(stmtNo == Stmt::kSelectGraphsAfter ? limit : 10000);
  sqlite::Statement& s = Prepared(stmtNo);
  auto use = s.Use();
  // Only kSelectGraphsAfter has parameters, afterId at 1 and limit at 2; for the other statements
  // both arguments are ignored.
  if (stmtNo == Stmt::kSelectGraphsAfter) {
    s.Bind(1, afterId);
    s.Bind(2, static_cast<std::int64_t>(limit));
  }
  // The same log label is used for all three statements. A scan error from ScanGraphRow ends the
  // read and is returned as it is.
  util::Error err = ReadRows(s, RowsLog::Named("stmtSelectAllGraphs"), [&]() -> util::Error {
    models::Graph g;
    if (util::Error e = ScanGraphRow(s, &g)) return e;
    out.push_back(std::move(g));
    return {};
  });
  if (err) return {{}, err};
  return {std::move(out), {}};
}

std::pair<std::vector<models::Graph>, util::Error> DashboardTable::AllGraphs(Tx* tx) {
  // The Tx is passed on, but StmtSelectGraphs leaves it unnamed and unused; the read runs on the
  // prepared statement either way.
  return StmtSelectGraphs(Stmt::kSelectAllGraphs, tx);
}

std::pair<std::vector<models::Graph>, util::Error> DashboardTable::GetAlertingGraphs() {
  return StmtSelectGraphs(Stmt::kSelectAlertingGraphs, nullptr);
}

// Returns the metrics JSON undecoded beside the graph, so that GetGraph decodes it and can return
// the decode error itself.
std::tuple<std::optional<models::Graph>, std::string, util::Error> DashboardTable::GraphRow(std::uint64_t id) {
  sqlite::Statement& s = Prepared(Stmt::kSelectGraphById);
  sqlite::SqlError err;
  models::Graph g;
  std::string metrics;
  util::Error e = ReadRow(s, &err, [&] {
    // The statement does not select the id, so it is taken from the argument that ReadRow binds.
    g.Id = id;
    g.GraphType = s.ColumnUint64(0);
    g.Interval = s.ColumnUint64(1);
    g.PlotType = s.ColumnUint64(2);
    g.DashId = s.ColumnUint64(3);
    g.Name = s.ColumnText(4);
    metrics = s.ColumnText(5);
    g.NoNeg = s.ColumnInt64(6) != 0;
  }, id);
  // A missing graph is not an error here: no graph and an empty error, which GetGraph turns into
  // its own "no graph" result.
  if (e == ErrNotFound) return {std::nullopt, "", {}};
  if (e) {
    // The driver's own error, as the graph page expects it.
    Logf("stmtSelectGraphById: {}", err);
    // Unlike the other wrappers, the driver's message is passed on in a new error rather than as
    // ErrDatabase.
    return {std::nullopt, "", util::Error::New(err.message)};
  }
  return {std::move(g), std::move(metrics), {}};
}

util::Error DashboardTable::StmtDeleteGraph(Tx&, std::uint64_t graphId) {
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kDeleteGraph), graphId)) {
    Logf("stmtDeleteGraph: graph {}: {}", graphId, err);
    return ErrDatabase;
  }
  std::int64_t n = db_.Changes();
  // Exactly one row must go: 0 (no such graph) or more than one both fail as ErrDatabase.
  if (n != 1) {
    Logf("stmtDeleteGraph: graph {}: unexpected rows affected: {}", graphId, n);
    return ErrDatabase;
  }
  Logf("stmtDeleteGraph: successfully deleted graph id [{}]", graphId);
  return {};
}

// The arguments follow the statement's placeholder order, with g.Id bound last. The metrics are
// taken as text already encoded, and g.Metrics is not read.
util::Error DashboardTable::UpdateGraphRow(Tx&, const models::Graph& g, const std::string& metrics) {
  if (sqlite::SqlError err =
          Exec(Prepared(Stmt::kUpdateGraph), g.GraphType, g.Interval, g.PlotType, g.Name, metrics, g.NoNeg, g.Id)) {
    Logf("stmtUpdateGraph: {}", err);
    return ErrDatabase;
  }
  return {};
}

std::tuple<std::vector<std::string>, std::vector<std::string>, util::Error> DashboardTable::StmtGetSourceNames() {
  auto [rows, err] = ReadNames(Prepared(Stmt::kGetSourceNames), "stmtGetSourceNames", true, 200);
  if (err) return {{}, {}, err};
  std::vector<std::string> servers, services;
  servers.reserve(100);
  services.reserve(100);
  // Type 0 is a server; any other type is a service. For example, rows (a,0), (b,1), (c,2) give
  // servers [a] and services [b, c].
  for (NamedRow& r : rows) (r.type == 0 ? servers : services).push_back(std::move(r.name));
  return {std::move(servers), std::move(services), {}};
}

util::Error DashboardTable::UpdateGraphMetrics(std::uint64_t graphId, const std::string& text, Tx&) {
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kUpdateGraphMetrics), text, graphId)) {
    Logf("stmtUpdateGraphMetrics: graph id [{}]: {}", graphId, err);
    return ErrDatabase;
  }
  // Exactly one row must change; an unknown graph id (0 rows) fails as ErrDatabase.
  if (std::int64_t n = db_.Changes(); n != 1) {
    Logf("stmtUpdateGraphMetrics: graph id [{}]: unexpected rows affected: {}", graphId, n);
    return ErrDatabase;
  }
  return {};
}

// ---- metrics that follow renames and deletions ----

util::Error DashboardTable::UpdateReferringGraphs(const std::string& oldName, const std::string& newName, Tx& tx) {
  auto start = std::chrono::steady_clock::now();
  // Every graph is read and decoded inside the transaction, so the cost grows with the number of
  // all graphs. Only the graphs with a metric whose Source equals oldName exactly are written
  // back.
  auto [graphs, err] = AllGraphs(&tx);
  if (err) return err;
  for (models::Graph& g : graphs) {
    bool changed = false;
    for (models::GraphMetric& m : g.Metrics) {
      if (m.Source == oldName) {
        m.Source = newName;
        changed = true;
      }
    }
    if (!changed) continue;
    std::string text;
    if (util::Error e = EncodeMetrics(g.Metrics, &text)) {
      Logf("updateReferringGraphs: json marshal error: {}", e);
      // An encode error stops the loop; graphs already updated stay in tx, and the caller's
      // transaction decides their fate.
      return e;
    }
    if (util::Error e = UpdateGraphMetrics(g.Id, text, tx)) return e;
  }
  // Timing is measured always but logged only in debug mode.
  if (Debug()) Logf("updateReferringGraphs: took {}", util::FormatDuration(std::chrono::steady_clock::now() - start));
  return {};
}

// ---- public operations ----

std::pair<std::optional<models::Graph>, util::Error> DashboardTable::GetGraph(std::uint64_t id) {
  // Id 0 is refused before any query.
  if (id == 0) {
    Logf("GetGraph: bad input (id={})", id);
    return {std::nullopt, ErrBadInput};
  }
  auto [g, metrics, err] = GraphRow(id);
  if (err) {
    Logf("GetGraph: {}", err);
    return {std::nullopt, err};
  }
  // No graph and no error means the id does not exist; callers must check the optional, not only
  // the error.
  if (!g) {
    Logf("GetGraph: no graph with id [{}]", id);
    return {std::nullopt, {}};
  }
  // The JSON error is returned as it is, unlike ScanGraphRow, which maps it to ErrDatabase.
  if (util::Error e = util::json::Decode(metrics, &g->Metrics)) {
    Logf("GetGraph: json unmarshal: {}", e);
    return {std::nullopt, e};
  }
  return {std::move(g), {}};
}

std::pair<std::vector<models::Graph>, util::Error> DashboardTable::GetGraphs() { return AllGraphs(nullptr); }

std::pair<std::vector<models::Graph>, util::Error> DashboardTable::GetGraphsAfter(std::uint64_t afterId,
                                                                                  std::size_t limit) {
  return StmtSelectGraphs(Stmt::kSelectGraphsAfter, nullptr, afterId, limit);
}

std::tuple<std::uint64_t, std::uint64_t, util::Error> DashboardTable::AddGraphToDash(const std::string& dashName,
                                                                            const models::Graph& g) {
  if (dashName.empty() || !g.IsValid(false)) {
    Logf("AddGraphToDash: bad input");
    return {0, 0, ErrBadInput};
  }
  // The dashboard's id and graph list are read before the transaction. An unreadable list stops
  // the add before anything is written.
  auto [dashId, listText, err] = StmtSelectDashByName(dashName);
  if (err) return {0, 0, err};
  auto [list, listErr] = ReadGraphList(dashId, listText, "AddGraphToDash");
  if (listErr) return {0, 0, listErr};
  std::uint64_t graphId = 0;
  util::Error txErr = RunInTx(db_, "AddGraphToDash", [&, dashId = dashId, &list = list](Tx& tx) -> util::Error {
    auto [ids, e] = AddGraphsToDash(tx, {g}, dashId);
    if (e) return e;
    // AddGraphsToDash is given one graph, so its single id is the front. It is appended, so the
    // new graph comes last on the dashboard.
    graphId = ids.front();
    list.push_back(graphId);
    // The list is written back whole, then the dashboard is marked modified. An error in either
    // step is returned from the lambda, and RunInTx reports it as txErr.
    if (util::Error e2 = StoreGraphList(tx, csvUint64(list), dashId)) return e2;
    return SetDashModified(tx, dashId, true);
  });
  if (txErr) return {0, 0, txErr};
  // graphId may already be set when a later step failed, but it is returned only on success.
  return {dashId, graphId, {}};
}

std::pair<models::Graph, util::Error> DashboardTable::GraphByNames(const std::string& dashName,
                                                                 const std::string& graphName) {
  sqlite::Statement& s = Prepared(Stmt::kGetGraphByNames);
  auto use = s.Use();
  // Binds dashName and graphName to the statement's two parameters in that order.
  s.BindAll(dashName, graphName);
  models::Graph found;
  bool any = false;
  util::Error scanErr;
  RowsEnd end = EachRow(s, [&] {
    models::Graph g;
    // Returning false ends the row loop at the first row that fails to scan, and scanErr keeps
    // why.
    if ((scanErr = ScanGraphRow(s, &g))) return false;
    found = std::move(g);  // several of that name: the last one read
    any = true;
    return true;
  });
  // The checks run in this order: a query error (ErrDatabase), then a scan error, then an
  // iteration error, whose driver message comes back in a new error.
  if (end.query) {
    Logf("stmtGetGraphByNames: {}", end.query);
    return {{}, ErrDatabase};
  }
  if (scanErr) return {{}, scanErr};
  if (end.iter) {
    Logf("stmtGetGraphByNames: iter: {}", end.iter);
    return {{}, util::Error::New(end.iter.message)};
  }
  // Zero rows: the dashboard or the graph name does not exist.
  if (!any) {
    Logf("stmtGetGraphByNames: not found dash=[{}], graph=[{}]", dashName, graphName);
    return {{}, ErrNotFound};
  }
  return {std::move(found), {}};
}

std::pair<std::uint64_t, util::Error> DashboardTable::RemoveGraph(Tx& tx, std::uint64_t graphId) {
  auto [dashId, listText, e] = StmtSelectDashByGraphId(tx, graphId);
  if (e) return {0, e};
  // The list is checked before the row is deleted, so an unreadable list leaves the graph in
  // place.
  auto [list, listErr] = ReadGraphList(dashId, listText, "DeleteGraph");
  if (listErr) return {0, listErr};
  if (util::Error e2 = StmtDeleteGraph(tx, graphId)) return {0, e2};
  // The remove-erase drops every occurrence of the id. For example, [4, 9, 4] without 4 becomes
  // [9]; a list without the id is written back unchanged.
  list.erase(std::remove(list.begin(), list.end(), graphId), list.end());
  if (util::Error e3 = StoreGraphList(tx, csvUint64(list), dashId)) return {0, e3};
  // Returns the dashboard's id so that the caller knows which dashboard changed.
  if (util::Error e4 = SetDashModified(tx, dashId, true)) return {0, e4};
  return {dashId, {}};
}

std::tuple<std::vector<std::string>, std::vector<std::string>, std::vector<std::string>, std::vector<std::string>,
           util::Error>
DashboardTable::GetGraphAddInfo() {
  auto [servers, services, err] = StmtGetSourceNames();
  if (err) return {{}, {}, {}, {}, err};
  // The dashboard names come with a type: type 1 goes to groups, and every other type goes to
  // users.
  auto [rows, err2] = ReadNames(Prepared(Stmt::kGetDashNames), "stmtGetDashNames", true, 200);
  if (err2) return {{}, {}, {}, {}, err2};
  std::vector<std::string> groups, users;
  groups.reserve(100);
  users.reserve(100);
  for (NamedRow& r : rows) (r.type == 1 ? groups : users).push_back(std::move(r.name));
  return {std::move(servers), std::move(services), std::move(groups), std::move(users), {}};
}

std::tuple<std::vector<std::string>, std::vector<std::string>, util::Error> DashboardTable::GetSourceNames() {
  return StmtGetSourceNames();
}

std::pair<std::vector<std::string>, util::Error> DashboardTable::GraphNamesOfDash(const std::string& name) {
  sqlite::Statement& s = Prepared(Stmt::kGetGraphNamesOfDash);
  // The name is bound here; ReadNames then steps the statement, reading only its first column.
  s.BindAll(name);
  auto [rows, err] = ReadNames(s, "stmtGetGraphNamesOfDash", false, 30);
  if (err) return {{}, err};
  std::vector<std::string> names;
  names.reserve(rows.size());
  // The types are all 0 here (withType false), so only the names are kept.
  for (NamedRow& r : rows) names.push_back(std::move(r.name));
  return {std::move(names), {}};
}

std::pair<std::vector<models::ThresholdInfo>, util::Error> DashboardTable::GetThresholdInfo() {
  std::vector<models::ThresholdInfo> out;
  out.reserve(10000);
  sqlite::Statement& s = Prepared(Stmt::kGetThresholdInfo);
  auto use = s.Use();
  // Column 4 holds a graph's metrics JSON. One entry is made per metric with thresholds, so a
  // graph with three metrics, two of them with thresholds, gives two entries that share the graph
  // and dashboard columns. A decode error ends the whole read with ErrDatabase.
  util::Error err = ReadRows(s, RowsLog::Named("stmtGetThresholdInfo"), [&]() -> util::Error {
    std::vector<models::GraphMetric> metrics;
    if (util::Error e = util::json::Decode(s.ColumnText(4), &metrics)) {
      Logf("stmtGetThresholdInfo: json: {}", e);
      return ErrDatabase;
    }
    for (models::GraphMetric& m : metrics) {
      if (m.Thresholds.empty()) continue;
      models::ThresholdInfo t;
      t.GraphId = s.ColumnUint64(0);
      t.GraphType = s.ColumnUint64(1);
      t.Interval = s.ColumnUint64(2);
      t.PlotType = s.ColumnUint64(3);
      t.GraphName = s.ColumnText(5);
      t.DashId = s.ColumnUint64(6);
      t.DashType = s.ColumnUint64(7);
      t.DashName = s.ColumnText(8);
      t.Metric = std::move(m);
      out.push_back(std::move(t));
    }
    return {};
  });
  if (err) return {{}, err};
  return {std::move(out), {}};
}

}  // namespace dal
