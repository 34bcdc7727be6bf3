// Alert state: per-graph breach counts and status lists, per-dashboard
// totals, the down list, the history entries of breach changes, and the
// readers the web pages use.
#include "dal/alert_state.h"

#include <array>
#include <chrono>
#include <optional>
#include <string_view>

#include "dal/alert_db.h"
#include "dal/dal.h"
#include "dal/store_ops.h"
#include "dal/tx.h"
#include "util/log.h"

namespace dal {

using namespace ops;
using util::Logf;

namespace {

// 2 with criticals, else 1 with warnings, else 0.
std::uint64_t AlertLevel(std::uint64_t nwarn, std::uint64_t ncrit) {
  if (ncrit > 0) return 2;
  if (nwarn > 0) return 1;
  return 0;
}

// The numbers of warning, critical and no-data metrics in a status list.
struct BreachCounts {
  std::uint64_t warn = 0;
  std::uint64_t crit = 0;
  std::uint64_t down = 0;
  // No-data metrics count too, so a graph whose only problem is missing data still has "any".
  bool Any() const { return warn + crit + down > 0; }
};

// Each status value adds to at most one count; kBreachNone and unknown values add to none. For
// {CritUB, WarnLB, NoData, None} the counts are crit 1, warn 1, down 1.
BreachCounts CountBreaches(const std::vector<std::uint64_t>& status) {
  BreachCounts c;
  for (std::uint64_t t : status) {
    if (t == models::kBreachCritLB || t == models::kBreachCritUB) ++c.crit;
    if (t == models::kBreachWarnLB || t == models::kBreachWarnUB) ++c.warn;
    if (t == models::kBreachNoData) ++c.down;
  }
  return c;
}

// The two sums of an aggregate "SELECT TOTAL(nwarn), TOTAL(ncrit) ...",
// whose one row always exists: without it the read failed all the same
// (ErrDatabase, *err set only when the driver said why).
template <class... A>
std::tuple<std::uint64_t, std::uint64_t, util::Error> ReadTotals(sqlite::Statement& s, sqlite::SqlError* err,
                                                                 const A&... args) {
  // SQLite's TOTAL yields a floating value (0.0 when no row matches), hence ColumnDouble and the
  // cast.
  std::uint64_t nwarn = 0, ncrit = 0;
  util::Error e = ReadRow(s, err, [&] {
    nwarn = static_cast<std::uint64_t>(s.ColumnDouble(0));
    ncrit = static_cast<std::uint64_t>(s.ColumnDouble(1));
  }, args...);
  // Every failure, driver or missing row, becomes ErrDatabase with both sums zero.
  if (e) return {0, 0, ErrDatabase};
  return {nwarn, ncrit, {}};
}

std::vector<std::uint64_t> DecodeStatus(const std::string& text) {
  // Empty or malformed text decodes to an empty list, the same as no earlier status.
  return uncsvUint64(text).value_or(std::vector<std::uint64_t>{});
}

// Writes the history entries, in order, on the alert-history thread: one
// post for them all, so that a graph with many changes neither fills the
// queue nor waits for room once per entry. Nobody waits, and a post refused
// because storage is stopping drops the entries.
void PostHistoryEntries(const Queues& history, std::vector<models::AlertHistoryEntry> entries) {
  if (entries.empty()) return;
  // The entries are moved into the task, so they live until the alert-history thread runs it;
  // ReportEntry results are not looked at there.
  history.PostToAlert([entries = std::move(entries)](AlertDB& db) {
    for (const models::AlertHistoryEntry& entry : entries) db.ReportEntry(entry);
  });
}

// The index of each statement must equal its Stmt value, as named in the trailing comments; the
// static_assert checks only the count.
constexpr std::array<std::string_view, 15> kSql = {
    "SELECT ndown, ncrit, nwarn, status FROM alerts_graph WHERE graphid=?",  // kSelectAlertGraphStatus
    "INSERT OR REPLACE INTO alerts_graph (graphid, nwarn, ncrit, ndown, status) VALUES (?,?,?,?,?)",  // kUpdateAlertGraph
    "DELETE FROM alerts_graph WHERE graphid=?",  // kClearAlertGraph
    "SELECT TOTAL(nwarn), TOTAL(ncrit) FROM alerts_graph WHERE graphid IN (SELECT id FROM graph WHERE dashid=?)",  // kTotalForDash
    "SELECT graphid, nwarn, ncrit FROM alerts_graph WHERE graphid IN (SELECT id FROM graph WHERE dashid=?)",  // kAlertStatusForDash
    "SELECT TOTAL(nwarn), TOTAL(ncrit) FROM alerts_graph",  // kAlertStatusCount
    "SELECT graphid, nwarn, ncrit, status FROM alerts_graph WHERE nwarn > 0 OR ncrit > 0",  // kAlertStatusAllGraphs
    "SELECT alerts_dash.dashid, dash.name, alerts_dash.nwarn, alerts_dash.ncrit FROM alerts_dash JOIN dash WHERE dash.id = alerts_dash.dashid AND dash.type=?",  // kAlertStatusForDashes
    "INSERT OR REPLACE INTO alerts_dash (dashid, nwarn, ncrit) VALUES (?,?,?)",  // kUpdateAlertDash
    "DELETE FROM alerts_dash WHERE dashid=?",  // kClearAlertDash
    "DELETE FROM alerts_down",  // kClearAlertsDown
    "INSERT INTO alerts_down (source, last) SELECT name,last FROM source WHERE last<?",  // kUpdateAlertsDown
    "SELECT count(*) FROM alerts_down",  // kAlertDownCount
    "SELECT source, last FROM alerts_down ORDER BY source ASC",  // kAlertDown
    "SELECT last FROM alerts_down WHERE source=?",  // kAlertDownCheck
};

}  // namespace

bool AlertTable::Prepare() {
  static_assert(kSql.size() == static_cast<std::size_t>(Stmt::kCount));
  return stmts_.Prepare(db_, kSql);
}

// ---- statement wrappers ----

std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::string, util::Error> AlertTable::StmtSelectAlertGraphStatus(
    std::uint64_t graphId) {
  // ReadRow's ErrNotFound, a graph without an alert row, passes back unlogged; only ErrDatabase is
  // logged. The columns come back as ndown, ncrit, nwarn.
  sqlite::Statement& s = Prepared(Stmt::kSelectAlertGraphStatus);
  sqlite::SqlError err;
  std::uint64_t ndown = 0, ncrit = 0, nwarn = 0;
  std::string status;
  util::Error e = ReadRow(s, &err, [&] {
    ndown = s.ColumnUint64(0);
    ncrit = s.ColumnUint64(1);
    nwarn = s.ColumnUint64(2);
    status = s.ColumnText(3);
  }, graphId);
  if (e == ErrDatabase) Logf("stmtSelectAlertGraph: {}", err);
  return {ndown, ncrit, nwarn, std::move(status), e};
}

util::Error AlertTable::StmtUpdateAlertGraph(std::uint64_t graphId, std::uint64_t nwarn, std::uint64_t ncrit,
                                         std::uint64_t ndown, const std::string& status, Tx&) {
  // The Tx argument is unnamed and unused; it only demands that the caller already holds a
  // transaction.
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kUpdateAlertGraph), graphId, nwarn, ncrit, ndown, status)) {
    Logf("stmtUpdateAlertGraph: {}", err);
    return ErrDatabase;
  }
  return {};
}

