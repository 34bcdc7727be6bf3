// Every HTTP handler of the web UI server and the agent data server, declared
// once in the lists below. The route tables (routes.cpp) bind each route to
// one of these functions by name in the code, so a route whose handler does
// not exist fails to build, and the route test walks these lists so that a
// handler without a route fails it. Each handler takes the response writer
// and the request, writes exactly one reply and returns nothing; all run on
// the connection's thread, any number at once.
#pragma once

#include "httpd/types.h"

// Pages (rendered from templates).
#define KORVANE_PAGE_HANDLERS(X)                                                                                     \
  X(hRoot) X(hSources) X(hSource) X(hSourceGroups) X(hSourceGroup) X(hGraph) X(hDashes) X(hDash) X(hAlerts)      \
  X(hNotifications) X(hAlertHistory) X(hThresholds) X(hSettings) X(hLicenses) X(hManageServices)                   \
  X(hManageSourceGroups)

// Web API reads (GET, never authenticated).
#define KORVANE_WEBAPI_READ_HANDLERS(X)                                                                              \
  X(hDatapoints) X(hCheck) X(hAlertCheck) X(hGetServices) X(hGetSourceGroups) X(hGetDashboards) X(hGraphAddInfo)    \
  X(hGraphNamesOfDash) X(hGraphAlertLevel) X(hGetSourceNames) X(hGetMetricsForSource) X(hGetSourceGroupNames)     \
  X(hGetMetricsForSourceGroup)

// Web API changes (POST, authenticated by their route).
#define KORVANE_WEBAPI_CHANGE_HANDLERS(X)                                                                            \
  X(hSave) X(hAlertUpdate) X(hAddToDash) X(hCreateSourceGroup) X(hUpdateSourceGroup) X(hDeleteSourceGroup)         \
  X(hResetSource) X(hResetSourceGroup) X(hRenameDash) X(hDeleteDash) X(hCreateService) X(hUpdateService)           \
  X(hDeleteService) X(hDeleteServer) X(hDeleteGraph) X(hReorderGraphs) X(hUpdateEmailConfig) X(hTestEmail)         \
  X(hUpdateHipChatConfig) X(hTestHipChat) X(hUpdateSlackConfig) X(hTestSlack) X(hUpdatePBConfig) X(hTestPB)        \
  X(hUpdatePagerDutyConfig) X(hUpdateOpsGenieConfig) X(hUpdateVictorOpsConfig) X(hUpdateWebhookConfig)             \
  X(hTestWebhook) X(hCreateDash) X(hAddGraph) X(hUpdateNotifConfig)

// REST API (registered only when the API is switched on).
#define KORVANE_REST_HANDLERS(X)                                                                                     \
  X(restSGCreate) X(restSGUpdate) X(restSGDelete) X(restSGList) X(restServiceCreate) X(restServiceUpdate)          \
  X(restServiceDelete) X(restServiceList) X(restServerDelete) X(restServerList) X(restReport) X(restStatus)        \
  X(restMetricDelete)

// The agent data server.
#define KORVANE_AGENT_HANDLERS(X) X(hAgentGraphs) X(hAgentInstance) X(hAgentInfo) X(hApiPing)

// Every handler of both servers.
#define KORVANE_ALL_HANDLERS(X)                                                                                      \
  X(hPing) KORVANE_PAGE_HANDLERS(X) KORVANE_WEBAPI_READ_HANDLERS(X) KORVANE_WEBAPI_CHANGE_HANDLERS(X)              \
  KORVANE_REST_HANDLERS(X) KORVANE_AGENT_HANDLERS(X)

namespace apis {

#define KORVANE_DECLARE_HANDLER(name) void name(httpd::ResponseWriter& w, httpd::Request& r);
KORVANE_ALL_HANDLERS(KORVANE_DECLARE_HANDLER)
#undef KORVANE_DECLARE_HANDLER

}  // namespace apis
