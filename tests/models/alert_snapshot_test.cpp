// The alert snapshot difference and its one-line summary.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/alert_snapshot.h"

namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Builds a breach on dashboard 1 from the given graph, metric, type and value, with every other
// field fixed. The tests put type 4 in Crits and type 3 in Warns.
models::EmailBreach breach(std::uint64_t graph, const std::string& metric, std::uint64_t type, double value = 1) {
  return {.DashId = 1, .DashName = "d", .GraphId = graph, .GraphName = "g", .Source = "s", .Metric = metric,
          .Value = value, .Threshold = 0, .BreachType = type};
}

// Builds a down entry whose time is `since` seconds after the clock's epoch, so two entries can
// share a source and differ only in time.
models::EmailDown down(const std::string& source, int since = 0) {
  return {source, system_clock::time_point(seconds(since))};
}

bool allEmpty(const models::EmailContentData& d) { return d.Downs.empty() && d.Crits.empty() && d.Warns.empty(); }

// The summary names only nonzero counts, in the order down, critical, warning. "critical" and
// "warning" take an "s" above one, while "down" never does. All zeros give "no open alerts".
TEST(Summary, Table) {
  struct Case {
    int downs, crits, warns;
    const char* want;
  } cases[] = {
      {2, 1, 0, "2 down, 1 critical"}, {0, 0, 3, "3 warnings"},   {1, 2, 1, "1 down, 2 criticals, 1 warning"},
      {1, 0, 0, "1 down"},             {0, 1, 0, "1 critical"},   {0, 0, 0, "no open alerts"},
      {0, 0, 1, "1 warning"},          {3, 0, 2, "3 down, 2 warnings"},
  };
  for (const Case& c : cases) {
    models::EmailContentData d;
    for (int i = 0; i < c.downs; i++) d.Downs.push_back(down("s" + std::to_string(i)));
    // Each breach gets its own graph id i, so no two entries in one list are equal.
    for (int i = 0; i < c.crits; i++) d.Crits.push_back(breach(i, "m", 4));
    for (int i = 0; i < c.warns; i++) d.Warns.push_back(breach(i, "m", 3));
    EXPECT_EQ(models::makeSummary(d), c.want);
  }
}

// Two empty snapshots count as no change.
TEST(Diff, BothEmpty) {
  auto diff = models::DiffEmailContentData({}, {});
  EXPECT_EQ(diff.Summary, "no open alerts");
  EXPECT_TRUE(diff.NoChange);
  EXPECT_TRUE(allEmpty(diff.NewIssues));
  EXPECT_TRUE(allEmpty(diff.ResolvedIssues));
  EXPECT_TRUE(allEmpty(diff.OngoingIssues));
}

TEST(Diff, NewDown) {
  models::EmailContentData cur{.Downs = {down("web1")}};
  auto diff = models::DiffEmailContentData({}, cur);
  EXPECT_FALSE(diff.NoChange);
  // The summary counts the current snapshot, not the differences.
  EXPECT_EQ(diff.Summary, "1 down");
  EXPECT_EQ(diff.NewIssues.Downs, cur.Downs);
  EXPECT_TRUE(allEmpty(diff.ResolvedIssues));
}

// An ongoing entry is taken from the current snapshot: it has value 99 and time 20, not 95 and 10.
// A different Source still matches, so NoChange holds.
TEST(Diff, OngoingCarriesTheCurrentEntry) {
  models::EmailContentData prev{.Downs = {down("web1", 10)}, .Crits = {breach(1, "m", 4, 95)}};
  models::EmailContentData cur{.Downs = {down("web1", 20)}, .Crits = {breach(1, "m", 4, 99)}};
  cur.Crits[0].Source = "other";  // another source of the same graph metric: same breach
  auto diff = models::DiffEmailContentData(prev, cur);
  EXPECT_TRUE(diff.NoChange);
  EXPECT_EQ(diff.OngoingIssues.Crits, cur.Crits);
  EXPECT_EQ(diff.OngoingIssues.Downs, cur.Downs);
  EXPECT_TRUE(allEmpty(diff.NewIssues));
  EXPECT_TRUE(allEmpty(diff.ResolvedIssues));
  EXPECT_EQ(diff.Summary, "1 down, 1 critical");
}

