// models services: the monitored service record and the per-type connection
// settings held as JSON text in Service.Config, with their JSON keys, their
// secrets (secret.h), their checks and what the table of kinds
// (service_types.h) says of each kind: codes, names, the form's hints and
// the REST API's names. Storage, the web layer and the service monitors
// exchange them; plain values, each holder owns its copy, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/secret.h"
#include "util/json.h"

namespace models {

// Service type codes.
inline constexpr std::uint64_t kServiceMySQL = 0;
inline constexpr std::uint64_t kServiceMemcache = 1;
inline constexpr std::uint64_t kServiceHttpURL = 2;
inline constexpr std::uint64_t kServicePostgreSQL = 3;
inline constexpr std::uint64_t kServiceRedis = 4;
inline constexpr std::uint64_t kServiceMongoDB = 5;
inline constexpr std::uint64_t kServiceElasticSearch = 6;
inline constexpr std::uint64_t kServiceElasticSearchIndex = 7;
inline constexpr std::uint64_t kServiceElasticSearchNode = 8;
inline constexpr std::uint64_t kServiceDocker = 9;
inline constexpr std::uint64_t kServicePHP_FPM = 10;
inline constexpr std::uint64_t kServiceHAProxy = 11;

// The request methods an HTTP URL check may use, exactly as written.
inline constexpr std::array<std::string_view, 4> kHttpMethods = {"GET", "HEAD", "PUT", "POST"};

struct Service {
  std::string Name;               // also its source name
  std::uint64_t Type = 0;         // service type code
  std::string Config;             // JSON text of the type's configuration record
  std::uint64_t LastFetchTS = 0;  // Unix seconds of the last collection
  std::string LastFetchLog;       // error text of the last collection, "" = success

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("type", s.Type);
    v("config", s.Config);
    v("lastfetchts", s.LastFetchTS, util::json::kOmitEmpty);
    v("lastfetchlog", s.LastFetchLog, util::json::kOmitEmpty);
  }
  // Type 0 to 11, Name matches the name pattern, Config decodes into the
  // type's record and that record passes its check.
  bool IsValid() const;
  friend bool operator==(const Service&, const Service&) = default;
};

// What is wrong with a service, in words for a log line; "" when IsValid:
// a type outside 0 to 11, a name against the name pattern, no configuration,
// or what the kind's check says of its configuration (the decoding error's
// text when it does not decode).
std::string ServiceProblem(const Service& s);

// How a kind's monitor reads its address, which decides the addresses the
// kind takes: every address its monitor can poll.
enum class AddressForm {
  kNone,     // the kind has no address
  kDial,     // dialled over TCP (MySQL, memcached, Redis): host:port, an
             // IPv6 host in brackets, no host for this machine (":6379"); the
             // port a number from 1 to 65535 or a TCP service name known here
  kUriHost,  // a URI's host (MongoDB): host or host:port, the port from 1 to
             // 65535, without blanks or the characters / ? @ , # % \ that the
             // URI would read as more than a host
  kUrlHost,  // a URL's host (Elasticsearch): host, host: or host:port, the
             // port from 1 to 65535 (none: the scheme's)
  kAnyText,  // whatever the monitor makes of it (PostgreSQL: the port after
             // the last ':', 5432 when there is none, it is empty, not a
             // number or 0; the host may be a socket directory)
};

// The form's name in the service management page's data ("dial",
// "uri-host", "url-host", "any"; "" for kNone).
const char* AddressFormName(AddressForm f);

// What is wrong with address for form, in words for a log line ("the
// address \"h\" is not host:port"); "" when the form takes it.
std::string AddressProblem(AddressForm f, std::string_view address);

// The refusal of a service whose address its kind's monitor cannot poll, in
// words for a log line; "" for one it can poll, for no address and for a
// configuration that does not decode (IsValid says so). A change of stored
// that keeps its address (the same text, read the same way) is never refused
// for it, whatever the address. The service management page checks the same
// before it sends.
std::string ServiceAddressProblem(const Service& s, const Service* stored = nullptr);

// One HTTP request header of an HTTP URL check (and of a REST service request).
struct Field {
  std::string Key;
  std::string Value;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("key", s.Key);
    v("value", s.Value);
  }
  friend bool operator==(const Field&, const Field&) = default;
};

