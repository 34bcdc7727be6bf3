// alert.db: the 48-hour read window, newest first, and the retention purge.
#include "dal/alert_db.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "storage_fixture.h"

namespace dal {
namespace {

using dal::testing::ExecOrFail;
using dal::testing::LogCapture;
using dal::testing::OpenRaw;
using dal::testing::QueryTexts;
using dal::testing::TempDir;

// A fixed current time for the manual clock, so every cutoff below is exact: the 48-hour read edge
// is kNow - 172800 and a one-day purge keeps only rows after kNow - 86400.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::uint64_t kDay = 86400;

// An entry with only its Down part set, enough for tests that care about times and not about
// breach fields.
models::AlertHistoryEntry downEntry(std::uint64_t at, const std::string& source) {
  models::AlertHistoryEntry e;
  e.At = at;
  e.Down = models::AlertHistoryEntry_Down{source, true};
  return e;
}

// Each test opens a fresh alert.db in its own folder with the clock at kNow; db_ is declared last,
// so it is destroyed before the log capture and the folder it lives in.
class AlertDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [db, err] = openAlertDB({dir_.File("alert.db"), false, clock_});
    ASSERT_FALSE(err);
    db_ = std::move(db);
  }
  // The source varies with the time (at % 1000), so entries differ in content as well as time; the
  // ASSERT ends only this helper on failure, not the calling test.
  void add(std::uint64_t at) { ASSERT_FALSE(db_->ReportEntry(downEntry(at, "web" + std::to_string(at % 1000)))); }
  // Times in GetEntries order, which only holds entries inside the read window.
  std::vector<std::uint64_t> readTimes() {
    auto [entries, err] = db_->GetEntries();
    EXPECT_FALSE(err);
    std::vector<std::uint64_t> out;
    for (const auto& e : entries) out.push_back(e.At);
    return out;
  }
  // Reads the table directly, past the read window, oldest first and as text, so tests see rows
  // that GetEntries leaves out.
  std::vector<std::string> stored() {
    sqlite::Database raw = OpenRaw(dir_.File("alert.db"));
    return QueryTexts(raw, "SELECT ts FROM history ORDER BY ts");
  }

  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>(kNow);
  TempDir dir_;
  LogCapture log_;
  std::unique_ptr<AlertDB> db_;
};

