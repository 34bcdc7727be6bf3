/*
 * Compares two alert snapshots list by list: downs, criticals and warnings are each split into
 * new, resolved and ongoing entries by a sameness test for their type, and the results are
 * regrouped by kind into one diff with a summary of the current snapshot.
 */
#include "models/alert_snapshot.h"

#include <fmt/format.h>

namespace models {
namespace {

// A quadratic match. A previous entry with an equal current one is ongoing and keeps the current
// copy, with its newer value; otherwise it is resolved. A current entry equal to no previous one
// is new. Example: prev [A=5], cur [A=7, B] gives Ongoing [A=7], New [B], Resolved [].
template <class T, class Eq>
DiffLists<T> diffLists(const std::vector<T>& prev, const std::vector<T>& cur, Eq eq) {
  DiffLists<T> d;
  for (const T& p : prev) {
    const T* match = nullptr;
    for (const T& c : cur) {
      if (eq(p, c)) {
        match = &c;
        break;
      }
    }
    if (match) d.Ongoing.push_back(*match);
    else d.Resolved.push_back(p);
  }
  for (const T& c : cur) {
    bool known = false;
    for (const T& p : prev) {
      if (eq(p, c)) {
        known = true;
        break;
      }
    }
    if (!known) d.New.push_back(c);
  }
  return d;
}

}  // namespace

bool EmailBreach::Equals(const EmailBreach& other) const {
  return DashId == other.DashId && GraphId == other.GraphId && Metric == other.Metric &&
         BreachType == other.BreachType;
}

DiffLists<EmailBreach> diffEmailBreach(const std::vector<EmailBreach>& prev, const std::vector<EmailBreach>& cur) {
  return diffLists(prev, cur, [](const EmailBreach& a, const EmailBreach& b) { return a.Equals(b); });
}

DiffLists<EmailDown> diffEmailDown(const std::vector<EmailDown>& prev, const std::vector<EmailDown>& cur) {
  return diffLists(prev, cur, [](const EmailDown& a, const EmailDown& b) { return a.Source == b.Source; });
}

std::string makeSummary(const EmailContentData& data) {
  std::size_t d = data.Downs.size(), c = data.Crits.size(), w = data.Warns.size();
  if (d + c + w == 0) return "no open alerts";
  std::string s;
  if (d > 0) s += fmt::format("{} down, ", d);
  if (c == 1) s += fmt::format("{} critical, ", c);
  else if (c > 1) s += fmt::format("{} criticals, ", c);
  if (w == 1) s += fmt::format("{} warning", w);
  else if (w > 1) s += fmt::format("{} warnings", w);
  // Drops the separator left when the last kind listed has one: 2 downs, 1 critical and 0 warnings
  // build "2 down, 1 critical, ", which ends as "2 down, 1 critical".
  if (s.size() >= 2 && s.compare(s.size() - 2, 2, ", ") == 0) s.resize(s.size() - 2);
  return s;
}

EmailContentDataDiff DiffEmailContentData(const EmailContentData& prev, const EmailContentData& cur) {
  EmailContentDataDiff diff;
  diff.Summary = makeSummary(cur);
  auto crits = diffEmailBreach(prev.Crits, cur.Crits);
  auto warns = diffEmailBreach(prev.Warns, cur.Warns);
  auto downs = diffEmailDown(prev.Downs, cur.Downs);
  diff.NewIssues = {std::move(downs.New), std::move(crits.New), std::move(warns.New)};
  diff.ResolvedIssues = {std::move(downs.Resolved), std::move(crits.Resolved), std::move(warns.Resolved)};
  diff.OngoingIssues = {std::move(downs.Ongoing), std::move(crits.Ongoing), std::move(warns.Ongoing)};
  const EmailContentData& n = diff.NewIssues;
  const EmailContentData& r = diff.ResolvedIssues;
  // Ongoing entries are left out, so a breach whose value moved but stays open is no change.
  diff.NoChange = n.Downs.empty() && n.Crits.empty() && n.Warns.empty() && r.Downs.empty() && r.Crits.empty() &&
                  r.Warns.empty();
  return diff;
}

}  // namespace models
