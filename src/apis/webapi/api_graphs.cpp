// Web API: graphs, dashboards and alert checks. The dashboard and graph
// editors of the pages check metrics, save and evaluate graphs, list, create,
// rename and delete dashboards, add, copy, delete and reorder graphs and read
// a graph's alert level. Each handler returns its reply and Respond writes
// it. Connection threads.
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

// What each handler replies.

ApiReply checkReply(const httpd::Request& r) {
  checkRequest req;
  if (std::optional<ApiError> e = getJsonFromParam(r, Into(&req))) return *e;
  std::vector<CheckEntry> entries;
  std::vector<std::string> metrics;
  for (const sourceMetric& m : req.Metrics) {
    entries.push_back({m.SourceType, m.Source, m.Metric});
    metrics.push_back(m.Metric);
  }
  auto [codes, err] = getCheckResult(entries);
  if (err) return DatabaseError();
  checkResponse resp;
  resp.Results.MarkMade();
  for (int c : codes) resp.Results.push_back(static_cast<std::uint64_t>(c));
  resp.MetricInfo = cal::GetMetricInfo(metrics);
  return Ok(resp);
}

ApiReply saveReply(const httpd::Request& r) {
  models::Graph g;
  if (std::optional<ApiError> e = getJson(r, Into(&g))) return *e;
  if (!g.IsValid(true)) return BadInput(Why("hSave: bad  input"));
  if (saveGraphAndSetModified(g)) return DatabaseError();
  return Ok();
}

ApiReply alertCheckReply(const httpd::Request& r) {
  models::Graph g;
  if (std::optional<ApiError> e = getJsonFromParam(r, Into(&g))) return *e;
  if (!g.IsValid(true)) return BadInput(Why("hAlertCheck: bad input"));
  auto [info, err] = neighbours::CheckGraph(g);
  if (err || !info) return BadInput();
  return Ok(alertCheckResponse{info->ToStatusArray()});
}

ApiReply getDashboardsReply() {
  auto [dashes, err] = getAllDashesWithoutGraphs();
  if (err) return DatabaseError();
  getDashboardsResponse resp;
  for (const models::Dashboard& d : dashes) resp.Dashboards.push_back({d.Id, d.Name, d.DashType});
  return Ok(resp);
}

ApiReply alertUpdateReply(const httpd::Request& r) {
  alertUpdateRequest req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  if (req.GraphId == 0) return BadInput(Why("hAlertUpdate: bad input"));
  if (neighbours::UpdateOneGraph(req.GraphId)) return BackendError();
  return Ok();
}

ApiReply addToDashReply(const httpd::Request& r) {
  addToDashRequest req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  if (!req.IsValid()) return BadInput(Why("hAddToDash: bad input"));
  std::uint64_t dashId = 0;
  std::uint64_t graphId = 0;
  if (req.NewDash) {
    auto [existing, findErr] = getDashIdByTitle(req.DashTitle);
    if (!findErr) return Ok(addToDashResponse{true, existing, 0});
    if (findErr != dal::ErrNotFound) return BackendError();
    models::Dashboard d;
    d.Name = req.DashTitle;
    d.DashType = 2;
    d.Graphs = {req.Graph};
    auto [newDash, graphIds, err] = createDash(d);
    if (err == dal::ErrAlreadyExists) return Ok(addToDashResponse{true, 0, 0});
    if (err || graphIds.empty()) return BackendError();
    dashId = newDash;
    graphId = graphIds.front();
  } else {
    auto [d, g, err] = addGraphToDash(req.DashTitle, req.Graph);
    if (err == dal::ErrNotFound) return NotFound();
    if (err) return BackendError();
    dashId = d;
    graphId = g;
  }
  if (util::Error e = neighbours::UpdateOneGraph(graphId)) {
    util::Logf("hAddToDash: error during alert update, ignoring: {}", e);
  }
  return Ok(addToDashResponse{false, dashId, graphId});
}

ApiReply renameDashReply(const httpd::Request& r) {
  renameDashRequest req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  if (req.DashId == 0 || req.NewName.empty()) return BadInput(Why("hRenameDash: bad input"));
  util::Error err = renameDash(req.DashId, req.NewName);
  if (err == dal::ErrAlreadyExists) return Exists();
  if (err) return DatabaseError();
  return Ok();
}

ApiReply deleteDashReply(const httpd::Request& r) {
  deleteDashRequest req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  if (req.DashId == 0) return BadInput(Why("hDeleteDash: bad input"));
  if (deleteUserDash(req.DashId)) return DatabaseError();
  return Ok();
}

