/*
 * Describes the host for the source-information report. It collects local facts from host_facts
 * and then, when probing is on, asks the cloud metadata services one after another until one
 * answers with everything it needs. AWS and GCE facts come one value per query. DigitalOcean's
 * come in one JSON document, decoded through the Fields structs below. A service that fails a
 * required query leaves ServerInfo untouched, so only the first complete answer is attached.
 */
#include "agent/host_info.h"

#include "agent/host_facts.h"
#include "agent/http_get.h"
#include "util/json.h"
#include "util/net.h"

namespace agent {
namespace {

// Bounds each metadata query, connection included, so an unreachable service costs about this long
// before the next one is tried.
constexpr std::chrono::milliseconds kMetadataTimeout{1000};

// The DigitalOcean droplet metadata document (members the agent reads).
struct MDDOIP {
  std::string IPAddress;
  // Fields names the JSON member that fills each field. The same list serves any visitor V, over a
  // const or a non-const S.
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("ip_address", s.IPAddress);
  }
};
struct MDDOPublic {
  MDDOIP IPv4, IPv6, AnchorIPv4;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("ipv4", s.IPv4);
    v("ipv6", s.IPv6);
    v("anchor_ipv4", s.AnchorIPv4);
  }
};
struct MDDOInterface {
  std::vector<MDDOPublic> Public;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("public", s.Public);
  }
};
struct MetadataDigitalOcean {
  std::int64_t DropletID = 0;
  std::string Region;
  MDDOInterface Interfaces;
  MDDOPublic FloatingIP;
  std::vector<std::string> Tags;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("droplet_id", s.DropletID);
    v("region", s.Region);
    v("interfaces", s.Interfaces);
    v("floating_ip", s.FloatingIP);
    v("tags", s.Tags);
  }
};

// Google Compute Engine network interfaces.
struct MDGCPAccessConfig {
  std::string ExternalIp;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("externalIp", s.ExternalIp);
  }
};
struct MDGCPAC {
  std::vector<MDGCPAccessConfig> AccessConfigs;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("accessConfigs", s.AccessConfigs);
  }
};

}  // namespace

// out is written only when the whole document decodes. A JSON error, or a root that is not an
// object, gives false.
bool DecodeDropletMetadata(std::string_view body, models::DOInfo* out) {
  util::json::Document doc;
  if (util::json::Parse(body, &doc) || !doc.Root().IsObject()) return false;
  MetadataDigitalOcean md;
  if (util::json::DecodeValue(doc.Root(), &md)) return false;
  models::DOInfo info;
  // A droplet_id that is absent, 0 or negative is not copied.
  if (md.DropletID > 0) info.DropletID = md.DropletID;
  info.Region = md.Region;
  if (!md.Interfaces.Public.empty()) {
    // Only the first public interface counts: its IPv4 and then its IPv6 address, each when not
    // empty, plus its anchor address.
    const auto& pub = md.Interfaces.Public.front();
    if (!pub.IPv4.IPAddress.empty()) info.PublicIPs.push_back(pub.IPv4.IPAddress);
    if (!pub.IPv6.IPAddress.empty()) info.PublicIPs.push_back(pub.IPv6.IPAddress);
    info.AnchorIP = pub.AnchorIPv4.IPAddress;
  }
  info.FloatingIP = md.FloatingIP.IPv4.IPAddress;
  info.Tags = md.Tags;
  *out = std::move(info);
  return true;
}

bool DecodeGcpPublicIps(std::string_view body, std::vector<std::string>* out) {
  util::json::Document doc;
  // The document must be a JSON array. out is appended to, not cleared, and stays untouched when
  // the result is false.
  if (util::json::Parse(body, &doc) || !doc.Root().IsArray()) return false;
  std::vector<MDGCPAC> ifaces;
  if (util::json::DecodeValue(doc.Root(), &ifaces)) return false;
  for (const auto& iface : ifaces) {
    for (const auto& ac : iface.AccessConfigs) {
      if (!ac.ExternalIp.empty()) out->push_back(ac.ExternalIp);
    }
  }
  return true;
}

std::string GcpZoneName(std::string_view zone) {
  // For example, "projects/123/zones/zone-a" gives "zone-a".
  auto slash = zone.rfind('/');
  return std::string(slash == std::string_view::npos ? zone : zone.substr(slash + 1));
}

