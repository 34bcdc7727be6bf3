// The reading and matching of a source group's pattern (RE2 behind it)
// against what the C library's regcomp/regexec answered with the server's
// flags: ordinary patterns, the forms RE2 reads otherwise (translated), the
// forms no linear matcher takes (refused in words), the compiler's messages,
// the bounds that protect, and names of any bytes.
#include "models/source_pattern.h"

#include <regex.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// What the C library answered: nullopt when regcomp refused rx (then *message).
std::optional<bool> cLibrary(const std::string& rx, const std::string& name, std::string* message = nullptr) {
  regex_t compiled;
  const int rc = regcomp(&compiled, rx.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB);
  if (rc != 0) {
    std::array<char, 256> buf{};
    regerror(rc, &compiled, buf.data(), buf.size());
    if (message != nullptr) *message = buf.data();
    return std::nullopt;
  }
  const bool matched = regexec(&compiled, name.c_str(), 0, nullptr, 0) == 0;
  regfree(&compiled);
  return matched;
}

std::optional<bool> ours(const std::string& rx, const std::string& name, std::string* problem = nullptr) {
  std::string words;
  std::optional<models::SourcePattern> p = models::SourcePattern::Compile(rx, &words);
  if (problem != nullptr) *problem = words;
  if (!p) return std::nullopt;
  return p->Matches(name);
}

struct Case {
  std::string rx;
  std::string name;
  bool want;
};

// Patterns operators write, and the forms RE2 reads otherwise than the C
// library (each translated): the same answer as the C library, case by case.
TEST(SourcePatternTest, AnswersAsTheCLibraryDid) {
  const std::string sentinel250(250, '\x01');
  const std::string letters250(250, 'q');
  const Case cases[] = {
      // ordinary
      {"^web[0-9]{1,3}$", "web1", true},
      {"^web[0-9]{1,3}$", "WEB22", true},
      {"^web[0-9]{1,3}$", "myweb7", false},
      {"^web[0-9]{1,3}$", "web1234", false},
      {"(db|cache)-[a-z]+[0-9]*", "eu-cache-orders12", true},
      {"(db|cache)-[a-z]+[0-9]*", "db-7", false},
      {"^([a-z0-9-]{1,63}\\.){1,5}[a-z]{2,}$", "web-01.dc3.example.com", true},
      {"^([a-z0-9-]{1,63}\\.){1,5}[a-z]{2,}$", "a.b.c.d.e.f.com", false},
      {"^([a-z]*-?)*[0-9]$", "eu-west-web-7", true},
      {"^([a-z]*-?)*[0-9]$", "eu-west-web_7", false},
      {"web", sentinel250 + "web17", true},
      {"^web", sentinel250 + "web17", false},
      {"[0-9]$", sentinel250 + "24999", true},
      {"[a-z]{1,200}x[0-9]", letters250 + "x1234", true},
      {"[a-z]{1,200}x[0-9]", letters250 + "12345", false},
      // "^" and "$" hold at the ends of the name only, never at a line feed;
      // '.' and a negated bracket take a line feed
      {"^b", "a\nb", false},
      {"a$", "a\nb", false},
      {"a.b", "a\nb", true},
      {"a[^x]b", "a\nb", true},
      // bytes, letters folded by ASCII's rules only
      {"\xe9", "\xc9", false},
      {"\xe9t\xe9", "\xe9T\xe9", true},
      {"[\xe0-\xef]", "\xe9", true},
      // "{,n}" is "{0,n}", "{,}" is "*"
      {"^a{,2}b$", "b", true},
      {"^a{,2}b$", "aaab", false},
      {"^a{,}b$", "aaab", true},
      // a backslash in a bracket expression is a backslash
      {"[\\d]", "\\", true},
      {"[\\d]", "D", true},
      {"[\\d]", "7", false},
      // the C library's classes and anchors
      {"^\\w+\\W\\s\\S$", "ab_1- x", true},
      {"\\bweb\\b", "eu web 1", true},
      {"\\bweb\\b", "euweb1", false},
      {"\\Bweb", "euweb1", true},
      {"\\`web\\'", "web", true},
      {"\\<web[0-9]+\\>", "eu web12 x", true},
      {"\\<web[0-9]+\\>", "euweb12", false},
      {"(a|b)\\>", "xa-", true},
      // a collating symbol or an equivalence class of one character
      {"[[.-.]x[=y=]]", "-", true},
      {"[[.-.]x[=y=]]", "Y", true},
      // ranges read in upper case, as the C library read them with REG_ICASE
      {"[0-z]", "_", false},
      {"[0-z]", "a", true},
      // stacked repetitions repeat the repetition (no lazy '?')
      {"^a+?b$", "aaab", true},
      {"^a**$", "", true},
      // a ')' that closes no group is a character
      {"a)", "xa)", true},
      // the NUL byte ends a name, as for the C library
      {"^ab$", std::string("ab\0cd", 5), true},
  };
  for (const Case& c : cases) {
    const std::optional<bool> want = cLibrary(c.rx, c.name);
    ASSERT_TRUE(want.has_value()) << c.rx;
    EXPECT_EQ(*want, c.want) << c.rx << " over [" << c.name << "]: the table is wrong";
    std::string problem;
    EXPECT_EQ(ours(c.rx, c.name, &problem), want) << c.rx << " over [" << c.name << "]: " << problem;
  }
}

