// The series table: sample intake, the series queries, Check and the metric lists.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <limits>

#include "dal/cross_table_ops.h"
#include "dal/dal.h"
#include "dal/intake_batch.h"
#include "dal/main_db.h"
#include "dal/series_store.h"
#include "dal/series_table.h"
#include "util/log_limiter.h"
#include "storage_fixture.h"

namespace dal {
namespace {

using dal::testing::ExecOrFail;
using dal::testing::LogCapture;
using dal::testing::QueryTexts;
using dal::testing::TempDir;

constexpr std::uint64_t kT = 1'700'000'000;  // a multiple of 100

std::vector<std::uint64_t> times(const std::vector<Datapoint>& ps) {
  std::vector<std::uint64_t> out;
  for (const auto& p : ps) out.push_back(p.Timestamp);
  return out;
}
std::vector<double> values(const std::vector<Datapoint>& ps) {
  std::vector<double> out;
  for (const auto& p : ps) out.push_back(p.Value);
  return out;
}

class SeriesTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash matters: every path is built by appending to dir_, such as dir_ +
    // "main.db" or the series file "01/00001.db".
    dir_ = tmp_.Path() + "/";
    store_ = std::make_unique<SeriesStore>(SeriesStoreOptions{dir_});
    ASSERT_FALSE(store_->Start());
    auto [db, err] = openMainDB(dir_ + "main.db", *store_);
    ASSERT_FALSE(err);
    db_ = std::move(db);
    // raw_ is kept apart from db_, so the checks read committed rows without going through the
    // code under test.
    raw_ = testing::OpenRaw(dir_ + "main.db");
  }
  void TearDown() override {
    // main.db is closed and released before the store because db_ writes samples into it; the
    // store is reset last.
    raw_.Close();
    if (db_) db_->close();
    db_.reset();
    store_.reset();  // stops it unless a test did
  }

  // Lets the series writers write everything queued so far for the series of main.db.
  void flush() {
    // Only ids that main.db's series table lists are flushed, read as text and turned back into
    // numbers. A series whose row was rolled back is never flushed here.
    for (const std::string& id : rows("SELECT id FROM series")) store_->Flush(std::stoull(id));
  }
  void report(const std::string& source, const std::string& metric, std::uint64_t ts, double val,
              std::uint64_t stype = 0, bool custom = false) {
    // A fatal assertion in a helper ends only the helper, so a failed intake still lets the
    // calling test go on; the streamed values name the sample in the failure message.
    ASSERT_FALSE(ReportDatapoint(*db_, source, stype, metric, ts, val, custom)) << source << " " << metric << " " << ts;
  }
  std::vector<std::string> rows(const std::string& sql) { return QueryTexts(raw_, sql); }
  void exec(const std::string& sql) { ExecOrFail(raw_, sql); }
  std::vector<Datapoint> file(std::uint64_t id) {
    std::vector<Datapoint> out;
    // The range runs from 1 to the largest time, so every sample in the file is read, whatever its
    // time.
    EXPECT_FALSE(store_->Get(id, 1, std::numeric_limits<std::uint64_t>::max(), &out));
    return out;
  }
  // Stops the store and closes main.db, as a server stopping does.
  void stop() {
    // Same order as TearDown, so a test can stop and start again over one directory as a
    // restarting server would.
    raw_.Close();
    if (db_) db_->close();
    db_.reset();
    store_.reset();
  }
  // Starts a store and opens main.db in dir, as a server starting does.
  void start(const std::string& dir) {
    // dir must end with a slash, as dir_ does in SetUp, since the paths are formed by appending to
    // it.
    dir_ = dir;
    store_ = std::make_unique<SeriesStore>(SeriesStoreOptions{dir_});
    ASSERT_FALSE(store_->Start());
    auto [db, err] = openMainDB(dir_ + "main.db", *store_);
    ASSERT_FALSE(err);
    db_ = std::move(db);
    raw_ = testing::OpenRaw(dir_ + "main.db");
  }

  TempDir tmp_;
  // Captures the log lines that the tests look for through Has, HasPrefix and Lines.
  LogCapture log_;
  std::string dir_;
  std::unique_ptr<SeriesStore> store_;  // declared before db_, which writes to it
  std::unique_ptr<MainDB> db_;
  sqlite::Database raw_;
};

