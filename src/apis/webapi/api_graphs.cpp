// Web API: graphs, dashboards and alert checks. The dashboard and graph
// editors of the pages check metrics, save and evaluate graphs, list, create,
// rename and delete dashboards, add, copy, delete and reorder graphs and read
// a graph's alert level. Connection threads.
#include <string>
#include <vector>

#include "apis/store/wrappers.h"
#include "apis/webapi/handlers.h"
#include "apis/webapi/neighbours.h"
#include "apis/webapi/webapi.h"
#include "cal/metric_info.h"
#include "dal/errors.h"
#include "models/dashboards.h"
#include "models/patterns.h"
#include "util/json.h"
#include "util/log.h"

namespace apis {
namespace {

struct sourceMetric {
  std::uint64_t SourceType = 0;
  std::string Source;
  std::string Metric;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("stype", s.SourceType);
    v("source", s.Source);
    v("metric", s.Metric);
  }
};

struct checkRequest {
  std::vector<sourceMetric> Metrics;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("metrics", s.Metrics);
  }
};

struct checkResponse {
  util::json::List<std::uint64_t> Results;
  cal::MetricInfo MetricInfo;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("results", s.Results);
    v("metricInfo", s.MetricInfo);
  }
};

struct alertCheckResponse {
  std::vector<std::uint64_t> Status;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("alertStatus", s.Status, util::json::kOmitEmpty);
  }
};

struct alertUpdateRequest {
  std::uint64_t GraphId = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("graphid", s.GraphId);
  }
};

struct addToDashRequest {
  bool NewDash = false;
  std::string DashTitle;
  models::Graph Graph;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("newDash", s.NewDash);
    v("dashTitle", s.DashTitle);
    v("graph", s.Graph);
  }
  bool IsValid() const { return models::MatchesNamePattern(DashTitle) && Graph.IsValid(false); }
};

struct addToDashResponse {
  bool DashExists = false;
  std::uint64_t DashId = 0;
  std::uint64_t GraphId = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("dashExists", s.DashExists);
    v("dashId", s.DashId);
    v("graphId", s.GraphId);
  }
};

struct renameDashRequest {
  std::uint64_t DashId = 0;
  std::string NewName;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.DashId);
    v("name", s.NewName);
  }
};

struct deleteDashRequest {
  std::uint64_t DashId = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.DashId);
  }
};

struct deleteGraphRequest {
  std::uint64_t GraphId = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("graphid", s.GraphId);
  }
};

struct reorderGraphsRequest {
  std::uint64_t DashId = 0;
  std::vector<std::uint64_t> GraphIds;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("dashid", s.DashId);
    v("ids", s.GraphIds);
  }
};

struct createDashReq {
  std::string Name;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
  }
};

struct createDashResp {
  std::uint64_t DashId = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("dashid", s.DashId);
  }
};

struct graphAddInfoResp {
  Names Servers, Services, Sourcegroups, Dashes;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("servers", s.Servers);
    v("services", s.Services);
    v("sourcegroups", s.Sourcegroups);
    v("dashes", s.Dashes);
  }
};

struct graphNamesReq {
  std::string Dash;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("dash", s.Dash);
  }
};

struct graphNamesResp {
  Names Graphs;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("graphs", s.Graphs);
  }
};

struct graphAlertReq {
  std::uint64_t GraphId = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("gid", s.GraphId);
  }
};

struct graphAlertResp {
  std::uint64_t Level = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("level", s.Level);
  }
};

struct addGraphReq {
  std::string Graph, Source, DestDash;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("graph", s.Graph);
    v("source", s.Source);
    v("destdash", s.DestDash);
  }
};

struct addGraphResp {
  std::uint64_t GraphId = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("graphid", s.GraphId);
  }
};

// A dashboard without its graphs: the "graphs" member is left out.
struct dashInfo {
  std::uint64_t Id = 0;
  std::string Name;
  std::uint64_t DashType = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.Id);
    v("name", s.Name);
    v("type", s.DashType);
  }
};

