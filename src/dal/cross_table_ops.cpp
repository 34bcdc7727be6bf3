// The operations across table families (cross_table_ops.h): the name checks,
// the graph metrics that follow deleted sources and series, services,
// sources and series. Storage thread only.
#include "dal/cross_table_ops.h"

#include <chrono>

#include "dal/alert_state.h"
#include "dal/conventions.h"
#include "dal/dal.h"
#include "dal/dashboards.h"
#include "dal/series_queries.h"
#include "dal/series_table.h"
#include "dal/services.h"
#include "dal/source_groups.h"
#include "dal/sources.h"
#include "dal/store_ops.h"
#include "dal/tx.h"
#include "util/clock.h"
#include "util/duration.h"
#include "util/log.h"

namespace dal {

using util::Logf;

// ---- Name checks ----

bool CrossTableOps::NameFreeForService(const std::string& name) {
  // Only a successful read counts as taken; any error from the group lookup, not found or not,
  // lets the check go on.
  auto [group, err] = f_.sourceGroups.SourceGroupRow(name);
  if (!err) {
    Logf("cannot create/update service named [{}] because a source group exists with the same name", name);
    return false;
  }
  // Any result other than ErrNotFound counts as taken, including a failed lookup.
  if (f_.sources.CheckSourceExists(name) != ErrNotFound) {
    Logf("cannot create/update service named [{}] because a source exists with the same name", name);
    return false;
  }
  if (f_.dashboards.CheckUserDash(name) != ErrNotFound) {
    Logf("cannot create/update entity named [{}] because a custom dashboard exists with the same name", name);
    return false;
  }
  return true;
}

// Unlike NameFreeForService, this checks services instead of source groups. A source group's own
// name is therefore not checked against other groups here.
bool CrossTableOps::NameFreeForEntity(const std::string& name) {
  if (f_.sources.CheckSourceExists(name) != ErrNotFound) {
    Logf("cannot create/update entity named [{}] because a source exists with the same name", name);
    return false;
  }
  if (f_.services.CheckServiceExists(name) != ErrNotFound) {
    Logf("cannot create/update entity named [{}] because a service exists with the same name", name);
    return false;
  }
  if (f_.dashboards.CheckUserDash(name) != ErrNotFound) {
    Logf("cannot create/update entity named [{}] because a custom dashboard exists with the same name", name);
    return false;
  }
  return true;
}

// Whether the source that bears a service's name belongs to someone else: a
// host may report under the name of a service added earlier (intake never
// looks at the service table). Such a source, with its dashboard, series and
// graph metrics, is no concern of the service operations. No source at all
// (a service not yet collected) is no other owner.
std::pair<bool, util::Error> CrossTableOps::NameHeldByServer(const std::string& name, Tx& tx, const char* op) {
  // Read inside tx, so the answer matches the rows the caller's transaction is about to change.
  auto [src, err] = f_.sources.SourceRow(name, &tx);
  if (err == ErrNotFound) return {false, {}};
  if (err) return {false, err};
  // A source of the service type under this name is the service's own, so the caller goes on to
  // treat it.
  if (src.SubType == models::kSourceTypeService) return {false, {}};
  Logf("{}: source [{}] is a server, not the service: it is left as it is", op, name);
  return {true, {}};
}

// ---- Graphs that follow ----

namespace {

// Removes the metrics that drop matches from every graph, each graph's alert
// row following; fname names the step in its log lines.
template <typename Drop>
util::Error DropGraphMetrics(DashboardTable& dashboards, AlertTable& alerts, Tx& tx, const char* fname, Drop drop) {
  // Timed only for the debug log line at the end.
  auto start = std::chrono::steady_clock::now();
  // Every graph is loaded inside tx and scanned, so the cost grows with the number of graphs.
  auto [graphs, err] = dashboards.AllGraphs(&tx);
  if (err) return err;
  for (const models::Graph& g : graphs) {
    std::vector<models::GraphMetric> kept;
    kept.reserve(g.Metrics.size());
    for (const models::GraphMetric& m : g.Metrics) {
      if (!drop(m)) kept.push_back(m);
    }
    // A graph with nothing dropped is not rewritten and its alert row is left alone.
    if (kept.size() == g.Metrics.size()) continue;
    std::string text;
    if (util::Error e = ops::EncodeMetrics(kept, &text, true)) {
      Logf("{}: json marshal error: {}", fname, e);
      return e;
    }
    if (util::Error e = dashboards.UpdateGraphMetrics(g.Id, text, tx)) return e;
    // g still holds the old metrics, so the alert row is brought from g.Metrics to kept.
    if (util::Error e = alerts.AlertRowFollowsMetrics(g, kept, tx)) return e;
  }
  if (Debug()) Logf("{}: took {}", fname, util::FormatDuration(std::chrono::steady_clock::now() - start));
  return {};
}

}  // namespace

util::Error CrossTableOps::DeleteReferringGraphMetrics(const std::string& name, Tx& tx) {
  // Matches on the source name alone, so every metric from that source or group name is removed.
  return DropGraphMetrics(f_.dashboards, f_.alerts, tx, "deleteReferringGraphs",
                          [&](const models::GraphMetric& m) { return m.Source == name; });
}

util::Error CrossTableOps::DeleteReferringSeriesMetrics(const std::string& source, const std::string& metric,
                                                        Tx& tx) {
  // Matches source and metric together. Other metrics of the same source stay.
  return DropGraphMetrics(f_.dashboards, f_.alerts, tx, "deleteReferringGraphMetricsSM",
                          [&](const models::GraphMetric& m) { return m.Source == source && m.Metric == metric; });
}

// The new graphs are stored first, then the dashboard totals are recomputed from the alert rows
// that remain.
util::Error CrossTableOps::ReplaceDashGraphs(Tx& tx, std::uint64_t dashId, const std::vector<models::Graph>& graphs) {
  if (util::Error e = f_.dashboards.ReplaceGraphsInTx(tx, dashId, graphs)) return e;
  // The old graphs' alert rows went with them; the totals follow at once.
  return f_.alerts.RefreshDashAlertTotals(dashId, tx);
}

// ---- Services ----

util::Error CrossTableOps::AddService(const models::Service& s) {
  if (!s.IsValid()) {
    Logf("AddService: bad input: {}", ServiceTable::FormatForLog(s));
    return ErrBadInput;
  }
  // The name check runs before the transaction opens. A source group, a source or a user dashboard
  // of that name refuses the service.
  if (!NameFreeForService(s.Name)) return ErrAlreadyExists;
  util::Error err = RunInTx(db_, "AddService", [&](Tx& tx) { return f_.services.InsertServiceRow(s, tx); });
  if (err) return err;
  Logf("service [{}] of type [{}] added successfully", s.Name, s.Type);
  return {};
}

util::Error CrossTableOps::UpdateService(const std::string& name, const models::Service& s) {
  if (name.empty() || !s.IsValid()) {
    Logf("UpdateService: bad input");
    return ErrBadInput;
  }
  // The name check runs only on a rename. An unchanged name passes even when the service's own
  // source bears it.
  bool rename = s.Name != name;
  if (rename && !NameFreeForService(s.Name)) return ErrAlreadyExists;
  util::Error err = RunInTx(db_, "UpdateService", [&](Tx& tx) -> util::Error {
    if (util::Error e = f_.services.UpdateServiceRow(name, s, tx)) return e;
    if (!rename) return {};
    auto [heldByServer, e0] = NameHeldByServer(name, tx, "UpdateService");
    // When a server holds the old name, only the service row is renamed and nothing else is
    // touched. An error from the check is returned instead.
    if (e0 || heldByServer) return e0;
    // ErrNotFound is tolerated for the dashboard, the source row and the system graphs, since a
    // service not yet collected has none. Any error from the graph-metric rename still fails the
    // transaction.
    if (util::Error e = f_.dashboards.RenameSysDash(tx, name, s.Name); e && e != ErrNotFound) return e;
    if (util::Error e = f_.sources.RenameSource(name, s.Name, tx); e && e != ErrNotFound) return e;
    if (util::Error e = f_.dashboards.UpdateReferringGraphs(name, s.Name, tx)) return e;
    if (util::Error e = f_.sources.RenameSourceInSysGraphs(name, s.Name, tx); e && e != ErrNotFound) return e;
    return {};
  });
  if (err) return err;
  Logf("service [{}] updated to [{}] type [{}] successfully", name, s.Name, s.Type);
  return {};
}

util::Error CrossTableOps::DeleteService(const std::string& name) {
  if (name.empty()) {
    Logf("DeleteService: bad input");
    return ErrBadInput;
  }
  // Only a clear ErrNotFound stops here; a failed lookup goes on to the transaction.
  if (f_.services.CheckServiceExists(name) == ErrNotFound) {
    Logf("DeleteService: service table entry [{}] does not exist", name);
    return ErrNotFound;
  }
  std::vector<std::uint64_t> seriesIds;
  // Stays -1 unless DeleteSourceDash sets a row count, and the count is logged only when it was
  // set.
  std::int64_t dashRows = -1;
  util::Error err = RunInTx(db_, "DeleteService", [&](Tx& tx) -> util::Error {
    auto [heldByServer, e0] = NameHeldByServer(name, tx, "DeleteService");
    if (e0) return e0;
    // A server holding the name keeps its source, series, dashboard and graphs; only the service
    // row goes.
    if (heldByServer) return f_.services.DeleteServiceRow(name, tx);
    // The series ids are read before their rows are deleted, so their files can be scheduled for
    // deletion after the commit.
    auto [ids, e] = f_.series.IdsOfSource(tx, name);
    if (e) return e;
    seriesIds = std::move(ids);
    if (util::Error e2 = f_.dashboards.DeleteSourceDash(tx, name, &dashRows)) return e2;
    if (util::Error e3 = f_.sources.DeleteServiceSource(name, tx)) return e3;
    if (util::Error e4 = f_.services.DeleteServiceRow(name, tx)) return e4;
    return DeleteReferringGraphMetrics(name, tx);
  });
  if (err) return err;
  if (dashRows >= 0) Logf("stmtDeleteSourceDash: deleted dash for source [{}], rows={}", name, dashRows);
  // Only once the rows are gone for good do their files follow.
  f_.series.ScheduleSeriesFileDeletion(seriesIds);
  Logf("service [{}] deleted successfully", name);
  return {};
}

// ---- Sources ----

util::Error CrossTableOps::UpdateSourceSysGraphsAndDash(const std::string& name, std::uint64_t sourceType,
                                                        const std::vector<models::Graph>& graphs) {
  // Only source types 0 and 1 are accepted.
  if (name.empty() || sourceType > 1) {
    Logf("UpdateSourceSysGraphsAndDash: bad input");
    return ErrBadInput;
  }
  // A source seen for the first time has no row yet: the report creates it.
  auto [dashId, storedText, err] = f_.sources.SysGraphsRow(name, true);
  std::vector<models::Graph> stored;
  bool isNew = false;
  if (err == ErrNotFound) {
    isNew = true;
    dashId = 0;
  } else if (err) {
    return err;
  } else if (!storedText.empty()) {
    if (util::Error e = util::json::Decode(storedText, &stored)) return e;
  }
  // The system graphs are written when the source is new or when the stored list differs from the
  // reported one.
  bool store = isNew || !models::Equals(stored, graphs);
  // A dashboard is made for a new source or for one whose row holds no dashboard id.
  bool create = isNew || dashId == 0;
  bool replace = false;
  // A listed id that names no graph (left by a damaged or older file) would
  // fail every read of the dashboard: the report drops it from the list.
  bool dropStale = false;
  std::vector<std::uint64_t> kept;
  if (dashId != 0) {
    auto [dash, stale, e1] = f_.dashboards.ReadDashWithGraphs(dashId);
    if (e1) return e1;
    const std::vector<models::Graph>& current = dash.Graphs;
    auto [modified, e2] = f_.dashboards.GetDashModified(dashId);
    if (e2) return e2;
    // The dashboard's graphs are replaced only when they differ from the report and the dashboard
    // is not marked modified, so user edits are kept.
    replace = !models::Equals(current, graphs) && !modified;
    for (std::uint64_t id : stale) {
      Logf("UpdateSourceSysGraphsAndDash: dash [{}] lists graph [{}] that does not exist: dropped from its list",
           dashId, id);
    }
    // Stale ids are dropped on their own only when no replacement follows, because a replacement
    // rewrites the whole list.
    dropStale = !stale.empty() && !replace;
    // current holds only graphs that could be read, so kept omits the stale ids.
    for (const models::Graph& g : current) kept.push_back(g.Id);
  }
  // With nothing to do, no transaction opens. An example is a known source with the same graphs,
  // an unmodified dashboard and no stale ids.
  if (!store && !create && !replace && !dropStale) return {};

  std::string text;
  if (util::Error e = ops::EncodeGraphList(graphs, &text)) {
    Logf("UpdateSourceSysGraphsAndDash: source [{}]: json marshal: {}", name, e);
    return e;
  }
  // dashId is copied into the closure for the replace and drop steps.
  return RunInTx(db_, "UpdateSourceSysGraphsAndDash", [&, dashId = dashId](Tx& tx) -> util::Error {
    if (isNew) {
      if (util::Error e = f_.sources.InsertSourceRow(name, sourceType, util::UnixNow(), false, tx)) return e;
    }
    if (store) {
      if (util::Error e = f_.sources.StoreSysGraphs(name, text, tx)) return e;
    }
    if (create) {
      models::Dashboard d;
      d.Name = name;
      d.DashType = models::kDashSource;
      d.Graphs = graphs;
      auto [newId, ids, e] = f_.dashboards.CreateDashInTx(tx, d);
      if (e) return e;
      // create returns here, after storing the new dashboard's id on the source. replace and
      // dropStale are false in that case, since both need a nonzero dashId.
      return f_.sources.StoreDashId(name, newId, tx);
    }
    if (replace) return ReplaceDashGraphs(tx, dashId, graphs);
    // Rewrites the list text from kept. For current ids {4, 9} with 7 stale, it stores "4,9".
    if (dropStale) return f_.dashboards.StoreGraphList(tx, csvUint64(kept), dashId);
    return {};
  });
}

util::Error CrossTableOps::ResetSource(const std::string& name) {
  if (name.empty()) {
    Logf("ResetSource: bad input");
    return ErrBadInput;
  }
  // Read before the transaction opens; a source that cannot be read returns that error.
  auto [dashId, text, err] = f_.sources.SysGraphsRow(name);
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
    if (util::Error e = ReplaceDashGraphs(tx, dashId, graphs)) return e;
    // Clearing the modified mark lets later reports replace this dashboard's graphs again.
    return f_.dashboards.SetDashModified(tx, dashId, false);
  });
  if (txErr) return txErr;
  Logf("ResetSource: reset dash for source [{}]", name);
  return {};
}