// ---- intake ----

TEST_F(SeriesTableTest, FirstSampleCreatesSourceSeriesAndFile) {
  // The first sample of a source sets the source's type, its last time and its custom flag, and
  // gives the series id 1.
  report("web1", "cpu", kT, 1.5, 0, true);
  EXPECT_EQ(rows("SELECT name || ',' || type || ',' || last || ',' || custom FROM source"),
            std::vector<std::string>{"web1,0,1700000000,1"});
  EXPECT_EQ(rows("SELECT id || ',' || source || ',' || metric FROM series"), std::vector<std::string>{"1,web1,cpu"});
  // The same source and metric keep id 1, while a new metric on that source gets the next id, 2.
  report("web1", "cpu", kT + 1, 2.5);
  report("web1", "mem", kT, 7);
  EXPECT_EQ(rows("SELECT id || ',' || metric FROM series ORDER BY id"), (std::vector<std::string>{"1,cpu", "2,mem"}));
  flush();
  EXPECT_EQ(times(file(1)), (std::vector<std::uint64_t>{kT, kT + 1}));
  EXPECT_EQ(values(file(2)), std::vector<double>{7});
  EXPECT_TRUE(std::filesystem::exists(dir_ + "01/00001.db"));
}

TEST_F(SeriesTableTest, LastAndCustomFollowTheNewestProcessedSample) {
  report("web1", "cpu", kT, 1, 0, true);
  // The older sample is processed last and wins: last becomes kT - 500 = 1699999500 and custom 0,
  // so last tracks the most recent call, not the largest time.
  report("web1", "cpu", kT - 500, 1, 0, false);
  EXPECT_EQ(rows("SELECT last || ',' || custom FROM source"), std::vector<std::string>{"1699999500,0"});
}

TEST_F(SeriesTableTest, SampleOfTheOtherSourceTypeIsRefused) {
  report("redis1", "keys", kT, 1, 1);
  // web1's type was fixed at 1 by the first report, so type 0 is refused. The whole transaction
  // rolls back: last stays kT and no cpu series is made.
  EXPECT_EQ(ReportDatapoint(*db_, "redis1", 0, "cpu", kT + 60, 2, false), ErrBadInput);
  EXPECT_TRUE(log_.Has("Incoming source type (0) is different from known existing type (1) for source (redis1)"));
  EXPECT_TRUE(log_.Has("ReportDatapoint: transaction rolled back"));
  EXPECT_EQ(rows("SELECT last FROM source"), std::vector<std::string>{"1700000000"});
  EXPECT_EQ(rows("SELECT metric FROM series"), std::vector<std::string>{"keys"});
}

TEST_F(SeriesTableTest, BadSamplesAreRefused) {
  // 2^63 is the first time past the largest signed 64-bit value. It and 2^64-1 are refused, while
  // 2^63-1 below is accepted and read back unchanged.
  constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;
  struct Case {
    const char* name;
    std::string source, metric;
    std::uint64_t stype, ts;
  } cases[] = {
      {"empty source", "", "cpu", 0, kT},
      {"empty metric", "web1", "", 0, kT},
      {"source type 2", "web1", "cpu", 2, kT},
      {"time 2^63", "web1", "cpu", 0, kTwo63},
      {"time 2^64-1", "web1", "cpu", 0, std::numeric_limits<std::uint64_t>::max()},
  };
  // Every case is refused before anything is written, which is why the source table is still empty
  // afterwards.
  for (const auto& c : cases) {
    EXPECT_EQ(ReportDatapoint(*db_, c.source, c.stype, c.metric, c.ts, 1, false), ErrBadInput) << c.name;
  }
  EXPECT_TRUE(log_.Has("ReportDatapoint: bad input"));
  EXPECT_TRUE(rows("SELECT name FROM source").empty());
  // The largest signed time is accepted and read back as it was sent.
  report("web1", "cpu", kTwo63 - 1, 3);
  flush();
  EXPECT_EQ(times(file(1)), std::vector<std::uint64_t>{kTwo63 - 1});
}

