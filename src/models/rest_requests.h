// models REST records: the request bodies of the REST API under /pubapi/v1/
// with their checks (each answers "" or the error text sent to the client),
// and the answer records. The web layer decodes and encodes them; plain
// values, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/alert_snapshot.h"
#include "models/service_types.h"
#include "models/services.h"
#include "models/sources.h"
#include "util/json.h"

namespace models {

// A source group as the REST API lists it, and with the secret key
// (RestSourceGroupCreate) as a create or update request. The request writes
// every key; the list item leaves out the empty ones after name and type.
struct RestSourceGroup {
  std::string Name;
  std::string Type;  // "list", "shellrx", "posixrx" or "aws"
  util::json::List<std::string> Sources;
  std::string Regex;
  std::string AccessKeyId;
  std::string Region;  // a name of the AWS region table
  util::json::List<AwsTagKeyAndValue> Tags;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    using util::json::kOmitEmpty;
    constexpr bool request = requires { s.SecretAccessKey; };
    constexpr unsigned listed = request ? 0u : unsigned{kOmitEmpty};
    v("name", s.Name);
    v("type", s.Type);
    v("sources", s.Sources, kOmitEmpty);
    v("regex", s.Regex, kOmitEmpty);
    v("accessKeyId", s.AccessKeyId, listed);
    if constexpr (request) v("secretAccessKey", s.SecretAccessKey);
    v("region", s.Region, listed);
    v("tags", s.Tags, listed);
  }
};

struct RestSourceGroupCreate : RestSourceGroup {
  std::string SecretAccessKey;
  std::string IsValid() const;
};

// A service as the REST API lists it, and with the password
// (RestServiceCreate) as a create or update request; all but name and type
// left out when empty.
struct RestService {
  std::string Name;
  std::string Type;  // a REST service type name
  std::string Address;
  std::string Username;
  bool SSL = false;
  bool Https = false;
  std::string URL;
  std::string Method;
  util::json::List<Field> Header;
  std::string Body;
  std::string Index;
  std::string Node;
  std::string Database;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    using util::json::kOmitEmpty;
    v("name", s.Name);
    v("type", s.Type);
    v("address", s.Address, kOmitEmpty);
    v("user", s.Username, kOmitEmpty);
    if constexpr (requires { s.Password; }) v("pass", s.Password, kOmitEmpty);
    v("ssl", s.SSL, kOmitEmpty);
    v("https", s.Https, kOmitEmpty);
    v("url", s.URL, kOmitEmpty);
    v("method", s.Method, kOmitEmpty);
    v("header", s.Header, kOmitEmpty);
    v("body", s.Body, kOmitEmpty);
    v("index", s.Index, kOmitEmpty);
    v("node", s.Node, kOmitEmpty);
    v("database", s.Database, kOmitEmpty);
  }
};

struct RestServiceCreate : RestService {
  std::string Password;
  std::string IsValid() const;
};

// The stored service type code of a REST service type name, or -1.
int RestServiceTypeCode(std::string_view name);

// The configuration (JSON text) of the kind's record that a checked request
// describes; the encoding error.
std::pair<std::string, util::Error> RestServiceConfig(const RestServiceCreate& req, const ServiceType& kind);

// The list item of a service whose secrets are masked already; an error
// when its configuration does not decode or its type is unknown.
std::pair<RestService, util::Error> RestServiceOf(const Service& masked);

// One sample reported through the REST API.
struct RestReport {
  std::string Source;
  std::string Metric;
  std::uint64_t Timestamp = 0;  // Unix seconds
  double Value = 0;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("source", s.Source);
    v("metric", s.Metric);
    v("at", s.Timestamp);
    v("value", s.Value);
  }
  std::string IsValid() const;
};

// The body of a deletion by name (a source group, a service, a server).
struct RestDeleteByName {
  std::string Name;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
  }
  std::string IsValid() const;  // "name must be specified" when Name is empty
};
using RestSourceGroupDelete = RestDeleteByName;
using RestServiceDelete = RestDeleteByName;
using RestServerDelete = RestDeleteByName;

struct RestMetricDelete {
  std::string Source;
  std::string Metric;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("source", s.Source);
    v("metric", s.Metric);
  }
  std::string IsValid() const;
};

// A member of a list source group is acceptable when it is not empty.
bool isValidSource(std::string_view name);

// ---- answers ----

struct RestSourceGroupListResponse {
  std::vector<RestSourceGroup> SourceGroups;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("sourcegroups", s.SourceGroups);
  }
};

struct RestServiceListResponse {
  std::vector<RestService> Services;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("services", s.Services);
  }
};

struct RestServer {
  std::string Name;
  std::uint64_t Last = 0;  // Unix seconds of the newest sample
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("last", s.Last);
  }
};

struct RestServerListResponse {
  std::vector<RestServer> Servers;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("servers", s.Servers);
  }
};

struct RestStatusDown {
  std::string Source;
  std::int64_t Last = 0;  // Unix seconds of the newest sample
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("source", s.Source);
    v("last", s.Last);
  }
};

// The open alerts; both lists are written [] when empty.
struct RestStatus {
  std::vector<RestStatusDown> Down;
  std::vector<EmailBreach> Breach;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("down", s.Down, util::json::kArrayIfEmpty);
    v("breach", s.Breach, util::json::kArrayIfEmpty);
  }
};

}  // namespace models
