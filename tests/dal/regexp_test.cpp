// The regexp SQL function on storage connections.
#include "dal/regexp.h"

#include <regex.h>

#include <algorithm>
#include <random>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "models/source_pattern.h"
#include "storage_fixture.h"

namespace dal {
namespace {

using dal::testing::ExecOrFail;
using dal::testing::OpenRaw;
using dal::testing::TempDir;

class RegexpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ExecOrFail(db_, "CREATE TABLE source (name TEXT NOT NULL);"
                    "INSERT INTO source VALUES ('web1'), ('WEB22'), ('myweb7'), ('db1'), ('web')");
  }
  // The sources matching pattern, or the statement's error.
  std::pair<std::vector<std::string>, sqlite::SqlError> match(const std::string& pattern) {
    sqlite::SqlError err;
    sqlite::Statement s = db_.Prepare("SELECT name FROM source WHERE name REGEXP ? ORDER BY rowid", &err);
    EXPECT_FALSE(err) << err.message;
    s.BindAll(pattern);
    std::vector<std::string> out;
    for (;;) {
      auto r = s.Step(&err);
      if (r == sqlite::StepResult::kRow) {
        out.push_back(s.ColumnText(0));
        continue;
      }
      if (r == sqlite::StepResult::kDone) err = {};
      break;
    }
    return {out, err};
  }

  TempDir dir_;
  sqlite::Database db_ = OpenRaw(dir_.File("t.db"));
};

TEST_F(RegexpTest, MatchesExtendedCaseInsensitiveUnanchored) {
  struct Case {
    std::string pattern;
    std::vector<std::string> want;
  } cases[] = {
      {"web[0-9]+", {"web1", "WEB22", "myweb7"}},
      {"^web[0-9]+$", {"web1", "WEB22"}},
      {"^(db|web)1$", {"web1", "db1"}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    auto [got, err] = match(c.pattern);
    EXPECT_FALSE(err) << c.pattern << ": " << err.message;
    EXPECT_EQ(got, c.want) << c.pattern;
  }
}

TEST_F(RegexpTest, PatternThatDoesNotCompileFailsTheStatement) {
  auto [got, err] = match("web(");
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.message.empty());
  EXPECT_TRUE(got.empty());
}

// A pattern stored that the check of patterns refuses (by an older server,
// or by hand) fails the statement with the refusal's words.
TEST_F(RegexpTest, AStoredPatternThatIsRefusedFailsTheStatementWithTheWords) {
  struct Case {
    std::string pattern;
    const char* words;
  } cases[] = {
      {"(\\w{1000}){1,1}\\w{1000}\\w{1000}\\w{1000}\\w{1000}", "would be more than 12000 instructions"},
      {"a{1,50}{1,50}", "multiply to more than 1000"},
      {std::string(15000, '(') + std::string(15000, ')'), "is 30000 bytes long"},
      {"a{1,5000}", "is more than 1000"},
      {"(a*)*\\1b", "is a back-reference (not taken)"},
      {"x\\<[0-9]?", "write \"\\b\""},
  };
  for (const auto& c : cases) {
    auto [got, err] = match(c.pattern);
    EXPECT_TRUE(err) << c.pattern.substr(0, 40);
    EXPECT_NE(err.message.find("the pattern is refused: "), std::string::npos) << err.message;
    EXPECT_NE(err.message.find(c.words), std::string::npos) << err.message;
    EXPECT_TRUE(got.empty());
  }
}

// A pattern stored with an escaped letter selects what the C library
// selected: "\d" a position no character fills, "\D" the letter d.
TEST_F(RegexpTest, AStoredEscapedLetterSelectsAsBefore) {
  for (const auto& [pattern, want] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"^web[0-9]+$|^db\\d+$", {"web1", "WEB22"}},
           {"^\\Db[0-9]$", {"db1"}},
       }) {
    auto [got, err] = match(pattern);
    EXPECT_FALSE(err) << pattern << ": " << err.message;
    EXPECT_EQ(got, want) << pattern;
  }
}

// What the C library took the same way, nesting 500 groups deep among them
// (it was refused for the C library's recursion).
TEST_F(RegexpTest, PatternsOfEveryShapeWithinTheLengthAreTaken) {
  for (const std::string& rx : {std::string(500, '(') + "web" + std::string(500, ')'), std::string(1024, 'w'),
                                std::string("^([a-z0-9-]{1,63}\\.){1,5}[a-z]{2,}$")}) {
    auto [got, err] = match(rx);
    EXPECT_FALSE(err) << rx.substr(0, 40) << ": " << err.message;
  }
}