struct getDashboardsResponse {
  std::vector<dashInfo> Dashboards;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("dashboards", s.Dashboards);
  }
};

}  // namespace

void hCheck(httpd::ResponseWriter& w, httpd::Request& r) {
  checkRequest req;
  if (!getJsonFromParam(w, r, Into(&req))) return;
  std::vector<CheckEntry> entries;
  std::vector<std::string> metrics;
  for (const sourceMetric& m : req.Metrics) {
    entries.push_back({m.SourceType, m.Source, m.Metric});
    metrics.push_back(m.Metric);
  }
  auto [codes, err] = getCheckResult(entries);
  if (err) return renderError(w, "database error");
  checkResponse resp;
  resp.Results.MarkMade();
  for (int c : codes) resp.Results.push_back(static_cast<std::uint64_t>(c));
  resp.MetricInfo = cal::GetMetricInfo(metrics);
  renderOK(w, resp);
}

void hSave(httpd::ResponseWriter& w, httpd::Request& r) {
  models::Graph g;
  if (!getJson(w, r, Into(&g))) return;
  if (!g.IsValid(true)) {
    util::Logf("hSave: bad  input");
    return renderError(w, "bad input");
  }
  if (saveGraphAndSetModified(g)) return renderError(w, "database error");
  renderEmptyOK(w);
}

void hAlertCheck(httpd::ResponseWriter& w, httpd::Request& r) {
  models::Graph g;
  if (!getJsonFromParam(w, r, Into(&g))) return;
  if (!g.IsValid(true)) {
    util::Logf("hAlertCheck: bad input");
    return renderError(w, "bad input");
  }
  auto [info, err] = neighbours::CheckGraph(g);
  if (err || !info) return renderError(w, "bad input");
  renderOK(w, alertCheckResponse{info->ToStatusArray()});
}

void hGetDashboards(httpd::ResponseWriter& w, httpd::Request&) {
  auto [dashes, err] = getAllDashesWithoutGraphs();
  if (err) return renderError(w, "database error");
  getDashboardsResponse resp;
  for (const models::Dashboard& d : dashes) resp.Dashboards.push_back({d.Id, d.Name, d.DashType});
  renderOK(w, resp);
}

void hAlertUpdate(httpd::ResponseWriter& w, httpd::Request& r) {
  alertUpdateRequest req;
  if (!getJson(w, r, Into(&req))) return;
  if (req.GraphId == 0) {
    util::Logf("hAlertUpdate: bad input");
    return renderError(w, "bad input");
  }
  if (neighbours::UpdateOneGraph(req.GraphId)) return renderError(w, "backend error");
  renderEmptyOK(w);
}

void hAddToDash(httpd::ResponseWriter& w, httpd::Request& r) {
  addToDashRequest req;
  if (!getJson(w, r, Into(&req))) return;
  if (!req.IsValid()) {
    util::Logf("hAddToDash: bad input");
    return renderError(w, "bad input");
  }
  std::uint64_t dashId = 0;
  std::uint64_t graphId = 0;
  if (req.NewDash) {
    auto [existing, findErr] = getDashIdByTitle(req.DashTitle);
    if (!findErr) return renderOK(w, addToDashResponse{true, existing, 0});
    if (findErr != dal::ErrNotFound) return renderError(w, "backend error");
    models::Dashboard d;
    d.Name = req.DashTitle;
    d.DashType = 2;
    d.Graphs = {req.Graph};
    auto [newDash, graphIds, err] = createDash(d);
    if (err == dal::ErrAlreadyExists) return renderOK(w, addToDashResponse{true, 0, 0});
    if (err || graphIds.empty()) return renderError(w, "backend error");
    dashId = newDash;
    graphId = graphIds.front();
  } else {
    auto [d, g, err] = addGraphToDash(req.DashTitle, req.Graph);
    if (err == dal::ErrNotFound) return renderNotFound(w);
    if (err) return renderError(w, "backend error");
    dashId = d;
    graphId = g;
  }
  if (util::Error e = neighbours::UpdateOneGraph(graphId)) {
    util::Logf("hAddToDash: error during alert update, ignoring: {}", e);
  }
  renderOK(w, addToDashResponse{false, dashId, graphId});
}