// Authorization, Proxy-Authorization, Cookie, or any name holding "token" or
// "key", in any case.
bool IsCredentialHeader(std::string_view name);

// The request headers of an HTTP URL check: the values of credential headers
// are secrets, shown "****"; a "****" sent back takes the value of the first
// stored header of the same name (without regard to case), and is not kept
// (KeepFrom false) when there is none.
class SecretHeaders : public util::json::List<Field> {
 public:
  static constexpr bool kMaskedWhenEmpty = false;
  using util::json::List<Field>::List;
  SecretHeaders(util::json::List<Field> list) : util::json::List<Field>(std::move(list)) {}  // NOLINT

  void Mask();
  bool KeepFrom(const SecretHeaders& stored);
  bool HoldsMask() const;  // a credential header's value is "****"
  void AddTexts(std::vector<std::string>* out) const;
  util::json::List<Field>& JsonForm() { return *this; }
  const util::json::List<Field>& JsonForm() const { return *this; }
};

// What the table of kinds (service_types.h) takes from a configuration
// record for each kind that the record serves, besides the record's own keys.
struct ServiceKindInfo {
  std::uint64_t Type = 0;                // the service type code
  const char* Name = "";                 // what people read
  std::vector<const char*> RestNames;    // the REST API's names; the first is the one it lists
  std::vector<const char*> Required;     // keys the kind's check needs
  std::vector<std::pair<const char*, const char*>> Examples;  // key, a value of the right form
  std::vector<const char*> Omitted;      // keys of the record this kind leaves out (form and REST API)
  std::vector<const char*> RestIgnored;  // keys a REST API request does not set
  // How the kind's monitor reads its address.
  AddressForm Address = AddressForm::kNone;
};

// Each record below: its keys (Fields), its kinds (Kinds), its check by type
// code (Check: "" or what the REST API answers), and, where it has secrets,
// where they go (SameDestination: a stored secret is kept only for a change
// that still sends it there).

struct ServiceConfig_MySQL {
  std::string Address;
  std::string Username;
  models::Password Password;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("address", s.Address);
    v("user", s.Username);
    SecretField(v, "pass", s.Password);
  }
  static std::vector<ServiceKindInfo> Kinds();
  std::string Check(std::uint64_t type) const;  // Address set
  bool IsValid() const { return Check(kServiceMySQL).empty(); }
  bool SameDestination(const ServiceConfig_MySQL& o) const { return Address == o.Address; }
  friend bool operator==(const ServiceConfig_MySQL&, const ServiceConfig_MySQL&) = default;
};

struct ServiceConfig_Memcache {
  std::string Address;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("address", s.Address);
  }
  static std::vector<ServiceKindInfo> Kinds();
  std::string Check(std::uint64_t type) const;  // Address set
  bool IsValid() const { return Check(kServiceMemcache).empty(); }
  friend bool operator==(const ServiceConfig_Memcache&, const ServiceConfig_Memcache&) = default;
};

struct ServiceConfig_HttpURL {
  SecretUrl URL;
  std::string Method;
  SecretHeaders Header;
  std::string Body;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    SecretField(v, "url", s.URL);
    v("method", s.Method);
    SecretField(v, "header", s.Header);
    v("body", s.Body);
  }
  static std::vector<ServiceKindInfo> Kinds();
  // URL set, Method exactly GET, HEAD, PUT or POST, every header with a Key.
  std::string Check(std::uint64_t type) const;
  bool IsValid() const { return Check(kServiceHttpURL).empty(); }
  bool SameDestination(const ServiceConfig_HttpURL& o) const { return SameUrlDestination(URL, o.URL); }
  friend bool operator==(const ServiceConfig_HttpURL&, const ServiceConfig_HttpURL&) = default;
};

struct ServiceConfig_PostgreSQL {
  std::string Address;
  std::string Username;
  models::Password Password;
  bool SSL = false;
  std::string Database;  // "" = the client library's default

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("address", s.Address);
    v("user", s.Username);
    SecretField(v, "pass", s.Password);
    v("ssl", s.SSL);
    v("database", s.Database);
  }
  static std::vector<ServiceKindInfo> Kinds();
  std::string Check(std::uint64_t type) const;  // Address set
  bool IsValid() const { return Check(kServicePostgreSQL).empty(); }
  bool SameDestination(const ServiceConfig_PostgreSQL& o) const { return Address == o.Address; }
  friend bool operator==(const ServiceConfig_PostgreSQL&, const ServiceConfig_PostgreSQL&) = default;
};

