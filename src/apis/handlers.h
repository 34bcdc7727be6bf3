// The handlers of the web layer that are built so far, by route-table name.
// Called once by apis::StartWeb on the main thread.
#pragma once

#include "apis/routes.h"

namespace apis {

HandlerTable BuiltHandlers();

// GET/POST/any /ping: "OK" as text/plain.
void hPing(httpd::ResponseWriter& w, httpd::Request& r);
// Agent data server /api/v1/ping: {}.
void hApiPing(httpd::ResponseWriter& w, httpd::Request& r);

}  // namespace apis
