// The route tables of the web UI server, the REST API and the agent data
// server. Handlers are looked up by their name in a HandlerTable; a name not
// in the table (a handler not built yet) answers 404 like a missing route.
// Built by apis::StartWeb on the main thread before the servers start.
#pragma once

#include <map>
#include <string>

#include "httpd/router.h"
#include "httpd/types.h"

namespace apis {

using HandlerTable = std::map<std::string, httpd::Handler>;

// /ping on any method, then static files, pages and web API reads on GET,
// web API changes on POST, and, when apiEnable, the REST API.
void RegisterWebUiRoutes(httpd::Router& r, const HandlerTable& handlers, bool apiEnable);
// The agent reports and the API ping, any method.
void RegisterAgentDataRoutes(httpd::Router& r, const HandlerTable& handlers);

}  // namespace apis
