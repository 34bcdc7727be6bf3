#include "apis/routes.h"

#include <string>

#include "apis/handlers.h"
#include "apis/web/origin.h"
#include "apis/web/web_state.h"
#include "httpd/static_files.h"
#include "util/log.h"

namespace apis {
namespace {

// The static files of the web UI server.
constexpr const char* kStaticDir = "../../usr/share/korvane/www";

#define ROUTE(method, path, handler, guard) RouteInfo{method, path, #handler, handler, guard}

// Pages and web API reads, in registration order (after the static files).
const RouteInfo kGetRoutes[] = {
    ROUTE("GET", "/", hRoot, Guard::kNone),
    ROUTE("GET", "/index.html", hRoot, Guard::kNone),
    ROUTE("GET", "/sources", hSources, Guard::kNone),
    ROUTE("GET", "/source/{name}", hSource, Guard::kNone),
    ROUTE("GET", "/sourcegroups", hSourceGroups, Guard::kNone),
    ROUTE("GET", "/sourcegroup/{name}", hSourceGroup, Guard::kNone),
    ROUTE("GET", "/graph/{id}", hGraph, Guard::kNone),
    ROUTE("GET", "/dashes", hDashes, Guard::kNone),
    ROUTE("GET", "/dash/{id}", hDash, Guard::kNone),
    ROUTE("GET", "/alerts", hAlerts, Guard::kNone),
    ROUTE("GET", "/notifications", hNotifications, Guard::kNone),
    ROUTE("GET", "/eventhistory", hAlertHistory, Guard::kNone),
    ROUTE("GET", "/thresholds", hThresholds, Guard::kNone),
    ROUTE("GET", "/settings", hSettings, Guard::kNone),
    ROUTE("GET", "/oss-licenses.html", hLicenses, Guard::kNone),
    ROUTE("GET", "/manage/services", hManageServices, Guard::kNone),
    ROUTE("GET", "/manage/sourcegroups", hManageSourceGroups, Guard::kNone),
    ROUTE("GET", "/api/v1/datapoints", hDatapoints, Guard::kNone),
    ROUTE("GET", "/api/v1/check", hCheck, Guard::kNone),
    ROUTE("GET", "/api/v1/alertcheck", hAlertCheck, Guard::kNone),
    ROUTE("GET", "/api/v1/getservices", hGetServices, Guard::kNone),
    ROUTE("GET", "/api/v1/getsourcegroups", hGetSourceGroups, Guard::kNone),
    ROUTE("GET", "/api/v1/getdashboards", hGetDashboards, Guard::kNone),
    ROUTE("GET", "/api/v1/getgraphaddinfo", hGraphAddInfo, Guard::kNone),
    ROUTE("GET", "/api/v1/getgraphs", hGraphNamesOfDash, Guard::kNone),
    ROUTE("GET", "/api/v1/getalertlevel", hGraphAlertLevel, Guard::kNone),
    ROUTE("GET", "/api/v1/getsrcnames", hGetSourceNames, Guard::kNone),
    ROUTE("GET", "/api/v1/getsrcmetrics", hGetMetricsForSource, Guard::kNone),
    ROUTE("GET", "/api/v1/getsgnames", hGetSourceGroupNames, Guard::kNone),
    ROUTE("GET", "/api/v1/getsgmetrics", hGetMetricsForSourceGroup, Guard::kNone),
};

// Web API changes, in registration order, followed by each notifier kind's
// settings change and test send (NotifierSettingsHandlers); every one
// authenticates first.
const RouteInfo kPostRoutes[] = {
    ROUTE("POST", "/api/v1/save", hSave, Guard::kAuth),
    ROUTE("POST", "/api/v1/alertupdate", hAlertUpdate, Guard::kAuth),
    ROUTE("POST", "/api/v1/addtodash", hAddToDash, Guard::kAuth),
    ROUTE("POST", "/api/v1/createsg", hCreateSourceGroup, Guard::kAuth),
    ROUTE("POST", "/api/v1/updatesg", hUpdateSourceGroup, Guard::kAuth),
    ROUTE("POST", "/api/v1/deletesg", hDeleteSourceGroup, Guard::kAuth),
    ROUTE("POST", "/api/v1/reset/source", hResetSource, Guard::kAuth),
    ROUTE("POST", "/api/v1/reset/sourcegroup", hResetSourceGroup, Guard::kAuth),
    ROUTE("POST", "/api/v1/renamedash", hRenameDash, Guard::kAuth),
    ROUTE("POST", "/api/v1/rmdash", hDeleteDash, Guard::kAuth),
    ROUTE("POST", "/api/v1/createservice", hCreateService, Guard::kAuth),
    ROUTE("POST", "/api/v1/updateservice", hUpdateService, Guard::kAuth),
    ROUTE("POST", "/api/v1/deleteservice", hDeleteService, Guard::kAuth),
    ROUTE("POST", "/api/v1/deleteserver", hDeleteServer, Guard::kAuth),
    ROUTE("POST", "/api/v1/deletegraph", hDeleteGraph, Guard::kAuth),
    ROUTE("POST", "/api/v1/reorder", hReorderGraphs, Guard::kAuth),
    ROUTE("POST", "/api/v1/updateemail", hUpdateEmailConfig, Guard::kAuth),
    ROUTE("POST", "/api/v1/createdash", hCreateDash, Guard::kAuth),
    ROUTE("POST", "/api/v1/addgraph", hAddGraph, Guard::kAuth),
    ROUTE("POST", "/api/v1/updatenotifcfg", hUpdateNotifConfig, Guard::kAuth),
};

// The REST API. Every change that destroys or alters data authenticates; the
// sample report stays open like the agents' UDP intake.
const RouteInfo kRestRoutes[] = {
    ROUTE("POST", "/pubapi/v1/sourcegroup/create", restSGCreate, Guard::kAuth),
    ROUTE("POST", "/pubapi/v1/sourcegroup/update", restSGUpdate, Guard::kAuth),
    ROUTE("POST", "/pubapi/v1/sourcegroup/delete", restSGDelete, Guard::kAuth),
    ROUTE("GET", "/pubapi/v1/sourcegroup/list", restSGList, Guard::kNone),
    ROUTE("POST", "/pubapi/v1/service/create", restServiceCreate, Guard::kAuth),
    ROUTE("POST", "/pubapi/v1/service/update", restServiceUpdate, Guard::kAuth),
    ROUTE("POST", "/pubapi/v1/service/delete", restServiceDelete, Guard::kAuth),
    ROUTE("GET", "/pubapi/v1/service/list", restServiceList, Guard::kNone),
    ROUTE("POST", "/pubapi/v1/server/delete", restServerDelete, Guard::kAuth),
    ROUTE("GET", "/pubapi/v1/server/list", restServerList, Guard::kNone),
    ROUTE("POST", "/pubapi/v1/report", restReport, Guard::kNone),
    ROUTE("GET", "/pubapi/v1/status", restStatus, Guard::kNone),
    ROUTE("POST", "/pubapi/v1/metric/delete", restMetricDelete, Guard::kAuth),
};

const RouteInfo kPingRoute = ROUTE("", "/ping", hPing, Guard::kNone);

const RouteInfo kAgentRoutes[] = {
    ROUTE("", "/api/v1/agent/graphs", hAgentGraphs, Guard::kNone),
    ROUTE("", "/api/v1/agent/instance", hAgentInstance, Guard::kNone),
    ROUTE("", "/api/v1/agent/info", hAgentInfo, Guard::kNone),
    ROUTE("", "/api/v1/ping", hApiPing, Guard::kNone),
};

#undef ROUTE

// The guards of a web UI route, checked on the request's header before its
// body is read: a POST must come from the server's own origin, then a
// guarded route asks for the credentials. None for the other routes.
httpd::Admission guards(const RouteInfo& route) {
  const bool checkOrigin = std::string(route.method) == "POST";
  const bool auth = route.guard == Guard::kAuth;
  if (!checkOrigin && !auth) return nullptr;
  return [checkOrigin, auth](httpd::ResponseWriter& w, httpd::Request& r) {
    if (checkOrigin && !EnsureSameOrigin(w, r)) return false;
    return !auth || EnsureAuth(w, r, Web().auth);
  };
}

}  // namespace

void hPing(httpd::ResponseWriter& w, httpd::Request&) {
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(200);
  if (httpd::WriteResult wr = w.Write("OK"); wr.err) util::Logf("hPing: error writing response: {}", wr.err);
}

std::vector<RouteInfo> WebUiRouteTable(bool apiEnable) {
  std::vector<RouteInfo> out(std::begin(kGetRoutes), std::end(kGetRoutes));
  out.insert(out.end(), std::begin(kPostRoutes), std::end(kPostRoutes));
  for (const NotifierSettingsHandler& h : NotifierSettingsHandlers()) {
    out.push_back(RouteInfo{"POST", h.path, h.name, h.handler, Guard::kAuth});
  }
  if (apiEnable) out.insert(out.end(), std::begin(kRestRoutes), std::end(kRestRoutes));
  out.push_back(kPingRoute);
  return out;
}

std::vector<RouteInfo> AgentDataRouteTable() { return {std::begin(kAgentRoutes), std::end(kAgentRoutes)}; }

void RegisterWebUiRoutes(httpd::Router& r, bool apiEnable) {
  const std::string www = kStaticDir;
  for (const char* prefix : {"/fonts/", "/js/", "/css/"}) {
    std::string folder = www + std::string(prefix);
    folder.pop_back();
    r.HandlePrefix("GET", prefix, httpd::FileServerDir(folder, prefix));
  }
  r.Handle("GET", "/robots.txt", httpd::FileServerFile(www + "/assets/robots.txt"));
  r.Handle("GET", "/favicon.ico", httpd::FileServerFile(www + "/assets/favicon.ico"));
  for (const RouteInfo& route : WebUiRouteTable(apiEnable)) {
    r.Handle(route.method, route.path, route.handler, guards(route));
  }
}

void RegisterAgentDataRoutes(httpd::Router& r) {
  for (const RouteInfo& route : AgentDataRouteTable()) r.Handle(route.method, route.path, route.handler);
}

}  // namespace apis