util::Error CrossTableOps::DeleteServer(const std::string& name) {
  if (name.empty()) {
    Logf("DeleteServer: bad input");
    return ErrBadInput;
  }
  // Only a clear ErrNotFound stops here; a failed lookup goes on to the transaction.
  if (f_.sources.CheckServerExists(name) == ErrNotFound) {
    Logf("DeleteServer: server source [{}] does not exist", name);
    return ErrNotFound;
  }
  std::vector<std::uint64_t> seriesIds;
  std::int64_t dashRows = -1;
  util::Error err = RunInTx(db_, "DeleteServer", [&](Tx& tx) -> util::Error {
    auto [ids, e] = f_.series.IdsOfSource(tx, name);
    if (e) return e;
    seriesIds = std::move(ids);
    if (util::Error e2 = f_.dashboards.DeleteSourceDash(tx, name, &dashRows)) return e2;
    if (util::Error e3 = f_.sources.DeleteServerSource(name, tx)) return e3;
    // Every graph metric whose source is the server's name is removed, each graph's alert row
    // following.
    return DeleteReferringGraphMetrics(name, tx);
  });
  if (err) return err;
  if (dashRows >= 0) Logf("stmtDeleteSourceDash: deleted dash for source [{}], rows={}", name, dashRows);
  // Only once the rows are gone for good do their files follow.
  f_.series.ScheduleSeriesFileDeletion(seriesIds);
  Logf("server source [{}] deleted successfully", name);
  return {};
}

