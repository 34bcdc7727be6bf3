// models sources: the records of what the server monitors (samples, sources,
// source groups with their four variants, the AWS settings of a group and the
// AWS region table) with their JSON keys and validity checks. Storage, the web
// layer, the service monitors and cloud discovery exchange them; plain values,
// each holder owns its copy, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace models {

// Source types.
inline constexpr std::uint64_t kSourceTypeServer = 0;
inline constexpr std::uint64_t kSourceTypeService = 1;

// Source group types.
inline constexpr std::uint64_t kSourceGroupList = 0;
inline constexpr std::uint64_t kSourceGroupShellRx = 1;
inline constexpr std::uint64_t kSourceGroupPosixRx = 2;
inline constexpr std::uint64_t kSourceGroupAws = 3;

// One sample. Lists of samples are in ascending time order.
struct Datapoint {
  std::uint64_t Timestamp = 0;  // Unix seconds
  double Value = 0;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("Timestamp", s.Timestamp);
    v("Value", s.Value);
  }
  friend bool operator==(const Datapoint&, const Datapoint&) = default;
};

// What a service monitor's collection returns: a metric with one sample.
struct Sample {
  std::string Metric;
  models::Datapoint Datapoint;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("Metric", s.Metric);
    models::Datapoint::Fields(s.Datapoint, v);
  }
  friend bool operator==(const Sample&, const Sample&) = default;
};

struct Source {
  std::string Name;
  std::uint64_t SubType = 0;  // source type
  std::uint64_t Last = 0;     // Unix seconds of the newest sample
  std::string InstanceId;     // cloud instance id, "" when none
  std::uint64_t DashId = 0;   // the source's own dashboard
  bool Custom = false;        // the newest sample came through the REST report API

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("type", s.SubType);
    v("last", s.Last);
    v("instanceid", s.InstanceId);
    v("dashid", s.DashId);
    v("custom", s.Custom);
  }
  // SubType 0 or 1, Name matches the name pattern, and with checkDash DashId > 0.
  bool IsValid(bool checkDash) const;
  friend bool operator==(const Source&, const Source&) = default;
};

// The common part of every source group.
struct SourceGroup {
  std::string Name;
  std::uint64_t Type = 0;         // source group type
  std::uint64_t LastFetchTS = 0;  // Unix seconds of the last AWS discovery
  std::string LastFetchLog;       // error text of the last AWS discovery, "" = success

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("type", s.Type);
    v("lastfetchts", s.LastFetchTS, util::json::kOmitEmpty);
    v("lastfetchlog", s.LastFetchLog, util::json::kOmitEmpty);
  }
  // Type 0 to 3 and Name matches the name pattern.
  bool IsValid() const { return Problem().empty(); }
  // What IsValid refuses, in words for the one who sent the group ("there is
  // no kind of group 7", the name and the rule it breaks); "" when valid. So
  // for each kind below.
  std::string Problem() const;
  friend bool operator==(const SourceGroup&, const SourceGroup&) = default;
};

struct SourceGroupList : SourceGroup {
  util::json::List<std::string> Sources;  // member source names

  template <class S, class V>
  static void Fields(S& s, V& v) {
    SourceGroup::Fields(s, v);
    v("sources", s.Sources);
  }
  // The group part is valid and Sources holds at least one name.
  bool IsValid() const { return Problem().empty(); }
  std::string Problem() const;
  friend bool operator==(const SourceGroupList&, const SourceGroupList&) = default;
};

struct SourceGroupShellRx : SourceGroup {
  std::string Regex;  // shell pattern

  template <class S, class V>
  static void Fields(S& s, V& v) {
    SourceGroup::Fields(s, v);
    v("regex", s.Regex);
  }
  // The group part is valid and Regex is not empty.
  bool IsValid() const { return Problem().empty(); }
  std::string Problem() const;
  friend bool operator==(const SourceGroupShellRx&, const SourceGroupShellRx&) = default;
};

struct SourceGroupPosixRx : SourceGroup {
  std::string Regex;  // POSIX extended regular expression

  template <class S, class V>
  static void Fields(S& s, V& v) {
    SourceGroup::Fields(s, v);
    v("regex", s.Regex);
  }
  // The group part is valid and Regex is not empty.
  bool IsValid() const { return Problem().empty(); }
  std::string Problem() const;
  friend bool operator==(const SourceGroupPosixRx&, const SourceGroupPosixRx&) = default;
};

// One EC2 tag filter; an empty Value means the tag must merely exist.
struct AwsTagKeyAndValue {
  std::string Key;
  std::string Value;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("key", s.Key);
    v("value", s.Value);
  }
  friend bool operator==(const AwsTagKeyAndValue&, const AwsTagKeyAndValue&) = default;
};

// The AWS settings of a group (stored as JSON in sourcegroup.config).
struct AwsConfig {
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::uint64_t Region = 0;  // index into the AWS region table
  util::json::List<AwsTagKeyAndValue> Tags;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("accessKeyId", s.AccessKeyId);
    v("secretAccessKey", s.SecretAccessKey);
    v("region", s.Region);
    v("tags", s.Tags);
  }
  // Region 0 to 9, both keys set, every tag with a Key.
  bool IsValid() const { return Problem().empty(); }
  // The first of those that fails, in words ("the region 999 is not one the
  // server knows: ..."); "" when valid.
  std::string Problem() const;
  friend bool operator==(const AwsConfig&, const AwsConfig&) = default;
};

struct SourceGroupAws : SourceGroup, AwsConfig {
  template <class S, class V>
  static void Fields(S& s, V& v) {
    SourceGroup::Fields(s, v);
    AwsConfig::Fields(s, v);
  }
  // The group part and the AWS settings are valid.
  bool IsValid() const { return Problem().empty(); }
  std::string Problem() const;
  friend bool operator==(const SourceGroupAws&, const SourceGroupAws&) = default;
};

// The AWS region table index of name (exact, case-sensitive), or -1.
int GetRegionEnum(std::string_view name);
// The region table entry for index 0 to 9, "" for any other index.
std::string GetRegionId(std::uint64_t index);

}  // namespace models