TEST_F(RegexpTest, PatternsThatDifferPerRowAreEachApplied) {
  ExecOrFail(db_, "CREATE TABLE pairs (p TEXT, t TEXT);"
                  "INSERT INTO pairs VALUES ('^a', 'abc'), ('^b', 'abc'), ('c$', 'abc'), ('x|y', 'y')");
  EXPECT_EQ(dal::testing::QueryTexts(db_, "SELECT t REGEXP p FROM pairs ORDER BY rowid"),
            (std::vector<std::string>{"1", "0", "1", "1"}));
}

// A pattern that differs per row and does not compile, or is past a bound,
// fails the statement as a constant one does: it does not read as "no match".
TEST_F(RegexpTest, APerRowPatternThatIsRefusedFailsTheStatement) {
  ExecOrFail(db_, "CREATE TABLE pairs (p TEXT, t TEXT);"
                  "INSERT INTO pairs VALUES ('^a', 'abc'), ('(', 'abc'), ('a{1,100}{1,100}', 'abc')");
  for (const char* sql : {"SELECT count(*) FROM pairs WHERE t REGEXP p AND rowid IN (1, 2)",
                          "SELECT count(*) FROM pairs WHERE t REGEXP p AND rowid IN (1, 3)"}) {
    sqlite::SqlError err;
    sqlite::Statement s = db_.Prepare(sql, &err);
    ASSERT_FALSE(err) << err.message;
    EXPECT_EQ(s.Step(&err), sqlite::StepResult::kError) << sql;
  }
}

// Storage prepares its REGEXP statements once and binds a new pattern at each use.
TEST_F(RegexpTest, AStatementReusedWithAnotherPatternUsesTheNewOne) {
  sqlite::SqlError err;
  sqlite::Statement s = db_.Prepare("SELECT count(*) FROM source WHERE name REGEXP ?", &err);
  ASSERT_FALSE(err) << err.message;
  struct Case {
    const char* pattern;
    std::int64_t want;
  } cases[] = {{"^web[0-9]+$", 2}, {"^db", 1}, {"(", -1}, {"web", 4}, {"^web[0-9]+$", 2}};
  for (const auto& c : cases) {
    auto use = s.Use();
    s.BindAll(std::string(c.pattern));
    if (c.want < 0) {
      EXPECT_EQ(s.Step(&err), sqlite::StepResult::kError) << c.pattern;
      continue;
    }
    ASSERT_EQ(s.Step(&err), sqlite::StepResult::kRow) << c.pattern << ": " << err.message;
    EXPECT_EQ(s.ColumnInt64(0), c.want) << c.pattern;
  }
}

// Random patterns within the bounds, each built of the parts a pattern can
// have (characters, bracket expressions, every anchor, groups, alternatives,
// repetitions, a ')' that closes no group).
class PatternMaker {
 public:
  explicit PatternMaker(std::uint32_t seed) : rng_(seed) {}

  std::string Pattern() { return alternatives(0); }

  // A name of the characters the patterns speak of, now and then with a
  // newline or a byte past ASCII.
  std::string Name() {
    static const std::string kChars = "abAB01.-_x";
    std::string out;
    const int len = pick(13);
    for (int i = 0; i < len; ++i) {
      const int r = pick(40);
      out += r == 0 ? '\n' : r == 1 ? '\xc3' : kChars[static_cast<std::size_t>(pick(static_cast<int>(kChars.size())))];
    }
    return out;
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }

  std::string alternatives(int depth) {
    std::string out = branch(depth);
    while (pick(4) == 0) out += "|" + branch(depth);
    return out;
  }
  std::string branch(int depth) {
    std::string out;
    const int n = pick(5);
    for (int i = 0; i < n; ++i) out += piece(depth);
    return out;
  }
  std::string piece(int depth) {
    static const char* kAtoms[] = {"a", "b", "A", "x", ".", "-", "_", "0", "[ab]", "[^a]", "[a-c]", "[[:digit:]]",
                                   "[.]", "\\.", "\\w", "\\W", "\\s", "[]a]", ")",
                                   // refused by regcomp
                                   "(", "*", "[a", "a{2,1}", "[[:foo:]]"};
    static const char* kAnchors[] = {"^", "$", "\\b", "\\B", "\\<", "\\>", "\\`", "\\'"};
    static const char* kRepeats[] = {"*", "+", "?", "{2}", "{0,2}", "{1,3}", "{2,}", "{,2}"};
    const int kind = pick(10);
    if (kind < 2) return kAnchors[pick(8)];
    std::string atom = kind < 4 && depth < 3 ? "(" + alternatives(depth + 1) + ")" : kAtoms[pick(pick(8) == 0 ? 24 : 19)];
    if (pick(3) == 0) atom += kRepeats[pick(8)];
    return atom;
  }

  std::mt19937 rng_;
};