struct ServiceConfig_Redis {
  std::string Address;
  models::Password Password;  // written also when empty

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("address", s.Address);
    SecretField(v, "pass", s.Password);
  }
  static std::vector<ServiceKindInfo> Kinds();
  std::string Check(std::uint64_t type) const;  // Address set
  bool IsValid() const { return Check(kServiceRedis).empty(); }
  bool SameDestination(const ServiceConfig_Redis& o) const { return Address == o.Address; }
  friend bool operator==(const ServiceConfig_Redis&, const ServiceConfig_Redis&) = default;
};

struct ServiceConfig_MongoDB {
  std::string Address;
  std::string Username;
  models::Password Password;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("address", s.Address);
    v("user", s.Username);
    SecretField(v, "pass", s.Password);
  }
  static std::vector<ServiceKindInfo> Kinds();
  std::string Check(std::uint64_t type) const;  // Address set
  bool IsValid() const { return Check(kServiceMongoDB).empty(); }
  bool SameDestination(const ServiceConfig_MongoDB& o) const { return Address == o.Address; }
  friend bool operator==(const ServiceConfig_MongoDB&, const ServiceConfig_MongoDB&) = default;
};

// Elasticsearch cluster (6), index (7) and node (8) services.
struct ServiceConfig_ElasticSearch {
  std::string Address;
  std::string Index;
  std::string Node;
  bool Https = false;
  std::string Username;
  models::Password Password;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("address", s.Address);
    v("index", s.Index, util::json::kOmitEmpty);
    v("node", s.Node, util::json::kOmitEmpty);
    v("https", s.Https);
    v("user", s.Username);
    SecretField(v, "pass", s.Password);
  }
  static std::vector<ServiceKindInfo> Kinds();
  // Address set; type 7 needs Index and no Node, type 8 Node and no Index.
  std::string Check(std::uint64_t type) const;
  bool IsValid(std::uint64_t type) const { return Check(type).empty(); }
  // The password never goes in the clear where it went encrypted.
  bool SameDestination(const ServiceConfig_ElasticSearch& o) const { return Address == o.Address && Https == o.Https; }
  friend bool operator==(const ServiceConfig_ElasticSearch&, const ServiceConfig_ElasticSearch&) = default;
};

struct ServiceConfig_Docker {
  SecretUrl URL;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    SecretField(v, "url", s.URL);
  }
  static std::vector<ServiceKindInfo> Kinds();
  // URL parses with the scheme unix, http or https.
  std::string Check(std::uint64_t type) const;
  bool IsValid() const { return Check(kServiceDocker).empty(); }
  bool SameDestination(const ServiceConfig_Docker& o) const { return SameUrlDestination(URL, o.URL); }
  friend bool operator==(const ServiceConfig_Docker&, const ServiceConfig_Docker&) = default;
};

struct ServiceConfig_PHP_FPM {
  SecretUrl URL;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    SecretField(v, "url", s.URL);
  }
  static std::vector<ServiceKindInfo> Kinds();
  // URL parses with the scheme http or https.
  std::string Check(std::uint64_t type) const;
  bool IsValid() const { return Check(kServicePHP_FPM).empty(); }
  bool SameDestination(const ServiceConfig_PHP_FPM& o) const { return SameUrlDestination(URL, o.URL); }
  friend bool operator==(const ServiceConfig_PHP_FPM&, const ServiceConfig_PHP_FPM&) = default;
};

struct ServiceConfig_HAProxy {
  SecretUrl URL;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    SecretField(v, "url", s.URL);
  }
  static std::vector<ServiceKindInfo> Kinds();
  // URL parses with the scheme http or https.
  std::string Check(std::uint64_t type) const;
  bool IsValid() const { return Check(kServiceHAProxy).empty(); }
  bool SameDestination(const ServiceConfig_HAProxy& o) const { return SameUrlDestination(URL, o.URL); }
  friend bool operator==(const ServiceConfig_HAProxy&, const ServiceConfig_HAProxy&) = default;
};

}  // namespace models
