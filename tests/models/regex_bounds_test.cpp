// The bounds of a source group's POSIX pattern: a table of patterns taken
// and refused (with the bound named), read as glibc reads an extended
// expression (brackets, escapes, bounds); and every pattern taken compiles
// with the C library as it did before.
#include "models/regex_bounds.h"

#include <regex.h>

#include <string>

#include <gtest/gtest.h>

namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST(RegexBounds, OrdinaryPatternsAreTaken) {
  const std::string cases[] = {
      "^web[0-9]{1,3}$",
      "(db|cache)-[a-z]+[0-9]*",
      "web",
      "^(web|db|cache)[0-9]{2}\\.example\\.(com|net)$",
      "[[:alpha:]]+-[[:digit:]]{1,4}",
      "[]a-]{1,255}",
      ".{0,255}",
      "a{1,255}",
      "^.*$",
      "(^|-)web[0-9]+($|-)",
      "\\bdb[0-9]*\\b",
      "a\\{1,1000\\}",  // escaped braces are characters
      "[{]1,1000}",     // so is a brace in a bracket expression
      repeat("(", 32) + "a" + repeat(")", 32),
      repeat("a|", 256) + "a",
      // a few hundred bytes with a few dozen alternatives
      [] {
        std::string alts;
        for (int i = 0; i < 40; i++) alts += (i ? "|" : "") + std::string("^host") + std::to_string(i) + "-[a-z]+$";
        return alts;
      }(),
  };
  for (const std::string& rx : cases) {
    EXPECT_EQ(models::RegexBoundProblem(rx), "") << rx;
    regex_t compiled;
    ASSERT_EQ(regcomp(&compiled, rx.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB), 0) << rx;
    regfree(&compiled);
  }
}

TEST(RegexBounds, PatternsPastABoundAreRefusedNamingIt) {
  struct Case {
    std::string rx;
    const char* words;
  } cases[] = {
      // the issue's attacks
      {repeat("(", 30000), "is 30000 bytes long; at most 1024 are taken"},
      {repeat("(", 15000) + repeat(")", 15000), "is 30000 bytes long"},
      {repeat("a|", 30000), "is 60000 bytes long"},
      {"((a{1,100}){1,100}){1,100}", "multiply to 1000000; at most 255 are taken"},
      {"((((a{1,50}){1,50}){1,50}){1,50})", "multiply to 6250000"},
      // nesting, alternatives, back-references
      {repeat("(", 33) + "a" + repeat(")", 33), "groups nest 33 levels deep; at most 32 are taken"},
      {repeat("(", 512) + repeat(")", 512), "groups nest 512 levels deep"},
      {repeat("a|", 257) + "a", "it has 257 alternatives"},
      {"(a*)*\\1b", "back-references are not taken"},
      {"(a|aa)*\\1c", "(\"\\1\")"},
      // counts: chained, written with escaped digits and comma as regcomp reads them
      {"a{1,256}", "multiply to 256"},
      {"a{1,100}{1,100}{1,100}", "multiply to 1000000"},
      {"a{1\\,300}", "multiply to 300"},
      {"a{1\\0\\0}{1\\0}", "multiply to 1000"},
      {"a{3,}{100}", "multiply to 400"},
      {"(a+){1,200}", "multiply to 400"},
      // bracket expressions end where regcomp ends them
      {"[[:alpha:]]{1,300}", "multiply to 300"},
      {"[]]{1,300}", "multiply to 300"},
      {"[^]]{1,300}", "multiply to 300"},
      {"a[[.-.]]{1,300}", "multiply to 300"},
      {"[[:alpha:]{300}", "multiply to 300"},  // never closed: regcomp refuses it, the rest is read on
      // expanded size
      {"(a|b|c|d){1,128}", "expand it to 1153 elements; at most 1024 are taken"},
      {"[a-z]{1,255}[0-9]{1,255}[a-z]{1,255}", "expand it to"},
      // runs of parts that may match nothing, loops over them, anchors beside them
      {"(.?){1,255}", "may match nothing one after another"},
      {"((a*|b?){0,47})*", "repeated without end"},
      {"x((^^|\\B$)*\\B)*", "repeated without end"},
      {"(a?)+", "repeated without end"},
      {"^(a?){1,85}$", "anchors"},
      {"(\\b.?){1,36}", "anchors"},
      {"\\b(.?){1,16}\\b(.?){1,16}\\b(.?){1,16}\\b", "anchors"},
  };
  for (const auto& c : cases) {
    const std::string got = models::RegexBoundProblem(c.rx);
    EXPECT_NE(got.find(c.words), std::string::npos) << c.rx.substr(0, 60) << ": " << got;
  }
}

