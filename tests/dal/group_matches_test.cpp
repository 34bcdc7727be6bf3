// The reads of a POSIX group through storage's queues: the storage thread
// looks names up among the answers kept for the pattern, the matcher thread
// matches names it has not seen, and a read that must wait for it waits off
// the storage thread, so that no pattern and no number of names holds
// everyone else's requests.
#include "dal/group_matches.h"

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dal/cross_table_ops.h"
#include "dal/dal.h"
#include "dal/main_db.h"
#include "dal/series_table.h"
#include "dal/source_groups.h"
#include "../common/wait.h"
#include "storage_fixture.h"

namespace dal {
namespace {

using dal::testing::LogCapture;
using dal::testing::TempDir;

class GroupMatchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = std::make_unique<Storage>(StorageOptions{dir_.Path() + "/db"});
    ASSERT_FALSE(storage_->Start());
  }
  void TearDown() override { storage_->Fini(); }

  void Exec(const std::string& sql) {
    util::Error err = storage_->Queues().PostAndWait([&](MainDB& db) {
      sqlite::SqlError e = db.db().Exec(sql);
      EXPECT_FALSE(e) << sql << ": " << e.message;
    });
    ASSERT_FALSE(err);
  }
  // Sources (each with a series of sys.metric.1) named by the SQL expression
  // over i, for i from 0 to n - 1.
  void AddSources(int n, const std::string& nameOfI) {
    Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n - 1) +
         ") INSERT OR IGNORE INTO source (name) SELECT " + nameOfI + " FROM n;"
         "INSERT INTO series (source, metric) SELECT name, 'sys.metric.1' FROM source "
         "WHERE name NOT IN (SELECT source FROM series)");
  }
  void AddGroup(const std::string& name, const std::string& rx) {
    Exec("INSERT INTO sourcegroup (name, type, config) VALUES ('" + name + "', 2, '" + rx + "')");
  }

  // The series of one metric of the group, as a group graph and the alerter ask.
  static SeriesQuery Query(const std::string& group) {
    SeriesQuery q;
    q.source = group;
    q.metric = "sys.metric.1";
    q.from = 1;
    q.to = 2;
    q.combineType = 1;
    return q;
  }

  // The three reads of a group's members, as "<metrics> <series> <has
  // members>", or "failed: ..." when one fails: through the queues, or
  // (inline) on a MainDB driven directly, where `regexp` matches itself.
  static std::string Reads(MainDB& db, const std::string& group) {
    auto [metrics, err1] = db.CrossTable().GetMetricsForSourceGroup(group);
    auto [ids, found, err2] = db.CrossTable().ResolveGroup(Query(group));
    auto [has, err3] = db.SourceGroups().SourceGroupHasSources(group);
    for (const util::Error* e : {&err1, &err2, &err3}) {
      if (*e) return "failed: " + std::string(e->Message());
    }
    return std::to_string(metrics.size()) + " " + std::to_string(ids.size()) + " " + (has ? "yes" : "no");
  }
  std::string ReadsQueued(const std::string& group) {
    auto metrics = storage_->Queues().PostAndWait(
        [&](MainDB& db) { return db.CrossTable().GetMetricsForSourceGroup(group); });
    const SeriesQuery q = Query(group);
    auto ids = storage_->Queues().PostAndWait([&](MainDB& db) { return db.CrossTable().ResolveGroup(q); });
    auto has = storage_->Queues().PostAndWait(
        [&](MainDB& db) { return db.SourceGroups().SourceGroupHasSources(group); });
    for (const util::Error* e : {&metrics.second, &std::get<2>(ids), &has.second}) {
      if (*e) return "failed: " + std::string(e->Message());
    }
    return std::to_string(metrics.first.size()) + " " + std::to_string(std::get<0>(ids).size()) + " " +
           (has.first ? "yes" : "no");
  }
  std::string ReadsInline(const std::string& group) {
    // Posted without waiting: no GroupRead, so `regexp` matches itself.
    std::promise<std::string> done;
    EXPECT_FALSE(storage_->Queues().Post([&](MainDB& db) { done.set_value(Reads(db, group)); }));
    return done.get_future().get();
  }
  std::uint64_t Matched() { return storage_->GroupPatternAnswers()->NamesMatched(); }

  TempDir dir_;
  std::unique_ptr<Storage> storage_;
};

