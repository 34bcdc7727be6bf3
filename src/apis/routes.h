// The route tables of the web UI server (pages, static files, the web API
// and, when switched on, the REST API) and of the agent data server. Every
// route names its handler function itself (handlers.h), so there is no lookup
// by name and no route can silently miss its handler. Every POST route of the
// web UI server first refuses cross-site requests (web/origin.h); the routes
// marked kAuth then ask for basic authentication. Both guards are the routes'
// admissions: they look at the request's header before the server reads its
// body, so a refused request's body is never buffered. Registered by apis::WebLayer on
// the main thread before the servers start, each route capturing the web
// layer's context (web/web_state.h) that its handler is given; the tables
// are constant.
#pragma once

#include <memory>
#include <vector>

#include "apis/web/web_state.h"
#include "httpd/router.h"
#include "httpd/types.h"

namespace apis {

using HandlerFunc = void (*)(const WebContext&, httpd::ResponseWriter&, httpd::Request&);

enum class Guard { kNone, kAuth };

struct RouteInfo {
  const char* method;  // "" for any method
  const char* path;
  const char* name;  // the handler's name, for tests and logs
  HandlerFunc handler;
  Guard guard;
};

// The handler routes of the web UI server in registration order (without the
// static files); the REST routes only when apiEnable.
std::vector<RouteInfo> WebUiRouteTable(bool apiEnable);
std::vector<RouteInfo> AgentDataRouteTable();

// /ping on any method, then static files, pages and web API reads on GET,
// web API changes on POST, and, when apiEnable, the REST API.
void RegisterWebUiRoutes(httpd::Router& r, const std::shared_ptr<const WebContext>& web, bool apiEnable);
// The agent reports and the API ping, any method.
void RegisterAgentDataRoutes(httpd::Router& r, const std::shared_ptr<const WebContext>& web);

}  // namespace apis
