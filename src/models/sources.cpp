#include "models/sources.h"

#include <array>

#include "models/patterns.h"

namespace models {
namespace {

const std::vector<std::string> kRegions = {
    "us-east-1",      "us-west-1",      "us-west-2",      "eu-west-1", "eu-central-1",
    "ap-southeast-1", "ap-southeast-2", "ap-northeast-1", "sa-east-1", "us-gov-west-1",
};

}  // namespace

int GetRegionEnum(std::string_view name) {
  for (std::size_t i = 0; i < kRegions.size(); i++) {
    if (kRegions[i] == name) return static_cast<int>(i);
  }
  return -1;
}

std::string GetRegionId(std::uint64_t index) { return index < kRegions.size() ? kRegions[index] : std::string(); }

bool Source::IsValid(bool checkDash) const {
  if (SubType > kSourceTypeService || !MatchesNamePattern(Name)) return false;
  return !checkDash || DashId > 0;
}

bool SourceGroup::IsValid() const { return Type <= kSourceGroupAws && MatchesNamePattern(Name); }

bool SourceGroupList::IsValid() const { return SourceGroup::IsValid() && !Sources.empty(); }

bool SourceGroupShellRx::IsValid() const { return SourceGroup::IsValid() && !Regex.empty(); }

bool SourceGroupPosixRx::IsValid() const { return SourceGroup::IsValid() && !Regex.empty(); }

bool AwsConfig::IsValid() const {
  if (Region >= kRegions.size() || AccessKeyId.empty() || SecretAccessKey.empty()) return false;
  for (const AwsTagKeyAndValue& t : Tags) {
    if (t.Key.empty()) return false;
  }
  return true;
}

bool SourceGroupAws::IsValid() const { return SourceGroup::IsValid() && AwsConfig::IsValid(); }

}  // namespace models
