// The retention cleaner: its schedule on an injected clock, its stop, and
// what one cleaning queues.
#include "dal/retention.h"

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "dal/alert_db.h"
#include "dal/dal.h"
#include "dal/main_db.h"
#include "dal/series_store.h"
#include "dal/sqlite.h"
#include "storage_fixture.h"
#include "../common/wait.h"
#include "util/clock.h"

namespace dal {
namespace {

using namespace std::chrono_literals;
using dal::testing::LogCapture;
using dal::testing::TempDir;

class DataDeleterTest : public ::testing::Test {
 protected:
  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
  std::atomic<int> cleanings_{0};
  LogCapture log_;
};

TEST_F(DataDeleterTest, CleansFiveMinutesAfterStartThenEveryTenMinutes) {
  DataDeleter d(180, clock_, [&] { ++cleanings_; });
  d.Start();
  EXPECT_TRUE(log_.Has("datadeleter: started, retain=180 days, will clean every 10m0s after 5m0s"));
  struct Step {
    std::chrono::seconds advance;
    int want;
  } steps[] = {{0s, 0}, {299s, 0}, {1s, 1}, {599s, 1}, {1s, 2}, {600s, 3}};
  for (const auto& s : steps) {
    clock_->Advance(s.advance);
    ASSERT_TRUE(clock_->AwaitSleepers());
    EXPECT_EQ(cleanings_.load(), s.want) << "after advancing " << s.advance.count() << "s";
  }
  d.Stop();
}

TEST_F(DataDeleterTest, StopBeforeFirstCleaningReturnsWithoutCleaning) {
  DataDeleter d(1, clock_, [&] { ++cleanings_; });
  d.Start();
  ASSERT_TRUE(clock_->AwaitSleepers());
  d.Stop();
  EXPECT_EQ(cleanings_.load(), 0);
  EXPECT_EQ(log_.Only({"datadeleter: stop requested", "datadeleter: stopped successfully"}),
            (std::vector<std::string>{"datadeleter: stop requested", "datadeleter: stopped successfully"}));
}

TEST_F(DataDeleterTest, StopWaitsForTheRunningCleaning) {
  std::promise<void> started, release;
  std::shared_future<void> releaseF = release.get_future().share();
  std::atomic<bool> cleaningDone{false};
  DataDeleter d(1, clock_, [&] {
    started.set_value();
    releaseF.wait();
    cleaningDone = true;
  });
  d.Start();
  ASSERT_TRUE(clock_->AwaitSleepers());
  clock_->Advance(300s);
  started.get_future().wait();
  std::atomic<bool> stopReturnedBeforeCleaningEnded{false};
  std::thread stopper([&] {
    d.Stop();
    stopReturnedBeforeCleaningEnded = !cleaningDone.load();
  });
  release.set_value();
  stopper.join();
  EXPECT_FALSE(stopReturnedBeforeCleaningEnded.load());
}

TEST_F(DataDeleterTest, TicksMissedDuringALongCleaningDoNotPileUp) {
  bool first = true;
  DataDeleter d(1, clock_, [&] {
    ++cleanings_;
    if (first) {
      first = false;
      clock_->Advance(600s);  // first cleaning at 5m ends at 15m: the grid starts here
    } else if (cleanings_ == 2) {
      clock_->Advance(2100s);  // tick at 25m runs until 60m: ticks at 35m, 45m, 55m missed
    }
  });
  d.Start();
  ASSERT_TRUE(clock_->AwaitSleepers());
  clock_->Advance(300s);
  ASSERT_TRUE(clock_->AwaitSleepers());
  EXPECT_EQ(cleanings_.load(), 1);
  clock_->Advance(600s);  // 25m: second cleaning, overruns to 60m
  ASSERT_TRUE(clock_->AwaitSleepers());
  EXPECT_EQ(cleanings_.load(), 3) << "one missed tick runs at once, the others are dropped";
  clock_->Advance(300s);  // 65m: the next tick of the grid
  ASSERT_TRUE(clock_->AwaitSleepers());
  EXPECT_EQ(cleanings_.load(), 4);
  d.Stop();
}

class DeleteDataTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(storage_.Start()); }
  void TearDown() override { storage_.Fini(); }
  void addEntry(std::uint64_t at) {
    models::AlertHistoryEntry e;
    e.At = at;
    e.Down = models::AlertHistoryEntry_Down{"web1", true};
    EXPECT_FALSE(storage_.Queues().PostAndWaitAlert([e](AlertDB& db) { return db.ReportEntry(e); }));
  }
  std::size_t entryCount() {
    auto [entries, err] = storage_.Queues().PostAndWaitAlert([](AlertDB& db) { return db.GetEntries(); });
    EXPECT_FALSE(err);
    return entries.size();
  }

  TempDir dir_;
  LogCapture log_;
  Storage storage_{{dir_.Path()}};
};

TEST_F(DeleteDataTest, PurgesAlertHistoryPastRetentionEvenWithoutSeries) {
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  addEntry(now - 3600);
  addEntry(now - 7200);
  deleteData(storage_.Queues(), storage_.SeriesFiles(), 5400);  // 1.5 hours
  EXPECT_EQ(entryCount(), 1u);
  EXPECT_FALSE(log_.HasPrefix("datadeleter: error"));
}