TEST_F(SeriesTableTest, NaNSampleIsStoredAndKeepsTheSeriesReadable) {
  // NaN is stored as given; it is checked with std::isnan because NaN never compares equal to
  // itself.
  report("web1", "cpu", kT, std::numeric_limits<double>::quiet_NaN());
  report("web1", "cpu", kT + 1, 2);
  flush();
  auto [points, found, err] = db_->Series().QueryOne({.source = "web1", .metric = "cpu", .from = kT, .to = kT + 10});
  EXPECT_FALSE(err);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_TRUE(std::isnan(points[0].Value));
  EXPECT_EQ(points[1].Value, 2);
}

// A commit that fails after every step succeeded must not leave the sample in
// the file of the series id, which the next intake hands out again.
TEST_F(SeriesTableTest, FailedCommitQueuesNoSample) {
  // The trigger's row breaks a deferred foreign key, so every statement of the intake succeeds and
  // only the COMMIT fails.
  exec("CREATE TABLE trap (x TEXT REFERENCES source (name) DEFERRABLE INITIALLY DEFERRED)");
  exec("CREATE TRIGGER trapper AFTER INSERT ON series BEGIN INSERT INTO trap VALUES ('nobody'); END");
  EXPECT_EQ(ReportDatapoint(*db_, "web1", 0, "cpu", kT, 111, false), ErrDatabase);
  EXPECT_TRUE(log_.HasPrefix("ReportDatapoint: commit failed: "));
  // With the trigger gone, the next intake gets id 1 again because the failed transaction was
  // rolled back. File 1 must hold only 222, never the 111 of the failed commit.
  exec("DROP TRIGGER trapper");
  report("web1", "cpu", kT + 1, 222);
  EXPECT_EQ(rows("SELECT id FROM series"), std::vector<std::string>{"1"}) << "the id is handed out again";
  flush();
  EXPECT_EQ(values(file(1)), std::vector<double>{222});
}

// ---- a series file older than main.db ----

// main.db older than the series files (restored from a backup taken before
// a series was created, or removed while the series files stayed): a series
// created now gets an id main.db handed out before, whose file is still at
// its path. That file is moved aside whole, with one line naming both paths;
// the new series gets a file of its own and reads its own samples. Once
// created, the series' file is opened as before at every start.
TEST_F(SeriesTableTest, FileFoundAtANewSeriesPathIsMovedAsideAndKept) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    bool fromBackup;  // else main.db removed
    bool inBatch;     // the new series' samples arrive in an intake batch
  } cases[] = {
      {"main.db restored from a backup, samples one by one", true, false},
      {"main.db restored from a backup, samples in a batch", true, true},
      {"main.db removed, the series files left", false, false},
  };
  // Each case works in a fresh directory of its own, numbered by n, so no case sees another's
  // files.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's store is stopped first. An empty main.db is then made by starting and stopping
    // once, and copied before any series exists.
    stop();
    const std::string dir = tmp_.Path() + "/case" + std::to_string(++n) + "/";
    fs::create_directories(dir);
    start(dir);
    stop();
    fs::copy_file(dir + "main.db", dir + "backup.db");  // before any series
    start(dir);
    // The three samples of old/mem create series 1, whose file 01/00001.db outlives the series row
    // that the next step removes.
    for (std::uint64_t t = 0; t < 3; ++t) report("old", "mem", kT + t, 999);
    ASSERT_EQ(rows("SELECT id FROM series"), std::vector<std::string>{"1"});
    flush();
    stop();
    // Restoring the backup and removing main.db both leave the file of id 1 on disk with no series
    // row pointing to it.
    if (c.fromBackup) {
      fs::copy_file(dir + "backup.db", dir + "main.db", fs::copy_options::overwrite_existing);
    } else {
      fs::remove(dir + "main.db");
    }
    start(dir);
    {
      util::log::RateLimiter batchLog("dal");
      IntakeBatch batch(*db_);
      // In the batch case the three reports share one Begin and Commit. Otherwise ReportDatapoint
      // is called on the batch with neither.
      if (c.inBatch) {
        ASSERT_TRUE(batch.Begin(batchLog));
      }
      for (std::uint64_t t = 0; t < 3; ++t) {
        ASSERT_FALSE(batch.ReportDatapoint("web1", 0, "cpu", kT + t, 5, false));
      }
      if (c.inBatch) {
        ASSERT_FALSE(batch.Commit(batchLog));
      }
    }
    ASSERT_EQ(rows("SELECT id FROM series"), std::vector<std::string>{"1"}) << "the id is handed out again";
    flush();
    EXPECT_EQ(values(file(1)), (std::vector<double>{5, 5, 5})) << "the new series' own samples";

    // The old file is looked for beside the new one by the aside- prefix. Its -wal and -shm
    // companions are left out, so exactly one file must match.
    const std::string path = dir + "01/00001.db";
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(dir + "01")) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("00001.db.aside-") && !name.ends_with("-wal") && !name.ends_with("-shm")) {
        aside.push_back(e.path().string());
      }
    }
    ASSERT_EQ(aside.size(), 1u) << "the other series' file kept beside the new one";
    {
      // The aside file still holds the old series' three samples of 999, read in time order
      // through a plain connection.
      sqlite::Database kept = testing::OpenRaw(aside[0]);
      EXPECT_EQ(QueryTexts(kept, "SELECT ts || '=' || val FROM datapoints ORDER BY ts"),
                (std::vector<std::string>{"1700000000=999.0", "1700000001=999.0", "1700000002=999.0"}));
    }
    std::size_t lines = 0;
    for (const auto& l : log_.Lines()) {
      // The bool adds 0 or 1, so lines counts the log lines that name both paths, each in
      // brackets.
      lines += l.find("[" + path + "]") != std::string::npos && l.find("[" + aside[0] + "]") != std::string::npos;
    }
    EXPECT_EQ(lines, 1u) << "one line names both files";

    // The series exists now: its file is its own at the next start.
    stop();
    // At this restart the series row exists, so file 1 is opened as its own: the new sample 6 is
    // appended after the three 5s.
    start(dir);
    report("web1", "cpu", kT + 3, 6);
    flush();
    EXPECT_EQ(values(file(1)), (std::vector<double>{5, 5, 5, 6}));
  }
}

