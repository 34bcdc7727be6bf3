// The handlers of the web layer that are built so far, by route-table name.
// Called once by apis::StartWeb on the main thread.
#pragma once

#include "apis/routes.h"

namespace apis {

HandlerTable BuiltHandlers();

// GET/POST/any /ping: "OK" as text/plain.
void hPing(ResponseWriter& w, Request& r);
// Agent data server /api/v1/ping: {}.
void hApiPing(ResponseWriter& w, Request& r);

}  // namespace apis
