/*
 * Checks and converts the REST API's records. Each IsValid returns the text of the first rule that
 * fails, or "" when all pass, and checks the name before anything that depends on the type.
 * RestServiceConfig encodes a service request to JSON, and its ServiceType normalizes that JSON
 * and judges it with Check. RestServiceOf goes the other way, from a stored service to the list
 * item.
 */
#include "models/rest_requests.h"

#include <cctype>

#include "models/patterns.h"
#include "models/service_types.h"
#include "models/url.h"

namespace models {
namespace {

}  // namespace

int RestServiceTypeCode(std::string_view name) {
  const ServiceType* kind = FindServiceTypeByRestName(name);
  return kind ? static_cast<int>(kind->Type) : -1;
}

bool isValidSource(std::string_view name) { return !name.empty(); }

std::string RestSourceGroupCreate::IsValid() const {
  if (!MatchesNamePattern(Name)) return "invalid name";
  // Only the members the chosen type uses are checked: a "list" group that also sets a regex still
  // passes when its sources are non-empty.
  if (Type == "list") {
    if (Sources.empty()) return "sources must be specified";
    for (const std::string& s : Sources) {
      if (!isValidSource(s)) return "invalid source";
    }
  } else if (Type == "shellrx" || Type == "posixrx") {
    if (Regex.empty()) return "regex must be specified";
  } else if (Type == "aws") {
    if (AccessKeyId.empty()) return "accessKeyId must be specified";
    if (SecretAccessKey.empty()) return "secretAccessKey must be specified";
    if (Region.empty()) return "region must be specified";
    // GetRegionEnum gives -1 for a name outside the region table, so a region that is set but
    // unknown is refused.
    if (GetRegionEnum(Region) == -1) return "invalid region";
    for (const AwsTagKeyAndValue& t : Tags) {
      if (t.Key.empty()) return "tag key must be specified";
    }
  } else {
    return "invalid type";
  }
  return "";
}

std::string RestServiceCreate::IsValid() const {
  if (!MatchesNamePattern(Name)) return "invalid name";
  const ServiceType* kind = FindServiceTypeByRestName(Type);
  if (kind == nullptr) return "invalid type";
  auto [config, err] = RestServiceConfig(*this, *kind);
  // An encoding or normalizing failure also reaches the client as "invalid type"; otherwise the
  // kind's Check has the last word.
  if (err) return "invalid type";
  return kind->Check(config);
}

std::pair<std::string, util::Error> RestServiceConfig(const RestServiceCreate& req, const ServiceType& kind) {
  // The request's members carry the record's keys: decoded into the record,
  // less the keys the kind leaves out or the REST API does not set.
  std::vector<std::string> leaveOut = kind.Omitted;
  // Keys the kind omits and keys the REST API ignores are both dropped; the password is encoded
  // with the rest, since RestServiceCreate's Fields writes "pass".
  leaveOut.insert(leaveOut.end(), kind.RestIgnored.begin(), kind.RestIgnored.end());
  std::string request, config;
  if (util::Error e = util::json::Encode(req, &request)) return {"", e};
  if (util::Error e = kind.Normalize(request, leaveOut, &config)) return {"", e};
  return {config, {}};
}

std::pair<RestService, util::Error> RestServiceOf(const Service& masked) {
  RestService out;
  out.Name = masked.Name;
  const ServiceType* kind = FindServiceType(masked.Type);
  if (kind == nullptr) return {out, util::Error::Format("service [{}] has unknown type {}", masked.Name, masked.Type)};
  out.Type = kind->RestNames.front();
  std::string config;
  // Only the kind's omitted keys are dropped here, not RestIgnored.
  util::Error err = kind->Normalize(masked.Config, kind->Omitted, &config);
  RestService fields;
  util::json::Decode(config, &fields);
  // Name and Type are set after decoding so that keys in the configuration cannot replace them;
  // the normalize error is returned with the item.
  fields.Name = out.Name;
  fields.Type = out.Type;
  return {fields, err};
}

std::string RestReport::IsValid() const {
  if (!MatchesNamePattern(Source)) return "invalid source";
  if (!MatchesMetricNamePattern(Metric)) return "invalid metric";
  // A zero "at" counts as missing, so a sample at Unix second 0 cannot be reported.
  if (Timestamp == 0) return "at must be specified";
  return "";
}

std::string RestDeleteByName::IsValid() const { return Name.empty() ? "name must be specified" : ""; }

std::string RestMetricDelete::IsValid() const {
  // Only emptiness is checked here, not the name patterns that RestReport uses.
  if (Source.empty()) return "invalid source";
  if (Metric.empty()) return "invalid metric";
  return "";
}

}  // namespace models