// ---- QueryOne ----

TEST_F(SeriesTableTest, QueryOneReadsProcessesAndCompresses) {
  // Ten samples at kT, kT+10 up to kT+90, with values 0, 100 up to 900: a rise of 100 every 10 s.
  for (std::uint64_t i = 0; i < 10; ++i) report("web1", "bytes", kT + 10 * i, static_cast<double>(100 * i));
  flush();
  {
    // The end is left out: from kT+10 to kT+50 gives kT+10..kT+40, though a sample exists at
    // kT+50.
    auto [points, found, err] = db_->Series().QueryOne({.source = "web1", .metric = "bytes", .from = kT + 10, .to = kT + 50});
    EXPECT_TRUE(found);
    EXPECT_FALSE(err);
    EXPECT_EQ(times(points), (std::vector<std::uint64_t>{kT + 10, kT + 20, kT + 30, kT + 40}));
  }
  {
    // Change per second: 100 per 10 s.
    auto [points, found, err] = db_->Series().QueryOne(
        {.source = "web1", .metric = "bytes", .from = kT, .to = kT + 100, .graphType = 1, .interval = 30});
    // Ten samples give nine rates of 10 per second, one for each pair of neighbours.
    EXPECT_EQ(values(points), std::vector<double>(9, 10.0));
  }
  {
    // Compressed to two buckets of 50 s: the means of 0..400 and 500..900.
    auto [points, found, err] =
        db_->Series().QueryOne({.source = "web1", .metric = "bytes", .from = kT, .to = kT + 100, .pointLimit = 2});
    // A 100 s span split into two points gives buckets of 50 s at kT and kT+50. The first holds
    // 0..400, mean 200, and the second 500..900, mean 700.
    EXPECT_EQ(times(points), (std::vector<std::uint64_t>{kT, kT + 50}));
    EXPECT_EQ(values(points), (std::vector<double>{200, 700}));
  }
}

