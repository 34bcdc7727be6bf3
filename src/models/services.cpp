/*
 * Checks services and their addresses, gives header lists the secret interface, and defines each
 * configuration record's kinds and checks. ServiceProblem finds the kind in the service table and
 * hands the configuration to its Check closure, which decodes the record and calls one of the
 * record Check methods below. ServiceAddressProblem reads only the address member and judges it
 * against the kind's AddressForm through AddressProblem, except when it equals the stored one. The
 * SecretHeaders methods treat only values of credential header names as secret. The Kinds() lists
 * feed ServiceKindInfo entries to the table in service_types.cpp.
 */
#include "models/services.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include <fmt/format.h>

#include "models/patterns.h"
#include "models/service_types.h"
#include "models/url.h"

namespace models {
namespace {

// Like every check here, "" means valid.
std::string checkAddress(const std::string& address) { return address.empty() ? "address must be specified" : ""; }

std::string checkUrl(const std::string& url, bool allowUnix) {
  if (url.empty()) return "url must be specified";
  Url u;
  if (ParseUrl(url, &u)) return "invalid URL";
  // The unix scheme is accepted only when allowUnix is set, which only the Docker check passes.
  if (u.Scheme != "http" && u.Scheme != "https" && !(allowUnix && u.Scheme == "unix")) return "invalid scheme for URL";
  return "";
}

// Case is folded for ASCII letters only; other bytes must match exactly, whatever the locale.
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

// The first problem wins: an unknown type, then the name, then an empty configuration, and only
// then the kind's own check.
std::string ServiceProblem(const Service& s) {
  const ServiceType* kind = FindServiceType(s.Type);
  if (kind == nullptr) return fmt::format("type {} is no kind of service", s.Type);
  if (!MatchesNamePattern(s.Name)) return fmt::format("the name \"{}\" does not match the name pattern", s.Name);
  if (s.Config.empty()) return "no configuration";
  return kind->Check(s.Config);
}

bool Service::IsValid() const { return ServiceProblem(*this).empty(); }

namespace {

// Lets any kind's configuration be read for its address alone, without knowing the kind's record.
struct addressOnly {
  std::string Address;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("address", s.Address);
  }
};

bool isDigits(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A port number from 1 to 65535, in decimal digits.
bool isPortNumber(std::string_view t) {
  if (!isDigits(t)) return false;
  unsigned n = 0;
  for (char c : t) {
    // The loop stops as soon as the value passes 65535, so long digit strings cannot overflow.
    // Leading zeros are accepted ("0080" gives 80), while "0" and "65536" are refused.
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > 65535) return false;
  }
  return n >= 1;
}

// A name of a TCP service that this machine's resolver knows ("mysql").
bool isKnownServiceName(std::string_view t) {
  // All-digit text is left to isPortNumber, and only a restricted set of characters reaches the
  // resolver.
  if (t.empty() || isDigits(t)) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '+';
    if (!ok) return false;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string name(t);
  // With no host, getaddrinfo looks the name up as a stream-socket service, so "mysql" passes
  // where the system knows it; the result is freed at once.
  if (::getaddrinfo(nullptr, name.c_str(), &hints, &res) != 0) return false;
  ::freeaddrinfo(res);
  return true;
}

bool holdsAny(std::string_view t, std::string_view chars) { return t.find_first_of(chars) != std::string_view::npos; }

bool holdsBlankOrControl(std::string_view t) {
  // The cast makes bytes from 0x80 upward pass, while space, tabs, NUL and DEL are refused.
  return std::any_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; });
}

// A host between brackets, "[...]": something between them, no blank.
bool isBracketedHost(std::string_view h) {
  // A size above 2 refuses "[]"; the text inside must hold no further bracket.
  return h.size() > 2 && h.front() == '[' && h.back() == ']' && !holdsAny(h.substr(1, h.size() - 2), "[]") &&
         !holdsBlankOrControl(h);
}

// The host of host:port: bracketed, or without ':', brackets and blanks
// (extra: characters it must not hold either); empty only when allowEmpty.
bool isHost(std::string_view h, bool allowEmpty, std::string_view extra = {}) {
  if (h.empty()) return allowEmpty;
  // The extra characters are checked over the whole bracketed text, the brackets included.
  if (h.front() == '[') return isBracketedHost(h) && !holdsAny(h, extra);
  // An unbracketed host may hold no ':', so a bare IPv6 host such as "::1" is refused.
  return !holdsAny(h, ":[]") && !holdsBlankOrControl(h) && !holdsAny(h, extra);
}

