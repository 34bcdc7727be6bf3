#include "apis/store/secrets.h"

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "models/password_filter.h"
#include "models/url.h"
#include "util/percent.h"

namespace apis {
namespace {

std::string maskIfSet(const std::string& secret) { return secret.empty() ? secret : std::string(kSecretMask); }

// The user-info password of a URL exactly as written (still percent-encoded),
// or nothing when the URL has none.
std::optional<std::string> rawUrlPassword(std::string_view text) {
  // MaskUrlPassword finds the user-info the same way; a marker text shows where it stood.
  constexpr std::string_view kMarker = "\x01";
  const std::string marked = models::MaskUrlPassword(text, kMarker);
  if (marked == text) return std::nullopt;
  std::size_t at = marked.find(kMarker);
  std::size_t tail = at + kMarker.size();
  // Everything after the marker is the URL's own text after its password.
  std::size_t suffix = marked.size() - tail;
  return std::string(text.substr(at, text.size() - at - suffix));
}

// The incoming URL with a "****" password replaced by the stored URL's password.
std::string keepUrlPassword(const std::string& incoming, const std::string& stored) {
  std::optional<std::string> sent = rawUrlPassword(incoming);
  if (!sent || *sent != kSecretMask) return incoming;
  std::optional<std::string> kept = rawUrlPassword(stored);
  if (!kept) return incoming;
  return models::MaskUrlPassword(incoming, *kept);
}

// The incoming URL with each "****" query value replaced by the stored URL's
// value of the same key: the n-th pair of a key takes the value of the
// stored URL's n-th pair of that key.
std::string keepUrlQuery(const std::string& incoming, const std::string& stored) {
  const std::vector<models::QueryPair> in = models::UrlQueryPairs(incoming);
  const std::vector<models::QueryPair> st = models::UrlQueryPairs(stored);
  std::string out = incoming;
  // From the last pair back, so the positions of the earlier ones stay right.
  for (std::size_t i = in.size(); i-- > 0;) {
    const models::QueryPair& p = in[i];
    if (!p.hasValue || p.value != kSecretMask) continue;
    std::size_t nth = 0;
    for (std::size_t j = 0; j < i; ++j) nth += in[j].key == p.key ? 1 : 0;
    for (const models::QueryPair& old : st) {
      if (old.key != p.key || nth-- > 0) continue;
      if (old.hasValue) out.replace(p.at, p.value.size(), old.value);
      break;
    }
  }
  return out;
}

// A URL setting's secrets kept: its user-info password and query values.
std::string keepUrlSecrets(const std::string& incoming, const std::string& stored) {
  return keepUrlQuery(keepUrlPassword(incoming, stored), stored);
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

// True when both URLs lead to the same place: scheme and host (with port)
// alike, and for URLs without a host (unix sockets) the same path. A stored
// secret is only ever sent back where it went before, so a client that may
// change settings but never sees a secret cannot have it sent elsewhere.
bool sameDestination(const std::string& a, const std::string& b) {
  models::Url ua, ub;
  if (models::ParseUrl(a, &ua) || models::ParseUrl(b, &ub)) return false;
  if (ua.Scheme != ub.Scheme || !equalFold(ua.Host, ub.Host)) return false;
  return !ua.Host.empty() || ua.Path == ub.Path;
}

template <class T>
void keepPassword(T* in, const T& st) {
  if (in->Password == kSecretMask && in->Address == st.Address) in->Password = st.Password;
}

void keepFields(models::ServiceConfig_MySQL* in, const models::ServiceConfig_MySQL& st) { keepPassword(in, st); }
void keepFields(models::ServiceConfig_PostgreSQL* in, const models::ServiceConfig_PostgreSQL& st) { keepPassword(in, st); }
void keepFields(models::ServiceConfig_MongoDB* in, const models::ServiceConfig_MongoDB& st) { keepPassword(in, st); }
void keepFields(models::ServiceConfig_Redis* in, const models::ServiceConfig_Redis& st) { keepPassword(in, st); }
void keepFields(models::ServiceConfig_ElasticSearch* in, const models::ServiceConfig_ElasticSearch& st) {
  if (in->Https == st.Https) keepPassword(in, st);  // never sent in the clear where it went encrypted
}
template <class T>
void keepFields(T* in, const T& st) {
  if (sameDestination(in->URL, st.URL)) in->URL = keepUrlSecrets(in->URL, st.URL);
}
void keepFields(models::ServiceConfig_HttpURL* in, const models::ServiceConfig_HttpURL& st) {
  if (!sameDestination(in->URL, st.URL)) return;
  in->URL = keepUrlSecrets(in->URL, st.URL);
  for (models::Field& h : in->Header) {
    if (h.Value != kSecretMask || !models::IsCredentialHeader(h.Key)) continue;
    for (const models::Field& old : st.Header) {
      if (equalFold(old.Key, h.Key)) {
        h.Value = old.Value;
        break;
      }
    }
  }
}

// Decodes both configurations as T, keeps the stored secrets and encodes the
// incoming one again when that changed it.
template <class T>
void keepConfig(models::Service* incoming, const models::Service& stored) {
  T in, st;
  if (util::json::Decode(incoming->Config, &in) || util::json::Decode(stored.Config, &st)) return;
  T before = in;
  keepFields(&in, st);
  if (in == before) return;
  std::string text;
  if (util::json::Encode(in, &text)) return;
  incoming->Config = std::move(text);
}

// An entry's secret: "****" stands for the stored entry of the same name.
template <class Entry, class Name, class Secret>
bool keepEntries(std::vector<Entry>& incoming, const std::vector<Entry>& stored, Name name, Secret secret) {
  bool allKept = true;
  for (Entry& e : incoming) {
    if (secret(e) != kSecretMask) continue;
    const Entry* match = nullptr;
    for (const Entry& old : stored) {
      if (name(old) == name(e)) match = &old;
    }
    if (match && !secret(*match).empty()) {
      secret(e) = secret(*match);
    } else {
      allKept = false;
    }
  }
  return allKept;
}

bool keepOne(std::string* incoming, const std::string& stored) {
  if (*incoming != kSecretMask) return true;
  if (stored.empty()) return false;
  *incoming = stored;
  return true;
}

// The texts of a stored configuration that are secrets, as they could stand
// in a fetch log: passwords, URL user-info passwords and query values (as
// written and decoded), credential header values.
void addUrlSecrets(const std::string& url, std::vector<std::string>* out) {
  if (std::optional<std::string> raw = rawUrlPassword(url)) out->push_back(*raw);
  models::Url u;
  if (models::ParseUrl(url, &u)) return;
  if (u.HasPassword) out->push_back(u.Password);
  for (const models::QueryPair& p : models::UrlQueryPairs(url)) {
    if (p.value.empty()) continue;
    out->emplace_back(p.value);
    std::string decoded;
    if (util::PercentDecode(p.value, &decoded, util::PercentMode::kForm)) out->push_back(std::move(decoded));
  }
}
template <class T>
void addSecrets(const T& c, std::vector<std::string>* out) {
  out->push_back(c.Password);
}
template <class T>
  requires requires(T t) { t.URL; }
void addSecrets(const T& c, std::vector<std::string>* out) {
  addUrlSecrets(c.URL, out);
}
void addSecrets(const models::ServiceConfig_HttpURL& c, std::vector<std::string>* out) {
  addUrlSecrets(c.URL, out);
  for (const models::Field& h : c.Header) {
    if (models::IsCredentialHeader(h.Key)) out->push_back(h.Value);
  }
}

template <class T>
std::vector<std::string> configSecrets(const std::string& config) {
  std::vector<std::string> out;
  T c;
  if (!util::json::Decode(config, &c)) addSecrets(c, &out);
  return out;
}

std::vector<std::string> serviceSecrets(const models::Service& s) {
  switch (s.Type) {
    case models::kServiceMySQL: return configSecrets<models::ServiceConfig_MySQL>(s.Config);
    case models::kServiceMemcache: return {};
    case models::kServicePostgreSQL: return configSecrets<models::ServiceConfig_PostgreSQL>(s.Config);
    case models::kServiceRedis: return configSecrets<models::ServiceConfig_Redis>(s.Config);
    case models::kServiceMongoDB: return configSecrets<models::ServiceConfig_MongoDB>(s.Config);
    case models::kServiceElasticSearch:
    case models::kServiceElasticSearchIndex:
    case models::kServiceElasticSearchNode:
      return configSecrets<models::ServiceConfig_ElasticSearch>(s.Config);
    case models::kServiceHttpURL: return configSecrets<models::ServiceConfig_HttpURL>(s.Config);
    case models::kServiceDocker: return configSecrets<models::ServiceConfig_Docker>(s.Config);
    case models::kServicePHP_FPM: return configSecrets<models::ServiceConfig_PHP_FPM>(s.Config);
    case models::kServiceHAProxy: return configSecrets<models::ServiceConfig_HAProxy>(s.Config);
    default: return {};
  }
}

// Secrets this short would turn ordinary words of a log into "****"; they
// are masked only where the log quotes the whole URL that holds them.
constexpr std::size_t kShortestLoggedSecret = 4;

// text with every occurrence of each secret written as "****".
std::string maskIn(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.size() < kShortestLoggedSecret || secret == kSecretMask) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kSecretMask.size())) {
      text.replace(at, secret.size(), kSecretMask);
    }
  }
  return text;
}