ApiReply deleteGraphReply(const httpd::Request& r) {
  deleteGraphRequest req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  if (req.GraphId == 0) return BadInput();
  if (deleteGraph(req.GraphId)) return DatabaseError();
  return Ok();
}

ApiReply reorderGraphsReply(const httpd::Request& r) {
  reorderGraphsRequest req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  if (req.GraphIds.empty()) return BadInput();
  if (reorderGraphs(req.DashId, req.GraphIds)) return DatabaseError();
  return Ok();
}

ApiReply createDashReply(const httpd::Request& r) {
  createDashReq req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  if (!models::MatchesNamePattern(req.Name)) return BadInput();
  models::Dashboard d;
  d.Name = req.Name;
  d.DashType = 2;
  auto [id, graphIds, err] = createDash(d);
  if (err == dal::ErrAlreadyExists) return Exists();
  if (err) return BackendError();
  return Ok(createDashResp{id});
}

ApiReply graphAddInfoReply() {
  auto [servers, services, groups, dashes, err] = getGraphAddInfo();
  if (err) return DatabaseError();
  return Ok(graphAddInfoResp{servers, services, groups, dashes});
}

ApiReply graphNamesOfDashReply(const httpd::Request& r) {
  graphNamesReq req;
  if (std::optional<ApiError> e = getJsonFromParam(r, Into(&req))) return *e;
  if (req.Dash.empty()) return BadInput();
  auto [names, err] = getGraphNamesOfDash(req.Dash);
  if (err) return DatabaseError();
  return Ok(graphNamesResp{names});
}

ApiReply graphAlertLevelReply(const httpd::Request& r) {
  graphAlertReq req;
  if (std::optional<ApiError> e = getJsonFromParam(r, Into(&req))) return *e;
  if (req.GraphId == 0) return BadInput();
  auto [level, err] = getAlertLevelForGraph(req.GraphId);
  if (err) return DatabaseError();
  return Ok(graphAlertResp{level});
}

ApiReply addGraphReply(const httpd::Request& r) {
  addGraphReq req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  if (req.Graph.empty() || req.Source.empty() || req.DestDash.empty()) return BadInput();
  auto [id, err] = addGraph(req.Graph, req.Source, req.DestDash);
  if (err) return DatabaseError();
  return Ok(addGraphResp{id});
}

}  // namespace

void hCheck(httpd::ResponseWriter& w, httpd::Request& r) { Respond(w, checkReply(r)); }
void hSave(httpd::ResponseWriter& w, httpd::Request& r) { Respond(w, saveReply(r)); }
void hAlertCheck(httpd::ResponseWriter& w, httpd::Request& r) { Respond(w, alertCheckReply(r)); }
void hGetDashboards(httpd::ResponseWriter& w, httpd::Request&) { Respond(w, getDashboardsReply()); }
void hAlertUpdate(httpd::ResponseWriter& w, httpd::Request& r) { Respond(w, alertUpdateReply(r)); }
void hAddToDash(httpd::ResponseWriter& w, httpd::Request& r) { Respond(w, addToDashReply(r)); }
void hRenameDash(httpd::ResponseWriter& w, httpd::Request& r) { Respond(w, renameDashReply(r)); }
void hDeleteDash(httpd::ResponseWriter& w, httpd::Request& r) { Respond(w, deleteDashReply(r)); }
void hDeleteGraph(httpd::ResponseWriter& w, httpd::Request& r) { Respond(w, deleteGraphReply(r)); }
void hReorderGraphs(httpd::ResponseWriter& w, httpd::Request& r) { Respond(w, reorderGraphsReply(r)); }
void hCreateDash(httpd::ResponseWriter& w, httpd::Request& r) { Respond(w, createDashReply(r)); }
void hGraphAddInfo(httpd::ResponseWriter& w, httpd::Request&) { Respond(w, graphAddInfoReply()); }
void hGraphNamesOfDash(httpd::ResponseWriter& w, httpd::Request& r) { Respond(w, graphNamesOfDashReply(r)); }
void hGraphAlertLevel(httpd::ResponseWriter& w, httpd::Request& r) { Respond(w, graphAlertLevelReply(r)); }
void hAddGraph(httpd::ResponseWriter& w, httpd::Request& r) { Respond(w, addGraphReply(r)); }

}  // namespace apis
