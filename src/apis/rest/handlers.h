// The REST API's handlers, declared once in the list below; the route tables
// (apis/routes.cpp) register them only when the API is switched on, and the
// route test walks the list (apis/handlers.h) so that a handler without a
// route fails it. Each takes the web layer's context (web/web_state.h: what its route
// captured), the response writer and the request, writes
// exactly one reply and returns nothing; all run on the connection's thread,
// any number at once.
#pragma once

#include "apis/web/web_state.h"
#include "httpd/types.h"

// REST API (registered only when the API is switched on).
#define KORVANE_REST_HANDLERS(X)                                                                                       \
  X(HandleRestSGCreate) X(HandleRestSGUpdate) X(HandleRestSGDelete) X(HandleRestSGList) X(HandleRestServiceCreate)     \
  X(HandleRestServiceUpdate) X(HandleRestServiceDelete) X(HandleRestServiceList) X(HandleRestServerDelete)             \
  X(HandleRestServerList) X(HandleRestReport) X(HandleRestStatus) X(HandleRestMetricDelete)

namespace apis {

#define KORVANE_DECLARE_HANDLER(name) void name(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r);
KORVANE_REST_HANDLERS(KORVANE_DECLARE_HANDLER)
#undef KORVANE_DECLARE_HANDLER

}  // namespace apis