TEST_F(SeriesTableTest, QueryOneOutcomes) {
  // No flush is needed here, since none of the queries below checks the samples read.
  report("web1", "cpu", kT, 1);
  {
    // A metric the source never reported is not found, and that is not an error.
    auto [points, found, err] = db_->Series().QueryOne({.source = "web1", .metric = "never", .from = kT, .to = kT + 60});
    EXPECT_TRUE(points.empty());
    EXPECT_FALSE(found);
    EXPECT_FALSE(err);
  }
  {
    // Graph type 2 is refused before the lookup, so found stays false.
    auto [points, found, err] =
        db_->Series().QueryOne({.source = "web1", .metric = "cpu", .from = kT, .to = kT + 60, .graphType = 2});
    EXPECT_FALSE(found);
    EXPECT_EQ(err, ErrBadInput);
    EXPECT_TRUE(log_.Has("QueryOne: bad input"));
  }
  struct Case {
    const char* name;
    std::string source, metric;
    std::uint64_t from, to, gtype, interval;
  } bad[] = {
      {"empty source", "", "cpu", kT, kT + 60, 0, 0}, {"empty metric", "web1", "", kT, kT + 60, 0, 0},
      {"from 0", "web1", "cpu", 0, kT, 0, 0},         {"to 0", "web1", "cpu", kT, 0, 0, 0},
      {"graph type 6", "web1", "cpu", kT, kT + 60, 6, 60},
  };
  // Each query in the table is refused with ErrBadInput, whatever other fields it has.
  for (const auto& c : bad) {
    EXPECT_EQ(std::get<2>(db_->Series().QueryOne({.source = c.source,
                                         .metric = c.metric,
                                         .from = c.from,
                                         .to = c.to,
                                         .graphType = c.gtype,
                                         .interval = c.interval})),
              ErrBadInput)
        << c.name;
  }
  {
    // from above to is allowed and reads nothing.
    auto [points, found, err] = db_->Series().QueryOne({.source = "web1", .metric = "cpu", .from = kT + 60, .to = kT});
    // A range running backwards finds the series with no error; the points are not checked.
    EXPECT_TRUE(found);
    EXPECT_FALSE(err);
  }
  // With the store stopped, the series is still found in main.db, but reading its file returns
  // ErrShutdown.
  store_->Stop();
  {
    auto [points, found, err] = db_->Series().QueryOne({.source = "web1", .metric = "cpu", .from = kT, .to = kT + 60});
    EXPECT_TRUE(found);
    EXPECT_EQ(err, ErrShutdown);
  }
}

// ---- QueryGroup ----

class SeriesGroupTest : public SeriesTableTest {
 protected:
  // Types as the tests use them: 0 is a list of members, 1 a shell pattern, 2 a POSIX regular
  // expression, and 3 has a config of "{}" plus members. Names and config are pasted into the SQL
  // as they stand.
  void group(const std::string& name, int type, const std::string& config, std::vector<std::string> members = {}) {
    exec("INSERT INTO sourcegroup (name, type, config) VALUES ('" + name + "', " + std::to_string(type) + ", '" +
         config + "')");
    for (const auto& m : members) {
      exec("INSERT INTO sourcegroup_source (sourcegroup, source) VALUES ('" + name + "', '" + m + "')");
    }
  }
  // Each source reports value v at kT + 100 and kT + 120 (inside the trimmed span).
  void sources(const std::vector<std::pair<std::string, double>>& srcs) {
    // Every source gets the same value at both times, so a group's sum at each time is the total
    // of the values of the sources that matched.
    for (const auto& [name, v] : srcs) {
      report(name, "cpu", kT + 100, v);
      report(name, "cpu", kT + 120, v);
    }
    flush();
  }
  std::vector<double> sumOf(const std::string& name) {
    // Combine type 2 sums across the members; ListAwsAndPosixGroups shows type 1 averaging.
    auto [points, found, err] =
        db_->CrossTable().QueryGroup({.source = name, .metric = "cpu", .from = kT, .to = kT + 300, .combineType = 2});
    EXPECT_TRUE(found) << name;
    EXPECT_FALSE(err) << name;
    return values(points);
  }
};

TEST_F(SeriesGroupTest, ShellPatternsMatchLikeLIKE) {
  // The values are powers of two, so each sum names the matches. "web*" gives 31 (every source but
  // db1, in either case), "web?1" gives 4+8+16 = 28, and "web_1" gives 4+16 = 20, so the
  // underscore matches only itself, not webX1.
  sources({{"web1", 1}, {"WEB2", 2}, {"web_1", 4}, {"webX1", 8}, {"WEB_1", 16}, {"db1", 32}});
  group("all-web", 1, "web*");
  group("any-char", 1, "web?1");
  group("underscore", 1, "web_1");
  EXPECT_EQ(sumOf("all-web"), (std::vector<double>{31, 31}));
  EXPECT_EQ(sumOf("any-char"), (std::vector<double>{28, 28}));  // web_1, webX1, WEB_1
  EXPECT_EQ(sumOf("underscore"), (std::vector<double>{20, 20}));  // web_1, WEB_1
}

