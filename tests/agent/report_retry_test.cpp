// The schedule of reports the server did not take: which go again, and
// after how many passes.
#include "agent/report_retry.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

// The passes at which reports refused every time go again, from a failed
// round at pass 0.
std::vector<std::int64_t> retryPasses(std::int64_t most_passes, std::uint64_t seed, int rounds) {
  agent::ReportRetry r(most_passes, seed);
  std::vector<std::int64_t> out;
  std::int64_t pass = 0;
  r.After(pass, agent::kAllReports);
  for (int i = 0; i < rounds; ++i) {
    while (!r.Due(pass)) ++pass;
    out.push_back(pass);
    r.After(pass, agent::kAllReports);
  }
  return out;
}

TEST(ReportRetry, WaitsDoubleFromTheNextPassUpToTheResendPeriod) {
  struct Case {
    const char* name;
    std::int64_t most_passes;  // the resend period in passes
  } cases[] = {{"50 s interval", 12}, {"20 s interval", 30}, {"600 s interval", 1}, {"none given", 0}};
  for (const Case& c : cases) {
    for (std::uint64_t seed = 1; seed <= 50; ++seed) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      const std::int64_t most = std::max<std::int64_t>(1, c.most_passes);
      const std::vector<std::int64_t> at = retryPasses(c.most_passes, seed, 12);
      EXPECT_EQ(at[0], 1) << "the next pass";
      for (std::size_t k = 1; k < at.size(); ++k) {
        const std::int64_t wait = std::min<std::int64_t>(most, std::int64_t{1} << k);
        EXPECT_GE(at[k] - at[k - 1], (wait + 1) / 2) << "wait " << k;
        EXPECT_LE(at[k] - at[k - 1], wait) << "wait " << k;
      }
    }
  }
}

// Agents refused at the same pass do not come back in step.
TEST(ReportRetry, AgentsRefusedTogetherSpreadOut) {
  std::set<std::int64_t> fourth;
  for (std::uint64_t seed = 1; seed <= 100; ++seed) fourth.insert(retryPasses(12, seed, 4)[3]);
  // Waits of 1, 1-2, 2-4 and 4-8 passes: the fourth retry falls on one of passes 8 to 15.
  EXPECT_GE(fourth.size(), 4u);
  EXPECT_GE(*fourth.begin(), 8);
  EXPECT_LE(*fourth.rbegin(), 15);
}

TEST(ReportRetry, OnlyTheReportsNotTakenAreDueAndATakenRoundStartsAfresh) {
  agent::ReportRetry r(12, 3);
  EXPECT_EQ(r.Due(0), 0u);
  r.After(0, 0);
  EXPECT_EQ(r.Due(100), 0u) << "all taken: nothing is due";

  r.After(10, agent::kInfoReport | agent::kInstanceReport);
  EXPECT_EQ(r.Due(10), 0u);
  EXPECT_EQ(r.Due(11), agent::kInfoReport | agent::kInstanceReport);
  r.After(11, agent::kInstanceReport);  // the info report was taken
  EXPECT_EQ(r.Pending(), agent::kInstanceReport);
  std::int64_t pass = 11;
  while (!r.Due(pass)) ++pass;
  EXPECT_LE(pass, 13);
  EXPECT_EQ(r.Due(pass), agent::kInstanceReport);

  // Taken at last: the next failure waits one pass again.
  r.After(pass, 0);
  EXPECT_EQ(r.Pending(), 0u);
  r.After(50, agent::kGraphsReport);
  EXPECT_EQ(r.Due(51), agent::kGraphsReport);
}

}  // namespace
