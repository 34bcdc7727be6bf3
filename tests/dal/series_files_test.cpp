#include "dal/series_files.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include "../common/temp_tree.h"
#include "dal/errors.h"
#include "util/clock.h"
#include "util/log.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dal::Datapoint;

using ManualClock = util::ManualClock;

bool hasLine(const std::string& line) {
  auto lines = util::log::Captured();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Waits (up to 10 s) for an asynchronous outcome of the worker.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class SeriesFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<ManualClock>(std::int64_t{1'000'000});
    store_ = std::make_unique<dal::SeriesStore>(dal::SeriesStoreOptions{dir_, true, clock_});
    util::log::StartCapture();
    ASSERT_FALSE(store_->Start());
  }
  void TearDown() override {
    store_.reset();
    util::log::StopCapture();
  }

  // Reads a series through a second, unstarted store on the same directory,
  // so that it also works after the first one stopped.
  std::vector<Datapoint> read(std::uint64_t id, std::uint64_t from = 1,
                              std::uint64_t to = std::numeric_limits<std::uint64_t>::max()) {
    dal::SeriesStore reader({dir_, false, clock_});
    std::vector<Datapoint> out;
    EXPECT_FALSE(reader.Get(id, from, to, &out)) << "series " << id;
    return out;
  }
  // Waits until the worker has written the sample at ts into series id.
  bool waitForSample(std::uint64_t id, std::uint64_t ts) {
    return eventually([&] { return !read(id, ts, ts + 1).empty(); });
  }
  bool fileExists(std::uint64_t id) { return fs::exists(store_->Path(id)); }

  korvane_test::TempTree tree_{"korvane-series"};
  const std::string dir_ = tree_.Path() + "/";
  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<dal::SeriesStore> store_;
};

TEST(SeriesFilePath, SpreadsOverHundredDirectories) {
  struct Case {
    std::uint64_t id;
    const char* want;
  } cases[] = {
      {7, "db/07/00007.db"},    {123, "db/23/00123.db"}, {100000, "db/00/100000.db"},
      {1234567, "db/67/1234567.db"}, {5, "db/05/00005.db"},  {105, "db/05/00105.db"},
      {205, "db/05/00205.db"},
  };
  for (const auto& c : cases) EXPECT_EQ(dal::getDBFullPath("db/", c.id), c.want) << c.id;
}

TEST_F(SeriesFilesTest, FirstValueOfASecondWins) {
  store_->Put(7, 100, 1.5);
  store_->Put(7, 100, 2.5);
  store_->Put(7, 101, 3.5);
  ASSERT_TRUE(waitForSample(7, 101));
  auto got = read(7);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Timestamp, 100u);
  EXPECT_EQ(got[0].Value, 1.5);
  EXPECT_EQ(got[1].Value, 3.5);
  for (const auto& line : util::log::Captured()) EXPECT_EQ(line.find("put failed"), std::string::npos) << line;
  EXPECT_TRUE(fs::exists(dir_ + "07/00007.db"));
}

