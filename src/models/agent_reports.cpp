#include "models/agent_reports.h"

namespace models {

bool AgentReport::IsValid(bool checkIds) const {
  if (Source.empty() || Graphs.empty()) return false;
  for (const Graph& g : Graphs) {
    if (!g.IsValid(checkIds)) return false;
  }
  return true;
}

bool AgentInstanceReport::IsValid() const { return !Source.empty() && !InstanceId.empty(); }

bool AgentSourceInfoReport::IsValid() const { return !Source.empty() && Info.Version == 1; }

}  // namespace models
