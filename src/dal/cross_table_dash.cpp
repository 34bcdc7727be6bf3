// The operations across table families on dashboards and graphs
// (cross_table_ops.h): the name check of a new or renamed dashboard, graphs
// whose alert rows and dashboard totals follow, a graph made from a series,
// the graph names of a dashboard or else a source's metrics, and the breach
// reports whose history names the dashboard. Storage thread only.
#include "dal/cross_table_ops.h"

#include <optional>

#include "dal/alert_state.h"
#include "dal/dashboards.h"
#include "dal/series_table.h"
#include "dal/store_ops.h"
#include "dal/tx.h"
#include "util/log.h"

namespace dal {

using util::Logf;

// ---- Dashboards ----

std::tuple<std::uint64_t, std::vector<std::uint64_t>, util::Error> CrossTableOps::CreateDash(const models::Dashboard& d) {
  if (!d.IsValid(false)) {
    Logf("CreateDash: bad input");
    return {0, {}, ErrBadInput};
  }
  if (!NameFreeForEntity(d.Name)) return {0, {}, ErrAlreadyExists};
  std::uint64_t dashId = 0;
  std::vector<std::uint64_t> ids;
  util::Error err = RunInTx(db_, "CreateDash", [&](Tx& tx) {
    auto [id, gids, e] = f_.dashboards.CreateDashInTx(tx, d);
    dashId = id;
    ids = std::move(gids);
    return e;
  });
  if (err) return {0, {}, err};
  return {dashId, std::move(ids), {}};
}

util::Error CrossTableOps::RenameDash(std::uint64_t id, const std::string& name) {
  if (id == 0 || name.empty()) {
    Logf("RenameDash: bad input");
    return ErrBadInput;
  }
  if (!NameFreeForEntity(name)) return ErrAlreadyExists;
  return RunInTx(db_, "RenameDash", [&](Tx& tx) { return f_.dashboards.RenameUserDash(tx, id, name); });
}

util::Error CrossTableOps::ReplaceGraphsInDash(std::uint64_t dashId, const std::vector<models::Graph>& graphs) {
  if (dashId == 0) {
    Logf("ReplaceGraphsInDash: bad input: dashId is 0");
    return ErrBadInput;
  }
  for (const models::Graph& g : graphs) {
    if (!g.IsValid(false)) {
      Logf("ReplaceGraphsInDash: bad graph {}", ops::FormatGraphPlusV(g));
      return ErrBadInput;
    }
  }
  return RunInTx(db_, "ReplaceGraphsInDash", [&](Tx& tx) { return ReplaceDashGraphs(tx, dashId, graphs); });
}

// ---- Graphs ----

util::Error CrossTableOps::UpdateGraph(const models::Graph& g) {
  if (!g.IsValid(true)) {
    Logf("UpdateGraph: bad input");
    return ErrBadInput;
  }
  std::string metrics;
  if (util::Error e = ops::EncodeMetrics(g.Metrics, &metrics)) {
    Logf("UpdateGraph: json marshal: {}", e);
    return e;
  }
  return RunInTx(db_, "UpdateGraph", [&](Tx& tx) -> util::Error {
    auto [stored, storedMetrics, e] = f_.dashboards.GraphRow(g.Id);
    if (e) return e;
    // An id that names no graph would change nothing: say so rather than succeed.
    if (!stored) {
      Logf("UpdateGraph: no graph with id [{}]", g.Id);
      return ErrNotFound;
    }
    // Stored metrics that cannot be read were never evaluated: none to follow.
    if (util::json::Decode(storedMetrics, &stored->Metrics)) stored->Metrics.clear();
    if (util::Error e2 = f_.dashboards.UpdateGraphRow(tx, g, metrics)) return e2;
    return f_.alerts.AlertRowFollowsMetrics(*stored, g.Metrics, tx);
  });
}

std::pair<std::uint64_t, util::Error> CrossTableOps::AddGraph(const std::string& graphName,
                                                              const std::string& sourceName,
                                                              const std::string& dashName) {
  auto [toAdd, findErr] = f_.dashboards.GraphByNames(sourceName, graphName);
  if (findErr == ErrNotFound) {
    auto [seriesId, e] = f_.series.SeriesId(sourceName, graphName);
    if (e) {
      Logf("AddGraph: source [{}] also has no series [{}]", sourceName, graphName);
      return {0, ErrNotFound};
    }
    toAdd = models::Graph{};
    toAdd.Name = sourceName + " - " + graphName;
    models::GraphMetric m;
    m.SourceType = 0;
    m.Source = sourceName;
    m.Metric = graphName;
    toAdd.Metrics.push_back(std::move(m));
  } else if (findErr) {
    return {0, findErr};
  }
  auto [dashId, graphId, err] = f_.dashboards.AddGraphToDash(dashName, toAdd);
  if (err) return {0, err};
  return {graphId, {}};
}

util::Error CrossTableOps::DeleteGraph(std::uint64_t graphId) {
  if (graphId == 0) {
    Logf("DeleteGraph: bad input");
    return ErrBadInput;
  }
  return RunInTx(db_, "DeleteGraph", [&](Tx& tx) -> util::Error {
    auto [dashId, e] = f_.dashboards.RemoveGraph(tx, graphId);
    if (e) return e;
    // The graph's alert row went with it; its dashboard's totals follow.
    return f_.alerts.RefreshDashAlertTotals(dashId, tx);
  });
}

std::pair<std::vector<std::string>, util::Error> CrossTableOps::GetGraphsNamesOfDash(const std::string& name) {
  auto [names, err] = f_.dashboards.GraphNamesOfDash(name);
  if (err) return {{}, err};
  if (!names.empty()) return {std::move(names), {}};
  return f_.series.GetMetricsForSource(name);
}

// ---- Breach reports ----

util::Error CrossTableOps::ReportAlertStatus(const models::Graph& g, const models::GraphBreachInfo& e) {
  return f_.alerts.ReportAlertStatus(g, e, [this](std::uint64_t dashId) -> std::optional<std::string> {
    auto [dash, listText, err] = f_.dashboards.DashRow(nullptr, dashId);
    if (err) return std::nullopt;
    return std::move(dash.Name);
  });
}

}  // namespace dal
