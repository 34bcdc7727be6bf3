// The reading and matching of a source group's pattern (RE2 behind it)
// against what the C library's regcomp/regexec answered with the server's
// flags: ordinary patterns, the forms RE2 reads otherwise (translated), the
// forms no linear matcher takes (refused in words), the compiler's messages,
// the bounds that protect, and names of any bytes.
#include "models/source_pattern.h"

#include <regex.h>

#include <array>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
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
      // with case folding "lower" and "upper" are letters of either case
      {"^[[:lower:]]+$", "WEB", true},
      {"^[[:upper:]]+[0-9]$", "web1", true},
      {"^[^[:lower:]]+$", "WEB", false},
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

// Forms no linear matcher takes, or that RE2 has no form for, or that cost
// too much: refused in words, stored or new.
TEST(SourcePatternTest, FormsWithoutALinearOrExactMeaningAreRefusedInWords) {
  const struct {
    std::string rx;
    const char* words;
  } cases[] = {
      {"(a|aa)*\\1c", "\"\\1\" is a back-reference (not taken): write the alternatives out"},
      // "\9" is a back-reference (to a group that does not exist), not a 9
      {"^web\\9", "\"\\9\" is a back-reference (not taken)"},
      {"(\\Bx)*\\<a{0,200}\\>", "\"\\<\" (a word starts) is taken only right before"},
      {"x-?\\>", "\"\\>\" (a word ends) is taken only right after"},
      {"a{1,1001}", "the count in \"{1,1001}\" is more than 1000"},
      {"((a{1,100}){1,100}){1,100}", "multiply to more than 1000"},
      {"a{1,50}{1,50}", "multiply to more than 1000"},
      {std::string("ab\0c", 4), "holds a NUL byte"},
  };
  for (const auto& c : cases) {
    const std::string problem = models::SourcePatternProblem(c.rx);
    EXPECT_NE(problem.find(c.words), std::string::npos) << c.rx << ": " << problem;
    EXPECT_FALSE(models::SourcePatternMalformed(problem)) << c.rx;
    EXPECT_EQ(models::StoredSourcePatternProblem(c.rx), problem) << c.rx;
    EXPECT_EQ(models::SourcePatternAdvice(c.rx), "") << c.rx;
    std::string compiled;
    EXPECT_FALSE(models::SourcePattern::Compile(c.rx, &compiled)) << c.rx;
    EXPECT_EQ(compiled, problem) << c.rx;
  }
}

// An escaped letter that is neither one of the C library's classes nor its
// anchors: a stored pattern selects what the C library selected with it (a
// capital is that letter of either case, a small letter a position no
// character fills); a new pattern is refused with words that say what it
// selects and what to write, which are shown beside a stored one.
TEST(SourcePatternTest, AStoredEscapedLetterSelectsWhatTheCLibrarySelected) {
  std::vector<std::string> names;
  for (int c = 1; c < 256; ++c) names.push_back(std::string("x") + static_cast<char>(c) + "y");
  names.push_back("xy");
  for (char letter = 'A'; letter <= 'z'; ++letter) {
    if (!std::isalpha(static_cast<unsigned char>(letter)) || std::string_view("bBsSwW").find(letter) != std::string_view::npos) {
      continue;
    }
    for (const std::string& rx : {std::string("^x\\") + letter + "y$", std::string("^x\\") + letter + "*y$",
                                  std::string("x\\") + letter + "|y\\" + letter + "?$"}) {
      std::string problem;
      std::optional<models::SourcePattern> p = models::SourcePattern::Compile(rx, &problem);
      ASSERT_TRUE(p) << rx << ": " << problem;
      EXPECT_EQ(models::StoredSourcePatternProblem(rx), "") << rx;
      for (const std::string& name : names) {
        EXPECT_EQ(p->Matches(name), cLibrary(rx, name)) << rx << " over [" << name << "]";
      }
      const std::string refused = models::SourcePatternProblem(rx);
      EXPECT_EQ(refused.rfind(std::string("\"\\") + letter + "\" is not taken: here", 0), 0u) << rx << ": " << refused;
      EXPECT_FALSE(models::SourcePatternMalformed(refused)) << rx;
      EXPECT_NE(models::SourcePatternAdvice(rx).find(refused.substr(refused.find("here"))), std::string::npos)
          << rx << ": " << models::SourcePatternAdvice(rx);
    }
  }

  // A group stored before escaped letters were refused keeps its members.
  const std::string stored = "^web[0-9]+$|^db\\d+$";
  std::string problem;
  std::optional<models::SourcePattern> p = models::SourcePattern::Compile(stored, &problem);
  ASSERT_TRUE(p) << problem;
  for (const char* name : {"web1", "WEB6", "db1", "db-7", "web"}) {
    EXPECT_EQ(p->Matches(name), cLibrary(stored, name)) << name;
  }
  EXPECT_TRUE(p->Matches("web1"));
  EXPECT_FALSE(p->Matches("db1"));

  // The words say what the letter is here and what to write.
  const struct {
    const char* rx;
    std::vector<const char*> words;
  } words[] = {
      {"^db\\d+$", {"\"\\d\" is not taken: ", "a position no character fills", "[0-9]"}},
      {"\\Aweb", {"\"\\A\" is not taken: ", "the letter A or a", "write \"^\""}},
      {"web\\Z", {"\"\\Z\" is not taken: ", "the letter Z or z", "write \"$\""}},
      {"web\\z", {"\"\\z\" is not taken: ", "no anchor", "write \"$\""}},
      {"web\\t1", {"\"\\t\" is not taken: ", "write it alone"}},
  };
  for (const auto& c : words) {
    const std::string refused = models::SourcePatternProblem(c.rx);
    const std::string advice = models::SourcePatternAdvice(c.rx);
    EXPECT_NE(advice.find("selects what it always did"), std::string::npos) << c.rx << ": " << advice;
    for (const char* w : c.words) {
      EXPECT_NE(refused.find(w), std::string::npos) << c.rx << ": " << refused;
      if (std::string_view(w).find("is not taken") == std::string_view::npos) {
        EXPECT_NE(advice.find(w), std::string::npos) << c.rx << ": " << advice;
      }
    }
  }
  EXPECT_EQ(models::SourcePatternAdvice("^web[0-9]+$"), "");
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

// The length bound: a plain pattern of 1,024 bytes is taken, one byte more
// is refused with words that point at a list group.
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
}

