#include "models/service_types.h"

#include <algorithm>
#include <initializer_list>
#include <type_traits>
#include <utility>

namespace models {
namespace {

// A key of a configuration record and the kind of value it holds.
struct recordKey {
  std::string key;
  std::string kind;  // "text", "bool" or "headers"
};

// Collects the keys of a record from its own field list.
struct keyCollector {
  std::vector<recordKey>* out;
  template <class F>
  void operator()(std::string_view key, F&, unsigned = 0) {
    std::string kind;
    if constexpr (std::is_same_v<F, bool>) {
      kind = "bool";
    } else if constexpr (std::is_same_v<F, util::json::List<Field>>) {
      kind = "headers";
    } else {
      static_assert(std::is_same_v<F, std::string>, "a service setting is text, a flag or a header list");
      kind = "text";
    }
    out->push_back({std::string(key), kind});
  }
};

template <class Record>
std::vector<recordKey> keysOf() {
  std::vector<recordKey> keys;
  Record r;
  keyCollector c{&keys};
  Record::Fields(r, c);
  return keys;
}

// The keys of the configuration record of a type code; none for an unknown code.
std::vector<recordKey> recordKeys(std::uint64_t type) {
  switch (type) {
    case kServiceMySQL: return keysOf<ServiceConfig_MySQL>();
    case kServiceMemcache: return keysOf<ServiceConfig_Memcache>();
    case kServiceHttpURL: return keysOf<ServiceConfig_HttpURL>();
    case kServicePostgreSQL: return keysOf<ServiceConfig_PostgreSQL>();
    case kServiceRedis: return keysOf<ServiceConfig_Redis>();
    case kServiceMongoDB: return keysOf<ServiceConfig_MongoDB>();
    case kServiceElasticSearch:
    case kServiceElasticSearchIndex:
    case kServiceElasticSearchNode: return keysOf<ServiceConfig_ElasticSearch>();
    case kServiceDocker: return keysOf<ServiceConfig_Docker>();
    case kServicePHP_FPM: return keysOf<ServiceConfig_PHP_FPM>();
    case kServiceHAProxy: return keysOf<ServiceConfig_HAProxy>();
    default: return {};
  }
}

// What a form calls each key of the records, and the kind of field it gets
// where the value's type alone does not tell ("" keeps the value's kind).
struct keyText {
  const char* key;
  const char* label;
  const char* kind;
};
constexpr keyText kKeyTexts[] = {
    {"address", "Address", ""},
    {"user", "User", ""},
    {"pass", "Password", "password"},
    {"url", "URL", ""},
    {"method", "Method", "choice"},
    {"header", "Request headers", ""},
    {"body", "Request body", "textarea"},
    {"ssl", "Use SSL", ""},
    {"database", "Database (empty for the default)", ""},
    {"index", "Index", ""},
    {"node", "Node name", ""},
    {"https", "Use HTTPS", ""},
};

// One kind: its code and name, the keys its check needs, an example value
// per key, and the keys of its record it leaves out of the form (the
// Elasticsearch record serves three kinds).
struct kindRow {
  std::uint64_t type;
  const char* name;
  std::initializer_list<const char*> required;
  std::initializer_list<std::pair<const char*, const char*>> examples;
  std::initializer_list<const char*> omitted;
};

bool listed(std::initializer_list<const char*> keys, const std::string& key) {
  for (const char* k : keys) {
    if (key == k) return true;
  }
  return false;
}

std::vector<ServiceType> build() {
  const kindRow rows[] = {
      {kServiceMySQL, "MySQL", {"address"}, {{"address", "127.0.0.1:3306"}}, {}},
      {kServiceMemcache, "memcached", {"address"}, {{"address", "127.0.0.1:11211"}}, {}},
      {kServiceHttpURL, "HTTP URL", {"url", "method"}, {{"url", "https://www.example.com/health"}}, {}},
      {kServicePostgreSQL, "PostgreSQL", {"address"}, {{"address", "127.0.0.1:5432"}}, {}},
      {kServiceRedis, "Redis", {"address"}, {{"address", "127.0.0.1:6379"}}, {}},
      {kServiceMongoDB, "MongoDB", {"address"}, {{"address", "127.0.0.1:27017"}}, {}},
      {kServiceElasticSearch, "Elasticsearch cluster", {"address"}, {{"address", "127.0.0.1:9200"}}, {"index", "node"}},
      {kServiceElasticSearchIndex, "Elasticsearch index", {"address", "index"}, {{"address", "127.0.0.1:9200"}}, {"node"}},
      {kServiceElasticSearchNode, "Elasticsearch node", {"address", "node"}, {{"address", "127.0.0.1:9200"}}, {"index"}},
      {kServiceDocker, "Docker", {"url"}, {{"url", "unix:///var/run/docker.sock"}}, {}},
      {kServicePHP_FPM, "PHP-FPM", {"url"}, {{"url", "http://127.0.0.1/status"}}, {}},
      {kServiceHAProxy, "HAProxy", {"url"}, {{"url", "http://127.0.0.1:8404/stats"}}, {}},
  };
  std::vector<ServiceType> out;
  for (const kindRow& row : rows) {
    ServiceType t{row.type, row.name, {}};
    for (const recordKey& k : recordKeys(row.type)) {
      if (listed(row.omitted, k.key)) continue;
      ServiceSetting s;
      s.Key = k.key;
      s.Label = k.key;
      s.Kind = k.kind;
      for (const keyText& text : kKeyTexts) {
        if (k.key != text.key) continue;
        s.Label = text.label;
        if (*text.kind) s.Kind = text.kind;
      }
      if (s.Kind == "choice" && s.Key == "method") s.Choices.assign(kHttpMethods.begin(), kHttpMethods.end());
      s.Required = listed(row.required, k.key);
      for (const auto& [key, example] : row.examples) {
        if (k.key == key) s.Example = example;
      }
      t.Settings.push_back(std::move(s));
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

const std::vector<ServiceType>& ServiceTypes() {
  static const std::vector<ServiceType> types = build();
  return types;
}

const ServiceType* FindServiceType(std::uint64_t type) {
  for (const ServiceType& t : ServiceTypes()) {
    if (t.Type == type) return &t;
  }
  return nullptr;
}

std::string UnknownServiceConfigKey(std::uint64_t type, std::string_view config) {
  const std::vector<recordKey> keys = recordKeys(type);
  if (keys.empty()) return "";
  util::json::Document doc;
  if (util::json::Parse(config, &doc) || !doc.Root().IsObject()) return "";
  // Each member is matched to the record's keys the way the decoder matches it.
  const util::json::Node obj = doc.Root();
  for (std::size_t i = 0; i < obj.Size(); ++i) {
    const std::string_view member = obj.KeyAt(i);
    const bool known = std::any_of(keys.begin(), keys.end(),
                                   [&](const recordKey& k) { return util::json::KeysMatch(member, k.key); });
    if (!known) return std::string(member);
  }
  return "";
}

}  // namespace models
