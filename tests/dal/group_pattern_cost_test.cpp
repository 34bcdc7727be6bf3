// The cost of a POSIX group's pattern over many long source names, as any
// agent's datagram can make them: a pattern within the bounds of a pattern
// can still take milliseconds per name, and each read of the group runs it
// over every series row on the storage thread. Each read ends within its
// matching budget (failing in words when the names take longer), and a
// pattern that ran past it is refused at once afterwards.
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "dal/cross_table_ops.h"
#include "dal/series_table.h"
#include "dal/source_groups.h"
#include "store_ops_fixture_helper.h"

namespace storeops_test {
namespace {

// Far beyond the budget of a few seconds; the reads stalled for hours before it.
constexpr std::chrono::seconds kDeadline{120};

class GroupPatternCostTest : public StoreOpsTest {
 protected:
  // n sources of 255 random characters 'a' and 'b', each with `series` series rows.
  void hostileSources(int n, int series) {
    std::string ab = "hex(randomblob(128))";
    for (const char* digit : {"0", "1", "2", "3", "4", "5", "6", "7"}) ab = "replace(" + ab + ", '" + digit + "', 'a')";
    for (const char* digit : {"8", "9", "A", "B", "C", "D", "E", "F"}) ab = "replace(" + ab + ", '" + digit + "', 'b')";
    Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
         ") INSERT OR IGNORE INTO source (name) SELECT substr(" + ab + ", 1, 255) FROM n;"
         "WITH RECURSIVE m(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM m WHERE j < " + std::to_string(series) +
         ") INSERT INTO series (source, metric) SELECT name, 'sys.metric.' || j FROM source, m ORDER BY name, j;");
  }
  void posixGroup(const std::string& name, const std::string& rx) {
    Exec("INSERT INTO sourcegroup (name, type, config) VALUES ('" + name + "', 2, '" + rx + "')");
  }

  // Runs read on another thread; its error's words, "" when it succeeded, or
  // "stalled" when it had not ended by the deadline (then it is interrupted).
  template <class Read>
  std::string endsInTime(Read read) {
    ClearLog();
    std::promise<std::string> done;
    std::future<std::string> outcome = done.get_future();
    std::thread t([&] { done.set_value(read()); });
    if (outcome.wait_for(kDeadline) != std::future_status::ready) {
      sqlite3_interrupt(db().db().Raw());
      t.join();
      return "stalled";
    }
    t.join();
    return outcome.get();
  }
  // The words of the read's error as logged; "" when it succeeded.
  std::string outcome(const util::Error& err) {
    if (!err) return "";
    std::string words = "failed:";
    for (const std::string& l : Lines()) words += "\n" + l;
    return words;
  }
};

TEST_F(GroupPatternCostTest, AReadOverManyHostileNamesEndsWithinItsBudgetAndThePatternIsThenRefusedAtOnce) {
  hostileSources(4000, 3);
  ASSERT_EQ(Value("SELECT count(*) FROM series"), "12000");
  struct Case {
    const char* read;
    const char* rx;
  } cases[] = {
      {"metrics of the group (getsgmetrics)", "[ab]*a[ab]{250}c"},
      {"series of one metric (datapoints, alerter)", "[ab]*b[ab]{250}c"},
      {"whether it has members", "[ab]*a[ab]{250}d"},
  };
  int group = 0;
  for (const Case& c : cases) {
    const std::string name = "g" + std::to_string(++group);
    posixGroup(name, c.rx);
    auto read = [&, name] {
      if (std::string_view(c.read).rfind("metrics", 0) == 0) {
        return outcome(db().CrossTable().GetMetricsForSourceGroup(name).second);
      }
      if (std::string_view(c.read).rfind("series", 0) == 0) {
        dal::SeriesQuery q;
        q.source = name;
        q.metric = "sys.metric.2";
        q.from = 1;
        q.to = 2;
        q.combineType = 1;
        return outcome(std::get<2>(db().CrossTable().ResolveGroup(q)));
      }
      return outcome(db().SourceGroups().SourceGroupHasSources(name).second);
    };
    // Past the budget over these names: it fails in words rather than stall.
    const std::string first = endsInTime(read);
    EXPECT_NE(first.find("the pattern took more than 3 s to match the source names: it is refused for 10 minutes; "
                         "simplify it"),
              std::string::npos)
        << c.read << ": " << first;
    // The next read of the same pattern is refused at once.
    const std::string again = endsInTime(read);
    EXPECT_NE(again.find("s ago: it is refused for 10 minutes from then; simplify it"), std::string::npos)
        << c.read << ": " << again;
  }
  // Another pattern on the same connection is matched as ever.
  posixGroup("plain", "^a");
  EXPECT_EQ(endsInTime([&] { return outcome(db().CrossTable().GetMetricsForSourceGroup("plain").second); }), "");
  EXPECT_EQ(db().CrossTable().GetMetricsForSourceGroup("plain").first,
            (std::vector<std::string>{"sys.metric.1", "sys.metric.2", "sys.metric.3"}));
}

}  // namespace
}  // namespace storeops_test
