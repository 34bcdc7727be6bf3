#include "apis/store/secrets.h"

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "models/password_filter.h"
#include "models/service_types.h"
#include "models/url.h"

namespace apis {
namespace {

std::vector<std::string> serviceSecrets(const models::Service& s) {
  const models::ServiceType* kind = models::FindServiceType(s.Type);
  return kind ? kind->Secrets(s.Config) : std::vector<std::string>{};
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

const util::Error ErrSecretNeededAgain = util::Error::New("a \"****\" stands for no stored secret");

bool KeepStoredSecrets(models::Service* incoming, const models::Service& stored) {
  const models::ServiceType* kind = models::FindServiceType(incoming->Type);
  if (kind == nullptr) return true;
  return kind->Keep(&incoming->Config, &stored.Config);
}

bool HoldsNoSecretMask(const models::Service& s) {
  const models::ServiceType* kind = models::FindServiceType(s.Type);
  if (kind == nullptr) return true;
  std::string config = s.Config;
  return kind->Keep(&config, nullptr);
}

bool KeepStoredSecrets(models::SourceGroupAws* incoming, const models::SourceGroupAws* stored) {
  if (incoming->SecretAccessKey != kSecretMask) return true;
  if (stored == nullptr || stored->SecretAccessKey.empty() || stored->SecretAccessKey == kSecretMask) return false;
  incoming->SecretAccessKey = stored->SecretAccessKey;
  return true;
}

}  // namespace apis