// The URL of the services that have one, all under the key "url".
struct urlOnly {
  std::string URL;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("url", s.URL);
  }
};

// A fetch log may quote a failing URL or a server's answer: the secrets of
// the configuration it was written for are masked in it as well.
std::string maskLog(const std::string& log, const models::Service& s) {
  if (log.empty()) return log;
  std::string out = log;
  // The whole URL first (the URL services all keep it under "url"), so even
  // a short user-info password or query value is masked where the URL is quoted.
  urlOnly u;
  if (!util::json::Decode(s.Config, &u) && !u.URL.empty()) {
    const std::string masked = models::MaskUrlQuery(models::MaskUrlPassword(u.URL, kSecretMask), kSecretMask);
    if (masked != u.URL) {
      for (std::size_t at = out.find(u.URL); at != std::string::npos; at = out.find(u.URL, at + masked.size())) {
        out.replace(at, u.URL.size(), masked);
      }
    }
  }
  return maskIn(std::move(out), serviceSecrets(s));
}

}  // namespace

models::Service MaskService(const models::Service& s) {
  models::Service out = models::FilterPasswords(s);
  out.LastFetchLog = maskLog(s.LastFetchLog, s);
  return out;
}

SourceGroupRecord MaskGroup(const SourceGroupRecord& g) {
  return std::visit(
      [](const auto& rec) -> SourceGroupRecord {
        auto out = models::FilterPasswords(rec);
        if constexpr (std::is_same_v<std::decay_t<decltype(rec)>, models::SourceGroupAws>) {
          out.LastFetchLog = maskIn(rec.LastFetchLog, {rec.SecretAccessKey});
        }
        return out;
      },
      g);
}

