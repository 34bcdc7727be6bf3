/*
 * Checks util::FormatDuration against a table of durations and the exact text each must give, from
 * nanoseconds up to hours, with negatives and fractions included.
 */
#include "util/duration.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, WritesDurationsLikeTheLogLines) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},           {2min, "2m0s"},        {10min, "10m0s"},       {90s, "1m30s"},
      {6250ms, "6.25s"},    {60s, "1m0s"},         {1h, "1h0m0s"},         {350ms, "350ms"},
      {1500us, "1.5ms"},    {2us, "2\xc2\xb5s"},   {999ns, "999ns"},       {-90s, "-1m30s"},
      {25h + 1s, "25h0m1s"}, {1s + 1ns, "1.000000001s"},
  };
  // The wanted text is streamed on failure, so the message names the failing row.
  for (const auto& c : cases) EXPECT_EQ(util::FormatDuration(c.d), c.want) << c.want;
}

}  // namespace
