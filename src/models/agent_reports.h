// models agent reports: the three JSON reports that korvane-agent sends to the
// server's agent data server (graphs, instance identifier, host description).
// Both programs link these definitions, so the keys are the wire format
// between them. Plain values, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/dashboards.h"
#include "util/json.h"

namespace models {

// Body of "/api/v1/agent/graphs".
struct AgentReport {
  std::string Source;
  std::vector<Graph> Graphs;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("source", s.Source);
    v("graphs", s.Graphs);
  }
  // Source set, at least one graph, every graph valid with checkIds.
  bool IsValid(bool checkIds) const { return Problem(checkIds).empty(); }
  // What IsValid refuses, in words (the graph named by its place, from 1);
  // "" when valid. So for the other reports.
  std::string Problem(bool checkIds) const;
};

// Body of "/api/v1/agent/instance".
struct AgentInstanceReport {
  std::string Source;
  std::string InstanceId;  // the host's EC2 instance id

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("source", s.Source);
    v("instanceid", s.InstanceId);
  }
  bool IsValid() const { return Problem().empty(); }  // both set
  std::string Problem() const;
};

struct InterfaceInfo {
  std::string Name;
  std::vector<std::string> Addrs;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    using util::json::kOmitEmpty;
    v("name", s.Name, kOmitEmpty);
    v("addrs", s.Addrs, kOmitEmpty);
  }
  friend bool operator==(const InterfaceInfo&, const InterfaceInfo&) = default;
};

struct AWSInfo {
  std::string InstanceID;
  std::string InstanceType;
  std::string AZ;  // availability zone
  std::vector<std::string> PublicIPs;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    using util::json::kOmitEmpty;
    v("iid", s.InstanceID, kOmitEmpty);
    v("it", s.InstanceType, kOmitEmpty);
    v("az", s.AZ, kOmitEmpty);
    v("pubips", s.PublicIPs, kOmitEmpty);
  }
  friend bool operator==(const AWSInfo&, const AWSInfo&) = default;
};

struct GCPInfo {
  std::string ProjectID;
  std::string Zone;
  std::string CPUPlatform;
  std::vector<std::string> PublicIPs;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    using util::json::kOmitEmpty;
    v("pid", s.ProjectID, kOmitEmpty);
    v("zone", s.Zone, kOmitEmpty);
    v("plaf", s.CPUPlatform, kOmitEmpty);
    v("pubips", s.PublicIPs, kOmitEmpty);
  }
  friend bool operator==(const GCPInfo&, const GCPInfo&) = default;
};

struct DOInfo {
  std::int64_t DropletID = 0;
  std::string Region;
  std::vector<std::string> PublicIPs;
  std::string FloatingIP;
  std::string AnchorIP;
  std::vector<std::string> Tags;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    using util::json::kOmitEmpty;
    v("did", s.DropletID, kOmitEmpty);
    v("r", s.Region, kOmitEmpty);
    v("pubips", s.PublicIPs, kOmitEmpty);
    v("fip", s.FloatingIP, kOmitEmpty);
    v("aip", s.AnchorIP, kOmitEmpty);
    v("tags", s.Tags, kOmitEmpty);
  }
  friend bool operator==(const DOInfo&, const DOInfo&) = default;
};

struct ServerInfo {
  std::int64_t CPUCount = 0;
  std::string CPUModel;
  std::string OS;
  std::string Hostname;
  std::vector<InterfaceInfo> Interfaces;
  std::optional<models::DOInfo> DOInfo;
  std::optional<models::GCPInfo> GCPInfo;
  std::optional<models::AWSInfo> AWSInfo;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    using util::json::kOmitEmpty;
    v("cpuc", s.CPUCount, kOmitEmpty);
    v("cpum", s.CPUModel, kOmitEmpty);
    v("os", s.OS, kOmitEmpty);
    v("hostname", s.Hostname, kOmitEmpty);
    v("iface", s.Interfaces, kOmitEmpty);
    v("doinfo", s.DOInfo, kOmitEmpty);
    v("gcpinfo", s.GCPInfo, kOmitEmpty);
    v("awsinfo", s.AWSInfo, kOmitEmpty);
  }
  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

struct URLCheckInfo {
  std::string URL;
  std::string Method;
  std::vector<std::array<std::string, 2>> Headers;  // name and value
  std::int64_t TimeoutSecs = 0;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    using util::json::kOmitEmpty;
    v("url", s.URL, kOmitEmpty);
    v("method", s.Method, kOmitEmpty);
    v("headers", s.Headers, kOmitEmpty);
    v("timeout", s.TimeoutSecs, kOmitEmpty);
  }
  friend bool operator==(const URLCheckInfo&, const URLCheckInfo&) = default;
};

// The host description, stored as JSON in main.db's source.info.
struct SourceInfo {
  std::int64_t Version = 0;  // format version, 1
  std::string AgentVersion;
  std::optional<models::ServerInfo> ServerInfo;
  std::optional<models::URLCheckInfo> URLCheckInfo;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    using util::json::kOmitEmpty;
    v("version", s.Version);
    v("av", s.AgentVersion);
    v("server", s.ServerInfo, kOmitEmpty);
    v("urlcheck", s.URLCheckInfo, kOmitEmpty);
  }
  friend bool operator==(const SourceInfo&, const SourceInfo&) = default;
};

// Body of "/api/v1/agent/info".
struct AgentSourceInfoReport {
  std::string Source;
  SourceInfo Info;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("source", s.Source);
    v("info", s.Info);
  }
  bool IsValid() const { return Problem().empty(); }  // Source set and Info.Version exactly 1
  std::string Problem() const;
};

}  // namespace models
