/*
 * Sends the agent's three reports and probes for the AWS instance identifier. Each report is
 * JSON-encoded by post and handed to Sender::SendTcp; send then logs the outcome and turns it into
 * a bool. Only the source info report accepts a 404 reply as delivered.
 */
#include "agent/reports.h"

#include "agent/http_get.h"
#include "util/json.h"
#include "util/log.h"

namespace agent {
namespace {

template <class Report>
util::Error post(const Sender& sender, const Report& report, std::string_view kind, bool accept404) {
  std::string json;
  // An encoding failure is logged here and logged again by send with the report's own failure
  // prefix.
  if (auto err = util::json::Encode(report, &json)) {
    util::Logf("sendTcp: unable to encode as json: {}", err);
    return err;
  }
  return sender.SendTcp(json, kind, accept404);
}

template <class Report>
bool send(const Sender& sender, const Report& report, std::string_view kind, bool accept404, const char* failure,
          const char* success, bool debug) {
  if (auto err = post(sender, report, kind, accept404)) {
    // The failure prefix ends in ": " so the error text follows it directly.
    util::Logf("{}{}", failure, err);
    return false;
  }
  if (debug) util::Logf("{}", success);
  return true;
}

}  // namespace

bool SendAgentGraphsReport(const Sender& sender, const models::AgentReport& report, bool debug) {
  return send(sender, report, "graphs", false, "error sending agent graphs report: ",
              "agent graphs report sent succesfully", debug);
}

// This is the only report that passes true for accept404, so a server without the info endpoint
// still counts it as taken.
bool SendAgentSourceInfoReport(const Sender& sender, const models::AgentSourceInfoReport& report, bool debug) {
  return send(sender, report, "info", true, "error sending source info report: ",
              "source info report sent succesfully", debug);
}

bool SendAgentInstanceReport(const Sender& sender, const std::string& agent_name, const std::string& instance_id,
                             bool debug) {
  models::AgentInstanceReport report;
  report.Source = agent_name;
  report.InstanceId = instance_id;
  return send(sender, report, "instance", false, "error sending agent instance report: ",
              "agent instance report sent succesfully", debug);
}

std::string GetAwsInstanceId(const MetadataSettings& metadata) {
  if (!metadata.enabled) return {};
  HttpGetOptions opts;
  opts.timeout = metadata.probe_timeout;
  auto reply = HttpGet("http://" + metadata.aws + "/latest/meta-data/instance-id", opts);
  // No reply and a failed body read both give "", the same result as probing being off.
  if (!reply || reply->read_error) return {};
  return reply->body;
}

}  // namespace agent
