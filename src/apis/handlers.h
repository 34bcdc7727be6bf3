// Every HTTP handler of the web UI server and the agent data server: the
// lists of the pages (pages/handlers.h), the web API and the agent data API
// (webapi/handlers.h) and the REST API (rest/handlers.h), with the ping of
// the web UI server declared here. The route tables (routes.cpp) bind each
// route to one of these functions by name in the code, so a route whose
// handler does not exist fails to build, and the route test walks these
// lists so that a handler without a route fails it. Each handler takes the
// web layer's context (what its route captured), the response writer and
// the request, writes exactly one reply and returns
// nothing; all run on the connection's thread, any number at once.
#pragma once

#include "apis/pages/handlers.h"
#include "apis/rest/handlers.h"
#include "apis/webapi/handlers.h"
#include "httpd/types.h"

// Every handler of both servers.
#define KORVANE_ALL_HANDLERS(X)                                                                            \
  X(HandlePing) KORVANE_PAGE_HANDLERS(X) KORVANE_WEBAPI_READ_HANDLERS(X) KORVANE_WEBAPI_CHANGE_HANDLERS(X)    \
  KORVANE_REST_HANDLERS(X) KORVANE_AGENT_HANDLERS(X)

namespace apis {

// GET /ping of the web UI server: "OK" as plain text.
void HandlePing(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r);

}  // namespace apis