// Splits at the last ':' after the host (a bracketed host's own colons are
// not it); false when there is none.
bool splitPort(std::string_view a, std::string_view* host, std::string_view* port) {
  // Example: for "[::1]:5432" the last ':' is at 5, past ']' at 4, giving host "[::1]" and port
  // "5432". For "[::1]" the last ':' is at 2, before ']' at 4, so there is no port.
  const std::size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return false;
  // a.front() needs a non-empty a, which AddressProblem ensures before calling.
  if (a.front() == '[' && a.find(']') > colon) return false;  // only a bracketed host's own colons
  *host = a.substr(0, colon);
  *port = a.substr(colon + 1);
  return true;
}

}  // namespace

const char* AddressFormName(AddressForm f) {
  switch (f) {
    case AddressForm::kNone: return "";
    case AddressForm::kDial: return "dial";
    case AddressForm::kUriHost: return "uri-host";
    case AddressForm::kUrlHost: return "url-host";
    case AddressForm::kAnyText: return "any";
  }
  return "";
}

std::string AddressProblem(AddressForm f, std::string_view a) {
  std::string_view host, port;
  // An address with no port, or an empty one, is judged as host alone.
  const bool hasPort = !a.empty() && splitPort(a, &host, &port);
  if (!hasPort) host = a;
  switch (f) {
    case AddressForm::kNone:
    case AddressForm::kAnyText:
      return "";
    case AddressForm::kDial:
      // kDial needs a port, which may be a service name ("db:mysql"); the host may be empty
      // (":3306").
      if (hasPort && isHost(host, true) && (isPortNumber(port) || isKnownServiceName(port))) return "";
      return fmt::format("the address \"{}\" is not host:port", a);
    case AddressForm::kUriHost:
      // kUriHost allows no port, but any port given must be a number.
      if (isHost(host, false, "/?@,#%\\") && (!hasPort || isPortNumber(port))) return "";
      return fmt::format("the address \"{}\" is not host or host:port", a);
    case AddressForm::kUrlHost:
      // kUrlHost also accepts a trailing empty port ("host:").
      if (isHost(host, false, "/?#@\\") && (!hasPort || port.empty() || isPortNumber(port))) return "";
      return fmt::format("the address \"{}\" is not host or host:port", a);
  }
  return "";
}

std::string ServiceAddressProblem(const Service& s, const Service* stored) {
  const ServiceType* kind = FindServiceType(s.Type);
  addressOnly a;
  // An unknown kind, an undecodable configuration or an empty address gives "", leaving these to
  // ServiceProblem and the record's check.
  if (kind == nullptr || util::json::Decode(s.Config, &a) || a.Address.empty()) return "";
  if (stored != nullptr) {
    const ServiceType* storedKind = FindServiceType(stored->Type);
    addressOnly was;
    // An address equal to the stored one under the same address form is not judged again, so a
    // service stored with an address these rules refuse can still be changed in other ways.
    if (storedKind != nullptr && storedKind->Address == kind->Address && !util::json::Decode(stored->Config, &was) &&
        was.Address == a.Address) {
      return "";
    }
  }
  return AddressProblem(kind->Address, a.Address);
}

bool IsCredentialHeader(std::string_view name) {
  // Any name containing "token" or "key" counts once lowered, so "X-Api-Key" and "Monkey" are both
  // credentials.
  std::string n(name);
  for (char& c : n) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return n == "authorization" || n == "proxy-authorization" || n == "cookie" ||
         n.find("token") != std::string::npos || n.find("key") != std::string::npos;
}

void SecretHeaders::Mask() {
  for (Field& h : *this) {
    // Every credential value is masked, an empty one included; other headers stay readable.
    if (IsCredentialHeader(h.Key)) h.Value = kSecretMask;
  }
}

bool SecretHeaders::KeepFrom(const SecretHeaders& stored) {
  for (Field& h : *this) {
    // A "****" in a header that is not a credential is kept as literal text.
    if (h.Value != kSecretMask || !IsCredentialHeader(h.Key)) continue;
    for (const Field& old : stored) {
      // The first stored header of the same name, by ASCII case folding, gives the value. A
      // credential with no stored partner keeps "****", and the HoldsMask test below then returns
      // false.
      if (equalFold(old.Key, h.Key)) {
        h.Value = old.Value;
        break;
      }
    }
  }
  // False also when the stored value taken was itself "****".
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
    // Each credential value, even an empty one, is added in list order.
    if (IsCredentialHeader(h.Key)) out->push_back(h.Value);
  }
}

