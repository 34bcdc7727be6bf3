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

TEST(ParseNumbers, StrictIntegersAndFloats) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t want;
  } ints[] = {{"12", true, 12},   {"-7", true, -7}, {"+3", true, 3},     {"", false, 0},
              {"1 ", false, 0},   {"1x", false, 0}, {"0x10", false, 0},  {"9223372036854775807", true, INT64_MAX},
              {"9223372036854775808", false, 0}};
  for (const auto& c : ints) {
    std::int64_t v = 0;
    auto err = agent::ParseInt64(c.text, &v);
    EXPECT_EQ(!err, c.ok) << c.text;
    if (c.ok) { EXPECT_EQ(v, c.want) << c.text; }
  }
  std::int64_t v = 0;
  EXPECT_EQ(agent::ParseInt64("1x", &v).Message(), "parsing \"1x\": invalid syntax");
  EXPECT_FALSE(agent::ParseHex64("0A", &v));
  EXPECT_EQ(v, 10);
  double d = 0;
  EXPECT_FALSE(agent::ParseDouble("0.50", &d));
  EXPECT_EQ(d, 0.5);
  EXPECT_FALSE(agent::ParseDouble("1e3", &d));
  EXPECT_EQ(d, 1000);
  EXPECT_TRUE(agent::ParseDouble(" 1", &d));
  EXPECT_TRUE(agent::ParseDouble("0x1p3", &d));
  EXPECT_TRUE(agent::ParseDouble("1/200", &d));
}

TEST(LenientInt64, CountsJunkAsZeroAndClampsOverflow) {
  EXPECT_EQ(agent::LenientInt64("42"), 42);
  EXPECT_EQ(agent::LenientInt64("x"), 0);
  EXPECT_EQ(agent::LenientInt64("99999999999999999999"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(agent::LenientInt64("-99999999999999999999"), std::numeric_limits<std::int64_t>::min());
}

TEST(IsNumeric, DigitsOnly) {
  EXPECT_TRUE(agent::IsNumeric("123"));
  EXPECT_TRUE(agent::IsNumeric(""));
  EXPECT_FALSE(agent::IsNumeric("self"));
  EXPECT_FALSE(agent::IsNumeric("12a"));
}

}  // namespace