util::Error AlertTable::StmtClearAlertGraph(std::uint64_t graphId, Tx&) {
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kClearAlertGraph), graphId)) {
    Logf("stmtClearAlertGraph: {}", err);
    return ErrDatabase;
  }
  return {};
}

std::tuple<std::uint64_t, std::uint64_t, util::Error> AlertTable::StmtTotalForDash(std::uint64_t dashId, Tx&) {
  sqlite::SqlError err;
  auto [nwarn, ncrit, e] = ReadTotals(Prepared(Stmt::kTotalForDash), &err, dashId);
  // err carries a message only when the driver failed; otherwise the row was missing.
  if (e) Logf("stmtTotalForDash: dash {}: {}", dashId, err ? err.message : "no row");
  return {nwarn, ncrit, e};
}

util::Error AlertTable::StmtUpdateAlertDash(std::uint64_t dashId, std::uint64_t nwarn, std::uint64_t ncrit, Tx&) {
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kUpdateAlertDash), dashId, nwarn, ncrit)) {
    Logf("stmtUpdateAlertDash: dash id {}: {}", dashId, err);
    return ErrDatabase;
  }
  return {};
}

util::Error AlertTable::StmtClearAlertDash(std::uint64_t dashId, Tx&) {
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kClearAlertDash), dashId)) {
    Logf("stmtClearAlertDash: {}", err);
    return ErrDatabase;
  }
  return {};
}

