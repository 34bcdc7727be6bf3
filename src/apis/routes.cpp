#include "apis/routes.h"

#include "apis/web_state.h"
#include "httpd/static_files.h"

namespace apis {
namespace {

// The static files of the web UI server.
constexpr const char* kStaticDir = "../../usr/share/korvane/www";

struct routeEntry {
  const char* path;
  const char* handler;
};

// Pages and web API reads, in registration order.
constexpr routeEntry kGetRoutes[] = {
    {"/", "hRoot"},
    {"/index.html", "hRoot"},
    {"/sources", "hSources"},
    {"/source/{name}", "hSource"},
    {"/sourcegroups", "hSourceGroups"},
    {"/sourcegroup/{name}", "hSourceGroup"},
    {"/graph/{id}", "hGraph"},
    {"/dashes", "hDashes"},
    {"/dash/{id}", "hDash"},
    {"/alerts", "hAlerts"},
    {"/notifications", "hNotifications"},
    {"/eventhistory", "hAlertHistory"},
    {"/thresholds", "hThresholds"},
    {"/settings", "hSettings"},
    {"/oss-licenses.html", "hLicenses"},
    {"/manage/services", "hManageServices"},
    {"/manage/sourcegroups", "hManageSourceGroups"},
    {"/api/v1/datapoints", "hDatapoints"},
    {"/api/v1/check", "hCheck"},
    {"/api/v1/alertcheck", "hAlertCheck"},
    {"/api/v1/getservices", "hGetServices"},
    {"/api/v1/getsourcegroups", "hGetSourceGroups"},
    {"/api/v1/getdashboards", "hGetDashboards"},
    {"/api/v1/getgraphaddinfo", "hGraphAddInfo"},
    {"/api/v1/getgraphs", "hGraphNamesOfDash"},
    {"/api/v1/getalertlevel", "hGraphAlertLevel"},
    {"/api/v1/getsrcnames", "hGetSourceNames"},
    {"/api/v1/getsrcmetrics", "hGetMetricsForSource"},
    {"/api/v1/getsgnames", "hGetSourceGroupNames"},
    {"/api/v1/getsgmetrics", "hGetMetricsForSourceGroup"},
};

// Web API changes, in registration order; every handler authenticates first.
constexpr routeEntry kPostRoutes[] = {
    {"/api/v1/save", "hSave"},
    {"/api/v1/alertupdate", "hAlertUpdate"},
    {"/api/v1/addtodash", "hAddToDash"},
    {"/api/v1/createsg", "hCreateSourceGroup"},
    {"/api/v1/updatesg", "hUpdateSourceGroup"},
    {"/api/v1/deletesg", "hDeleteSourceGroup"},
    {"/api/v1/reset/source", "hResetSource"},
    {"/api/v1/reset/sourcegroup", "hResetSourceGroup"},
    {"/api/v1/renamedash", "hRenameDash"},
    {"/api/v1/rmdash", "hDeleteDash"},
    {"/api/v1/createservice", "hCreateService"},
    {"/api/v1/updateservice", "hUpdateService"},
    {"/api/v1/deleteservice", "hDeleteService"},
    {"/api/v1/deleteserver", "hDeleteServer"},
    {"/api/v1/deletegraph", "hDeleteGraph"},
    {"/api/v1/reorder", "hReorderGraphs"},
    {"/api/v1/updateemail", "hUpdateEmailConfig"},
    {"/api/v1/testemail", "hTestEmail"},
    {"/api/v1/updatehc", "hUpdateHipChatConfig"},
    {"/api/v1/testhc", "hTestHipChat"},
    {"/api/v1/updateslack", "hUpdateSlackConfig"},
    {"/api/v1/testslack", "hTestSlack"},
    {"/api/v1/updatepb", "hUpdatePBConfig"},
    {"/api/v1/testpb", "hTestPB"},
    {"/api/v1/updatepd", "hUpdatePagerDutyConfig"},
    {"/api/v1/updateog", "hUpdateOpsGenieConfig"},
    {"/api/v1/updatevo", "hUpdateVictorOpsConfig"},
    {"/api/v1/updatewebhook", "hUpdateWebhookConfig"},
    {"/api/v1/testwebhook", "hTestWebhook"},
    {"/api/v1/createdash", "hCreateDash"},
    {"/api/v1/addgraph", "hAddGraph"},
    {"/api/v1/updatenotifcfg", "hUpdateNotifConfig"},
};

struct restEntry {
  const char* method;
  const char* path;
  const char* handler;
  bool auth;
};

constexpr restEntry kRestRoutes[] = {
    {"POST", "/pubapi/v1/sourcegroup/create", "restSGCreate", true},
    {"POST", "/pubapi/v1/sourcegroup/update", "restSGUpdate", true},
    {"POST", "/pubapi/v1/sourcegroup/delete", "restSGDelete", true},
    {"GET", "/pubapi/v1/sourcegroup/list", "restSGList", false},
    {"POST", "/pubapi/v1/service/create", "restServiceCreate", true},
    {"POST", "/pubapi/v1/service/update", "restServiceUpdate", true},
    {"POST", "/pubapi/v1/service/delete", "restServiceDelete", true},
    {"GET", "/pubapi/v1/service/list", "restServiceList", false},
    {"POST", "/pubapi/v1/server/delete", "restServerDelete", true},
    {"GET", "/pubapi/v1/server/list", "restServerList", false},
    {"POST", "/pubapi/v1/report", "restReport", false},
    {"GET", "/pubapi/v1/status", "restStatus", false},
    {"POST", "/pubapi/v1/metric/delete", "restMetricDelete", false},
};

constexpr routeEntry kAgentRoutes[] = {
    {"/api/v1/agent/graphs", "hAgentGraphs"},
    {"/api/v1/agent/instance", "hAgentInstance"},
    {"/api/v1/agent/info", "hAgentInfo"},
    {"/api/v1/ping", "hApiPing"},
};

// A handler not built yet answers 404; one that guards a change asks for the
// credentials first, as every guarded handler does.
httpd::Handler lookup(const HandlerTable& handlers, const char* name, bool auth = false) {
  auto it = handlers.find(name);
  if (it != handlers.end() && it->second) return it->second;
  if (!auth) return httpd::NotFound;
  return [](httpd::ResponseWriter& w, httpd::Request& r) {
    if (EnsureAuth(w, r, Web().auth)) httpd::NotFound(w, r);
  };
}

}  // namespace

void RegisterWebUiRoutes(httpd::Router& r, const HandlerTable& handlers, bool apiEnable) {
  const std::string www = kStaticDir;
  for (const char* prefix : {"/fonts/", "/js/", "/css/"}) {
    std::string folder = www + std::string(prefix);
    folder.pop_back();
    r.HandlePrefix("GET", prefix, httpd::FileServerDir(folder, prefix));
  }
  r.Handle("GET", "/robots.txt", httpd::FileServerFile(www + "/assets/robots.txt"));
  r.Handle("GET", "/favicon.ico", httpd::FileServerFile(www + "/assets/favicon.ico"));
  for (const routeEntry& e : kGetRoutes) r.Handle("GET", e.path, lookup(handlers, e.handler));
  for (const routeEntry& e : kPostRoutes) r.Handle("POST", e.path, lookup(handlers, e.handler, true));
  if (apiEnable) {
    for (const restEntry& e : kRestRoutes) r.Handle(e.method, e.path, lookup(handlers, e.handler, e.auth));
  }
  r.Handle("", "/ping", lookup(handlers, "hPing"));
}

void RegisterAgentDataRoutes(httpd::Router& r, const HandlerTable& handlers) {
  for (const routeEntry& e : kAgentRoutes) r.Handle("", e.path, lookup(handlers, e.handler));
}

}  // namespace apis
