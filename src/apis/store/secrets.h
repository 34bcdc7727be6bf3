// Secrets on their way to and from a browser or REST client. Every read path
// sends the secrets of service and notifier settings as "****", each by the
// rule of its type (models/secret.h: passwords, URL user-info passwords and
// query values, credential headers of HTTP URL checks, notifier tokens, keys
// and hook URLs), and the AWS secret access key; settings that do not decode
// by their service's type go as "****" whole. A change that sends "****"
// back keeps the secret that is stored (KeepStoredSecrets): matched by
// position in the record (a query value by its key), or, for the entries of
// notifier settings, by room, channel or webhook name, and only while it
// would still go where it went before (the same service address, URL scheme
// and host, HipChat server); otherwise the "****" stays as sent and no
// stored secret leaves for a new destination. Pure functions over values;
// any thread (storage's thread runs the Keep steps inside the request that
// stores the change).
#pragma once

#include <string_view>

#include "apis/store/wrappers.h"
#include "models/notify.h"
#include "models/secret.h"
#include "models/services.h"
#include "models/sources.h"

namespace apis {

inline constexpr std::string_view kSecretMask = models::kSecretMask;

// Read paths. A fetch log sent along has the secrets of its service or
// group masked as well, in case it quotes a URL or an answer holding them.
models::Service MaskService(const models::Service& s);
SourceGroupRecord MaskGroup(const SourceGroupRecord& g);
// A notifier's settings record.
template <class T>
T MaskSettings(const T& c) {
  return models::MaskSecrets(c);
}

// Write paths: every "****" of incoming that stands for a stored secret is
// replaced by it. The service's configuration is decoded by its type and,
// when something was kept, encoded again.
void KeepStoredSecrets(models::Service* incoming, const models::Service& stored);
void KeepStoredSecrets(models::SourceGroupAws* incoming, const models::SourceGroupAws& stored);
// For the notifier settings: false when a "****" has no stored secret to
// stand for (a new room, channel or webhook, or nothing stored).
template <class T>
bool KeepStoredSecrets(T* incoming, const T& stored) {
  return models::KeepSecrets(incoming, stored);
}

}  // namespace apis
