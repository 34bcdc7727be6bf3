// The agent's three reports to korvane-server (graphs, source information,
// instance) and the instance-identifier probe. Each report is encoded as JSON
// and posted once through the Sender; the outcome is logged, and returned
// (true: the server took it) so that the main loop sends a report that was
// not taken again. Main thread only.
#pragma once

#include <string>

#include "agent/sender.h"
#include "agent/settings.h"
#include "models/agent_reports.h"

namespace agent {

bool SendAgentGraphsReport(const Sender& sender, const models::AgentReport& report, bool debug);
bool SendAgentSourceInfoReport(const Sender& sender, const models::AgentSourceInfoReport& report, bool debug);
bool SendAgentInstanceReport(const Sender& sender, const std::string& agent_name, const std::string& instance_id,
                             bool debug);

// GETs the instance identifier from the AWS metadata service with a 15 ms
// limit; the reply body whatever the status, or "" on any failure (or when
// probing is off).
std::string GetAwsInstanceId(const MetadataSettings& metadata);

}  // namespace agent
