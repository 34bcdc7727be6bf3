// models services: the monitored service record and the per-type connection
// settings held as JSON text in Service.Config, with their JSON keys and
// validity checks. Storage, the web layer and the service monitors exchange
// them; plain values, each holder owns its copy, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

struct ServiceConfig_MySQL {
  std::string Address;
  std::string Username;
  std::string Password;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("address", s.Address);
    v("user", s.Username);
    v("pass", s.Password);
  }
  bool IsValid() const;  // Address set
  friend bool operator==(const ServiceConfig_MySQL&, const ServiceConfig_MySQL&) = default;
};

struct ServiceConfig_Memcache {
  std::string Address;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("address", s.Address);
  }
  bool IsValid() const;  // Address set
  friend bool operator==(const ServiceConfig_Memcache&, const ServiceConfig_Memcache&) = default;
};

struct ServiceConfig_HttpURL {
  std::string URL;
  std::string Method;
  util::json::List<Field> Header;
  std::string Body;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("url", s.URL);
    v("method", s.Method);
    v("header", s.Header);
    v("body", s.Body);
  }
  // URL set, Method exactly GET, HEAD, PUT or POST, every header with a Key.
  bool IsValid() const;
  friend bool operator==(const ServiceConfig_HttpURL&, const ServiceConfig_HttpURL&) = default;
};

struct ServiceConfig_PostgreSQL {
  std::string Address;
  std::string Username;
  std::string Password;
  bool SSL = false;
  std::string Database;  // "" = the client library's default

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("address", s.Address);
    v("user", s.Username);
    v("pass", s.Password);
    v("ssl", s.SSL);
    v("database", s.Database);
  }
  bool IsValid() const;  // Address set
  friend bool operator==(const ServiceConfig_PostgreSQL&, const ServiceConfig_PostgreSQL&) = default;
};

struct ServiceConfig_Redis {
  std::string Address;
  std::string Password;  // written also when empty

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("address", s.Address);
    v("pass", s.Password);
  }
  bool IsValid() const;  // Address set
  friend bool operator==(const ServiceConfig_Redis&, const ServiceConfig_Redis&) = default;
};

struct ServiceConfig_MongoDB {
  std::string Address;
  std::string Username;
  std::string Password;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("address", s.Address);
    v("user", s.Username);
    v("pass", s.Password);
  }
  bool IsValid() const;  // Address set
  friend bool operator==(const ServiceConfig_MongoDB&, const ServiceConfig_MongoDB&) = default;
};

// Elasticsearch cluster (6), index (7) and node (8) services.
struct ServiceConfig_ElasticSearch {
  std::string Address;
  std::string Index;
  std::string Node;
  bool Https = false;
  std::string Username;
  std::string Password;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("address", s.Address);
    v("index", s.Index, util::json::kOmitEmpty);
    v("node", s.Node, util::json::kOmitEmpty);
    v("https", s.Https);
    v("user", s.Username);
    v("pass", s.Password);
  }
  // Address set; type 7 needs Index and no Node, type 8 Node and no Index.
  bool IsValid(std::uint64_t type) const;
  friend bool operator==(const ServiceConfig_ElasticSearch&, const ServiceConfig_ElasticSearch&) = default;
};

struct ServiceConfig_Docker {
  std::string URL;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("url", s.URL);
  }
  // URL parses with the scheme unix, http or https.
  bool IsValid() const;
  friend bool operator==(const ServiceConfig_Docker&, const ServiceConfig_Docker&) = default;
};

struct ServiceConfig_PHP_FPM {
  std::string URL;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("url", s.URL);
  }
  // URL parses with the scheme http or https.
  bool IsValid() const;
  friend bool operator==(const ServiceConfig_PHP_FPM&, const ServiceConfig_PHP_FPM&) = default;
};

struct ServiceConfig_HAProxy {
  std::string URL;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("url", s.URL);
  }
  // URL parses with the scheme http or https.
  bool IsValid() const;
  friend bool operator==(const ServiceConfig_HAProxy&, const ServiceConfig_HAProxy&) = default;
};

}  // namespace models