TEST_F(AlertDBTest, FileIsCreatedPrivateWithWal) {
  EXPECT_EQ(testing::FileMode(dir_.File("alert.db")), 0600u);
  sqlite::Database raw = OpenRaw(dir_.File("alert.db"));
  EXPECT_EQ(QueryTexts(raw, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(QueryTexts(raw, "SELECT sql FROM sqlite_master"),
            std::vector<std::string>{"CREATE TABLE history (ts INTEGER NOT NULL DEFAULT 0, val TEXT NOT NULL DEFAULT '')"});
}

TEST_F(AlertDBTest, EntriesAreStoredAsJsonUnderTheirTime) {
  models::AlertHistoryEntry e;
  e.At = kNow - 60;
  e.Breach.emplace();
  e.Breach->Source = "web1";
  e.Breach->Metric = "cpu";
  e.Breach->BreachType = 3;
  e.Breach->Value = 97.5;
  e.Breach->Threshold = 90;
  ASSERT_FALSE(db_->ReportEntry(e));
  auto [entries, err] = db_->GetEntries();
  EXPECT_FALSE(err);
  EXPECT_EQ(entries, std::vector<models::AlertHistoryEntry>{e});
  // The ts column holds At itself, not the time of writing.
  EXPECT_EQ(stored(), std::vector<std::string>{std::to_string(kNow - 60)});
}

// A breach of a sample of +Inf or -Inf is kept like any other: its value is
// stored as null and read back as NaN.
TEST_F(AlertDBTest, EntriesWithInfiniteValuesAreKept) {
  for (double v : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    models::AlertHistoryEntry e;
    e.At = kNow - 60;
    e.Breach.emplace();
    e.Breach->Source = "web1";
    e.Breach->BreachType = v > 0 ? 4 : 1;
    e.Breach->Value = v;
    e.Breach->Threshold = 90;
    ASSERT_FALSE(db_->ReportEntry(e)) << v;
  }
  auto [entries, err] = db_->GetEntries();
  ASSERT_FALSE(err);
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    ASSERT_TRUE(e.Breach);
    EXPECT_TRUE(std::isnan(e.Breach->Value));
    EXPECT_EQ(e.Breach->Threshold, 90);
  }
}

// With now = kNow, the cutoff is now - 172800: that row is read, the one a second older is stored
// but skipped, and order follows ts, not insertion.
TEST_F(AlertDBTest, ReadsTheLast48HoursNewestFirst) {
  const std::uint64_t now = kNow;
  add(now - 3600);
  add(now - 48 * 3600 - 1);  // stored but too old to be read
  add(now - 10);
  add(now - 48 * 3600);  // exactly at the window's edge: read
  add(now - 7200);       // reported late with an older time
  EXPECT_EQ(readTimes(), (std::vector<std::uint64_t>{now - 10, now - 3600, now - 7200, now - 48 * 3600}));
  EXPECT_EQ(stored().size(), 5u);
}

// A row of invalid JSON is put in beside the handle's own connection, which shows the same file is
// read, not a cache.
TEST_F(AlertDBTest, OneDamagedRowFailsTheWholeRead) {
  add(kNow - 10);
  {
    sqlite::Database raw = OpenRaw(dir_.File("alert.db"));
    ExecOrFail(raw, "INSERT INTO history (ts, val) VALUES (" + std::to_string(kNow - 20) + ", '{broken')");
  }
  auto [entries, err] = db_->GetEntries();
  EXPECT_TRUE(err);
  EXPECT_TRUE(entries.empty());
  EXPECT_TRUE(log_.HasPrefix("alertdb: GetEntries: Unmarshal: "));
  // Until the row is purged.
  EXPECT_FALSE(db_->Purge(15));
  EXPECT_EQ(readTimes(), std::vector<std::uint64_t>{kNow - 10});
}

// Purge(kDay) deletes ts <= kNow - 86400: the first two rows go, kNow - 86399 and kNow stay.
TEST_F(AlertDBTest, PurgeDeletesEntriesAtOrPastTheAge) {
  const std::uint64_t now = kNow;
  add(now - kDay - 1);
  add(now - kDay);
  add(now - kDay + 1);
  add(now);
  EXPECT_FALSE(db_->Purge(kDay));
  EXPECT_EQ(stored(), (std::vector<std::string>{std::to_string(now - kDay + 1), std::to_string(now)}));
}

// Ages from one past kNow up to the largest uint64 each leave both rows.
TEST_F(AlertDBTest, PurgeWithAnAgeBeyondEveryEntryDeletesNothing) {
  add(kNow - 10);
  add(kNow);
  for (std::uint64_t age : {static_cast<std::uint64_t>(kNow) + 1, std::uint64_t{1} << 63,
                            std::numeric_limits<std::uint64_t>::max()}) {
    EXPECT_FALSE(db_->Purge(age)) << age;
    EXPECT_EQ(stored().size(), 2u) << "age " << age;
  }
}

// A zero age is refused before any delete, logged, and the row stays.
TEST_F(AlertDBTest, PurgeWithAgeZeroIsBadInput) {
  add(kNow);
  EXPECT_EQ(db_->Purge(0), ErrBadInput);
  EXPECT_TRUE(log_.Has("alertdb: bad input"));
  EXPECT_EQ(stored().size(), 1u);
}

// The same file and clock after close: stored entries survive a reopen.
TEST_F(AlertDBTest, ExistingFileIsReopenedWithItsEntries) {
  add(kNow);
  db_->close();
  auto [db, err] = openAlertDB({dir_.File("alert.db"), false, clock_});
  ASSERT_FALSE(err);
  db_ = std::move(db);
  EXPECT_EQ(readTimes(), std::vector<std::uint64_t>{kNow});
}

// The parent folder does not exist, so opening fails; no clock is given here.
TEST_F(AlertDBTest, UnopenableFileIsADatabaseError) {
  auto [db, err] = openAlertDB({dir_.File("missing/alert.db")});
  EXPECT_EQ(err, ErrDatabase);
  EXPECT_TRUE(log_.HasPrefix("cannot open alert db:"));
}

}  // namespace
}  // namespace dal