models::HipChatConfigV2 MaskSettings(const models::HipChatConfigV2& c) {
  models::HipChatConfigV2 out = c;
  for (auto& e : out.Entries) e.Token = maskIfSet(e.Token);
  return out;
}
models::SlackConfigV2 MaskSettings(const models::SlackConfigV2& c) {
  models::SlackConfigV2 out = c;
  for (auto& e : out.Entries) e.URL = maskIfSet(e.URL);
  return out;
}
models::PagerDutyConfigV2 MaskSettings(const models::PagerDutyConfigV2& c) { return {maskIfSet(c.ServiceKey)}; }
models::OpsGenieConfig MaskSettings(const models::OpsGenieConfig& c) { return {maskIfSet(c.APIKey)}; }
models::VictorOpsConfig MaskSettings(const models::VictorOpsConfig& c) { return {maskIfSet(c.URL)}; }
models::PBConfigV2 MaskSettings(const models::PBConfigV2& c) { return {maskIfSet(c.Token)}; }
models::WebhookConfig MaskSettings(const models::WebhookConfig& c) {
  models::WebhookConfig out = c;
  for (auto& e : out.Entries) e.URL = maskIfSet(e.URL);
  return out;
}

void KeepStoredSecrets(models::Service* incoming, const models::Service& stored) {
  switch (incoming->Type) {
    case models::kServiceMySQL: return keepConfig<models::ServiceConfig_MySQL>(incoming, stored);
    case models::kServicePostgreSQL: return keepConfig<models::ServiceConfig_PostgreSQL>(incoming, stored);
    case models::kServiceRedis: return keepConfig<models::ServiceConfig_Redis>(incoming, stored);
    case models::kServiceMongoDB: return keepConfig<models::ServiceConfig_MongoDB>(incoming, stored);
    case models::kServiceElasticSearch:
    case models::kServiceElasticSearchIndex:
    case models::kServiceElasticSearchNode:
      return keepConfig<models::ServiceConfig_ElasticSearch>(incoming, stored);
    case models::kServiceHttpURL: return keepConfig<models::ServiceConfig_HttpURL>(incoming, stored);
    case models::kServiceDocker: return keepConfig<models::ServiceConfig_Docker>(incoming, stored);
    case models::kServicePHP_FPM: return keepConfig<models::ServiceConfig_PHP_FPM>(incoming, stored);
    case models::kServiceHAProxy: return keepConfig<models::ServiceConfig_HAProxy>(incoming, stored);
    default: return;
  }
}

