#include "models/rest_requests.h"

#include <cctype>

#include "models/patterns.h"
#include "models/url.h"

namespace models {
namespace {

struct RestTypeName {
  const char* name;
  int code;
};
constexpr RestTypeName kRestServiceTypes[] = {
    {"mysql", 0},          {"memcache", 1},        {"memcached", 1},           {"httpurl", 2},
    {"postgres", 3},       {"postgresql", 3},      {"redis", 4},               {"mongodb", 5},
    {"elasticsearch", 6},  {"elasticsearch-index", 7}, {"elasticsearch-node", 8}, {"docker", 9},
    {"php-fpm", 10},       {"haproxy", 11},
};

std::string checkUrl(const std::string& url, bool allowUnix) {
  if (url.empty()) return "url must be specified";
  Url u;
  if (ParseUrl(url, &u)) return "invalid URL";
  if (u.Scheme != "http" && u.Scheme != "https" && !(allowUnix && u.Scheme == "unix")) return "invalid scheme for URL";
  return "";
}

}  // namespace

int RestServiceTypeCode(std::string_view name) {
  for (const RestTypeName& t : kRestServiceTypes) {
    if (name == t.name) return t.code;
  }
  return -1;
}

bool isValidSource(std::string_view name) { return !name.empty(); }

std::string RestSourceGroupCreate::IsValid() const {
  if (!MatchesNamePattern(Name)) return "invalid name";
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
  int code = RestServiceTypeCode(Type);
  switch (code) {
    case 0: case 1: case 3: case 4: case 5: case 6:
      if (Address.empty()) return "address must be specified";
      break;
    case 7:
      if (Address.empty()) return "address must be specified";
      if (Index.empty()) return "index must be specified";
      break;
    case 8:
      if (Address.empty()) return "address must be specified";
      if (Node.empty()) return "node must be specified";
      break;
    case 9: return checkUrl(URL, true);
    case 10: case 11: return checkUrl(URL, false);
    case 2:
      if (URL.empty()) return "url must be specified";
      if (Method.empty()) return "method must be specified";
      if (Method != "GET" && Method != "HEAD" && Method != "PUT" && Method != "POST") return "invalid method";
      for (const Field& h : Header) {
        if (h.Key.empty()) return "invalid key in header";
      }
      break;
    default: return "invalid type";
  }
  return "";
}

std::string RestReport::IsValid() const {
  if (!MatchesNamePattern(Source)) return "invalid source";
  if (!MatchesMetricNamePattern(Metric)) return "invalid metric";
  if (Timestamp == 0) return "at must be specified";
  return "";
}

std::string RestDeleteByName::IsValid() const { return Name.empty() ? "name must be specified" : ""; }

std::string RestMetricDelete::IsValid() const {
  if (Source.empty()) return "invalid source";
  if (Metric.empty()) return "invalid metric";
  return "";
}

}  // namespace models
