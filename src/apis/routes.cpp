/*
 * Builds the route tables of the web UI server and of the agent data server and registers them on
 * a router. The web UI gets the static file routes first, then the page and web API reads, the web
 * API changes, each notifier kind's settings routes, the REST API only when it is switched on, and
 * ping last. Every table route is registered through Bound, whose handler keeps a shared pointer
 * to the web context so the context lives as long as the router holds the route. Guards adds a
 * header check only to POST routes and to routes marked Guard::kAuth; agent routes are registered
 * without any check.
 */
#include "apis/routes.h"

#include <string>

#include "apis/handlers.h"
#include "apis/web/origin.h"
#include "httpd/static_files.h"
#include "util/log.h"

namespace apis {
namespace {

// The static files of the web UI server.
constexpr const char* kStaticDir = "../../usr/share/korvane/www";

// #handler turns the function's own identifier into the route's name, so the name kept in a table
// entry cannot drift from the function it registers.
#define ROUTE(method, path, handler, guard) RouteInfo{method, path, #handler, handler, guard}

// Pages and web API reads, in registration order (after the static files).
const RouteInfo kGetRoutes[] = {
    ROUTE("GET", "/", HandleRoot, Guard::kNone),
    ROUTE("GET", "/index.html", HandleRoot, Guard::kNone),
    ROUTE("GET", "/sources", HandleSources, Guard::kNone),
    ROUTE("GET", "/source/{name}", HandleSource, Guard::kNone),
    ROUTE("GET", "/sourcegroups", HandleSourceGroups, Guard::kNone),
    ROUTE("GET", "/sourcegroup/{name}", HandleSourceGroup, Guard::kNone),
    ROUTE("GET", "/graph/{id}", HandleGraph, Guard::kNone),
    ROUTE("GET", "/dashes", HandleDashes, Guard::kNone),
    ROUTE("GET", "/dash/{id}", HandleDash, Guard::kNone),
    ROUTE("GET", "/alerts", HandleAlerts, Guard::kNone),
    ROUTE("GET", "/notifications", HandleNotifications, Guard::kNone),
    ROUTE("GET", "/eventhistory", HandleAlertHistory, Guard::kNone),
    ROUTE("GET", "/thresholds", HandleThresholds, Guard::kNone),
    ROUTE("GET", "/settings", HandleSettings, Guard::kNone),
    ROUTE("GET", "/oss-licenses.html", HandleLicenses, Guard::kNone),
    ROUTE("GET", "/manage/services", HandleManageServices, Guard::kNone),
    ROUTE("GET", "/manage/sourcegroups", HandleManageSourceGroups, Guard::kNone),
    ROUTE("GET", "/api/v1/datapoints", HandleDatapoints, Guard::kNone),
    ROUTE("GET", "/api/v1/check", HandleCheck, Guard::kNone),
    ROUTE("GET", "/api/v1/alertcheck", HandleAlertCheck, Guard::kNone),
    ROUTE("GET", "/api/v1/getservices", HandleGetServices, Guard::kNone),
    ROUTE("GET", "/api/v1/getsourcegroups", HandleGetSourceGroups, Guard::kNone),
    ROUTE("GET", "/api/v1/getdashboards", HandleGetDashboards, Guard::kNone),
    ROUTE("GET", "/api/v1/getgraphaddinfo", HandleGraphAddInfo, Guard::kNone),
    ROUTE("GET", "/api/v1/getgraphs", HandleGraphNamesOfDash, Guard::kNone),
    ROUTE("GET", "/api/v1/getalertlevel", HandleGraphAlertLevel, Guard::kNone),
    ROUTE("GET", "/api/v1/getsrcnames", HandleGetSourceNames, Guard::kNone),
    ROUTE("GET", "/api/v1/getsrcmetrics", HandleGetMetricsForSource, Guard::kNone),
    ROUTE("GET", "/api/v1/getsgnames", HandleGetSourceGroupNames, Guard::kNone),
    ROUTE("GET", "/api/v1/getsgmetrics", HandleGetMetricsForSourceGroup, Guard::kNone),
};

// Web API changes, in registration order, followed by each notifier kind's
// settings change and test send (NotifierSettingsHandlers); every one
// authenticates first.
const RouteInfo kPostRoutes[] = {
    ROUTE("POST", "/api/v1/save", HandleSave, Guard::kAuth),
    ROUTE("POST", "/api/v1/alertupdate", HandleAlertUpdate, Guard::kAuth),
    ROUTE("POST", "/api/v1/addtodash", HandleAddToDash, Guard::kAuth),
    ROUTE("POST", "/api/v1/createsg", HandleCreateSourceGroup, Guard::kAuth),
    ROUTE("POST", "/api/v1/updatesg", HandleUpdateSourceGroup, Guard::kAuth),
    ROUTE("POST", "/api/v1/deletesg", HandleDeleteSourceGroup, Guard::kAuth),
    ROUTE("POST", "/api/v1/reset/source", HandleResetSource, Guard::kAuth),
    ROUTE("POST", "/api/v1/reset/sourcegroup", HandleResetSourceGroup, Guard::kAuth),
    ROUTE("POST", "/api/v1/renamedash", HandleRenameDash, Guard::kAuth),
    ROUTE("POST", "/api/v1/rmdash", HandleDeleteDash, Guard::kAuth),
    ROUTE("POST", "/api/v1/createservice", HandleCreateService, Guard::kAuth),
    ROUTE("POST", "/api/v1/updateservice", HandleUpdateService, Guard::kAuth),
    ROUTE("POST", "/api/v1/deleteservice", HandleDeleteService, Guard::kAuth),
    ROUTE("POST", "/api/v1/deleteserver", HandleDeleteServer, Guard::kAuth),
    ROUTE("POST", "/api/v1/deletegraph", HandleDeleteGraph, Guard::kAuth),
    ROUTE("POST", "/api/v1/reorder", HandleReorderGraphs, Guard::kAuth),
    ROUTE("POST", "/api/v1/updateemail", HandleUpdateEmailConfig, Guard::kAuth),
    ROUTE("POST", "/api/v1/createdash", HandleCreateDash, Guard::kAuth),
    ROUTE("POST", "/api/v1/addgraph", HandleAddGraph, Guard::kAuth),
    ROUTE("POST", "/api/v1/updatenotifcfg", HandleUpdateNotifConfig, Guard::kAuth),
};

// The REST API. Every change that destroys or alters data authenticates; the
// sample report stays open like the agents' UDP intake.
const RouteInfo kRestRoutes[] = {
    ROUTE("POST", "/pubapi/v1/sourcegroup/create", HandleRestSGCreate, Guard::kAuth),
    ROUTE("POST", "/pubapi/v1/sourcegroup/update", HandleRestSGUpdate, Guard::kAuth),
    ROUTE("POST", "/pubapi/v1/sourcegroup/delete", HandleRestSGDelete, Guard::kAuth),
    ROUTE("GET", "/pubapi/v1/sourcegroup/list", HandleRestSGList, Guard::kNone),
    ROUTE("POST", "/pubapi/v1/service/create", HandleRestServiceCreate, Guard::kAuth),
    ROUTE("POST", "/pubapi/v1/service/update", HandleRestServiceUpdate, Guard::kAuth),
    ROUTE("POST", "/pubapi/v1/service/delete", HandleRestServiceDelete, Guard::kAuth),
    ROUTE("GET", "/pubapi/v1/service/list", HandleRestServiceList, Guard::kNone),
    ROUTE("POST", "/pubapi/v1/server/delete", HandleRestServerDelete, Guard::kAuth),
    ROUTE("GET", "/pubapi/v1/server/list", HandleRestServerList, Guard::kNone),
    ROUTE("POST", "/pubapi/v1/report", HandleRestReport, Guard::kNone),
    ROUTE("GET", "/pubapi/v1/status", HandleRestStatus, Guard::kNone),
    ROUTE("POST", "/pubapi/v1/metric/delete", HandleRestMetricDelete, Guard::kAuth),
};

// The method is empty here and in the agent routes; Guards only compares it with "POST", so these
// routes never get the origin check.
const RouteInfo kPingRoute = ROUTE("", "/ping", HandlePing, Guard::kNone);

// RegisterAgentDataRoutes passes no admission, so the guard field of these entries is never read.
const RouteInfo kAgentRoutes[] = {
    ROUTE("", "/api/v1/agent/graphs", HandleAgentGraphs, Guard::kNone),
    ROUTE("", "/api/v1/agent/instance", HandleAgentInstance, Guard::kNone),
    ROUTE("", "/api/v1/agent/info", HandleAgentInfo, Guard::kNone),
    ROUTE("", "/api/v1/ping", HandleApiPing, Guard::kNone),
};

#undef ROUTE

// The guards of a web UI route, checked on the request's header before its
// body is read: a POST must come from the server's own origin, then a
// guarded route asks for the credentials. None for the other routes.
httpd::Admission Guards(const std::shared_ptr<const WebContext>& web, const RouteInfo& route) {
  // route.method is a const char*, so it is turned into a std::string to compare the text;
  // comparing the pointers would compare addresses.
  const bool checkOrigin = std::string(route.method) == "POST";
  const bool auth = route.guard == Guard::kAuth;
  // A null admission means the router runs the handler with no check before it.
  if (!checkOrigin && !auth) return nullptr;
  // The lambda copies the shared pointer, so the context outlives the request; the origin is
  // checked first, so a POST from another origin is refused before any credentials are looked at.
  return [web, checkOrigin, auth](httpd::ResponseWriter& w, httpd::Request& r) {
    if (checkOrigin && !EnsureSameOrigin(w, r)) return false;
    return !auth || EnsureAuth(w, r, web->auth);
  };
}

// The route's handler, given the context the route keeps.
httpd::Handler Bound(const std::shared_ptr<const WebContext>& web, HandlerFunc handler) {
  // handler is a plain function pointer; the context is passed by reference from the pointer the
  // lambda keeps.
  return [web, handler](httpd::ResponseWriter& w, httpd::Request& r) { handler(*web, w, r); };
}

}  // namespace

// Answers "OK" to any method; a write error can only be logged because the status has already been
// sent.
void HandlePing(const WebContext&, httpd::ResponseWriter& w, httpd::Request&) {
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(200);
  if (httpd::WriteResult wr = w.Write("OK"); wr.err) util::Logf("hPing: error writing response: {}", wr.err);
}

// With N notifier kinds the table holds 30 reads, 20 changes, N settings routes and ping, 51 + N
// routes, or 64 + N with the 13 REST routes added.
std::vector<RouteInfo> WebUiRouteTable(bool apiEnable) {
  std::vector<RouteInfo> out(std::begin(kGetRoutes), std::end(kGetRoutes));
  out.insert(out.end(), std::begin(kPostRoutes), std::end(kPostRoutes));
  for (const NotifierSettingsHandler& h : NotifierSettingsHandlers()) {
    // Notifier routes are always POST and kAuth, so Guards gives them both the origin and the
    // credential check.
    out.push_back(RouteInfo{"POST", h.path, h.name, h.handler, Guard::kAuth});
  }
  if (apiEnable) out.insert(out.end(), std::begin(kRestRoutes), std::end(kRestRoutes));
  // Ping is added whether or not the API is on, so it answers on the web UI server in every
  // configuration.
  out.push_back(kPingRoute);
  return out;
}

// A fresh copy of the agent table on each call, so callers may change it freely.
std::vector<RouteInfo> AgentDataRouteTable() { return {std::begin(kAgentRoutes), std::end(kAgentRoutes)}; }

void RegisterWebUiRoutes(httpd::Router& r, const std::shared_ptr<const WebContext>& web, bool apiEnable) {
  const std::string www = kStaticDir;
  // For "/fonts/" the folder becomes "../../usr/share/korvane/www/fonts/", and pop_back drops the
  // last slash to give ".../www/fonts", served under the "/fonts/" prefix.
  for (const char* prefix : {"/fonts/", "/js/", "/css/"}) {
    std::string folder = www + std::string(prefix);
    folder.pop_back();
    r.HandlePrefix("GET", prefix, httpd::FileServerDir(folder, prefix));
  }
  // These two files are single routes, unlike the three prefix folders above, and are registered
  // before any table route.
  r.Handle("GET", "/robots.txt", httpd::FileServerFile(www + "/assets/robots.txt"));
  r.Handle("GET", "/favicon.ico", httpd::FileServerFile(www + "/assets/favicon.ico"));
  for (const RouteInfo& route : WebUiRouteTable(apiEnable)) {
    // Each table route gets both its bound handler and its guards, checked on the header before
    // the body is read.
    r.Handle(route.method, route.path, Bound(web, route.handler), Guards(web, route));
  }
}

void RegisterAgentDataRoutes(httpd::Router& r, const std::shared_ptr<const WebContext>& web) {
  // Only the bound handler is passed, so agent routes carry no origin or credential check.
  for (const RouteInfo& route : AgentDataRouteTable()) r.Handle(route.method, route.path, Bound(web, route.handler));
}

}  // namespace apis