// ---- Series ----

std::pair<int, util::Error> CrossTableOps::Check(int kind, const std::string& name, const std::string& metric) {
  // kind 0 asks about a series and kind 1 about a source group; any other kind is bad input.
  if ((kind != 0 && kind != 1) || name.empty() || metric.empty()) {
    Logf("Check: bad input");
    return {0, ErrBadInput};
  }
  if (kind == 1) {
    auto [row, err] = f_.sourceGroups.SourceGroupRow(name);
    // For a group, 1 means no group of that name and 0 means one exists. A failed lookup also
    // returns 0, with its error.
    if (err == ErrNotFound) return {1, {}};
    return {0, err};
  }
  // For a series, 0 means the series exists, 2 means the source exists without that metric, and 1
  // means neither exists.
  auto [id, err] = f_.series.SeriesId(name, metric);
  if (!err) return {0, {}};
  if (err != ErrNotFound) return {0, err};
  util::Error srcErr = f_.sources.SourceRow(name, nullptr).second;
  if (!srcErr) return {2, {}};
  if (srcErr == ErrNotFound) return {1, {}};
  return {0, srcErr};
}

std::pair<std::vector<std::string>, util::Error> CrossTableOps::GetMetricsForSourceGroup(const std::string& group) {
  auto [row, err] = f_.sourceGroups.SourceGroupRow(group);
  if (err) return {{}, err};
  // A refusal from BeginPatternRead returns its error with no metrics.
  if (util::Error refused = BeginPatternRead(group, row.sgType, row.config)) return {{}, refused};
  return f_.series.MetricsOfGroup(group, row.sgType, row.config);
}

