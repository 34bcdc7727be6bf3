// The cost of a POSIX group's pattern over many source names made to defeat
// it, as any agent's datagram can make them (any bytes but NUL): each read of
// the group runs the pattern over every series row on the storage thread.
// RE2 matches in time linear in the name for every pattern it takes, so every
// read answers, and answers right, whatever the names.
#include <string>

#include "dal/cross_table_ops.h"
#include "dal/series_table.h"
#include "dal/source_groups.h"
#include "store_ops_fixture_helper.h"

namespace storeops_test {
namespace {

// 250 random letters (a to p), in SQL.
constexpr const char* kLetters =
    "replace(replace(replace(replace(replace(replace(replace(replace(replace(replace(lower(hex(randomblob(125))), '0', 'g'), '1', 'h'), '2', 'i'), '3', 'j'), '4', 'k'), '5', 'l'), '6', 'm'), '7', 'n'), '8', 'o'), '9', 'p')";

class GroupPatternCostTest : public StoreOpsTest {
 protected:
  // The reads of a group: its metrics (getsgmetrics), its series of one
  // metric (datapoints, alerter) and whether it has members, as "<metrics>
  // <series> <has members>"; "failed: ..." when one fails.
  std::string reads(const std::string& group);
};

std::string GroupPatternCostTest::reads(const std::string& group) {
  auto [metrics, err1] = db().CrossTable().GetMetricsForSourceGroup(group);
  dal::SeriesQuery q;
  q.source = group;
  q.metric = "sys.metric.1";
  q.from = 1;
  q.to = 2;
  q.combineType = 1;
  auto [ids, found, err2] = db().CrossTable().ResolveGroup(q);
  auto [has, err3] = db().SourceGroups().SourceGroupHasSources(group);
  for (const util::Error* e : {&err1, &err2, &err3}) {
    if (*e) return "failed: " + std::string(e->Message());
  }
  return std::to_string(metrics.size()) + " " + std::to_string(ids.size()) + " " + (has ? "yes" : "no");
}

// 25,000 sources named 250 bytes 0x01 and a number (the byte the previous
// matcher took for one no name holds; every read of an unanchored group
// failed after its 3-s budget, and the pattern was then refused for 10
// minutes), and 6,000 of 250 letters and 5 digits: every read answers.
TEST_F(GroupPatternCostTest, EveryReadOverManyHostileNamesAnswers) {
  Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 24999) "
       "INSERT INTO source (name) SELECT replace(printf('%.250c', 'x'), 'x', char(1)) || i FROM n;"
       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 5999) "
       "INSERT INTO source (name) SELECT substr(" +
       std::string(kLetters) + ", 1, 250) || printf('%05d', i) FROM n;"
       "INSERT INTO series (source, metric) SELECT name, 'sys.metric.1' FROM source");
  ASSERT_EQ(Value("SELECT count(*) FROM series"), "31000");
  ASSERT_EQ(Value("SELECT count(*) FROM source WHERE length(name) = 255 AND substr(name, 1, 1) = char(1)"), "15000");
  struct Case {
    const char* rx;
    const char* want;
  } cases[] = {
      {"web", "0 0 no"},
      {"(db|cache)-[a-z]+[0-9]*", "0 0 no"},
      {"^web[0-9]{1,3}$", "0 0 no"},
      {"[0-9]$", "1 31000 yes"},
      {"\x01{250}1234$", "1 1 yes"},
      {"(\\Bx)*\\ba{0,200}\\b", "1 31000 yes"},
      {"[a-z]{1,200}x[0-9]", "0 0 no"},
      {"[ab]*a[ab]{250}c", "0 0 no"},
  };
  int group = 0;
  for (const Case& c : cases) {
    const std::string name = "g" + std::to_string(++group);
    Exec("INSERT INTO sourcegroup (name, type, config) VALUES ('" + name + "', 2, '" + c.rx + "')");
    EXPECT_EQ(reads(name), c.want) << c.rx;
    // And again at once: nothing is refused for having been costly.
    EXPECT_EQ(reads(name), c.want) << c.rx;
  }
}

}  // namespace
}  // namespace storeops_test
