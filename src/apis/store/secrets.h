// Secrets on their way to and from a browser or REST client. Every read path
// sends the secrets of service and notifier settings as "****", each by the
// rule of its type (models/secret.h: passwords, URL user-info passwords and
// query values, credential headers of HTTP URL checks, notifier tokens, keys
// and hook URLs), and the AWS secret access key; settings that do not decode
// by their service's type go as "****" whole. A change that sends "****"
// back keeps the secret that is stored (KeepStoredSecrets): matched by
// position in the record (a query value by its key), or, for the entries of
// notifier settings, by the entry's name (its Key(), a room with its
// server), and only while it would still go where it went before (the same
// service address, URL scheme and host, server); no stored secret leaves for
// a new destination.
// A "****" that stands for no stored secret (a new destination, nothing
// stored) is never stored either: the change is refused (ErrSecretNeededAgain
// from the storage steps; the web API answers "bad input"). Pure functions over values;
// any thread (storage's thread runs the Keep steps inside the request that
// stores the change).
#pragma once

#include <string_view>

#include "apis/store/storage_steps.h"
#include "models/notify.h"
#include "models/secret.h"
#include "models/services.h"
#include "models/sources.h"
#include "util/error.h"

namespace apis {

inline constexpr std::string_view kSecretMask = models::kSecretMask;

// The refusal of a change or new service or AWS group whose "****" stands
// for no stored secret, whichever secret it is (a password, a URL's password
// or query value, a credential header, a secret access key).
extern const util::Error ErrSecretNeededAgain;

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
// when something was kept, encoded again; false when a "****" is left where
// a secret goes (then the change must be refused, never stored).
bool KeepStoredSecrets(models::Service* incoming, const models::Service& stored);
// For a new service: false when a "****" stands where a secret goes.
bool HoldsNoSecretMask(const models::Service& s);
// An AWS group's secret access key sent as "****" keeps the stored one; false
// when nothing stands behind it (a new group, another kind of group stored
// under the name, or a stored key that is itself "****").
bool KeepStoredSecrets(models::SourceGroupAws* incoming, const models::SourceGroupAws* stored);
// For the notifier settings: false when a "****" has no stored secret to
// stand for (a new entry, or nothing stored).
template <class T>
bool KeepStoredSecrets(T* incoming, const T& stored) {
  return models::KeepSecrets(incoming, stored);
}

}  // namespace apis
