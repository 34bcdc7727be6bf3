// Web API: graphs, dashboards and alert checks. The dashboard and graph
// editors of the pages check metrics, save and evaluate graphs, list, create,
// rename and delete dashboards, add, copy, delete and reorder graphs and read
// a graph's alert level. Each handler returns its reply and Respond writes
// it; a refusal keeps its fixed reply and says why in words for its sender:
// the rule a title or name breaks, the name that is taken and by what, the
// graph or dashboard that is not there (any more), the storage step that
// failed. Connection threads.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "alerting/alerting.h"
#include "apis/store/storage_steps.h"
#include "apis/web/web_state.h"
#include "apis/webapi/handlers.h"
#include "apis/webapi/webapi.h"
#include "cal/metric_info.h"
#include "dal/alert_state.h"
#include "dal/cross_table_ops.h"
#include "dal/dashboards.h"
#include "dal/errors.h"
#include "dal/main_db.h"
#include "models/dashboards.h"
#include "models/patterns.h"
#include "util/json.h"
#include "util/log.h"

namespace apis {
namespace {

// What the sender of a refused graph or dashboard change is told: a graph
// to store (withIds) needs its own id and its dashboard's too.
std::string graphRefused(bool withIds) {
  // Save and alert check validate with ids required (IsValid(true)), so they pass true and the
  // words ask for both ids; add-to-dash validates a graph that storage has not yet given ids
  // (IsValid(false)), so it passes false and that clause is left out.
  return fmt::format(
      "the graph is not complete or holds a value the server does not take: {}a title of 1 to 64 characters without "
      "\"<\" or \">\", a kind, an interval for a graph of rates, and each metric its source and metric",
      withIds ? "it needs its id and its dashboard's id, " : "");
}
// Shown when models::MatchesNamePattern refuses a dashboard name, in AddToDashReply and
// CreateDashReply.
constexpr const char* kNameRule =
    "the name does not follow the rule: 1 to 255 letters a-z and A-Z, digits, \"_\", \".\" and \"-\"";

// The words of a graph that is not there (any more).
std::string noGraph(std::uint64_t id) {
  // Used whenever storage answers ErrNotFound for a graph id: in save, alert update and delete.
  return fmt::format(
      "there is no graph with id {} (any more): it was deleted since the page was loaded; reload the page", id);
}

// The words of a change of a dashboard by id that storage answered
// ErrNotFound: no dashboard of that id (any more), or one that is not a
// user dashboard (a source's or group's own, which follows their name and
// lives as long as they do).
std::string noUserDash(const WebContext& web, std::uint64_t id) {
  // This is a second storage call, separate from the change that failed, so the words reflect the
  // dashboard as it stands at this read; if this read fails too, the plain "no dashboard" words
  // are used.
  auto [dash, err] = web.OnStorage([&](dal::MainDB& db) { return db.Dashboards().GetDashWithoutGraph(id); });
  // A dashboard that exists but is not of the user type is why a user-dashboard change was
  // refused, so the words name it instead of calling it deleted.
  if (!err && dash.DashType != models::kDashUser) {
    return fmt::format("the dashboard \"{}\" is the own dashboard of its source or group: it keeps their name and "
                       "goes with them",
                       dash.Name);
  }
  return fmt::format(
      "there is no dashboard with id {} (any more): it was deleted since the page was loaded; reload the page", id);
}

// One metric to check; the stype values the check accepts are 0 for a source and 1 for a source
// group, as the refusal words in CheckReply spell out.
struct sourceMetric {
  std::uint64_t SourceType = 0;
  std::string Source;
  std::string Metric;
  // Pairs each member with its JSON key for the json visitor; the keys, not the member names, are
  // what the page sends and reads.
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
  // CheckReply marks this list made before filling it, so the reply carries a results list even
  // when no codes come back.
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
    // With kOmitEmpty, an empty status list leaves the "alertStatus" key out of the reply
    // entirely.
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
  // The title must pass the dashboard name rule, and the graph is checked without ids (false),
  // because storage assigns them.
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

ApiReply CheckReply(const WebContext& web, const httpd::Request& r) {
  checkRequest req;
  // The request comes from a URL parameter (getJsonFromParam), not the body; entries and metric
  // names are built in the same order as the request lists them.
  if (std::optional<ApiError> e = getJsonFromParam(r, Into(&req))) return *e;
  std::vector<CheckEntry> entries;
  std::vector<std::string> metrics;
  for (const sourceMetric& m : req.Metrics) {
    entries.push_back({m.SourceType, m.Source, m.Metric});
    metrics.push_back(m.Metric);
  }
  auto [codes, err] = web.OnStorage([&](dal::MainDB& db) { return CheckResult(db, entries); });
  // Storage only says some entry was bad, so the entries are rechecked here and the first failing
  // one is named, counting from 1. For example, with entries {0,"a","m"} and {2,"b","n"}, the
  // second has stype 2 > 1, giving "metric 2 cannot be checked". If none fails these tests,
  // control falls through to the generic storage failure.
  if (err == dal::ErrBadInput) {
    // Storage's own check of an entry, the first that fails it.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const CheckEntry& e = entries[i];
      if (e.stype > 1 || e.source.empty() || e.metric.empty()) {
        return DatabaseError(Told(fmt::format(
            "metric {} cannot be checked: it needs a kind (0 a source, 1 a source group), a name and a metric",
            i + 1)));
      }
    }
  }
  if (err) return DatabaseError(FailedInStorage("the metrics could not be checked", err));
  checkResponse resp;
  resp.Results.MarkMade();
  // Storage's int codes are copied in order and widened to the reply's unsigned type.
  for (int c : codes) resp.Results.push_back(static_cast<std::uint64_t>(c));
  resp.MetricInfo = cal::GetMetricInfo(metrics);
  return Ok(resp);
}

ApiReply SaveReply(const WebContext& web, const httpd::Request& r) {
  models::Graph g;
  if (std::optional<ApiError> e = getJson(r, Into(&g))) return *e;
  // A graph is saved only with its own id and its dashboard's id, so validation runs with ids
  // required.
  if (!g.IsValid(true)) return BadInput(Why("hSave: bad  input").Told(graphRefused(true)));
  util::Error err = web.OnStorage([&](dal::MainDB& db) { return SaveGraphAndSetModified(db, g); });
  // The graph id from the request is named, because storage found no graph of that id to save.
  if (err == dal::ErrNotFound) return DatabaseError(Told(noGraph(g.Id)));
  if (err) return DatabaseError(FailedInStorage(fmt::format("the graph \"{}\" could not be saved", g.Name), err));
  return Ok();
}

ApiReply AlertCheckReply(const WebContext& web, const httpd::Request& r) {
  models::Graph g;
  if (std::optional<ApiError> e = getJsonFromParam(r, Into(&g))) return *e;
  if (!g.IsValid(true)) return BadInput(Why("hAlertCheck: bad input").Told(graphRefused(true)));
  // The check goes through the alerting object rather than straight to storage; a null info is
  // refused even when err is empty, so the reply is never built from a missing result.
  auto [info, err] = web.alerting->CheckGraph(g);
  if (err || !info) return BadInput(FailedInStorage("the samples of the graph's metrics could not be read", err));
  return Ok(alertCheckResponse{info->ToStatusArray()});
}

ApiReply GetDashboardsReply(const WebContext& web) {
  // Dashboards are read without their graphs and copied into dashInfo, so the graphs never reach
  // the reply.
  auto [dashes, err] = web.OnStorage([](dal::MainDB& db) { return db.Dashboards().GetAllDashesWithoutGraphs(); });
  if (err) return DatabaseError(FailedInStorage("the dashboards could not be read", err));
  getDashboardsResponse resp;
  for (const models::Dashboard& d : dashes) resp.Dashboards.push_back({d.Id, d.Name, d.DashType});
  return Ok(resp);
}

ApiReply AlertUpdateReply(const WebContext& web, const httpd::Request& r) {
  alertUpdateRequest req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  // An id that is absent from the JSON stays at its default of 0, so 0 means no graph was named.
  if (req.GraphId == 0) return BadInput(Why("hAlertUpdate: bad input").Told("no graph is named"));
  util::Error err = web.alerting->UpdateOneGraph(req.GraphId);
  // Unlike the other graph handlers, alert-update failures are answered with BackendError.
  if (err == dal::ErrNotFound) return BackendError(Told(noGraph(req.GraphId)));
  if (err) return BackendError(FailedInStorage("the alert state of the graph could not be updated", err));
  return Ok();
}

ApiReply AddToDashReply(const WebContext& web, const httpd::Request& r) {
  addToDashRequest req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  // The title is checked against the name rule first, so a bad title gets the name rule's words;
  // IsValid repeats that title test, so a refusal from it here can only be about the graph.
  if (!models::MatchesNamePattern(req.DashTitle)) return BadInput(Why("hAddToDash: bad input").Told(kNameRule));
  if (!req.IsValid()) {
    return BadInput(Why("hAddToDash: bad input").Told(graphRefused(false)));
  }
  std::uint64_t dashId = 0;
  std::uint64_t graphId = 0;
  // A new dashboard is first looked up by name. If one already exists, the reply has dashExists
  // true and its id, and the graph is not added. Only ErrNotFound goes on to creation.
  if (req.NewDash) {
    auto [existing, findErr] =
        web.OnStorage([&](dal::MainDB& db) { return db.Dashboards().GetDashIdByName(req.DashTitle); });
    if (!findErr) return Ok(addToDashResponse{true, existing, 0});
    if (findErr != dal::ErrNotFound) return BackendError(FailedInStorage("the dashboards could not be read", findErr));
    models::Dashboard d;
    d.Name = req.DashTitle;
    // The same type value CreateDashReply gives the dashboards it makes.
    d.DashType = 2;
    d.Graphs = {req.Graph};
    auto [newDash, graphIds, err] = web.OnStorage([&](dal::MainDB& db) { return db.CrossTable().CreateDash(d); });
    // The lookup and the create are separate storage calls, so the name can be taken in between;
    // the reply then has dashExists true with dash id 0.
    if (err == dal::ErrAlreadyExists) return Ok(addToDashResponse{true, 0, 0});
    if (err) {
      return BackendError(
          FailedInStorage(fmt::format("the dashboard \"{}\" could not be created", req.DashTitle), err));
    }
    // If the create reports success but returns no graph id, there is no graph to update or reply
    // with, so the page is asked to add it again.
    if (graphIds.empty()) {
      return BackendError(
          Told(fmt::format("the dashboard \"{}\" was created, but without the graph: add it again", req.DashTitle)));
    }
    dashId = newDash;
    graphId = graphIds.front();
  } else {
    // The dashboard is found by its title, not by id; ErrNotFound means no dashboard has that
    // name.
    auto [d, g, err] =
        web.OnStorage([&](dal::MainDB& db) { return db.Dashboards().AddGraphToDash(req.DashTitle, req.Graph); });
    if (err == dal::ErrNotFound) {
      return NotFound(Told(fmt::format("there is no dashboard \"{}\" (any more)", req.DashTitle)));
    }
    if (err) {
      return BackendError(
          FailedInStorage(fmt::format("the graph could not be added to the dashboard \"{}\"", req.DashTitle), err));
    }
    dashId = d;
    graphId = g;
  }
  // The graph is already stored at this point, so a failed alert update is only logged and the
  // reply still reports success with both ids.
  if (util::Error e = web.alerting->UpdateOneGraph(graphId)) {
    util::Logf("hAddToDash: error during alert update, ignoring: {}", e);
  }
  return Ok(addToDashResponse{false, dashId, graphId});
}

ApiReply RenameDashReply(const WebContext& web, const httpd::Request& r) {
  renameDashRequest req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  if (req.DashId == 0 || req.NewName.empty()) {
    return BadInput(Why("hRenameDash: bad input").Told("a dashboard and its new name are needed"));
  }
  // The rename and the name-holder lookup share one storage call, so the holder reported is the
  // one present right after the refusal. If dashboard 7, named "ops", is renamed to "ops", the
  // rename is refused and holderDash comes back as 7, so the reply says the dashboard already has
  // that name.
  auto [holder, holderDash, err] = web.OnStorage([&](dal::MainDB& db) {
    util::Error e = db.CrossTable().RenameDash(req.DashId, req.NewName);
    std::uint64_t dashId = 0;
    auto by = e == dal::ErrAlreadyExists ? NameHolder(db, req.NewName, &dashId) : std::pair<std::string, util::Error>();
    return std::tuple{by, dashId, e};
  });
  if (err == dal::ErrAlreadyExists) {
    if (holderDash == req.DashId) {
      return Exists(Told(fmt::format("the dashboard is named \"{}\" already", req.NewName)));
    }
    return Exists(Told(NameTakenWords(req.NewName, holder)));
  }
  // ErrNotFound covers both a missing dashboard and one that is not a user dashboard; noUserDash
  // reads it again to tell which.
  if (err == dal::ErrNotFound) return DatabaseError(Told(noUserDash(web, req.DashId)));
  if (err) return DatabaseError(FailedInStorage("the dashboard could not be renamed", err));
  return Ok();
}

ApiReply DeleteDashReply(const WebContext& web, const httpd::Request& r) {
  deleteDashRequest req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  if (req.DashId == 0) return BadInput(Why("hDeleteDash: bad input").Told("no dashboard is named"));
  // Only user dashboards are deleted here; for any other kind storage answers ErrNotFound, and
  // noUserDash explains that case.
  util::Error err = web.OnStorage([&](dal::MainDB& db) { return db.Dashboards().DeleteUserDash(req.DashId); });
  if (err == dal::ErrNotFound) return DatabaseError(Told(noUserDash(web, req.DashId)));
  if (err) return DatabaseError(FailedInStorage("the dashboard could not be deleted", err));
  return Ok();
}

ApiReply DeleteGraphReply(const WebContext& web, const httpd::Request& r) {
  deleteGraphRequest req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  if (req.GraphId == 0) return BadInput(Told("no graph is named"));
  util::Error err = web.OnStorage([&](dal::MainDB& db) { return db.CrossTable().DeleteGraph(req.GraphId); });
  if (err == dal::ErrNotFound) return DatabaseError(Told(noGraph(req.GraphId)));
  if (err) return DatabaseError(FailedInStorage("the graph could not be deleted", err));
  return Ok();
}

ApiReply ReorderGraphsReply(const WebContext& web, const httpd::Request& r) {
  reorderGraphsRequest req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  // An empty list is refused before storage is reached.
  if (req.GraphIds.empty()) return BadInput(Told("the list of graphs is empty"));
  util::Error err =
      web.OnStorage([&](dal::MainDB& db) { return db.Dashboards().ReorderGraphs(req.DashId, req.GraphIds); });
  // Storage answers ErrBadInput both for dashboard id 0 and for a list that does not match the
  // dashboard's graphs; the id in the request tells the two apart.
  if (err == dal::ErrBadInput && req.DashId == 0) return DatabaseError(Told("no dashboard is named"));
  if (err == dal::ErrBadInput) {
    return DatabaseError(Told("the graphs listed are not the dashboard's graphs now: a graph was added or deleted "
                              "since the page was loaded; reload the page"));
  }
  if (err == dal::ErrNotFound) return DatabaseError(Told(noUserDash(web, req.DashId)));
  if (err) return DatabaseError(FailedInStorage("the graphs could not be reordered", err));
  return Ok();
}

ApiReply CreateDashReply(const WebContext& web, const httpd::Request& r) {
  createDashReq req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  if (!models::MatchesNamePattern(req.Name)) return BadInput(Told(kNameRule));
  models::Dashboard d;
  d.Name = req.Name;
  d.DashType = 2;
  // The create and the lookup of the name's holder run in one storage call, so the name's holder
  // is read before another call can change it.
  auto [id, holder, err] = web.OnStorage([&](dal::MainDB& db) {
    auto [newId, graphIds, e] = db.CrossTable().CreateDash(d);
    auto holder = e == dal::ErrAlreadyExists ? NameHolder(db, d.Name) : std::pair<std::string, util::Error>();
    return std::tuple{newId, holder, e};
  });
  // NameTakenWords turns the holder found in that same call into words naming what holds the name.
  if (err == dal::ErrAlreadyExists) return Exists(Told(NameTakenWords(req.Name, holder)));
  if (err) {
    return BackendError(FailedInStorage(fmt::format("the dashboard \"{}\" could not be created", req.Name), err));
  }
  return Ok(createDashResp{id});
}

ApiReply GraphAddInfoReply(const WebContext& web) {
  // One storage call returns all four name lists together with a single error.
  auto [servers, services, groups, dashes, err] =
      web.OnStorage([](dal::MainDB& db) { return db.Dashboards().GetGraphAddInfo(); });
  if (err) {
    return DatabaseError(
        FailedInStorage("the names of the servers, services, source groups and dashboards could not be read", err));
  }
  return Ok(graphAddInfoResp{servers, services, groups, dashes});
}

ApiReply GraphNamesOfDashReply(const WebContext& web, const httpd::Request& r) {
  graphNamesReq req;
  // The dashboard is named, not numbered, and comes from a URL parameter.
  if (std::optional<ApiError> e = getJsonFromParam(r, Into(&req))) return *e;
  if (req.Dash.empty()) return BadInput(Told("no dashboard is named"));
  auto [names, err] = web.OnStorage([&](dal::MainDB& db) { return db.CrossTable().GetGraphsNamesOfDash(req.Dash); });
  if (err) return DatabaseError(FailedInStorage(fmt::format("the graphs of \"{}\" could not be read", req.Dash), err));
  return Ok(graphNamesResp{names});
}

ApiReply GraphAlertLevelReply(const WebContext& web, const httpd::Request& r) {
  graphAlertReq req;
  if (std::optional<ApiError> e = getJsonFromParam(r, Into(&req))) return *e;
  if (req.GraphId == 0) return BadInput(Told("no graph is named"));
  // The level comes straight from the stored alert state, without running a new check.
  auto [level, err] = web.OnStorage([&](dal::MainDB& db) { return db.Alerts().GetAlertLevelForGraph(req.GraphId); });
  if (err) return DatabaseError(FailedInStorage("the alert level of the graph could not be read", err));
  return Ok(graphAlertResp{level});
}

ApiReply AddGraphReply(const WebContext& web, const httpd::Request& r) {
  addGraphReq req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  if (req.Graph.empty() || req.Source.empty() || req.DestDash.empty()) {
    return BadInput(Told("a graph, its source and the dashboard it goes to are needed"));
  }
  // AddGraph answers ErrNotFound both for a missing destination dashboard and for a source with no
  // such graph or metric. On that error the destination is looked up in the same storage call to
  // tell the two apart; for any other outcome, found stays true.
  auto [id, destFound, err] = web.OnStorage([&](dal::MainDB& db) {
    auto [graphId, e] = db.CrossTable().AddGraph(req.Graph, req.Source, req.DestDash);
    bool found = true;
    // The pair's second member is the lookup error; any error there, not only ErrNotFound, makes
    // the destination count as not found. If "ops" was deleted, the lookup fails and the reply
    // says there is no dashboard "ops".
    if (e == dal::ErrNotFound) found = !db.Dashboards().GetDashIdByName(req.DestDash).second;
    return std::tuple{graphId, found, e};
  });
  if (err == dal::ErrNotFound && !destFound) {
    return DatabaseError(Told(fmt::format("there is no dashboard \"{}\" (any more)", req.DestDash)));
  }
  if (err == dal::ErrNotFound) {
    return DatabaseError(Told(fmt::format("the source \"{}\" has neither a graph nor a metric \"{}\" (any more)",
                                          req.Source, req.Graph)));
  }
  if (err) {
    return DatabaseError(
        FailedInStorage(fmt::format("the graph could not be added to the dashboard \"{}\"", req.DestDash), err));
  }
  return Ok(addGraphResp{id});
}

}  // namespace

// Each Handle function builds its reply with the matching Reply function and writes it with
// Respond.
void HandleCheck(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) { Respond(w, CheckReply(web, r)); }
void HandleSave(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) { Respond(w, SaveReply(web, r)); }
void HandleAlertCheck(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, AlertCheckReply(web, r));
}
// GetDashboards and GraphAddInfo read nothing from the request, so it is taken but not passed on.
void HandleGetDashboards(const WebContext& web, httpd::ResponseWriter& w, httpd::Request&) {
  Respond(w, GetDashboardsReply(web));
}
void HandleAlertUpdate(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, AlertUpdateReply(web, r));
}
void HandleAddToDash(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, AddToDashReply(web, r));
}
void HandleRenameDash(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, RenameDashReply(web, r));
}
void HandleDeleteDash(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, DeleteDashReply(web, r));
}
void HandleDeleteGraph(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, DeleteGraphReply(web, r));
}
void HandleReorderGraphs(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, ReorderGraphsReply(web, r));
}
void HandleCreateDash(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, CreateDashReply(web, r));
}
void HandleGraphAddInfo(const WebContext& web, httpd::ResponseWriter& w, httpd::Request&) {
  Respond(w, GraphAddInfoReply(web));
}
void HandleGraphNamesOfDash(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, GraphNamesOfDashReply(web, r));
}
void HandleGraphAlertLevel(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, GraphAlertLevelReply(web, r));
}
void HandleAddGraph(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, AddGraphReply(web, r));
}

}  // namespace apis
