// models alert snapshot: what is wrong at one alerter run (silent sources,
// critical and warning breaches) and the difference of two snapshots that the
// change notifiers use to decide whether to send and what to say. Built by the
// alerter, copied to notifiers and the REST status endpoint; plain values,
// pure functions, any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "util/json.h"

namespace models {

// A source that stopped reporting (no JSON form).
struct EmailDown {
  std::string Source;
  std::chrono::system_clock::time_point Since;  // time of the newest sample
  friend bool operator==(const EmailDown&, const EmailDown&) = default;
};

// A graph metric beyond a threshold; its keys are used by the REST status
// answer. The value is the newest sample's, which may be +Inf, -Inf or NaN:
// like every alert record's, it is written as null then (and the threshold too).
struct EmailBreach {
  std::uint64_t DashId = 0;
  std::string DashName;
  std::uint64_t GraphId = 0;
  std::string GraphName;
  std::string Source;
  std::string Metric;
  double Value = 0;
  double Threshold = 0;
  std::uint64_t BreachType = 0;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("dashid", s.DashId);
    v("dashname", s.DashName);
    v("graphid", s.GraphId);
    v("graphtitle", s.GraphName);
    v("source", s.Source);
    v("metric", s.Metric);
    v("value", s.Value, util::json::kNullIfNotFinite);
    v("threshold", s.Threshold, util::json::kNullIfNotFinite);
    v("breachtype", s.BreachType);
  }
  // The same breach: DashId, GraphId, Metric and BreachType equal.
  bool Equals(const EmailBreach& other) const;
  friend bool operator==(const EmailBreach&, const EmailBreach&) = default;
};

// The alert snapshot (no JSON form, never stored).
struct EmailContentData {
  std::vector<EmailDown> Downs;
  std::vector<EmailBreach> Crits;
  std::vector<EmailBreach> Warns;
  friend bool operator==(const EmailContentData&, const EmailContentData&) = default;
};

struct EmailContentDataDiff {
  std::string Summary;
  EmailContentData NewIssues;
  EmailContentData ResolvedIssues;
  EmailContentData OngoingIssues;
  bool NoChange = false;
};

// The difference between the previous and the current snapshot.
EmailContentDataDiff DiffEmailContentData(const EmailContentData& prev, const EmailContentData& cur);

// "2 down, 1 critical", "3 warnings", "no open alerts", ...
std::string makeSummary(const EmailContentData& data);

template <class T>
struct DiffLists {
  std::vector<T> New, Resolved, Ongoing;
};
DiffLists<EmailBreach> diffEmailBreach(const std::vector<EmailBreach>& prev, const std::vector<EmailBreach>& cur);
// Two downs are the same when their Source texts are equal.
DiffLists<EmailDown> diffEmailDown(const std::vector<EmailDown>& prev, const std::vector<EmailDown>& cur);

}  // namespace models
