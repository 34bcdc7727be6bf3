// The page handlers of the web UI server, declared once in the list below;
// the route tables (apis/routes.cpp) bind each route to one of them by name,
// and the route test walks the list (apis/handlers.h) so that a page handler
// without a route fails it. Each takes the web layer's context (web/web_state.h: what its route
// captured), the response writer and the request,
// renders exactly one page (or the error page) and returns nothing; all run
// on the connection's thread, any number at once.
#pragma once

#include "apis/web/web_state.h"
#include "httpd/types.h"

// Pages (rendered from templates).
#define KORVANE_PAGE_HANDLERS(X)                                                                                       \
  X(HandleRoot) X(HandleSources) X(HandleSource) X(HandleSourceGroups) X(HandleSourceGroup) X(HandleGraph)             \
  X(HandleDashes) X(HandleDash) X(HandleAlerts) X(HandleNotifications) X(HandleAlertHistory) X(HandleThresholds)       \
  X(HandleSettings) X(HandleLicenses) X(HandleManageServices) X(HandleManageSourceGroups)

namespace apis {

#define KORVANE_DECLARE_HANDLER(name) void name(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r);
KORVANE_PAGE_HANDLERS(KORVANE_DECLARE_HANDLER)
#undef KORVANE_DECLARE_HANDLER

}  // namespace apis
