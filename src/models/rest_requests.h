// models REST records: the request bodies of the REST API under /pubapi/v1/
// with their checks (each answers "" or the error text sent to the client),
// and the answer records. The web layer decodes and encodes them; plain
// values, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/alert_snapshot.h"
#include "models/services.h"
#include "models/sources.h"
#include "util/json.h"

namespace models {

// Create or update a source group.
struct RestSourceGroupCreate {
  std::string Name;
  std::string Type;  // "list", "shellrx", "posixrx" or "aws"
  util::json::List<std::string> Sources;
  std::string Regex;
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string Region;  // a name of the AWS region table
  util::json::List<AwsTagKeyAndValue> Tags;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    using util::json::kOmitEmpty;
    v("name", s.Name);
    v("type", s.Type);
    v("sources", s.Sources, kOmitEmpty);
    v("regex", s.Regex, kOmitEmpty);
    v("accessKeyId", s.AccessKeyId);
    v("secretAccessKey", s.SecretAccessKey);
    v("region", s.Region);
    v("tags", s.Tags);
  }
  std::string IsValid() const;
};

// Create or update a service.
struct RestServiceCreate {
  std::string Name;
  std::string Type;  // a REST service type name
  std::string Address;
  std::string Username;
  std::string Password;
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
    v("pass", s.Password, kOmitEmpty);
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
  std::string IsValid() const;
};

// The stored service type code of a REST service type name, or -1.
int RestServiceTypeCode(std::string_view name);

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

struct RestSourceGroupDelete {
  std::string Name;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
  }
  std::string IsValid() const;
};

struct RestServiceDelete {
  std::string Name;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
  }
  std::string IsValid() const;
};

struct RestServerDelete {
  std::string Name;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
  }
  std::string IsValid() const;
};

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

struct RestSourceGroup {
  std::string Name;
  std::string Type;  // the REST type name
  util::json::List<std::string> Sources;
  std::string Regex;
  std::string AccessKeyId;
  std::string Region;  // the region name
  util::json::List<AwsTagKeyAndValue> Tags;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    using util::json::kOmitEmpty;
    v("name", s.Name);
    v("type", s.Type);
    v("sources", s.Sources, kOmitEmpty);
    v("regex", s.Regex, kOmitEmpty);
    v("accessKeyId", s.AccessKeyId, kOmitEmpty);
    v("region", s.Region, kOmitEmpty);
    v("tags", s.Tags, kOmitEmpty);
  }
};

struct RestSourceGroupListResponse {
  std::vector<RestSourceGroup> SourceGroups;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("sourcegroups", s.SourceGroups);
  }
};

// A service list item: a service request without the password.
struct RestService {
  std::string Name;
  std::string Type;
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
