// Graph definitions of the agent's host and the dashboard signature. The
// graph list is built from the object sets found by the collectors and the
// access-log groups that have reported; the signature condenses the same
// objects into one text whose change makes the main loop resend the reports.
// Titles that hold an object's name are fitted by models::GraphTitle, so
// every graph passes the server's graph check whatever the name.
// Pure functions; the main thread calls them.
#pragma once

#include <string>
#include <vector>

#include "agent/object_sets.h"
#include "models/agent_reports.h"

namespace agent {

// The whole graph list of this host, in dashboard order.
models::AgentReport BuildGraphsReport(const std::string& agent_name, const ObjectSets& sets,
                                      std::vector<std::string> reported_groups);

// Zones, disks, mount points, interfaces and reported groups, each sorted,
// joined with '#'.
std::string DashSignature(const ObjectSets& sets, std::vector<std::string> reported_groups);

}  // namespace agent
