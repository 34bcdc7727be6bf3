/*
 * Implements the region table lookups and the validity checks of sources, source groups and AWS
 * settings. Each group kind's Problem first runs the common SourceGroup check and returns that
 * text when it is not empty, then applies its own rule. A caller therefore gets the first failing
 * rule in words, or "" when valid; SourceGroupAws hands its second step to AwsConfig's checks.
 */
#include "models/sources.h"

#include <fmt/format.h>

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
    // A region's number is its position in kRegions, so "eu-west-1" gives 3; reordering the table
    // changes what every Region number means.
    if (kRegions[i] == name) return static_cast<int>(i);
  }
  return -1;
}

std::string GetRegionId(std::uint64_t index) { return index < kRegions.size() ? kRegions[index] : std::string(); }

bool Source::IsValid(bool checkDash) const {
  // A SubType above kSourceTypeService (1) fails before the name is checked.
  if (SubType > kSourceTypeService || !MatchesNamePattern(Name)) return false;
  return !checkDash || DashId > 0;
}

std::string SourceGroup::Problem() const {
  if (Type > kSourceGroupAws) return fmt::format("there is no kind of group {}", Type);
  if (Name.empty()) return "a group needs a name";
  return NamePatternProblem(Name);
}

std::string SourceGroupList::Problem() const {
  if (std::string p = SourceGroup::Problem(); !p.empty()) return p;
  return Sources.empty() ? "a list group needs at least one member source" : "";
}

std::string SourceGroupShellRx::Problem() const {
  if (std::string p = SourceGroup::Problem(); !p.empty()) return p;
  return Regex.empty() ? "a pattern is needed" : "";
}

std::string SourceGroupPosixRx::Problem() const {
  if (std::string p = SourceGroup::Problem(); !p.empty()) return p;
  return Regex.empty() ? "a regular expression is needed" : "";
}

std::string AwsConfig::Problem() const {
  // With ten regions, Region 10 or more fails, and the message spans 0 (us-east-1) to 9
  // (us-gov-west-1).
  if (Region >= kRegions.size()) {
    return fmt::format("the region {} is not one the server knows: a region is a number from 0 ({}) to {} ({})", Region,
                       kRegions.front(), kRegions.size() - 1, kRegions.back());
  }
  if (AccessKeyId.empty()) return "an AWS group needs its access key id";
  if (SecretAccessKey.empty()) return "an AWS group needs its secret access key";
  for (std::size_t i = 0; i < Tags.size(); i++) {
    if (Tags[i].Key.empty()) return fmt::format("tag {} needs a key", i + 1);
  }
  return "";
}

std::string SourceGroupAws::Problem() const {
  if (std::string p = SourceGroup::Problem(); !p.empty()) return p;
  return AwsConfig::Problem();
}

}  // namespace models
