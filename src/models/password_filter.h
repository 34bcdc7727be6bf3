// models password filter: masked copies of the service and source-group
// settings that the web layer sends to the browser. Every password, the AWS
// secret access key, the password of a URL's user-info (user:pass@ in the
// HTTP URL, Docker, PHP-FPM and HAProxy settings) and the values of such a
// URL's query (?token=...) become "****", an empty password too (URLs
// without either stay as they are), and so do the values of an HTTP URL
// check's credential headers (IsCredentialHeader). A service whose settings
// do not decode by its type (a damaged or hand-edited row, an unknown type)
// has them shown as "****" whole. Values of any other type, lists included,
// come back unchanged: callers filter each element. Never fails, never
// changes its argument; pure, any thread.
#pragma once

#include <string_view>

#include "models/mail_config_static.h"
#include "models/services.h"
#include "models/sources.h"

namespace models {

inline constexpr const char* kPasswordMask = "****";

// Authorization, Proxy-Authorization, Cookie, or any name holding "token" or
// "key", in any case.
bool IsCredentialHeader(std::string_view name);

// Any type without a secret: returned unchanged.
template <class T>
T FilterPasswords(const T& v) {
  return v;
}

ServiceConfig_MySQL FilterPasswords(const ServiceConfig_MySQL& v);
ServiceConfig_PostgreSQL FilterPasswords(const ServiceConfig_PostgreSQL& v);
ServiceConfig_MongoDB FilterPasswords(const ServiceConfig_MongoDB& v);
ServiceConfig_ElasticSearch FilterPasswords(const ServiceConfig_ElasticSearch& v);
ServiceConfig_Redis FilterPasswords(const ServiceConfig_Redis& v);
ServiceConfig_HttpURL FilterPasswords(const ServiceConfig_HttpURL& v);
ServiceConfig_Docker FilterPasswords(const ServiceConfig_Docker& v);
ServiceConfig_PHP_FPM FilterPasswords(const ServiceConfig_PHP_FPM& v);
ServiceConfig_HAProxy FilterPasswords(const ServiceConfig_HAProxy& v);
MailConfigStatic FilterPasswords(const MailConfigStatic& v);
SourceGroupAws FilterPasswords(const SourceGroupAws& v);

// Decodes Config by the service type, masks it and encodes it again (in the
// record's canonical form). A type without secrets, or a URL setting without
// a password or query values, leaves the service unchanged; a Config that
// does not decode by the type, or a type not known, becomes "****".
Service FilterPasswords(const Service& v);

}  // namespace models