void hRenameDash(httpd::ResponseWriter& w, httpd::Request& r) {
  renameDashRequest req;
  if (!getJson(w, r, Into(&req))) return;
  if (req.DashId == 0 || req.NewName.empty()) {
    util::Logf("hRenameDash: bad input");
    return renderError(w, "bad input");
  }
  util::Error err = renameDash(req.DashId, req.NewName);
  if (err == dal::ErrAlreadyExists) return renderExists(w);
  if (err) return renderError(w, "database error");
  renderEmptyOK(w);
}

void hDeleteDash(httpd::ResponseWriter& w, httpd::Request& r) {
  deleteDashRequest req;
  if (!getJson(w, r, Into(&req))) return;
  if (req.DashId == 0) {
    util::Logf("hDeleteDash: bad input");
    return renderError(w, "bad input");
  }
  if (deleteUserDash(req.DashId)) return renderError(w, "database error");
  renderEmptyOK(w);
}

void hDeleteGraph(httpd::ResponseWriter& w, httpd::Request& r) {
  deleteGraphRequest req;
  if (!getJson(w, r, Into(&req))) return;
  if (req.GraphId == 0) return renderError(w, "bad input");
  if (deleteGraph(req.GraphId)) return renderError(w, "database error");
  renderEmptyOK(w);
}

void hReorderGraphs(httpd::ResponseWriter& w, httpd::Request& r) {
  reorderGraphsRequest req;
  if (!getJson(w, r, Into(&req))) return;
  if (req.GraphIds.empty()) return renderError(w, "bad input");
  if (reorderGraphs(req.DashId, req.GraphIds)) return renderError(w, "database error");
  renderEmptyOK(w);
}

void hCreateDash(httpd::ResponseWriter& w, httpd::Request& r) {
  createDashReq req;
  if (!getJson(w, r, Into(&req))) return;
  if (!models::MatchesNamePattern(req.Name)) return renderError(w, "bad input");
  models::Dashboard d;
  d.Name = req.Name;
  d.DashType = 2;
  auto [id, graphIds, err] = createDash(d);
  if (err == dal::ErrAlreadyExists) return renderExists(w);
  if (err) return renderError(w, "backend error");
  renderOK(w, createDashResp{id});
}

void hGraphAddInfo(httpd::ResponseWriter& w, httpd::Request&) {
  auto [servers, services, groups, dashes, err] = getGraphAddInfo();
  if (err) return renderError(w, "database error");
  renderOK(w, graphAddInfoResp{servers, services, groups, dashes});
}

void hGraphNamesOfDash(httpd::ResponseWriter& w, httpd::Request& r) {
  graphNamesReq req;
  if (!getJsonFromParam(w, r, Into(&req))) return;
  if (req.Dash.empty()) return renderError(w, "bad input");
  auto [names, err] = getGraphNamesOfDash(req.Dash);
  if (err) return renderError(w, "database error");
  renderOK(w, graphNamesResp{names});
}

void hGraphAlertLevel(httpd::ResponseWriter& w, httpd::Request& r) {
  graphAlertReq req;
  if (!getJsonFromParam(w, r, Into(&req))) return;
  if (req.GraphId == 0) return renderError(w, "bad input");
  auto [level, err] = getAlertLevelForGraph(req.GraphId);
  if (err) return renderError(w, "database error");
  renderOK(w, graphAlertResp{level});
}

void hAddGraph(httpd::ResponseWriter& w, httpd::Request& r) {
  addGraphReq req;
  if (!getJson(w, r, Into(&req))) return;
  if (req.Graph.empty() || req.Source.empty() || req.DestDash.empty()) return renderError(w, "bad input");
  auto [id, err] = addGraph(req.Graph, req.Source, req.DestDash);
  if (err) return renderError(w, "database error");
  renderOK(w, addGraphResp{id});
}

}  // namespace apis
