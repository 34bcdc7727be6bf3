// Settings: everything korvane-agent takes from agent.cfg, the command line
// and the host at start-up. Filled once on the main thread before any other
// thread starts and only read afterwards, so both agent threads share it
// without locks.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>

namespace agent {

inline constexpr char kAgentVersion[] = "1.12.1";
inline constexpr char kBuildStamp[] = "201902210530";
inline constexpr char kConfigPath[] = "../../etc/korvane/agent.cfg";
inline constexpr char kLogDir[] = "../../var/log/korvane";
inline constexpr char kDefaultDiskWhitelist[] = "^(mmcblk[0-9]+|xvda[0-9]+)$";

// Addresses ("host" or "host:port") of the cloud metadata services the host
// description and the instance probe ask; empty when probing is off.
struct MetadataSettings {
  std::string aws = "169.254.169.254";
  std::string digitalocean = "169.254.169.254";
  std::string gcp = "metadata.google.internal";
  bool enabled = true;
  // The instance-identifier probe's limit for its whole exchange.
  std::chrono::milliseconds probe_timeout{15};
};

struct Settings {
  std::string server;  // exactly as written in agent.cfg
  std::string name;    // agent name (source name), suffix included
  std::chrono::seconds report_interval{50};
  int metrics_port = 6273;
  int data_port = 6273;
  std::optional<std::regex> interface_filter;
  std::regex disk_whitelist{kDefaultDiskWhitelist};
  std::optional<std::regex> fs_blacklist;
  bool debug = false;
  MetadataSettings metadata;
  // Access-log groups: group name -> comma-separated glob patterns.
  std::map<std::string, std::string> access_logs;
};

}  // namespace agent
