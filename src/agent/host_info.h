// The host description of the source-information report: host facts plus,
// when the host is a cloud instance, what the first answering metadata
// service (AWS, then DigitalOcean, then Google Compute Engine) tells about
// it. Nothing here logs or fails; missing facts stay empty. The metadata
// services are asked at the addresses of MetadataSettings with a 1-second
// limit per query, and not at all when probing is off. Main thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/settings.h"
#include "models/agent_reports.h"

namespace agent {

// Decoders of the cloud documents (exposed for tests).
bool DecodeDropletMetadata(std::string_view body, models::DOInfo* out);
bool DecodeGcpPublicIps(std::string_view body, std::vector<std::string>* out);
// The part after the last '/' (the whole text without one).
std::string GcpZoneName(std::string_view zone);

class HostDescriber {
 public:
  explicit HostDescriber(MetadataSettings metadata) : metadata_(std::move(metadata)) {}

  models::SourceInfo GetServerInfo() const;

  // Each attaches its cloud record and returns true when the service answered
  // with all required facts.
  bool InfoGetAWS(models::ServerInfo* info) const;
  bool InfoGetDO(models::ServerInfo* info) const;
  bool InfoGetGCP(models::ServerInfo* info) const;

 private:
  std::optional<std::string> queryAws(const std::string& path) const;
  std::optional<std::string> queryGcp(const std::string& path) const;

  const MetadataSettings metadata_;
};

}  // namespace agent