TEST_F(SeriesGroupTest, ListAwsAndPosixGroups) {
  sources({{"web1", 1}, {"web2", 2}, {"db1", 4}});
  group("list", 0, "", {"web1", "db1"});
  group("aws", 3, "{}", {"web2"});
  // The regular expression in upper case matches web1 and web2 (1+2 = 3), so it is applied without
  // regard to case; db1 is left out.
  group("posix", 2, "^WEB[0-9]$");
  EXPECT_EQ(sumOf("list"), (std::vector<double>{5, 5}));
  EXPECT_EQ(sumOf("aws"), (std::vector<double>{2, 2}));
  EXPECT_EQ(sumOf("posix"), (std::vector<double>{3, 3}));
  auto [points, found, err] =
      db_->CrossTable().QueryGroup({.source = "list", .metric = "cpu", .from = kT, .to = kT + 300, .combineType = 1});
  // The list's members are web1 (1) and db1 (4), so the sum is 5 and the average is 2.5.
  EXPECT_EQ(values(points), (std::vector<double>{2.5, 2.5})) << "average";
}

TEST_F(SeriesGroupTest, GroupOutcomes) {
  sources({{"web1", 1}});
  // empty-list does have a member; it is empty only for the metric mem, which web1 never reported.
  group("empty-list", 0, "", {"web1"});
  group("broken", 7, "");
  group("bad-rx", 2, "(");
  struct Case {
    const char* name;
    std::string group, metric;
    std::uint64_t ctype;
    bool found;
    util::Error err;
  } cases[] = {
      {"no such group", "nope", "cpu", 2, false, {}},
      {"members without the metric", "empty-list", "mem", 2, false, {}},
      {"unknown group type", "broken", "cpu", 2, true, ErrInternal},
      {"regular expression that does not compile", "bad-rx", "cpu", 2, false, ErrPatternRefused},
      {"combine type 3", "empty-list", "cpu", 3, false, ErrBadInput},
  };
  for (const auto& c : cases) {
    auto [points, found, err] =
        db_->CrossTable().QueryGroup({.source = c.group, .metric = c.metric, .from = kT, .to = kT + 300, .combineType = c.ctype});
    EXPECT_TRUE(points.empty()) << c.name;
    EXPECT_EQ(found, c.found) << c.name;
    // The pattern error carries a message around ErrPatternRefused, so an error matching through
    // Is also passes.
    EXPECT_TRUE(err == c.err || (c.err && err.Is(c.err))) << c.name << ": " << err.Message();
  }
  EXPECT_TRUE(log_.Has("QueryGroup: bad input"));
  EXPECT_TRUE(log_.HasPrefix("dal: the members of source group [bad-rx] cannot be read: the pattern is refused: "));
}

TEST_F(SeriesGroupTest, AlerterWindowKeepsTheMiddleMinute) {
  // Seven samples every 30 s from kT to kT+180. The query returns only kT+60..kT+120, dropping the
  // first and last minute of the window.
  for (std::uint64_t s = 0; s <= 180; s += 30) report("web1", "cpu", kT + s, static_cast<double>(s));
  flush();
  group("g", 0, "", {"web1"});
  auto [points, found, err] =
      db_->CrossTable().QueryGroup({.source = "g", .metric = "cpu", .from = kT, .to = kT + 180, .combineType = 2});
  EXPECT_EQ(times(points), (std::vector<std::uint64_t>{kT + 60, kT + 90, kT + 120}));
}

// ---- Check and metric lists ----

