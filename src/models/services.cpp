#include "models/services.h"

#include <fmt/format.h>

#include "models/patterns.h"
#include "models/service_types.h"
#include "models/url.h"

namespace models {
namespace {

std::string checkAddress(const std::string& address) { return address.empty() ? "address must be specified" : ""; }

std::string checkUrl(const std::string& url, bool allowUnix) {
  if (url.empty()) return "url must be specified";
  Url u;
  if (ParseUrl(url, &u)) return "invalid URL";
  if (u.Scheme != "http" && u.Scheme != "https" && !(allowUnix && u.Scheme == "unix")) return "invalid scheme for URL";
  return "";
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string ServiceProblem(const Service& s) {
  const ServiceType* kind = FindServiceType(s.Type);
  if (kind == nullptr) return fmt::format("type {} is no kind of service", s.Type);
  if (!MatchesNamePattern(s.Name)) return fmt::format("the name \"{}\" does not match the name pattern", s.Name);
  if (s.Config.empty()) return "no configuration";
  return kind->Check(s.Config);
}

bool Service::IsValid() const { return ServiceProblem(*this).empty(); }

namespace {

struct addressOnly {
  std::string Address;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("address", s.Address);
  }
};

// A host alone: no port, no blank, an IPv6 host in brackets.
bool isHost(std::string_view a) {
  if (a.empty() || a.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  if (a.front() == '[') {
    const std::string_view inner = a.substr(1);
    return inner.size() > 1 && inner.back() == ']' && inner.find_first_of("[]") == inner.size() - 1;
  }
  return a.find_first_of(":[]") == std::string_view::npos;
}

// host:port, a port of 1 to 65535.
bool isHostPort(std::string_view a) {
  const std::size_t colon = a.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view port = a.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  unsigned n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n >= 1 && n <= 65535 && isHost(a.substr(0, colon));
}

}  // namespace

std::string ServiceAddressProblem(const Service& s) {
  addressOnly a;
  if (util::json::Decode(s.Config, &a) || a.Address.empty()) return "";
  if (isHostPort(a.Address)) return "";
  const ServiceType* kind = FindServiceType(s.Type);
  if (kind == nullptr || !kind->PortOptional) return "address must be host:port";
  return isHost(a.Address) ? "" : "address must be host or host:port";
}

bool IsCredentialHeader(std::string_view name) {
  std::string n(name);
  for (char& c : n) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return n == "authorization" || n == "proxy-authorization" || n == "cookie" ||
         n.find("token") != std::string::npos || n.find("key") != std::string::npos;
}

void SecretHeaders::Mask() {
  for (Field& h : *this) {
    if (IsCredentialHeader(h.Key)) h.Value = kSecretMask;
  }
}

bool SecretHeaders::KeepFrom(const SecretHeaders& stored) {
  for (Field& h : *this) {
    if (h.Value != kSecretMask || !IsCredentialHeader(h.Key)) continue;
    for (const Field& old : stored) {
      if (equalFold(old.Key, h.Key)) {
        h.Value = old.Value;
        break;
      }
    }
  }
  return !HoldsMask();
}

bool SecretHeaders::HoldsMask() const {
  for (const Field& h : *this) {
    if (h.Value == kSecretMask && IsCredentialHeader(h.Key)) return true;
  }
  return false;
}

void SecretHeaders::AddTexts(std::vector<std::string>* out) const {
  for (const Field& h : *this) {
    if (IsCredentialHeader(h.Key)) out->push_back(h.Value);
  }
}

// ---- each record's kinds and check ----

std::vector<ServiceKindInfo> ServiceConfig_MySQL::Kinds() {
  return {{kServiceMySQL, "MySQL", {"mysql"}, {"address"}, {{"address", "127.0.0.1:3306"}}, {}, {}}};
}
std::string ServiceConfig_MySQL::Check(std::uint64_t) const { return checkAddress(Address); }

std::vector<ServiceKindInfo> ServiceConfig_Memcache::Kinds() {
  return {{kServiceMemcache, "memcached", {"memcached", "memcache"}, {"address"}, {{"address", "127.0.0.1:11211"}}, {}, {}}};
}
std::string ServiceConfig_Memcache::Check(std::uint64_t) const { return checkAddress(Address); }

std::vector<ServiceKindInfo> ServiceConfig_HttpURL::Kinds() {
  return {{kServiceHttpURL, "HTTP URL", {"httpurl"}, {"url", "method"}, {{"url", "https://www.example.com/health"}}, {}, {}}};
}
std::string ServiceConfig_HttpURL::Check(std::uint64_t) const {
  if (URL.empty()) return "url must be specified";
  if (Method.empty()) return "method must be specified";
  bool known = false;
  for (std::string_view m : kHttpMethods) known = known || Method == m;
  if (!known) return "invalid method";
  for (const Field& h : Header) {
    if (h.Key.empty()) return "invalid key in header";
  }
  return "";
}

std::vector<ServiceKindInfo> ServiceConfig_PostgreSQL::Kinds() {
  return {{kServicePostgreSQL, "PostgreSQL", {"postgresql", "postgres"}, {"address"}, {{"address", "127.0.0.1:5432"}}, {}, {}, true}};
}
std::string ServiceConfig_PostgreSQL::Check(std::uint64_t) const { return checkAddress(Address); }

std::vector<ServiceKindInfo> ServiceConfig_Redis::Kinds() {
  // The REST API has never set a Redis password.
  return {{kServiceRedis, "Redis", {"redis"}, {"address"}, {{"address", "127.0.0.1:6379"}}, {}, {"pass"}}};
}
std::string ServiceConfig_Redis::Check(std::uint64_t) const { return checkAddress(Address); }

std::vector<ServiceKindInfo> ServiceConfig_MongoDB::Kinds() {
  return {{kServiceMongoDB, "MongoDB", {"mongodb"}, {"address"}, {{"address", "127.0.0.1:27017"}}, {}, {}, true}};
}
std::string ServiceConfig_MongoDB::Check(std::uint64_t) const { return checkAddress(Address); }

// One record, three kinds: the cluster, one index, one node.
std::vector<ServiceKindInfo> ServiceConfig_ElasticSearch::Kinds() {
  const std::vector<std::pair<const char*, const char*>> example = {{"address", "127.0.0.1:9200"}};
  return {
      {kServiceElasticSearch, "Elasticsearch cluster", {"elasticsearch"}, {"address"}, example, {"index", "node"}, {}, true},
      {kServiceElasticSearchIndex, "Elasticsearch index", {"elasticsearch-index"}, {"address", "index"}, example, {"node"}, {}, true},
      {kServiceElasticSearchNode, "Elasticsearch node", {"elasticsearch-node"}, {"address", "node"}, example, {"index"}, {}, true},
  };
}
std::string ServiceConfig_ElasticSearch::Check(std::uint64_t type) const {
  if (Address.empty()) return "address must be specified";
  if (type == kServiceElasticSearchIndex) {
    if (Index.empty()) return "index must be specified";
    if (!Node.empty()) return "node must not be specified";
  }
  if (type == kServiceElasticSearchNode) {
    if (Node.empty()) return "node must be specified";
    if (!Index.empty()) return "index must not be specified";
  }
  return "";
}

std::vector<ServiceKindInfo> ServiceConfig_Docker::Kinds() {
  return {{kServiceDocker, "Docker", {"docker"}, {"url"}, {{"url", "unix:///var/run/docker.sock"}}, {}, {}}};
}
std::string ServiceConfig_Docker::Check(std::uint64_t) const { return checkUrl(URL, true); }

std::vector<ServiceKindInfo> ServiceConfig_PHP_FPM::Kinds() {
  return {{kServicePHP_FPM, "PHP-FPM", {"php-fpm"}, {"url"}, {{"url", "http://127.0.0.1/status"}}, {}, {}}};
}
std::string ServiceConfig_PHP_FPM::Check(std::uint64_t) const { return checkUrl(URL, false); }

std::vector<ServiceKindInfo> ServiceConfig_HAProxy::Kinds() {
  return {{kServiceHAProxy, "HAProxy", {"haproxy"}, {"url"}, {{"url", "http://127.0.0.1:8404/stats"}}, {}, {}}};
}
std::string ServiceConfig_HAProxy::Check(std::uint64_t) const { return checkUrl(URL, false); }

}  // namespace models