// The breach type is part of what makes a breach the same. Moving from type 4 to type 1 makes the
// old entry resolved and the new entry new, leaving nothing ongoing.
TEST(Diff, ChangedBreachTypeIsResolvedAndNew) {
  models::EmailContentData prev{.Crits = {breach(1, "m", 4)}};
  models::EmailContentData cur{.Crits = {breach(1, "m", 1)}};
  auto diff = models::DiffEmailContentData(prev, cur);
  EXPECT_FALSE(diff.NoChange);
  EXPECT_EQ(diff.ResolvedIssues.Crits, prev.Crits);
  EXPECT_EQ(diff.NewIssues.Crits, cur.Crits);
  EXPECT_TRUE(diff.OngoingIssues.Crits.empty());
}

TEST(Diff, WarningBecomingCriticalIsResolvedWarningAndNewCritical) {
  models::EmailContentData prev{.Warns = {breach(1, "m", 3)}};
  models::EmailContentData cur{.Crits = {breach(1, "m", 4)}};
  auto diff = models::DiffEmailContentData(prev, cur);
  EXPECT_EQ(diff.ResolvedIssues.Warns, prev.Warns);
  EXPECT_EQ(diff.NewIssues.Crits, cur.Crits);
  EXPECT_EQ(diff.Summary, "1 critical");
}

// Resolving everything is still a change, even though the summary then reads "no open alerts".
TEST(Diff, AllResolved) {
  models::EmailContentData prev{.Crits = {breach(1, "m", 4), breach(2, "m", 4)}};
  auto diff = models::DiffEmailContentData(prev, {});
  EXPECT_EQ(diff.Summary, "no open alerts");
  EXPECT_FALSE(diff.NoChange);
  EXPECT_EQ(diff.ResolvedIssues.Crits, prev.Crits);
}

// Each previous entry is matched to the first equal current entry. A current entry is new only if
// no previous entry equals it, so a current entry can be counted as ongoing twice, or not at all.
TEST(Diff, DuplicatesFollowTheWalk) {
  // Two previous entries equal to one current entry: it is ongoing twice.
  auto d = models::diffEmailBreach({breach(1, "m", 4, 1), breach(1, "m", 4, 2)}, {breach(1, "m", 4, 3)});
  ASSERT_EQ(d.Ongoing.size(), 2u);
  EXPECT_EQ(d.Ongoing[0].Value, 3);
  EXPECT_EQ(d.Ongoing[1].Value, 3);
  EXPECT_TRUE(d.New.empty());
  // Two current entries equal to one previous entry: the first is ongoing, neither is new.
  d = models::diffEmailBreach({breach(1, "m", 4, 1)}, {breach(1, "m", 4, 2), breach(1, "m", 4, 3)});
  ASSERT_EQ(d.Ongoing.size(), 1u);
  EXPECT_EQ(d.Ongoing[0].Value, 2);
  EXPECT_TRUE(d.New.empty());
  EXPECT_TRUE(d.Resolved.empty());
  // Ongoing follows the previous order.
  auto downs = models::diffEmailDown({down("a"), down("b"), down("c")}, {down("c", 5), down("x"), down("a", 6)});
  EXPECT_EQ(downs.Ongoing, (std::vector<models::EmailDown>{down("a", 6), down("c", 5)}));
  EXPECT_EQ(downs.Resolved, (std::vector<models::EmailDown>{down("b")}));
  EXPECT_EQ(downs.New, (std::vector<models::EmailDown>{down("x")}));
}

TEST(Diff, BreachEquality) {
  models::EmailBreach a = breach(1, "m", 4);
  models::EmailBreach b = a;
  // Equality ignores names, source, value and threshold. It compares dashboard id, graph id,
  // metric and breach type, as the four checks below show.
  b.DashName = "x", b.GraphName = "y", b.Source = "z", b.Value = 7, b.Threshold = 8;
  EXPECT_TRUE(a.Equals(b));
  b = a, b.DashId = 2;
  EXPECT_FALSE(a.Equals(b));
  b = a, b.GraphId = 2;
  EXPECT_FALSE(a.Equals(b));
  b = a, b.Metric = "n";
  EXPECT_FALSE(a.Equals(b));
  b = a, b.BreachType = 3;
  EXPECT_FALSE(a.Equals(b));
}

}  // namespace