TEST_F(SeriesFilesTest, ReadsAHalfOpenRange) {
  for (std::uint64_t t = 100; t <= 104; ++t) store_->Put(3, t, static_cast<double>(t));
  ASSERT_TRUE(waitForSample(3, 104));
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::uint64_t from, to;
    std::vector<std::uint64_t> want;
  } cases[] = {
      {"lower bound in, upper bound out", 101, 103, {101, 102}},
      {"from equal to to", 102, 102, {}},
      {"from above to", 104, 101, {}},
      {"upper end of the time range", 1, kMax, {100, 101, 102, 103, 104}},
      {"from beyond signed times", std::uint64_t{1} << 63, kMax, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> got;
    for (const auto& dp : read(3, c.from, c.to)) got.push_back(dp.Timestamp);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(SeriesFilesTest, ReadOfAMissingSeriesCreatesItEmpty) {
  ASSERT_FALSE(fileExists(42));
  std::vector<Datapoint> out = {{1, 1}};
  EXPECT_FALSE(store_->Get(42, 1, 1000, &out));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(fileExists(42));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store_->Path(42).c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "SELECT ts, val FROM datapoints", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST_F(SeriesFilesTest, NaNIsStoredAndReadBackAsNaN) {
  store_->Put(11, 500, std::numeric_limits<double>::quiet_NaN());
  store_->Put(11, 501, 4);
  ASSERT_TRUE(waitForSample(11, 501));
  auto got = read(11);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::isnan(got[0].Value));
  EXPECT_EQ(got[1].Value, 4);
}

// The worker's first put of a new series and a read of it on another thread
// both create the file; neither may fail on the other's lock.
TEST_F(SeriesFilesTest, FirstPutAndReadOfANewSeriesDoNotCollide) {
  std::vector<Datapoint> out;
  for (std::uint64_t id = 1000; id < 1100; ++id) {
    store_->Put(id, 100, 1);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(store_->Get(id, 1, 1000, &out)) << id;
  }
  store_->Stop();
  std::size_t stored = 0;
  for (std::uint64_t id = 1000; id < 1100; ++id) stored += read(id).size();
  EXPECT_EQ(stored, 100u);
  for (const auto& line : util::log::Captured()) EXPECT_EQ(line.find("error initing"), std::string::npos) << line;
}

TEST_F(SeriesFilesTest, MissingStorageDirectoryFailsWithTheSystemError) {
  dal::SeriesStore bad({dir_ + "absent/", false, clock_});
  std::vector<Datapoint> out;
  util::Error err = bad.Get(8, 1, 10, &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "mkdir " + dir_ + "absent/08: no such file or directory");
  EXPECT_TRUE(hasLine("tsdb: error creating path [" + dir_ + "absent/08]: " + err.Message()));
}

TEST_F(SeriesFilesTest, FailingPutsWriteAFewLinesAndACount) {
  // A folder where series 7's file belongs: every put to it fails, as on a
  // full disk. The store's clock stands still, so all fall in one period.
  fs::create_directories(store_->Path(7));
  for (std::uint64_t t = 0; t < 1000; ++t) store_->Put(7, 1000 + t, 1);
  store_->Put(8, 1000, 1);
  ASSERT_TRUE(waitForSample(8, 1000));
  store_.reset();
  std::size_t failures = 0;
  for (const auto& l : util::log::Captured()) failures += l.rfind("cannot open ts db at [" + dir_ + "07/00007.db]", 0) == 0;
  EXPECT_EQ(failures, 5u);
  EXPECT_TRUE(hasLine("tsdb: 995 similar lines suppressed"));
}

TEST_F(SeriesFilesTest, PurgeRemovesSamplesAtAndBeforeTheCutoff) {
  const std::uint64_t now = 1'000'000, retention = 1000;
  for (std::uint64_t t : {now - retention - 1, now - retention, now - retention + 1}) store_->Put(5, t, 1);
  ASSERT_TRUE(waitForSample(5, now - retention + 1));
  EXPECT_FALSE(store_->Purge({5, 6}, retention));
  ASSERT_TRUE(eventually([&] { return read(5).size() == 1; }));
  EXPECT_EQ(read(5)[0].Timestamp, now - retention + 1);
  EXPECT_TRUE(eventually([&] { return hasLine("tsdb: purged 2 records in series 5"); }));
  EXPECT_TRUE(eventually([&] { return fileExists(6); })) << "a purge of a series without file creates it";
  EXPECT_TRUE(fileExists(5)) << "a purge never removes the file";
}

TEST_F(SeriesFilesTest, PurgeReachingBackBeforeTheEpochKeepsEverySample) {
  const std::uint64_t now = 1'000'000;
  store_->Put(5, 0, 1);
  store_->Put(5, 10, 2);
  EXPECT_FALSE(store_->Purge({5}, now + 1));
  store_->Stop();  // runs the purge
  EXPECT_EQ(read(5, 0).size(), 2u);
}

TEST_F(SeriesFilesTest, PurgeRefusesBadInput) {
  EXPECT_EQ(store_->Purge({5}, 0), dal::ErrBadInput);
  EXPECT_EQ(store_->Purge({}, 100), dal::ErrBadInput);
  EXPECT_TRUE(hasLine("tsdb: Purge: bad input"));
  store_->Stop();
  EXPECT_FALSE(fileExists(5)) << "nothing was queued";
}

TEST_F(SeriesFilesTest, DelayedDeletionRemovesTheFileAfterTheDelay) {
  store_->Put(9, 100, 1);
  ASSERT_TRUE(waitForSample(9, 100));
  EXPECT_FALSE(store_->DeleteAfterDelay({9, 77}, 120s));
  EXPECT_TRUE(hasLine("tsdb: scheduling 2 series for deletion after 2m0s"));
  clock_->Advance(119s);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fileExists(9)) << "still there before 120 s";
  clock_->Advance(1s);
  EXPECT_TRUE(eventually([&] { return !fileExists(9); }));
  EXPECT_TRUE(eventually([&] { return hasLine("tsdb: removed datapoint db for id 77"); }))
      << "a missing file counts as removed";
  EXPECT_TRUE(hasLine("tsdb: removed datapoint db for id 9"));
  EXPECT_TRUE(fs::exists(dir_ + "09")) << "the directory stays";
}

TEST_F(SeriesFilesTest, DelayedDeletionIsDroppedWhenTheStoreStopsFirst) {
  store_->Put(9, 100, 1);
  ASSERT_TRUE(waitForSample(9, 100));
  EXPECT_FALSE(store_->DeleteAfterDelay({9}, 120s));
  store_->Stop();
  clock_->Advance(121s);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fileExists(9));
  EXPECT_FALSE(hasLine("tsdb: removed datapoint db for id 9"));
}