// Recomputes the dash totals from all its graphs' rows rather than adjusting them. ndown is not
// summed, so a dash whose graphs have only no-data metrics loses its dash row.
util::Error AlertTable::RefreshDashAlertTotals(std::uint64_t dashId, Tx& tx) {
  auto [nwarn, ncrit, err] = StmtTotalForDash(dashId, tx);
  if (err) return err;
  if (nwarn == 0 && ncrit == 0) return StmtClearAlertDash(dashId, tx);
  return StmtUpdateAlertDash(dashId, nwarn, ncrit, tx);
}

namespace {

// Whether two metrics of a graph draw the same series (thresholds aside).
bool SameSeries(const models::GraphMetric& a, const models::GraphMetric& b) {
  return a.SourceType == b.SourceType && a.Source == b.Source && a.Metric == b.Metric &&
         a.CombineType == b.CombineType;
}

}  // namespace

// g is the stored graph, and the saved status is indexed by its metrics; metrics is the new list.
// With old [A,B,A] and status [crit,none,warn], the new list [A,A,C] gets [crit,warn,none]: each A
// takes the first unused old A in order, and C gets none.
util::Error AlertTable::AlertRowFollowsMetrics(const models::Graph& g, const std::vector<models::GraphMetric>& metrics,
                                               Tx& tx) {
  auto [ndown, ncrit, nwarn, text, err] = StmtSelectAlertGraphStatus(g.Id);
  // Without an alert row there is no status to carry over, and nothing is written.
  if (err == ErrNotFound) return {};
  if (err) return err;
  const std::vector<std::uint64_t> prev = DecodeStatus(text);
  // Each metric that stays keeps its breach type (the first unused one of the
  // same series, in order); a new one has none until the next evaluation.
  std::vector<bool> used(g.Metrics.size(), false);
  std::vector<std::uint64_t> now;
  now.reserve(metrics.size());
  for (const models::GraphMetric& m : metrics) {
    std::uint64_t type = models::kBreachNone;
    for (std::size_t i = 0; i < g.Metrics.size(); ++i) {
      if (used[i] || !SameSeries(g.Metrics[i], m)) continue;
      used[i] = true;
      // A matched old metric beyond the end of the stored status gets kBreachNone.
      if (i < prev.size()) type = prev[i];
      break;
    }
    now.push_back(type);
  }
  // An unchanged status writes nothing and leaves the dash totals as they are.
  if (now == prev) return {};
  const BreachCounts c = CountBreaches(now);
  util::Error rowErr =
      c.Any() ? StmtUpdateAlertGraph(g.Id, c.warn, c.crit, c.down, csvUint64(now), tx) : StmtClearAlertGraph(g.Id, tx);
  if (rowErr) return rowErr;
  return RefreshDashAlertTotals(g.DashId, tx);
}

// ---- reports ----

