/*
 * Table-driven tests of agent::ParseOptions and agent::UsageText. Each parse case feeds an
 * argument list and checks the returned OptionsResult, then checks either the error message or the
 * three parsed fields. The usage test only searches for substrings, so the layout around each
 * option is free to change.
 */
#include "agent/options.h"

#include <gtest/gtest.h>

namespace {

using agent::OptionsResult;

// The cases show that parsing stops at the first non-flag argument ("stop") or after "--", so
// unknown flags after that point are not errors, and that a boolean flag takes an explicit value
// as in "-v=false".
TEST(Options, ParsesTheFourOptions) {
  struct Case {
    std::vector<std::string> args;
    OptionsResult want;
    std::string suffix;
    bool version;
    bool foreground;
    std::string message;
  } cases[] = {
      {{}, OptionsResult::kOk, "", false, false, ""},
      {{"-f"}, OptionsResult::kOk, "", false, true, ""},
      {{"-f", "-v"}, OptionsResult::kOk, "", true, true, ""},
      {{"--version"}, OptionsResult::kOk, "", true, false, ""},
      {{"-suffix", "-test", "-f"}, OptionsResult::kOk, "-test", false, true, ""},
      {{"-suffix=x"}, OptionsResult::kOk, "x", false, false, ""},
      {{"-v=false"}, OptionsResult::kOk, "", false, false, ""},
      {{"-f", "stop", "-bogus"}, OptionsResult::kOk, "", false, true, ""},
      {{"--", "-bogus"}, OptionsResult::kOk, "", false, false, ""},
      {{"-bogus"}, OptionsResult::kError, "", false, false, "flag provided but not defined: -bogus"},
      {{"-suffix"}, OptionsResult::kError, "", false, false, "flag needs an argument: -suffix"},
      {{"-v=maybe"}, OptionsResult::kError, "", false, false, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---x"}, OptionsResult::kError, "", false, false, "bad flag syntax: ---x"},
      {{"-h"}, OptionsResult::kHelp, "", false, false, ""},
      {{"-help"}, OptionsResult::kHelp, "", false, false, ""},
  };
  for (const auto& c : cases) {
    agent::Options o;
    std::string message;
    // The first argument labels any failure; an empty list is labelled "(none)" because args[0]
    // would be out of range.
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(agent::ParseOptions(c.args, &o, &message), c.want) << name;
    // On an error or help result only the message is compared; the fields of o are not checked.
    if (c.want != OptionsResult::kOk) {
      EXPECT_EQ(message, c.message) << name;
      continue;
    }
    EXPECT_EQ(o.suffix, c.suffix) << name;
    EXPECT_EQ(o.version, c.version) << name;
    EXPECT_EQ(o.foreground, c.foreground) << name;
  }
}

TEST(Options, UsageListsEveryOptionWithItsHelp) {
  auto usage = agent::UsageText("korvane-agent");
  for (const char* want : {"-f\trun in foreground", "-suffix string", "hostname suffix for testing", "-v\tversion",
                           "-version"}) {
    EXPECT_NE(usage.find(want), std::string::npos) << want;
  }
}

}  // namespace
