// Agent: korvane-agent's working parts wired together from its Settings: the
// sender, the sample road, the collectors' object sets, the access-log
// evaluator and the host describer, offered to the main loop as LoopHooks.
// Built on the main thread after start-up; SamplingPass, the Send functions
// and Signature run on the main thread, AccessLogPass on the access-log
// thread.
#pragma once

#include <string>

#include "agent/access_log.h"
#include "agent/datagram.h"
#include "agent/host_info.h"
#include "agent/main_loop.h"
#include "agent/object_sets.h"
#include "agent/sender.h"
#include "agent/settings.h"

namespace agent {

class Agent {
 public:
  // settings must outlive the Agent.
  explicit Agent(const Settings& settings);

  void SamplingPass();
  void AccessLogPass();
  // Each true once the server took its report; SendInstance also when the
  // probe found no instance identifier to send.
  bool SendGraphs();
  bool SendInfo();
  bool SendInstance();
  std::string Signature() const;

  LoopHooks Hooks();
  LoopTiming Timing(std::chrono::seconds initial_delay) const;

 private:
  const Settings& settings_;
  Sender sender_;
  UdpMetricSink sink_;
  AccessLogEvaluator access_logs_;
  HostDescriber host_;
  const double seconds_per_tick_;
  ObjectSets sets_;  // main thread only
};

}  // namespace agent
