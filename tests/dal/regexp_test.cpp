// The regexp SQL function on storage connections.
#include "dal/regexp.h"

#include <thread>

#include <gtest/gtest.h>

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

// A pattern stored past the bounds of a pattern (by an older server, or by
// hand) fails the statement with the bound's words: the C library never
// compiles it (the first of these took 30 s and 1.2 GiB to compile, the
// second ends the process on its stack, the last matches for minutes).
TEST_F(RegexpTest, AStoredPatternPastTheBoundsFailsTheStatementWithTheBoundsWords) {
  struct Case {
    std::string pattern;
    const char* words;
  } cases[] = {
      {"((a{1,100}){1,100}){1,100}", "multiply to 1000000"},
      {std::string(15000, '(') + std::string(15000, ')'), "is 30000 bytes long"},
      {std::string(500, '(') + std::string(500, ')'), "nest 500 levels deep"},
      {"a{1,50}{1,50}{1,50}{1,50}", "multiply to 6250000"},
      {"(a*)*\\1b", "back-references are not taken"},
  };
  for (const auto& c : cases) {
    auto [got, err] = match(c.pattern);
    EXPECT_TRUE(err) << c.pattern.substr(0, 40);
    EXPECT_NE(err.message.find("the pattern is refused"), std::string::npos) << err.message;
    EXPECT_NE(err.message.find(c.words), std::string::npos) << err.message;
    EXPECT_TRUE(got.empty());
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