TEST_F(DeleteDataTest, PurgesSamplesAndHistoryWithSeriesPresent) {
  storage_.Queues().PostAndWait([](MainDB& db) {
    db.db().Exec("INSERT INTO source (name) VALUES ('web1'); INSERT INTO series (source, metric) VALUES ('web1','cpu')");
  });
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  SeriesStore& files = storage_.SeriesFiles();
  files.Put(1, now - 7200, 1);
  files.Put(1, now - 60, 2);
  files.Flush(1);
  addEntry(now - 7200);
  deleteData(storage_.Queues(), files, 3600);
  EXPECT_EQ(entryCount(), 0u);
  EXPECT_FALSE(log_.HasPrefix("datadeleter: error"));
  // The purge is queued to the series' writer: the old sample goes soon after.
  std::vector<Datapoint> points;
  EXPECT_TRUE(korvane_test::WaitUntil([&] { return !files.Get(1, 1, now, &points) && points.size() == 1; }));
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].Value, 2);
}

// A read of the server itself holding a series file past the writer's 50 ms
// (a starved thread on a busy machine) makes the purge wait for it instead
// of leaving the file to the next retention pass: the pending lock the purge
// holds meanwhile lets no new read start, so the current one ends. The test
// holds its read well past the writer's bound; a purge that gave up says so.
TEST_F(DeleteDataTest, APurgeWaitsForAReadOfTheServerItself) {
  storage_.Queues().PostAndWait([](MainDB& db) {
    db.db().Exec("INSERT INTO source (name) VALUES ('web1'); INSERT INTO series (source, metric) VALUES ('web1','cpu')");
  });
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  SeriesStore& files = storage_.SeriesFiles();
  files.Put(1, now - 7200, 1);
  files.Put(1, now - 60, 2);
  files.Flush(1);
  // A read as the store's own are made (series_reads.cpp), at the path they use.
  const std::string path = std::filesystem::canonical(dir_.Path()).string() + "/01/00001.db";
  auto openRead = [&](sqlite::SqlError* err) {
    using Read = sqlite::OpenOptions::ReadAccess;
    std::error_code ec;
    sqlite::OpenOptions how;
    how.oneThread = true;
    how.plainPath = true;
    how.regexp = false;
    how.read = std::filesystem::file_size(path + "-wal", ec) == 0 || ec ? Read::kWithoutJournal
               : std::filesystem::exists(path + "-shm")                 ? Read::kShared
                                                                        : Read::kExclusive;
    sqlite::Database db = sqlite::Database::Open(path, err, how);
    if (!*err) *err = db.Exec("BEGIN; SELECT count(*) FROM datapoints");
    return db;
  };
  sqlite::SqlError err;
  sqlite::Database held = openRead(&err);  // its transaction holds the file
  ASSERT_FALSE(err) << err.message;
  deleteData(storage_.Queues(), files, 3600);
  const auto gaveUp = [&] { return log_.HasPrefix("tsdb: purge failed"); };
  // The purge waits for the read once no new read gets in.
  ASSERT_TRUE(korvane_test::WaitUntil([&] {
    sqlite::SqlError probe;
    (void)openRead(&probe);
    return probe.PrimaryCode() == 5 /* SQLITE_BUSY */ || gaveUp();
  }));
  EXPECT_FALSE(korvane_test::WaitUntil(gaveUp, 500ms)) << "the purge gave up while the server's own read held the file";
  held.Close();
  std::vector<Datapoint> points;
  EXPECT_TRUE(korvane_test::WaitUntil([&] { return !files.Get(1, 1, now, &points) && points.size() == 1; }));
  EXPECT_FALSE(gaveUp());
  for (const std::string& line : log_.Lines()) EXPECT_EQ(line.find("is locked"), std::string::npos) << line;
}

TEST_F(DeleteDataTest, FailedSeriesQueryEndsTheCycleWithoutPurgingHistory) {
  storage_.Queues().PostAndWait([](MainDB& db) { db.db().Exec("DROP TABLE series"); });
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  addEntry(now - 7200);
  deleteData(storage_.Queues(), storage_.SeriesFiles(), 3600);
  EXPECT_TRUE(log_.Has("datadeleter: error while querying list of series ids, this cycle fails"));
  EXPECT_EQ(entryCount(), 1u);
}

}  // namespace
}  // namespace dal

namespace dal {
namespace {

TEST(DataDeleterOnRealTime, StartsAndStopsPromptly) {
  dal::testing::LogCapture log;
  dal::testing::TempDir dir;
  Storage storage({dir.Path()});
  EXPECT_FALSE(storage.StartDataDeleter(180));
  storage.StopDataDeleter();
  EXPECT_EQ(log.Only({"datadeleter: started, retain=180 days, will clean every 10m0s after 5m0s",
                      "datadeleter: stop requested", "datadeleter: stopped successfully"})
                .size(),
            3u);
}

}  // namespace
}  // namespace dal