TEST_F(SeriesGroupTest, CheckCodes) {
  report("web1", "cpu", kT, 1);
  group("g", 0, "", {"web1"});
  struct Case {
    int kind;
    std::string name, metric;
    int want;
    util::Error err;
  } cases[] = {
      {0, "web1", "cpu", 0, {}},  {0, "web1", "mem", 2, {}},         {0, "db1", "cpu", 1, {}},
      {1, "g", "anything", 0, {}}, {1, "nope", "anything", 1, {}},   {2, "web1", "cpu", 0, ErrBadInput},
      {0, "", "cpu", 0, ErrBadInput}, {1, "g", "", 0, ErrBadInput},
  };
  for (const auto& c : cases) {
    auto [code, err] = db_->CrossTable().Check(c.kind, c.name, c.metric);
    EXPECT_EQ(code, c.want) << c.kind << " " << c.name << " " << c.metric;
    EXPECT_EQ(err, c.err) << c.kind << " " << c.name << " " << c.metric;
  }
  EXPECT_TRUE(log_.Has("Check: bad input"));
}

TEST_F(SeriesGroupTest, MetricListsIgnoreCaseInTheirOrder) {
  // b, C and a come back as a, b, C: sorted without regard to case, with each name's own case
  // kept.
  for (const char* m : {"b", "C", "a"}) report("web1", m, kT, 1);
  for (const char* m : {"a", "D"}) report("web2", m, kT, 1);
  group("pattern", 1, "web*");
  group("list", 0, "", {"web2"});
  group("broken", 9, "");
  EXPECT_EQ(db_->Series().GetMetricsForSource("web1").first, (std::vector<std::string>{"a", "b", "C"}));
  EXPECT_TRUE(db_->Series().GetMetricsForSource("nope").first.empty());
  // The pattern group joins web1's and web2's metrics, listing the a they share once.
  EXPECT_EQ(db_->CrossTable().GetMetricsForSourceGroup("pattern").first, (std::vector<std::string>{"a", "b", "C", "D"}));
  EXPECT_EQ(db_->CrossTable().GetMetricsForSourceGroup("list").first, (std::vector<std::string>{"a", "D"}));
  EXPECT_EQ(db_->CrossTable().GetMetricsForSourceGroup("nope").second, ErrNotFound);
  EXPECT_EQ(db_->CrossTable().GetMetricsForSourceGroup("broken").second, ErrInternal);
  EXPECT_TRUE(log_.Has("GetMetricsForSourceGroup: bad data in table for [broken]"));
}

// ---- through the storage frame ----

TEST(SeriesIntakeThroughStorage, PostedSampleLandsInItsFile) {
  TempDir tmp;
  LogCapture log;
  const std::string dir = tmp.Path() + "/db/";
  Storage storage({dir});
  ASSERT_FALSE(storage.Start());
  // The second post makes svc1 a type 1 source, so the third post, of type 0, is refused and
  // logged.
  ASSERT_FALSE(storage.Queues().PostToBulk([](IntakeBatch& batch) { batch.ReportDatapoint("web1", 0, "cpu", kT, 42, false); }));
  ASSERT_FALSE(storage.Queues().PostToBulk([](IntakeBatch& batch) { batch.ReportDatapoint("svc1", 1, "keys", kT, 1, false); }));
  ASSERT_FALSE(storage.Queues().PostToBulk([](IntakeBatch& batch) { batch.ReportDatapoint("svc1", 0, "cpu", kT, 2, false); }));
  // The bulk queue is drained in order: once this has run, the samples have.
  std::promise<void> ran;
  // The marker is posted last, so once it runs the three intakes before it have run.
  ASSERT_FALSE(storage.Queues().PostToBulk([&ran] { ran.set_value(); }));
  ran.get_future().wait();
  auto [code, checkErr] = storage.Queues().PostAndWait([](MainDB& db) { return db.CrossTable().Check(0, "web1", "cpu"); });
  EXPECT_EQ(code, 0);
  // Fini returns only after the queued samples are in their files, which the reader below relies
  // on.
  storage.Fini();  // the time-series worker writes every queued sample before it ends
  EXPECT_TRUE(log.Has("Incoming source type (0) is different from known existing type (1) for source (svc1)"));
  // The reader is never started, so it reads the file straight from disk, as in the other files'
  // reads.
  SeriesStore reader({dir, false});
  std::vector<Datapoint> points;
  // The end is left out of a range, so it is kT+1 for the sample at kT to be read.
  ASSERT_FALSE(reader.Get(1, 1, kT + 1, &points));
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].Value, 42);
}

}  // namespace
}  // namespace dal
