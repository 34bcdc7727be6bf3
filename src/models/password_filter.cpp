/*
 * Makes masked copies for the browser: the SMTP password and the AWS secret access key become the
 * mask outright, and a service's Config is masked through its type's record.
 */
#include "models/password_filter.h"

#include "models/service_types.h"

namespace models {

MailConfigStatic FilterPasswords(const MailConfigStatic& v) {
  MailConfigStatic out = v;
  out.Password = kPasswordMask;
  return out;
}

SourceGroupAws FilterPasswords(const SourceGroupAws& v) {
  SourceGroupAws out = v;
  out.SecretAccessKey = kPasswordMask;
  return out;
}

Service FilterPasswords(const Service& v) {
  Service out = v;
  const ServiceType* kind = FindServiceType(v.Type);
  // With no known type, or no masked form from Mask, the whole Config becomes the mask.
  std::optional<std::string> masked = kind ? kind->Mask(v.Config) : std::nullopt;
  out.Config = masked ? std::move(*masked) : std::string(kPasswordMask);
  return out;
}

}  // namespace models