// ---- each record's kinds and check ----

std::vector<ServiceKindInfo> ServiceConfig_MySQL::Kinds() {
  // ServiceKindInfo fields in order: type code, name, REST names, required keys, examples, omitted
  // keys, keys REST ignores, address form.
  return {{kServiceMySQL, "MySQL", {"mysql"}, {"address"}, {{"address", "127.0.0.1:3306"}}, {}, {},
           AddressForm::kDial}};
}
// The type code is unused, since this record serves a single kind.
std::string ServiceConfig_MySQL::Check(std::uint64_t) const { return checkAddress(Address); }

std::vector<ServiceKindInfo> ServiceConfig_Memcache::Kinds() {
  return {{kServiceMemcache, "memcached", {"memcached", "memcache"}, {"address"}, {{"address", "127.0.0.1:11211"}}, {}, {},
           AddressForm::kDial}};
}
std::string ServiceConfig_Memcache::Check(std::uint64_t) const { return checkAddress(Address); }

std::vector<ServiceKindInfo> ServiceConfig_HttpURL::Kinds() {
  return {{kServiceHttpURL, "HTTP URL", {"httpurl"}, {"url", "method"}, {{"url", "https://www.example.com/health"}}, {}, {}}};
}
std::string ServiceConfig_HttpURL::Check(std::uint64_t) const {
  if (URL.empty()) return "url must be specified";
  if (Method.empty()) return "method must be specified";
  bool known = false;
  // The method must equal one of kHttpMethods exactly.
  for (std::string_view m : kHttpMethods) known = known || Method == m;
  if (!known) return "invalid method";
  // Only header names are checked; values may be empty.
  for (const Field& h : Header) {
    if (h.Key.empty()) return "invalid key in header";
  }
  return "";
}

std::vector<ServiceKindInfo> ServiceConfig_PostgreSQL::Kinds() {
  return {{kServicePostgreSQL, "PostgreSQL", {"postgresql", "postgres"}, {"address"}, {{"address", "127.0.0.1:5432"}}, {}, {},
           AddressForm::kAnyText}};
}
std::string ServiceConfig_PostgreSQL::Check(std::uint64_t) const { return checkAddress(Address); }

std::vector<ServiceKindInfo> ServiceConfig_Redis::Kinds() {
  // The REST API has never set a Redis password.
  return {{kServiceRedis, "Redis", {"redis"}, {"address"}, {{"address", "127.0.0.1:6379"}}, {}, {"pass"},
           AddressForm::kDial}};
}
std::string ServiceConfig_Redis::Check(std::uint64_t) const { return checkAddress(Address); }

std::vector<ServiceKindInfo> ServiceConfig_MongoDB::Kinds() {
  return {{kServiceMongoDB, "MongoDB", {"mongodb"}, {"address"}, {{"address", "127.0.0.1:27017"}}, {}, {},
           AddressForm::kUriHost}};
}
std::string ServiceConfig_MongoDB::Check(std::uint64_t) const { return checkAddress(Address); }

// One record, three kinds: the cluster, one index, one node.
std::vector<ServiceKindInfo> ServiceConfig_ElasticSearch::Kinds() {
  const std::vector<std::pair<const char*, const char*>> example = {{"address", "127.0.0.1:9200"}};
  return {
      {kServiceElasticSearch, "Elasticsearch cluster", {"elasticsearch"}, {"address"}, example, {"index", "node"}, {}, AddressForm::kUrlHost},
      {kServiceElasticSearchIndex, "Elasticsearch index", {"elasticsearch-index"}, {"address", "index"}, example, {"node"}, {}, AddressForm::kUrlHost},
      {kServiceElasticSearchNode, "Elasticsearch node", {"elasticsearch-node"}, {"address", "node"}, example, {"index"}, {}, AddressForm::kUrlHost},
  };
}
std::string ServiceConfig_ElasticSearch::Check(std::uint64_t type) const {
  if (Address.empty()) return "address must be specified";
  // The type picks which of index and node must be set; the cluster kind checks only the address.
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
// Only Docker allows a unix-socket URL.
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
