// The agent data server's report handlers: the graphs, instance and
// host-description reports of korvane-agent. Each report is decoded into a
// fresh record, checked, stored through its storage call and answered {}
// or {"error": text} with status 200, a refusal's words (the report's fault,
// a source the server does not know (storage's ErrNotFound), or the storage
// step that failed) in the reason header as the web API's. The storage calls are injected so the
// handlers can be tried without a database; the routes use the ones that
// post to the storage of the web layer's context (HandleAgentGraphs,
// HandleAgentInstance, HandleAgentInfo in handlers.cpp). Handlers run on connection
// threads.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "apis/webapi/webapi.h"
#include "httpd/types.h"
#include "models/agent_reports.h"
#include "util/error.h"

namespace apis {

struct AgentStorage {
  std::function<util::Error(const std::string& source, const std::vector<models::Graph>& graphs)> sysGraphs;
  std::function<util::Error(const std::string& source, const std::string& instanceId)> instanceId;
  std::function<util::Error(const std::string& source, const models::SourceInfo& info)> sourceInfo;
};

struct AgentHandlers {
  httpd::Handler graphs;
  httpd::Handler instance;
  httpd::Handler info;
};

// What each report gets, stored through s.
ApiReply AgentGraphsReply(const AgentStorage& s, const httpd::Request& r);
ApiReply AgentInstanceReply(const AgentStorage& s, const httpd::Request& r);
ApiReply AgentInfoReply(const AgentStorage& s, const httpd::Request& r);

// The three handlers on storage.
AgentHandlers MakeAgentHandlers(AgentStorage storage);

}  // namespace apis