// Where the C library answered otherwise than the pattern says: the copies it
// makes of a group repeated by a count or '+' lose the condition of an anchor
// in them. RE2 answers as the pattern says, as the group written out twice
// answered in the C library too.
TEST(SourcePatternTest, AnAnchorInARepeatedGroupHoldsInEveryCopy) {
  const Case cases[] = {
      {"(^x){2}b", "xxb", false},
      {"(\\bx){2}b", "xxb", false},
      {"(\\b.?){1,8}\xa5", "8}\\\xa5", false},
      {"(\\b|x){2}b", "cxb", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ours(c.rx, c.name), c.want) << c.rx;
    EXPECT_EQ(cLibrary(c.rx, c.name), !c.want) << c.rx << ": the C library answers right now";
  }
  EXPECT_EQ(ours("(^x)(^x)b", "xxb"), cLibrary("(^x)(^x)b", "xxb"));
}

// Forms no linear matcher takes, or that RE2 has no form for, or that meant
// something else than what the C library did with them: refused in words.
TEST(SourcePatternTest, FormsWithoutALinearOrExactMeaningAreRefusedInWords) {
  const struct {
    std::string rx;
    const char* words;
  } cases[] = {
      {"(a|aa)*\\1c", "back-references are not taken"},
      {"\\d+", "\"\\d\" is not taken: an escaped letter other than"},
      {"web\\n", "\"\\n\" is not taken"},
      {"(\\Bx)*\\<a{0,200}\\>", "\"\\<\" (a word starts) is taken only right before"},
      {"x-?\\>", "\"\\>\" (a word ends) is taken only right after"},
      {"a{1,1001}", "the count in \"{1,1001}\" is more than 1000"},
      {"((a{1,100}){1,100}){1,100}", "1000000 positions long; at most 4096 are taken"},
      {"a{1,50}{1,50}", "multiply to more than 1000"},
      {std::string("ab\0c", 4), "holds a NUL byte"},
  };
  for (const auto& c : cases) {
    const std::string problem = models::SourcePatternProblem(c.rx);
    EXPECT_NE(problem.find(c.words), std::string::npos) << c.rx << ": " << problem;
    EXPECT_FALSE(models::SourcePatternMalformed(problem)) << c.rx;
  }
}

// A pattern the C library refused is refused with its message.
TEST(SourcePatternTest, APatternTheCLibraryRefusedGetsItsMessage) {
  for (const char* rx : {"(", "web(", "[a-", "[", "[^", "a**{", "*a", "a|*b", "^*", "a{2,1}", "a{1", "a{x}", "a{}",
                         "[[:foo:]]", "[[.ab.]]", "[z-a]", "[Z-a]", "[a-z-0]", "a\\", "x{40000}"}) {
    std::string want;
    ASSERT_FALSE(cLibrary(rx, "", &want).has_value()) << rx;
    const std::string problem = models::SourcePatternProblem(rx);
    EXPECT_EQ(problem, want) << rx;
    EXPECT_TRUE(models::SourcePatternMalformed(problem)) << rx;
  }
}

// The length bound and the positions written out are what protect (with
// RE2's memory bound): a plain pattern of 1,024 bytes is taken (it was
// refused for "repetitions" it did not have), one byte more is refused with
// words that point at a list group.
TEST(SourcePatternTest, TheLengthBoundTakesAPlainPatternOf1024BytesAndNoMore) {
  std::string names;
  while (names.size() < 1024) names += "web-" + std::to_string(names.size()) + "|";
  names.resize(1024);
  for (const std::string& rx : {std::string(1024, 'w'), names}) {
    EXPECT_EQ(models::SourcePatternProblem(rx), "") << rx.substr(0, 40);
  }
  EXPECT_EQ(ours(std::string(1024, 'w'), std::string(1024, 'W')), true);
  const std::string problem = models::SourcePatternProblem(std::string(1025, 'w'));
  EXPECT_NE(problem.find("the pattern is 1025 bytes long; at most 1024 are taken"), std::string::npos) << problem;
  EXPECT_NE(problem.find("\"List of sources\""), std::string::npos) << problem;
  // Counted parts written out past 4,096 positions, within every count.
  std::string big;
  for (int i = 0; i < 5; ++i) big += "\\w{1000}";
  EXPECT_NE(models::SourcePatternProblem(big).find("5000 positions long; at most 4096 are taken"),
            std::string::npos)
      << models::SourcePatternProblem(big);
  EXPECT_EQ(models::SourcePatternProblem(big.substr(8)), "");
}

// One compiled pattern serves many names, from several threads.
TEST(SourcePatternTest, ACompiledPatternIsSharedAndCopied) {
  std::string problem;
  std::optional<models::SourcePattern> p = models::SourcePattern::Compile("^(api|lb)-", &problem);
  ASSERT_TRUE(p) << problem;
  const models::SourcePattern copy = *p;
  std::vector<std::thread> threads;
  std::array<int, 4> found{};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) found[t] += copy.Matches(i % 2 ? "api-1" : "web-1") ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  for (int f : found) EXPECT_EQ(f, 500);
  EXPECT_EQ(models::SourcePatternProblem(""), "");
  EXPECT_TRUE(ours("", "anything").value_or(false));
}

}  // namespace