util::Error CrossTableOps::DeleteSeries(const std::string& source, const std::string& metric) {
  if (source.empty() || metric.empty()) {
    Logf("DeleteSeries: bad input");
    return ErrBadInput;
  }
  auto [id, err] = f_.series.SeriesId(source, metric);
  // Only a missing series is logged; every error, that one included, is returned.
  if (err == ErrNotFound) Logf("DeleteSeries: no series for source [{}] and metric [{}]", source, metric);
  if (err) return err;
  util::Error txErr = RunInTx(db_, "DeleteSeries", [&, id = id](Tx& tx) -> util::Error {
    if (util::Error e = f_.series.DeleteSeriesRow(tx, id)) return e;
    // The series row and every graph metric naming this source and metric go in the same
    // transaction.
    return DeleteReferringSeriesMetrics(source, metric, tx);
  });
  if (txErr) return txErr;
  // The file is scheduled only after the commit, so a failed deletion leaves it in place.
  f_.series.ScheduleSeriesFileDeletion({id});
  Logf("series for source [{}] and metric [{}] deleted successfully", source, metric);
  return {};
}

std::tuple<std::vector<std::uint64_t>, bool, util::Error> CrossTableOps::ResolveGroup(const SeriesQuery& q) {
  if (SeriesTable::RefuseGroupQuery(q)) return {{}, false, ErrBadInput};
  auto [row, err] = f_.sourceGroups.SourceGroupRow(q.source);
  // No group of that name is not an error: found is false with empty ids, and QueryGroup returns
  // no points.
  if (err == ErrNotFound) return {{}, false, util::Error{}};
  if (err) return {{}, false, err};
  if (util::Error refused = BeginPatternRead(q.source, row.sgType, row.config)) return {{}, false, refused};
  return f_.series.GroupSeriesIds(q, row.sgType, row.config);
}

std::tuple<std::vector<Datapoint>, bool, util::Error> CrossTableOps::QueryGroup(const SeriesQuery& q) {
  auto [ids, found, err] = ResolveGroup(q);
  // Series files are read only for a group that was found and resolved without error.
  if (err || !found) return {std::vector<Datapoint>{}, found, err};
  return ReadSeriesGroup(f_.series.Files(), ids, q);
}

}  // namespace dal