// A read through the queues selects what the pattern selects (the same as
// the statement matching each name itself), and a name is matched once per
// pattern: the same read again, or another group with the same pattern,
// matches nothing more; a new source is matched alone.
TEST_F(GroupMatchesTest, ReadsSelectAsThePatternAndMatchEachNameOnce) {
  AddSources(300, "printf('web%d', i)");
  AddSources(200, "printf('db-%d.example.org', i)");
  struct Case {
    const char* rx;
    const char* want;
  } cases[] = {
      {"^web[0-9]+$", "1 300 yes"},
      {"^DB-1[0-9]*\\.", "1 111 yes"},
      {"example\\.org$|^web1$", "1 201 yes"},
      {"^nothing", "0 0 no"},
  };
  int g = 0;
  for (const Case& c : cases) {
    const std::string name = "g" + std::to_string(++g);
    AddGroup(name, c.rx);
    EXPECT_EQ(ReadsInline(name), c.want) << c.rx;
    const std::uint64_t before = Matched();
    EXPECT_EQ(ReadsQueued(name), c.want) << c.rx;
    EXPECT_EQ(Matched() - before, 500u) << c.rx << ": each name once";
    EXPECT_EQ(ReadsQueued(name), c.want) << c.rx;
    AddGroup(name + "-again", c.rx);
    EXPECT_EQ(ReadsQueued(name + "-again"), c.want) << c.rx;
    EXPECT_EQ(Matched() - before, 500u) << c.rx << ": nothing matched again";
  }
  const std::uint64_t before = Matched();
  AddSources(1, "'web999999'");
  EXPECT_EQ(ReadsQueued("g1"), "1 301 yes");
  EXPECT_EQ(Matched() - before, 1u);
}

// 16,000 names of 255 random a and b, against a pattern whose matcher cannot
// keep its states (about a millisecond a name): the storage thread does not
// match them. A request posted once the group's read is running answers
// while that read still waits for the matcher, and the read answers, in
// the end, with words naming the group, its pattern and how far it got.
TEST_F(GroupMatchesTest, ACostlyPatternHoldsNoOtherRequestAndItsReadAnswersInWords) {
  std::mt19937 random(7);
  util::Error err = storage_->Queues().PostAndWait([&](MainDB& db) {
    sqlite::SqlError e;
    sqlite::Statement s = db.db().Prepare("INSERT INTO source (name) VALUES (?)", &e);
    EXPECT_FALSE(e) << e.message;
    for (int i = 0; i < 16000; ++i) {
      std::string name(255, 'a');
      for (char& c : name) c = (random() & 1) != 0 ? 'a' : 'b';
      s.Reset();
      s.BindAll(name);
      EXPECT_EQ(s.Step(&e), sqlite::StepResult::kDone) << e.message;
    }
  });
  ASSERT_FALSE(err);
  Exec("INSERT INTO series (source, metric) SELECT name, 'sys.metric.1' FROM source");
  AddGroup("costly", "[ab]*a[ab]{250}c");

  std::atomic<bool> running{false};
  auto read = std::async(std::launch::async, [&] {
    const SeriesQuery q = Query("costly");
    return storage_->Queues().PostAndWait([&](MainDB& db) {
      running = true;
      return db.CrossTable().ResolveGroup(q);
    });
  });
  ASSERT_TRUE(korvane_test::WaitUntil([&] { return running.load(); }, std::chrono::seconds(60)));
  auto [names, namesErr] =
      storage_->Queues().PostAndWait([](MainDB& db) { return db.SourceGroups().GetSourceGroupNames(); });
  EXPECT_FALSE(namesErr);
  EXPECT_EQ(names, std::vector<std::string>{"costly"});
  EXPECT_EQ(read.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the other request waited for the group's read";

  auto [ids, found, readErr] = read.get();
  EXPECT_TRUE(ids.empty());
  ASSERT_TRUE(readErr.Is(ErrPatternPending)) << readErr.Message();
  EXPECT_NE(readErr.Message().find("the members of the source group \"costly\" are still being found: its pattern "
                                   "\"[ab]*a[ab]{250}c\" is being matched"),
            std::string::npos)
      << readErr.Message();
  EXPECT_NE(readErr.Message().find(" to go); try again in a moment"), std::string::npos) << readErr.Message();
}

}  // namespace
}  // namespace dal
