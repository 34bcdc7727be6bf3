/*
 * Builds the agent from its Settings and offers its passes and reports to the main loop. The
 * sample sink sends through the sender, and the access-log evaluator reports into the sink, so
 * they are initialised in that order. The graph report and the dashboard signature both combine
 * the collectors' object sets with the evaluator's reported groups.
 */
#include "agent/agent.h"

#include "agent/collect_disk.h"
#include "agent/collect_fs.h"
#include "agent/collect_memory.h"
#include "agent/collect_net.h"
#include "agent/collect_os.h"
#include "agent/collect_temp.h"
#include "agent/graphs.h"
#include "agent/reports.h"

namespace agent {

Agent::Agent(const Settings& s)
    : settings_(s),
      sender_(s.server, s.metrics_port, s.data_port, s.debug),
      sink_(sender_, s.name, s.debug),
      access_logs_(s.access_logs, sink_),
      host_(s.metadata),
      seconds_per_tick_(1.0 / static_cast<double>(GetUserHZ())) {}

void Agent::SamplingPass() {
  ReportMemory(sink_, &sets_.swap);
  ReportDisk(settings_.disk_whitelist, sink_, &sets_.disks);
  ReportFs(settings_.fs_blacklist, sink_, &sets_.mounts);
  ReportOs(seconds_per_tick_, sink_);
  ReportNet(settings_.interface_filter, sink_, &sets_.interfaces);
  ReportTemperatures(kThermalDir, settings_.debug, sink_, &sets_.zones);
}

void Agent::AccessLogPass() { access_logs_.Pass(Clock::now()); }

bool Agent::SendGraphs() {
  return SendAgentGraphsReport(sender_, BuildGraphsReport(settings_.name, sets_, access_logs_.Reported()),
                               settings_.debug);
}

bool Agent::SendInfo() {
  models::AgentSourceInfoReport info;
  info.Source = settings_.name;
  info.Info = host_.GetServerInfo();
  return SendAgentSourceInfoReport(sender_, info, settings_.debug);
}

bool Agent::SendInstance() {
  std::string instance_id = GetAwsInstanceId(settings_.metadata);
  // An empty instance identifier counts as done, so nothing is sent and the hook reports success.
  return instance_id.empty() || SendAgentInstanceReport(sender_, settings_.name, instance_id, settings_.debug);
}

std::string Agent::Signature() const { return DashSignature(sets_, access_logs_.Reported()); }

LoopHooks Agent::Hooks() {
  // Each hook captures this, so the Agent must outlive the LoopHooks it returns.
  return {[this] { SamplingPass(); }, [this] { return SendGraphs(); }, [this] { return SendInfo(); },
          [this] { return SendInstance(); }, [this] { return Signature(); }, [this] { AccessLogPass(); }};
}

LoopTiming Agent::Timing(std::chrono::seconds initial_delay) const {
  LoopTiming t;
  t.report_interval = settings_.report_interval;
  t.access_log_period = std::chrono::seconds(50);
  t.resend_after = std::chrono::seconds(600);
  t.initial_delay = initial_delay;
  return t;
}

}  // namespace agent