// One bracket expression of many separate bytes: one position, about a
// hundred instructions.
std::string scattered() {
  std::string s = "[";
  for (int c = 0x21; c < 0x7f; c += 2) {
    if (std::string_view("[]^-\\").find(static_cast<char>(c)) == std::string_view::npos) s += static_cast<char>(c);
  }
  for (int c = 0x80; c < 0x100; c += 2) s += static_cast<char>(c);
  return s + "]";
}

// The program RE2 compiles is what a pattern costs, and what is bounded:
// realistic patterns are far within the bound; a pattern past it is refused
// by RE2's compiler stopping there (its words say "would be": the program was
// never compiled whole), whatever it is made of; one at the bound is taken.
TEST(SourcePatternTest, TheProgramBoundRefusesALargePatternBeforeItIsCompiledWhole) {
  for (const std::string rx : {".{1,1000}", "^([a-z0-9-]{1,63}\\.){1,5}[a-z]{2,}$", "^web[0-9]{1,3}$",
                               "(db|cache)-[a-z]+[0-9]*", "\\w{1000,}"}) {
    std::string problem;
    std::optional<models::SourcePattern> p = models::SourcePattern::Compile(rx, &problem);
    ASSERT_TRUE(p) << rx << ": " << problem;
    EXPECT_LE(p->ProgramSize() * 2, models::kSourcePatternMaxProgram) << rx;
  }
  std::string openCounts, scatteredCounts;
  for (int i = 0; i < 5; ++i) openCounts += "\\w{1000,}";  // each counts fully: 1,000 copies and a loop
  for (int i = 0; i < 3; ++i) scatteredCounts += "(" + scattered() + "{1,250}){1,4}";
  const std::string wouldBe = fmt::format("its program (its counted parts and bracket expressions written out) would "
                                          "be more than {} instructions; at most {} are taken",
                                          models::kSourcePatternMaxProgram, models::kSourcePatternMaxProgram);
  for (const std::string& rx : {openCounts, scatteredCounts, scattered() + "{1,1000}"}) {
    const std::string problem = models::StoredSourcePatternProblem(rx);
    EXPECT_EQ(problem.rfind(wouldBe, 0), 0u) << rx.substr(0, 40) << ": " << problem;
    EXPECT_NE(problem.find("\"List of sources\""), std::string::npos) << problem;
    EXPECT_EQ(models::SourcePatternProblem(rx), problem);
  }
  // Counts that RE2 would write out in full before its compiler stops
  // (its simplifier has no bound): refused before RE2 sees them, a position
  // no character fills ("\\d") counted too.
  for (const std::string& part : {std::string(".{1,1000}"), std::string("\\d{1,1000}"), std::string("(\\b){1,1000}")}) {
    std::string rx;
    while (rx.size() + part.size() <= models::kSourcePatternMaxBytes) rx += part;
    const std::string problem = models::StoredSourcePatternProblem(rx);
    EXPECT_EQ(problem.rfind("its program (its counted parts and bracket expressions written out) would be far more "
                            "than 12000 instructions (its counts write out ",
                            0),
              0u)
        << part << ": " << problem;
  }
  // At the bound and one instruction past it ("-" is one instruction, and
  // the program holds a few of its own).
  std::string problem;
  std::optional<models::SourcePattern> probe = models::SourcePattern::Compile("-", &problem);
  ASSERT_TRUE(probe) << problem;
  const int own = probe->ProgramSize() - 1;
  auto dashes = [](int n) {
    std::string rx;
    for (; n > 0; n -= 1000) rx += fmt::format("-{{{}}}", std::min(n, 1000));
    return rx;
  };
  const std::string atBound = dashes(models::kSourcePatternMaxProgram - own);
  std::optional<models::SourcePattern> p = models::SourcePattern::Compile(atBound, &problem);
  ASSERT_TRUE(p) << problem;
  EXPECT_EQ(p->ProgramSize(), models::kSourcePatternMaxProgram);
  EXPECT_NE(models::SourcePatternProblem(dashes(models::kSourcePatternMaxProgram - own + 1)), "");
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
