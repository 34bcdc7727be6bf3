// The web API handlers of the web UI server and the handlers of the agent
// data server, declared once in the lists below (the notifiers' settings
// changes and test sends come from the table of notifier kinds instead); the route tables
// (apis/routes.cpp) bind each route to one of them by name, and the route
// test walks the lists (apis/handlers.h) so that a handler without a route
// fails it. Each takes the web layer's context (web/web_state.h: what its route
// captured), the response writer and the request, writes exactly
// one reply and returns nothing; all run on the connection's thread, any
// number at once.
#pragma once

#include <vector>

#include "apis/web/web_state.h"
#include "httpd/types.h"

// Web API reads (GET, never authenticated).
#define KORVANE_WEBAPI_READ_HANDLERS(X)                                                                                \
  X(HandleDatapoints) X(HandleCheck) X(HandleAlertCheck) X(HandleGetServices) X(HandleGetSourceGroups)                 \
  X(HandleGetDashboards) X(HandleGraphAddInfo) X(HandleGraphNamesOfDash) X(HandleGraphAlertLevel)                      \
  X(HandleGetSourceNames) X(HandleGetMetricsForSource) X(HandleGetSourceGroupNames)                                    \
  X(HandleGetMetricsForSourceGroup)

// Web API changes (POST, authenticated by their route).
#define KORVANE_WEBAPI_CHANGE_HANDLERS(X)                                                                              \
  X(HandleSave) X(HandleAlertUpdate) X(HandleAddToDash) X(HandleCreateSourceGroup) X(HandleUpdateSourceGroup)          \
  X(HandleDeleteSourceGroup) X(HandleResetSource) X(HandleResetSourceGroup) X(HandleRenameDash) X(HandleDeleteDash)    \
  X(HandleCreateService) X(HandleUpdateService) X(HandleDeleteService) X(HandleDeleteServer) X(HandleDeleteGraph)      \
  X(HandleReorderGraphs) X(HandleUpdateEmailConfig) X(HandleCreateDash) X(HandleAddGraph) X(HandleUpdateNotifConfig)

// The agent data server.
#define KORVANE_AGENT_HANDLERS(X)                                                                                      \
  X(HandleAgentGraphs) X(HandleAgentInstance) X(HandleAgentInfo) X(HandleApiPing)

namespace apis {

#define KORVANE_DECLARE_HANDLER(name) void name(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r);
KORVANE_WEBAPI_READ_HANDLERS(KORVANE_DECLARE_HANDLER)
KORVANE_WEBAPI_CHANGE_HANDLERS(KORVANE_DECLARE_HANDLER)
KORVANE_AGENT_HANDLERS(KORVANE_DECLARE_HANDLER)
#undef KORVANE_DECLARE_HANDLER

// The routes of the table of notifier kinds (alerting::NotifierKinds), in
// its order, each POST and authenticated by its route: for each kind with a
// settings record, its settings change at the record's kKind.UpdatePath,
// named by its kKind.UpdateTag, which stores the request's settings
// (store/settings_store.h) and replies {} or the error; for each kind with a
// test send, the test send at the kind's kTestPath, named by its kTestTag,
// which replies {"result": the kind's Test's text}.
struct NotifierSettingsHandler {
  const char* path;
  const char* name;
  void (*handler)(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r);
};
std::vector<NotifierSettingsHandler> NotifierSettingsHandlers();

}  // namespace apis