// Whether the C library answered otherwise than the pattern says: it loses
// the condition of an anchor in the copies it makes of a group repeated by a
// count or '+' ("(^x){2}b" matched "xxb"). Read coarsely: an anchor anywhere
// and a ')' repeated so.
bool copiesAnAnchor(const std::string& rx) {
  const bool anchor = rx.find_first_of("^$") != std::string::npos || rx.find("\\b") != std::string::npos ||
                      rx.find("\\B") != std::string::npos || rx.find("\\<") != std::string::npos ||
                      rx.find("\\>") != std::string::npos || rx.find("\\`") != std::string::npos ||
                      rx.find("\\'") != std::string::npos;
  for (std::size_t i = rx.find(')'); anchor && i != std::string::npos; i = rx.find(')', i + 1)) {
    for (std::size_t k = i + 1; k < rx.size() && std::string_view("*+?{}0123456789,").find(rx[k]) != std::string_view::npos; ++k) {
      if (rx[k] == '+' || rx[k] == '{') return true;
    }
  }
  return false;
}

// Over random patterns and names the regexp function answers as the C
// library's regcomp/regexec did for every pattern both take, and refuses what
// the library refused.
TEST_F(RegexpTest, AnswersAsTheCLibraryDid) {
  ExecOrFail(db_, "CREATE TABLE names (name TEXT)");
  PatternMaker maker(57);
  std::vector<std::string> names = {"", "a", "ab", "ba", "x)", "a\nb", "\nab", "ab\n"};
  while (names.size() < 60) names.push_back(maker.Name());
  {
    sqlite::SqlError err;
    sqlite::Statement ins = db_.Prepare("INSERT INTO names VALUES (?)", &err);
    for (const std::string& n : names) {
      auto use = ins.Use();
      ins.BindAll(n);
      ASSERT_FALSE(ins.Run());
    }
  }
  int compared = 0, refusedByBoth = 0, refusedHere = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string rx = maker.Pattern();
    regex_t compiled;
    const bool compiles = regcomp(&compiled, rx.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB) == 0;
    // The C library took a line feed that the pattern takes beside "^" or
    // "$" for a line's end ("a$." matched "a\nb", "^b" did not); the name's
    // ends are the only ones now.
    const bool anchorBesideLineFeed = rx.find_first_of("^$") != std::string::npos;
    std::vector<std::string> want;
    if (compiles) {
      for (const std::string& n : names) {
        if (regexec(&compiled, n.c_str(), 0, nullptr, 0) == 0) want.push_back(n);
      }
      regfree(&compiled);
    }
    sqlite::SqlError err;
    sqlite::Statement s = db_.Prepare("SELECT name FROM names WHERE name REGEXP ? ORDER BY rowid", &err);
    s.BindAll(rx);
    std::vector<std::string> got;
    sqlite::StepResult r;
    while ((r = s.Step(&err)) == sqlite::StepResult::kRow) got.push_back(s.ColumnText(0));
    if (!compiles) {
      ++refusedByBoth;
      EXPECT_EQ(r, sqlite::StepResult::kError) << rx;
      continue;
    }
    if (r == sqlite::StepResult::kError) {
      // Only for a form it names (\< or \> where RE2 has none, a back-reference).
      ++refusedHere;
      EXPECT_FALSE(models::SourcePatternMalformed(models::SourcePatternProblem(rx))) << rx << ": " << err.message;
      continue;
    }
    if (copiesAnAnchor(rx)) continue;
    ++compared;
    ASSERT_EQ(r, sqlite::StepResult::kDone) << rx << ": " << err.message;
    if (anchorBesideLineFeed) {
      auto lineFeed = [](const std::string& n) { return n.find('\n') != std::string::npos; };
      std::erase_if(got, lineFeed);
      std::erase_if(want, lineFeed);
    }
    EXPECT_EQ(got, want) << "pattern [" << rx << "]";
  }
  // The table reaches every kind of pattern.
  EXPECT_GT(compared, 1000);
  EXPECT_GT(refusedByBoth, 50);
  EXPECT_GT(refusedHere, 10);
}

TEST_F(RegexpTest, NullArgumentsDoNotFail) {
  EXPECT_EQ(dal::testing::QueryTexts(db_, "SELECT NULL REGEXP 'a'"), std::vector<std::string>{"0"});
  EXPECT_EQ(dal::testing::QueryTexts(db_, "SELECT 'a' REGEXP NULL"), std::vector<std::string>{"0"});
}

TEST_F(RegexpTest, ConnectionsOnSeveralThreadsEvaluateAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> matches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      sqlite::Database db = OpenRaw(dir_.File("t.db"));
      for (int i = 0; i < 200; ++i) {
        matches[t] += static_cast<int>(dal::testing::QueryTexts(db, "SELECT name FROM source WHERE name REGEXP "
                                                                    "'^web[0-9]+$'")
                                           .size());
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : matches) EXPECT_EQ(m, 400);
}

}  // namespace
}  // namespace dal