util::Error AlertTable::ReportAlertStatus(const models::Graph& g, const models::GraphBreachInfo& e,
                                          const DashNameReader& dashNameOf) {
  // The breach info must have one entry per graph metric, since both are indexed together below.
  if (!g.IsValid(false) || e.Metrics.size() != g.Metrics.size()) {
    Logf("ReportAlertStatus: bad input (graph name [{}])", g.Name);
    return ErrBadInput;
  }
  std::vector<std::uint64_t> now = e.ToStatusArray();

  std::vector<std::uint64_t> prev;
  {
    // The read happens before the transaction; prev stays empty both for a missing row and for an
    // undecodable status.
    auto [ndown, ncrit, nwarn, status, err] = StmtSelectAlertGraphStatus(g.Id);
    if (err && err != ErrNotFound) return err;
    if (!err) prev = DecodeStatus(status);
  }

  const BreachCounts c = CountBreaches(now);
  std::string status = csvUint64(now);

  util::Error txErr = RunInTx(db_, "ReportAlertStatus", [&](Tx& tx) -> util::Error {
    // The delete is issued only when a previous status existed; a graph with no row and no
    // breaches writes nothing.
    if (c.Any()) {
      if (util::Error err = StmtUpdateAlertGraph(g.Id, c.warn, c.crit, c.down, status, tx)) return err;
    } else if (!prev.empty()) {
      if (util::Error err = StmtClearAlertGraph(g.Id, tx)) return err;
    }
    // Dash totals are refreshed on every report, changed or not.
    return RefreshDashAlertTotals(g.DashId, tx);
  });
  if (txErr) return txErr;

  auto at = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(e.At.time_since_epoch()).count());
  // One entry per metric whose breach type changed, all posted together in
  // metric order: at a graph's first evaluation that is each of its breaches.
  std::vector<models::AlertHistoryEntry> entries;
  std::optional<std::string> dashName;  // read at the first change; none when that read failed
  bool dashRead = false;
  for (std::size_t i = 0; i < now.size(); ++i) {
    // A metric index beyond the stored status counts as changed, so it gets an entry even when it
    // is kBreachNone, unless there was no stored status at all.
    if (i < prev.size() && prev[i] == now[i]) continue;
    if (prev.empty() && now[i] == models::kBreachNone) continue;
    if (!dashRead) {
      dashRead = true;
      // The dash name is read at most once per report and only when some metric changed. If that
      // read fails, every entry is dropped while the committed status write stands and success is
      // returned.
      dashName = dashNameOf(g.DashId);
    }
    if (!dashName) break;
    const models::GraphMetric& m = g.Metrics[i];
    models::AlertHistoryEntry_Breach b;
    b.Source = m.Source;
    b.SourceType = m.SourceType;
    b.CombineType = m.CombineType;
    b.Metric = m.Metric;
    b.GraphType = g.GraphType;
    b.Interval = g.Interval;
    b.GraphId = g.Id;
    b.GraphName = g.Name;
    b.DashId = g.DashId;
    b.DashName = *dashName;
    b.BreachType = now[i];
    b.Value = e.Metrics[i].Value;
    b.Threshold = e.Metrics[i].Threshold;
    models::AlertHistoryEntry entry;
    entry.At = at;
    entry.Breach = std::move(b);
    entries.push_back(std::move(entry));
  }
  PostHistoryEntries(history_, std::move(entries));
  return {};
}

util::Error AlertTable::UpdateAlertsDown(std::uint64_t cutoff) {
  // A zero cut-off is rejected.
  if (cutoff == 0) {
    Logf("UpdateAlertsDown: bad input");
    return ErrBadInput;
  }
  // The down list is rebuilt from scratch: emptied, then filled with the sources whose last is
  // older than cutoff. Both steps commit or fail together.
  return RunInTx(db_, "UpdateAlertsDown", [&](Tx&) -> util::Error {
    if (sqlite::SqlError err = Exec(Prepared(Stmt::kClearAlertsDown))) {
      Logf("stmtClearAlertsDown: {}", err);
      return ErrDatabase;
    }
    if (sqlite::SqlError err = Exec(Prepared(Stmt::kUpdateAlertsDown), cutoff)) {
      Logf("stmtUpdateAlertsDown: {}", err);
      return ErrDatabase;
    }
    return {};
  });
}

// ---- readers ----

std::pair<std::vector<models::AlertDown>, util::Error> AlertTable::GetAlertDown() {
  std::vector<models::AlertDown> out;
  sqlite::Statement& s = Prepared(Stmt::kAlertDown);
  auto use = s.Use();
  util::Error err =
      ReadRows(s, RowsLog::Named("stmtAlertDown"), [&] { out.push_back({s.ColumnText(0), s.ColumnUint64(1)}); });
  if (err) return {{}, err};
  return {std::move(out), {}};
}

std::pair<std::uint64_t, util::Error> AlertTable::GetAlertDownCount() {
  sqlite::Statement& s = Prepared(Stmt::kAlertDownCount);
  sqlite::SqlError err;
  std::uint64_t count = 0;
  // count(*) always yields one row, so a failure here means the read itself failed.
  if (ReadRow(s, &err, [&] { count = s.ColumnUint64(0); })) {
    Logf("stmtAlertDownCount: {}", err ? err.message : "no row");
    return {0, ErrDatabase};
  }
  return {count, {}};
}

std::pair<std::uint64_t, util::Error> AlertTable::CheckAlertDown(const std::string& source) {
  if (source.empty()) {
    Logf("CheckAlertDown: bad input");
    return {0, ErrBadInput};
  }
  sqlite::Statement& s = Prepared(Stmt::kAlertDownCheck);
  sqlite::SqlError err;
  std::uint64_t last = 0;
  // ErrNotFound means the source is not on the down list; otherwise last is the value copied from
  // its source row.
  util::Error e = ReadRow(s, &err, [&] { last = s.ColumnUint64(0); }, source);
  if (e == ErrDatabase) Logf("stmtAlertDownCheck: {}", err);
  return {last, e};
}