models::SourceInfo HostDescriber::GetServerInfo() const {
  models::SourceInfo info;
  info.Version = 1;
  info.AgentVersion = kAgentVersion;
  models::ServerInfo server;
  CpuFacts cpu = ReadCpuinfo();
  server.CPUCount = cpu.count;
  server.CPUModel = cpu.model;
  server.OS = DetectOs();
  server.Hostname = util::HostName();
  for (auto& iface : ListInterfaces()) {
    models::InterfaceInfo ii;
    ii.Name = std::move(iface.name);
    ii.Addrs = std::move(iface.addrs);
    server.Interfaces.push_back(std::move(ii));
  }
  // Short-circuits: DigitalOcean is asked only after AWS fails, and GCE only after both fail.
  if (metadata_.enabled && !InfoGetAWS(&server) && !InfoGetDO(&server)) InfoGetGCP(&server);
  info.ServerInfo = std::move(server);
  return info;
}

std::optional<std::string> HostDescriber::queryAws(const std::string& path) const {
  HttpGetOptions opts;
  opts.timeout = kMetadataTimeout;
  // Keeps only the first 32 bytes of each answer.
  opts.max_body = 32;
  auto reply = HttpGet("http://" + metadata_.aws + "/latest/meta-data/" + path, opts);
  if (!reply || reply->status != 200 || reply->read_error) return std::nullopt;
  // An answer that starts with '<' is treated as no answer.
  if (!reply->body.empty() && reply->body[0] == '<') return std::nullopt;
  return reply->body;
}

std::optional<std::string> HostDescriber::queryGcp(const std::string& path) const {
  HttpGetOptions opts;
  opts.timeout = kMetadataTimeout;
  // GCE's metadata server answers only requests that carry this header.
  opts.headers = {{"Metadata-Flavor", "Google"}};
  auto reply = HttpGet("http://" + metadata_.gcp + "/computeMetadata/v1/" + path, opts);
  if (!reply || reply->status != 200 || reply->read_error) return std::nullopt;
  return reply->body;
}

bool HostDescriber::InfoGetAWS(models::ServerInfo* server) const {
  models::AWSInfo aws;
  std::string* targets[] = {&aws.InstanceID, &aws.InstanceType, &aws.AZ};
  const char* paths[] = {"instance-id", "instance-type", "placement/availability-zone"};
  // Asks for the instance id, type and zone, in that order. The first missing or empty one ends
  // the probe with nothing attached.
  for (int i = 0; i < 3; ++i) {
    auto v = queryAws(paths[i]);
    if (!v || v->empty()) return false;
    *targets[i] = *v;
  }
  auto ip = queryAws("public-ipv4");
  // A public IPv4 address is also required, so an instance without one counts as not answering and
  // the next service is tried.
  if (!ip || ip->empty()) return false;
  aws.PublicIPs.push_back(*ip);
  server->AWSInfo = std::move(aws);
  return true;
}

bool HostDescriber::InfoGetDO(models::ServerInfo* server) const {
  HttpGetOptions opts;
  opts.timeout = kMetadataTimeout;
  auto reply = HttpGet("http://" + metadata_.digitalocean + "/metadata/v1.json", opts);
  if (!reply || reply->status != 200 || reply->read_error) return false;
  models::DOInfo info;
  if (!DecodeDropletMetadata(reply->body, &info)) return false;
  server->DOInfo = std::move(info);
  return true;
}

bool HostDescriber::InfoGetGCP(models::ServerInfo* server) const {
  models::GCPInfo gcp;
  auto project = queryGcp("project/project-id");
  if (!project || project->empty()) return false;
  gcp.ProjectID = *project;
  auto zone = queryGcp("instance/zone");
  if (!zone || zone->empty()) return false;
  gcp.Zone = GcpZoneName(*zone);
  if (auto plaf = queryGcp("instance/cpu-platform")) gcp.CPUPlatform = *plaf;
  auto ifaces = queryGcp("instance/network-interfaces/?recursive=true");
  if (!ifaces || ifaces->empty()) return false;
  // The decoded address list may be empty and still counts as an answer.
  if (!DecodeGcpPublicIps(*ifaces, &gcp.PublicIPs)) return false;
  server->GCPInfo = std::move(gcp);
  return true;
}

}  // namespace agent
