// The page handlers of the web UI server, declared once in the list below;
// the route tables (apis/routes.cpp) bind each route to one of them by name,
// and the route test walks the list (apis/handlers.h) so that a page handler
// without a route fails it. Each takes the response writer and the request,
// renders exactly one page (or the error page) and returns nothing; all run
// on the connection's thread, any number at once.
#pragma once

#include "httpd/types.h"

// Pages (rendered from templates).
#define KORVANE_PAGE_HANDLERS(X)                                                                                     \
  X(hRoot) X(hSources) X(hSource) X(hSourceGroups) X(hSourceGroup) X(hGraph) X(hDashes) X(hDash) X(hAlerts)      \
  X(hNotifications) X(hAlertHistory) X(hThresholds) X(hSettings) X(hLicenses) X(hManageServices)                   \
  X(hManageSourceGroups)

namespace apis {

#define KORVANE_DECLARE_HANDLER(name) void name(httpd::ResponseWriter& w, httpd::Request& r);
KORVANE_PAGE_HANDLERS(KORVANE_DECLARE_HANDLER)
#undef KORVANE_DECLARE_HANDLER

}  // namespace apis