void KeepStoredSecrets(models::SourceGroupAws* incoming, const models::SourceGroupAws& stored) {
  if (incoming->SecretAccessKey == kSecretMask) incoming->SecretAccessKey = stored.SecretAccessKey;
}

bool KeepStoredSecrets(models::HipChatConfigV2* incoming, const models::HipChatConfigV2& stored) {
  // A token goes only to the server it was stored for.
  return keepEntries(
      incoming->Entries, stored.Entries, [](const auto& e) { return std::pair(e.Room, e.Server); },
      [](auto& e) -> decltype(auto) { return (e.Token); });
}
bool KeepStoredSecrets(models::SlackConfigV2* incoming, const models::SlackConfigV2& stored) {
  return keepEntries(
      incoming->Entries, stored.Entries, [](const auto& e) { return e.Channel; },
      [](auto& e) -> decltype(auto) { return (e.URL); });
}
bool KeepStoredSecrets(models::WebhookConfig* incoming, const models::WebhookConfig& stored) {
  return keepEntries(
      incoming->Entries, stored.Entries, [](const auto& e) { return e.Name; },
      [](auto& e) -> decltype(auto) { return (e.URL); });
}
bool KeepStoredSecrets(models::PagerDutyConfigV2* incoming, const models::PagerDutyConfigV2& stored) {
  return keepOne(&incoming->ServiceKey, stored.ServiceKey);
}
bool KeepStoredSecrets(models::OpsGenieConfig* incoming, const models::OpsGenieConfig& stored) {
  return keepOne(&incoming->APIKey, stored.APIKey);
}
bool KeepStoredSecrets(models::VictorOpsConfig* incoming, const models::VictorOpsConfig& stored) {
  return keepOne(&incoming->URL, stored.URL);
}
bool KeepStoredSecrets(models::PBConfigV2* incoming, const models::PBConfigV2& stored) {
  return keepOne(&incoming->Token, stored.Token);
}

}  // namespace apis
