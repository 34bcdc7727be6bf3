#include "models/services.h"

#include "models/patterns.h"
#include "models/url.h"

namespace models {
namespace {

// Decodes config into a T and runs its check; a decoding failure is invalid.
template <class T, class... Args>
bool checkConfig(const std::string& config, Args... args) {
  T rec;
  if (util::json::Decode(config, &rec)) return false;
  return rec.IsValid(args...);
}

bool urlWithScheme(const std::string& url, bool allowUnix) {
  if (url.empty()) return false;
  Url u;
  if (ParseUrl(url, &u)) return false;
  return u.Scheme == "http" || u.Scheme == "https" || (allowUnix && u.Scheme == "unix");
}

}  // namespace

bool Service::IsValid() const {
  if (Type > kServiceHAProxy || !MatchesNamePattern(Name) || Config.empty()) return false;
  switch (Type) {
    case kServiceMySQL: return checkConfig<ServiceConfig_MySQL>(Config);
    case kServiceMemcache: return checkConfig<ServiceConfig_Memcache>(Config);
    case kServiceHttpURL: return checkConfig<ServiceConfig_HttpURL>(Config);
    case kServicePostgreSQL: return checkConfig<ServiceConfig_PostgreSQL>(Config);
    case kServiceRedis: return checkConfig<ServiceConfig_Redis>(Config);
    case kServiceMongoDB: return checkConfig<ServiceConfig_MongoDB>(Config);
    case kServiceElasticSearch:
    case kServiceElasticSearchIndex:
    case kServiceElasticSearchNode: return checkConfig<ServiceConfig_ElasticSearch>(Config, Type);
    case kServiceDocker: return checkConfig<ServiceConfig_Docker>(Config);
    case kServicePHP_FPM: return checkConfig<ServiceConfig_PHP_FPM>(Config);
    default: return checkConfig<ServiceConfig_HAProxy>(Config);
  }
}

bool ServiceConfig_MySQL::IsValid() const { return !Address.empty(); }
bool ServiceConfig_Memcache::IsValid() const { return !Address.empty(); }
bool ServiceConfig_PostgreSQL::IsValid() const { return !Address.empty(); }
bool ServiceConfig_Redis::IsValid() const { return !Address.empty(); }
bool ServiceConfig_MongoDB::IsValid() const { return !Address.empty(); }

bool ServiceConfig_HttpURL::IsValid() const {
  if (URL.empty()) return false;
  bool known = false;
  for (std::string_view m : kHttpMethods) known = known || Method == m;
  if (!known) return false;
  for (const Field& h : Header) {
    if (h.Key.empty()) return false;
  }
  return true;
}

bool ServiceConfig_ElasticSearch::IsValid(std::uint64_t type) const {
  if (Address.empty()) return false;
  if (type == kServiceElasticSearchIndex) return !Index.empty() && Node.empty();
  if (type == kServiceElasticSearchNode) return !Node.empty() && Index.empty();
  return true;
}

bool ServiceConfig_Docker::IsValid() const { return urlWithScheme(URL, true); }
bool ServiceConfig_PHP_FPM::IsValid() const { return urlWithScheme(URL, false); }
bool ServiceConfig_HAProxy::IsValid() const { return urlWithScheme(URL, false); }

}  // namespace models
