// The agent data server's handlers: the graphs, instance and host-description
// reports of korvane-agent, and the API ping. Each report is decoded into a
// fresh record, checked, stored through its storage wrapper and answered {}
// or {"error": text} with status 200. Handlers run on connection threads;
// the storage calls are injected so the handlers can be tried without a
// database.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "apis/routes.h"
#include "models/agent_reports.h"
#include "util/error.h"

namespace apis {

struct AgentStorage {
  std::function<util::Error(const std::string& source, const std::vector<models::Graph>& graphs)> sysGraphs;
  std::function<util::Error(const std::string& source, const std::string& instanceId)> instanceId;
  std::function<util::Error(const std::string& source, const models::SourceInfo& info)> sourceInfo;
};

// Adds hAgentGraphs, hAgentInstance and hAgentInfo to the table.
void AddAgentHandlers(HandlerTable& table, AgentStorage storage);

}  // namespace apis
