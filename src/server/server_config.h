// korvane-server's settings: reads and checks server.cfg once, on the main
// thread before any other thread starts; afterwards only read.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "apis/apis.h"
#include "cal/config.h"
#include "models/mail_config_static.h"
#include "models/notifier_config_static.h"
#include "sgfetch/aws_query.h"
#include "util/error.h"

namespace server {

inline constexpr const char* kConfigPath = "../../etc/korvane/server.cfg";

struct ServerConfig {
  cal::ConfigData data;
  models::MailConfigStatic mail;
  models::NotifierConfigStatic notify;  // the notify.* keys
  // aws.ec2.endpoint: cloud discovery's EC2 API URL, "{region}" standing for
  // a group's region name; by default the public regional endpoints.
  std::string ec2Endpoint = sgfetch::kDefaultEc2Endpoint;

  // Reads and checks path, logging every fault; returns the first fatal one.
  util::Error Read(const std::string& path = kConfigPath);

  std::string UiTcp() const;      // listen.web-ui, default "0.0.0.0:8080"
  std::string ApiTcp() const;     // listen.agent-data, default "0.0.0.0:6273"
  std::string AgentUdp() const;   // listen.agent-metrics, default "0.0.0.0:6273"
  // listen.idle-timeout: how long a kept-alive connection of the web UI or
  // agent data server may wait for its next request; default 120 seconds.
  std::chrono::seconds IdleTimeout() const;
  std::string Htpasswd() const;   // empty when absent
  bool Debug() const;             // debug = "1"
  bool ApiEnable() const;         // api.enable "1" or "yes"
  std::uint64_t RetentionDays() const;  // default 180
  // test.alerter-interval: seconds between alerter runs, for tests only
  // (1 to 60); zero when absent.
  std::chrono::seconds AlerterIntervalForTest() const;
};

}  // namespace server