std::tuple<std::uint64_t, std::uint64_t, util::Error> AlertTable::GetAlertStatusCount() {
  sqlite::SqlError err;
  auto result = ReadTotals(Prepared(Stmt::kAlertStatusCount), &err);
  if (std::get<2>(result)) Logf("stmtAlertStatusCount: {}", err ? err.message : "no row");
  return result;
}

std::pair<std::vector<models::AlertingGraph>, util::Error> AlertTable::GetAllAlerts() {
  std::vector<models::AlertingGraph> out;
  sqlite::Statement& s = Prepared(Stmt::kAlertStatusAllGraphs);
  auto use = s.Use();
  // The query selects only graphs with warnings or criticals; graphs that are only no-data are
  // left out.
  util::Error err = ReadRows(s, RowsLog::Named("stmtAlertStatusAllGraphs"), [&] {
    models::AlertingGraph a;
    a.GraphId = s.ColumnUint64(0);
    a.Warn = s.ColumnUint64(1);
    a.Crit = s.ColumnUint64(2);
    a.Status = DecodeStatus(s.ColumnText(3));
    out.push_back(std::move(a));
  });
  if (err) return {{}, err};
  return {std::move(out), {}};
}

std::pair<std::vector<models::AlertingDash>, util::Error> AlertTable::GetAlertsForDashes(std::uint64_t dashType) {
  // Dash types 0 to 2 are accepted.
  if (dashType > 2) {
    Logf("GetAlertsForDashes: bad input");
    return {{}, ErrBadInput};
  }
  std::vector<models::AlertingDash> out;
  sqlite::Statement& s = Prepared(Stmt::kAlertStatusForDashes);
  auto use = s.Use();
  s.BindAll(dashType);
  util::Error err = ReadRows(s, RowsLog::Named("stmtAlertStatusForDashes"), [&] {
    models::AlertingDash a;
    a.DashId = s.ColumnUint64(0);
    a.DashName = s.ColumnText(1);
    a.Warn = s.ColumnUint64(2);
    a.Crit = s.ColumnUint64(3);
    out.push_back(std::move(a));
  });
  if (err) return {{}, err};
  return {std::move(out), {}};
}

std::pair<std::map<std::string, std::uint64_t>, util::Error> AlertTable::GetAlertStatusForDash(std::uint64_t dashId) {
  if (dashId == 0) {
    Logf("GetAlertStatusForDash: bad input");
    return {{}, ErrBadInput};
  }
  std::map<std::string, std::uint64_t> out;
  sqlite::Statement& s = Prepared(Stmt::kAlertStatusForDash);
  auto use = s.Use();
  s.BindAll(dashId);
  util::Error err = ReadRows(s, RowsLog::Named("stmtAlertStatusForDash"), [&] {
    // Graphs at level 0 are omitted; keys are the graph ids as decimal text.
    std::uint64_t level = AlertLevel(s.ColumnUint64(1), s.ColumnUint64(2));
    if (level > 0) out[std::to_string(s.ColumnUint64(0))] = level;
  });
  if (err) return {{}, err};
  return {std::move(out), {}};
}

std::pair<std::vector<std::uint64_t>, util::Error> AlertTable::GetAlertStatusForGraph(std::uint64_t graphId) {
  if (graphId == 0) {
    Logf("GetAlertStatusForGraph: bad input");
    return {{}, ErrBadInput};
  }
  auto [ndown, ncrit, nwarn, status, err] = StmtSelectAlertGraphStatus(graphId);
  // Unlike GetAlertLevelForGraph, a graph without a row gives ErrNotFound here.
  if (err) return {{}, err};
  return {DecodeStatus(status), {}};
}

std::pair<std::uint64_t, util::Error> AlertTable::GetAlertLevelForGraph(std::uint64_t graphId) {
  if (graphId == 0) {
    Logf("GetAlertLevelForGraph: bad input");
    return {0, ErrBadInput};
  }
  auto [ndown, ncrit, nwarn, status, err] = StmtSelectAlertGraphStatus(graphId);
  // A graph without an alert row is simply at level 0.
  if (err == ErrNotFound) return {0, {}};
  if (err) return {0, err};
  return {AlertLevel(nwarn, ncrit), {}};
}

}  // namespace dal
