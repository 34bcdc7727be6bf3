#include "models/password_filter.h"

#include "models/url.h"

namespace models {
namespace {

template <class T>
T withMaskedPassword(const T& v) {
  T out = v;
  out.Password = kPasswordMask;
  return out;
}

template <class T>
T withMaskedUrl(const T& v) {
  T out = v;
  out.URL = MaskUrlQuery(MaskUrlPassword(v.URL, kPasswordMask), kPasswordMask);
  return out;
}

// The service with its settings replaced by the mask: they could not be read
// by its type, so nothing tells which of them is a secret.
Service withMaskedConfig(const Service& s) {
  Service out = s;
  out.Config = kPasswordMask;
  return out;
}

// The service with its Config decoded into T, filtered and encoded again;
// when only a URL may hold the secret, unchanged unless it had one.
template <class T>
Service filterConfig(const Service& s, bool onlyWhenChanged) {
  T rec;
  if (util::json::Decode(s.Config, &rec)) return withMaskedConfig(s);
  T masked = FilterPasswords(rec);
  if (onlyWhenChanged && masked == rec) return s;
  std::string text;
  if (util::json::Encode(masked, &text)) return withMaskedConfig(s);
  Service out = s;
  out.Config = std::move(text);
  return out;
}

}  // namespace

ServiceConfig_MySQL FilterPasswords(const ServiceConfig_MySQL& v) { return withMaskedPassword(v); }
ServiceConfig_PostgreSQL FilterPasswords(const ServiceConfig_PostgreSQL& v) { return withMaskedPassword(v); }
ServiceConfig_MongoDB FilterPasswords(const ServiceConfig_MongoDB& v) { return withMaskedPassword(v); }
ServiceConfig_ElasticSearch FilterPasswords(const ServiceConfig_ElasticSearch& v) { return withMaskedPassword(v); }
ServiceConfig_Redis FilterPasswords(const ServiceConfig_Redis& v) { return withMaskedPassword(v); }
MailConfigStatic FilterPasswords(const MailConfigStatic& v) { return withMaskedPassword(v); }

ServiceConfig_HttpURL FilterPasswords(const ServiceConfig_HttpURL& v) {
  ServiceConfig_HttpURL out = withMaskedUrl(v);
  for (Field& h : out.Header) {
    if (IsCredentialHeader(h.Key)) h.Value = kPasswordMask;
  }
  return out;
}

bool IsCredentialHeader(std::string_view name) {
  std::string n(name);
  for (char& c : n) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return n == "authorization" || n == "proxy-authorization" || n == "cookie" ||
         n.find("token") != std::string::npos || n.find("key") != std::string::npos;
}
ServiceConfig_Docker FilterPasswords(const ServiceConfig_Docker& v) { return withMaskedUrl(v); }
ServiceConfig_PHP_FPM FilterPasswords(const ServiceConfig_PHP_FPM& v) { return withMaskedUrl(v); }
ServiceConfig_HAProxy FilterPasswords(const ServiceConfig_HAProxy& v) { return withMaskedUrl(v); }

SourceGroupAws FilterPasswords(const SourceGroupAws& v) {
  SourceGroupAws out = v;
  out.SecretAccessKey = kPasswordMask;
  return out;
}

Service FilterPasswords(const Service& v) {
  switch (v.Type) {
    case kServiceMySQL: return filterConfig<ServiceConfig_MySQL>(v, false);
    case kServicePostgreSQL: return filterConfig<ServiceConfig_PostgreSQL>(v, false);
    case kServiceRedis: return filterConfig<ServiceConfig_Redis>(v, false);
    case kServiceMongoDB: return filterConfig<ServiceConfig_MongoDB>(v, false);
    case kServiceElasticSearch:
    case kServiceElasticSearchIndex:
    case kServiceElasticSearchNode: return filterConfig<ServiceConfig_ElasticSearch>(v, false);
    case kServiceHttpURL: return filterConfig<ServiceConfig_HttpURL>(v, true);
    case kServiceDocker: return filterConfig<ServiceConfig_Docker>(v, true);
    case kServicePHP_FPM: return filterConfig<ServiceConfig_PHP_FPM>(v, true);
    case kServiceHAProxy: return filterConfig<ServiceConfig_HAProxy>(v, true);
    case kServiceMemcache: return filterConfig<ServiceConfig_Memcache>(v, true);
    default: return withMaskedConfig(v);
  }
}

}  // namespace models