TEST_F(SeriesFilesTest, StopRunsEverythingQueuedBeforeIt) {
  // 50 samples over 10 series, queued faster than the worker writes them.
  for (std::uint64_t t = 0; t < 5; ++t) {
    for (std::uint64_t id = 1; id <= 10; ++id) store_->Put(id, 1000 + t, static_cast<double>(t));
  }
  // Then a purge of each series' first sample (the clock stands at 1000000).
  std::vector<std::uint64_t> ids = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_FALSE(store_->Purge(ids, 1'000'000 - 1000));
  store_->Stop();
  std::size_t total = 0;
  for (std::uint64_t id = 1; id <= 10; ++id) total += read(id).size();
  EXPECT_EQ(total, 40u);
  auto lines = util::log::Captured();
  auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
  EXPECT_LT(at("tsdb: ready"), at("tsdb: stop requested"));
  EXPECT_LT(at("tsdb: stop requested"), at("tsdb: stopped successfully"));
  EXPECT_TRUE(hasLine("tsdb: worker exiting"));
}

TEST_F(SeriesFilesTest, AfterTheStopWorkIsRefused) {
  store_->Stop();
  store_->Put(4, 100, 1);
  EXPECT_TRUE(hasLine("tsdb: WARNING: ignoring put received during shutdown"));
  std::vector<Datapoint> out;
  EXPECT_EQ(store_->Get(4, 1, 200, &out), dal::ErrShutdown);
  EXPECT_TRUE(hasLine("tsdb: WARNING: failing get received during shutdown"));
  EXPECT_EQ(store_->Purge({4}, 10), dal::ErrShutdown);
  EXPECT_TRUE(hasLine("tsdb: WARNING: failing purge received during shutdown"));
  EXPECT_EQ(store_->DeleteAfterDelay({4}, 120s), dal::ErrShutdown);
  EXPECT_TRUE(hasLine("tsdb: WARNING: failing delete async received during shutdown"));
  EXPECT_FALSE(fileExists(4));
}

TEST_F(SeriesFilesTest, ProcessWideStoreUsesTheGivenDirectory) {
  ASSERT_FALSE(dal::initTSDB({dir_}));
  dal::PutDatapoint(12, 300, 6);
  ASSERT_TRUE(waitForSample(12, 300));
  std::vector<Datapoint> out;
  EXPECT_FALSE(dal::GetDatapoints(12, 1, 1000, &out));
  EXPECT_EQ(out.size(), 1u);
  dal::finiTSDB();
  EXPECT_EQ(dal::GetDatapoints(12, 1, 1000, &out), dal::ErrShutdown);
}

}  // namespace
