// The REST API's handlers, declared once in the list below; the route tables
// (apis/routes.cpp) register them only when the API is switched on, and the
// route test walks the list (apis/handlers.h) so that a handler without a
// route fails it. Each takes the response writer and the request, writes
// exactly one reply and returns nothing; all run on the connection's thread,
// any number at once.
#pragma once

#include "httpd/types.h"

// REST API (registered only when the API is switched on).
#define KORVANE_REST_HANDLERS(X)                                                                                     \
  X(restSGCreate) X(restSGUpdate) X(restSGDelete) X(restSGList) X(restServiceCreate) X(restServiceUpdate)          \
  X(restServiceDelete) X(restServiceList) X(restServerDelete) X(restServerList) X(restReport) X(restStatus)        \
  X(restMetricDelete)

namespace apis {

#define KORVANE_DECLARE_HANDLER(name) void name(httpd::ResponseWriter& w, httpd::Request& r);
KORVANE_REST_HANDLERS(KORVANE_DECLARE_HANDLER)
#undef KORVANE_DECLARE_HANDLER

}  // namespace apis
