// models password filter: masked copies of the service and source-group
// settings that the web layer sends to the browser. Every secret of a
// service's configuration record is masked by its own type (secret.h): a
// password becomes "****", an empty one too, a URL's user-info password and
// query values become "****" (URLs without either stay as they are), and so
// do the values of an HTTP URL check's credential headers
// (IsCredentialHeader, services.h); the AWS secret access key and the SMTP
// password become "****". A service whose settings do not decode by its type
// (a damaged or hand-edited row, an unknown type) has them shown as "****"
// whole. Values of any other type, lists included, come back unchanged:
// callers filter each element. Never fails, never changes its argument;
// pure, any thread.
#pragma once

#include <string_view>

#include "models/mail_config_static.h"
#include "models/secret.h"
#include "models/services.h"
#include "models/sources.h"

namespace models {

inline constexpr const char* kPasswordMask = "****";

// A configuration record with its secrets masked; any other type (one
// without secrets, a list) unchanged.
template <class T>
T FilterPasswords(const T& v) {
  if constexpr (secret_walk::Record<T>) {
    return MaskSecrets(v);
  } else {
    return v;
  }
}

MailConfigStatic FilterPasswords(const MailConfigStatic& v);
SourceGroupAws FilterPasswords(const SourceGroupAws& v);

// Masks Config by the service type's record (service_types.h), in the
// record's canonical form. A type without secrets, or a URL setting without a
// password or query values, leaves the service unchanged; a Config that does
// not decode by the type, or a type not known, becomes "****".
Service FilterPasswords(const Service& v);

}  // namespace models