// Text that only looks like a bound or a group is read as regcomp reads it.
TEST(RegexBounds, WhatIsNoOperatorIsNotCounted) {
  const std::string cases[] = {
      "[(]" + repeat("[(]", 100),      // parentheses in brackets: no nesting
      repeat("\\(", 100),              // escaped parentheses
      "[|]" + repeat("[|]", 300),      // no alternatives
      "x" + repeat("\\|", 300),        // nor these
      "a[{]1000}",                     // no bound
      "[[:alpha:]{1000}]",             // the bracket holds the braces
      "x\\{1000}",                     // an escaped brace opens no bound
  };
  for (const std::string& rx : cases) EXPECT_EQ(models::RegexBoundProblem(rx), "") << rx;
}

// The pattern compiled for matching: ".*(P)" after the sentinel, "^.*(P)"
// when P has a "^" of its own, or the pattern itself where it already runs
// once (every alternative anchored at the start) or where regcomp refuses it.
TEST(RegexBounds, TheSinglePassFormOfAPattern) {
  const std::string s(1, models::kRegexSentinel);
  struct Case {
    std::string rx, form;
    bool afterSentinel;
  } cases[] = {
      {"web", s + ".*(web)", true},
      {"(db|cache)-[a-z]+[0-9]*", s + ".*((db|cache)-[a-z]+[0-9]*)", true},
      {"[ab]*a[ab]{250}c", s + ".*([ab]*a[ab]{250}c)", true},
      {"web$|\\bdb\\>", s + ".*(web$|\\bdb\\>)", true},  // other anchors see the same characters
      {"[\\^]web", s + ".*([\\^]web)", true},             // no anchor in a bracket
      {"db|^web", "^.*(db|^web)", false},
      {"^web|db", "^.*(^web|db)", false},
      {"(^|-)web", "^.*((^|-)web)", false},
      {"x\\`y", "^.*(x\\`y)", false},
      {"^web[0-9]{1,3}$", "^web[0-9]{1,3}$", false},     // runs once from the start already
      {"^web|^db", "^web|^db", false},
      {"\\`web", "\\`web", false},
      {"a)b)", s + ".*(a\\)b\\))", true},             // a ')' that closes no group is a character
      {"(a)b)", s + ".*((a)b\\))", true},
      {"[)]x", s + ".*([)]x)", true},
      {"", "", false},
      {"web(", "web(", false},                           // regcomp refuses these and says why
      {"[web", "[web", false},
      {"web\\", "web\\", false},
  };
  for (const Case& c : cases) {
    const models::RegexSinglePass got = models::RegexSinglePassForm(c.rx);
    EXPECT_EQ(got.pattern, c.form) << c.rx;
    EXPECT_EQ(got.afterSentinel, c.afterSentinel) << c.rx;
  }
}

// A pattern within the bounds whose single-pass form is not: its anchor
// before a long run of parts that may match nothing made regcomp take seconds
// ("^.*((){,255})": 1.8 s; "(){,255}" alone, 1 ms).
TEST(RegexBounds, APatternWhoseSinglePassFormIsPastABoundIsRefused) {
  struct Case {
    std::string rx;
    const char* words;  // "" when taken
  } cases[] = {
      {"(){,200}", ""},  // no anchor in its form
      {"x|^y|(){,200}", "matched in one pass over a name (as \"^.*(...)\"), its 2 anchors"},
      {"^y|(a?){,100}b", "matched in one pass over a name"},
      {"^y|(a?){,20}b", ""},
      {"^(a?){,20}b", ""},  // its own form
      {"(" + repeat("(", 31) + "a" + repeat(")", 31) + ")", ""},  // the form's level is given
  };
  for (const Case& c : cases) {
    const std::string got = models::RegexBoundProblem(c.rx);
    if (*c.words == 0) {
      EXPECT_EQ(got, "") << c.rx;
      EXPECT_NE(models::RegexSinglePassForm(c.rx).pattern, "") << c.rx;
    } else {
      EXPECT_NE(got.find(c.words), std::string::npos) << c.rx << ": " << got;
      EXPECT_EQ(models::RegexSinglePassForm(c.rx).pattern, "") << c.rx;
    }
  }
}

}  // namespace
