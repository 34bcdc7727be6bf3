/*
 * Checks the text helpers: line splitting with a length cap, blank-separated fields, lenient
 * integer parsing and a digits-only test.
 */
#include "agent/text.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using agent::Fields;
using agent::SplitLines;

TEST(SplitLines, SplitsAtLineFeedsAndDropsCarriageReturns) {
  auto lines = SplitLines("a b\r\nc\n\nlast");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "a b");
  EXPECT_EQ(lines[1], "c");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "last");
}

// kMaxScanLine counts the line feed. A line of kMaxScanLine characters plus its feed stops the
// scan and drops everything from that line on, while kMaxScanLine - 1 characters plus the feed
// still fit.
TEST(SplitLines, AnOverlongLineEndsTheScan) {
  std::string text = "first\n" + std::string(agent::kMaxScanLine, 'x') + "\nafter\n";
  auto lines = SplitLines(text);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "first");
  // A line of exactly the limit, line feed included, is still read.
  std::string fits = std::string(agent::kMaxScanLine - 1, 'y') + "\nafter\n";
  EXPECT_EQ(SplitLines(fits).size(), 2u);
}

TEST(Fields, SplitsAtRunsOfBlanksAndTabs) {
  auto f = Fields("  cpu \t 1  2 ");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "cpu");
  EXPECT_EQ(f[2], "2");
  EXPECT_TRUE(Fields("   ").empty());
}

TEST(LenientInt64, CountsJunkAsZeroAndClampsOverflow) {
  EXPECT_EQ(agent::LenientInt64("42"), 42);
  EXPECT_EQ(agent::LenientInt64("x"), 0);
  // Out-of-range input clamps to the int64 limits instead of becoming 0.
  EXPECT_EQ(agent::LenientInt64("99999999999999999999"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(agent::LenientInt64("-99999999999999999999"), std::numeric_limits<std::int64_t>::min());
}

TEST(IsNumeric, DigitsOnly) {
  EXPECT_TRUE(agent::IsNumeric("123"));
  // An empty string counts as numeric because it holds no non-digit.
  EXPECT_TRUE(agent::IsNumeric(""));
  EXPECT_FALSE(agent::IsNumeric("self"));
  EXPECT_FALSE(agent::IsNumeric("12a"));
}

}  // namespace
