#include "dal/series_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "../common/temp_tree.h"
#include "../common/wait.h"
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

// Runs f on a thread of its own and waits for it up to limit. A blocked
// thread cannot be taken back, so a hang ends the process with a line naming
// what hung, instead of stalling the whole run until its time-out.
template <typename F>
void returnsWithin(std::chrono::seconds limit, const char* what, F f) {
  std::packaged_task<void()> task(std::move(f));
  auto done = task.get_future();
  std::thread t(std::move(task));
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return within %lld s\n", what, static_cast<long long>(limit.count()));
    std::abort();
  }
  t.join();
  done.get();
}

constexpr std::chrono::milliseconds kAnHour = std::chrono::hours(1);
constexpr std::uint64_t kAllTime = std::numeric_limits<std::uint64_t>::max();

class SeriesFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<ManualClock>(std::int64_t{1'000'000});
    store_ = std::make_unique<dal::SeriesStore>(options());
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

  // The fixture's store options: its directory, debug lines, its clock.
  dal::SeriesStoreOptions options() { return {dir_, true, clock_}; }
  // The same with both hold times set to hold.
  dal::SeriesStoreOptions holding(std::chrono::milliseconds hold) {
    dal::SeriesStoreOptions o = options();
    o.hold = hold;
    o.holdUncached = hold;
    return o;
  }
  // Replaces the running store by a started one of o.
  void restart(dal::SeriesStoreOptions o) {
    store_.reset();
    store_ = std::make_unique<dal::SeriesStore>(std::move(o));
    ASSERT_FALSE(store_->Start());
  }

  // The rows of series id's file, read with the plain sqlite3 API (no store
  // involved); empty when the file is missing. The connection, the last one
  // on the file, removes its journal when it closes: look for leftover
  // journals before reading. While a writer may be creating the file, pass
  // whileWritten: a file without its table yet then reads as empty.
  std::vector<std::pair<std::int64_t, double>> rowsOnDisk(std::uint64_t id, bool whileWritten = false,
                                                         const std::string& dir = {}) {
    std::vector<std::pair<std::int64_t, double>> rows;
    const std::string path = dal::getDBFullPath(dir.empty() ? dir_ : dir, id);
    if (!fs::exists(path)) return rows;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << path;
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    const int rc = sqlite3_prepare_v2(db, "SELECT ts, val FROM datapoints ORDER BY ts", -1, &st, nullptr);
    if (!whileWritten) {
      EXPECT_EQ(rc, SQLITE_OK) << path << ": " << sqlite3_errmsg(db);
    }
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      rows.emplace_back(sqlite3_column_int64(st, 0), sqlite3_column_double(st, 1));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  }
  // PRAGMA integrity_check of series id's file, through the plain sqlite3 API.
  std::string integrityOf(std::uint64_t id, const std::string& dir = {}) {
    sqlite3* db = nullptr;
    std::string result = "cannot open";
    const std::string path = dal::getDBFullPath(dir.empty() ? dir_ : dir, id);
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
      if (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
        result = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return result;
  }
  // The write-ahead journals and shared indexes left in the storage directory.
  std::vector<std::string> leftoverJournals() {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with("-wal") || name.ends_with("-shm")) found.push_back(e.path().string());
    }
    return found;
  }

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

// A read makes no directory (series_reads_test.cpp has the rest); a put
// fails with the system's error.
TEST_F(SeriesFilesTest, MissingStorageDirectoryReadsEmptyAndFailsPutsWithTheSystemError) {
  dal::SeriesStore bad({dir_ + "absent/", false, clock_});
  std::vector<Datapoint> out = {{1, 1}};
  EXPECT_FALSE(bad.Get(8, 1, 10, &out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(fs::exists(dir_ + "absent"));
  ASSERT_FALSE(bad.Start());
  bad.Put(8, 5, 1);
  bad.Stop();
  const std::string want = "tsdb: error creating path [" + dir_ + "absent/08]: mkdir " + dir_ +
                           "absent/08: no such file or directory";
  auto lines = util::log::Captured();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(want) != std::string::npos; }))
      << want;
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

// A purge opens only a file that may hold samples at or before its cut-off:
// the writer knows each file's oldest sample once it has opened the file.
TEST_F(SeriesFilesTest, PurgeOpensOnlyFilesWithSamplesAtOrBeforeTheCutoff) {
  const std::uint64_t now = 1'000'000, retention = 1000;
  auto purge = [&](std::vector<std::uint64_t> ids) {
    EXPECT_FALSE(store_->Purge(ids, retention));
    for (std::uint64_t id : ids) store_->Flush(id);  // the purges queued before are done
  };
  store_->Put(5, now - 10, 1);
  store_->Put(6, now - 5000, 1);
  store_->Flush(5);
  store_->Flush(6);
  auto opens = store_->FileOpens();
  purge({5, 6});
  EXPECT_EQ(store_->FileOpens() - opens, 1u) << "series 5 has nothing that old";
  EXPECT_TRUE(read(6).empty());
  EXPECT_EQ(read(5).size(), 1u);

  // A sample older than the cut-off written since is purged.
  store_->Put(5, now - 2000, 2);
  store_->Flush(5);
  purge({5});
  EXPECT_EQ(read(5).size(), 1u);
  // As is the series once its samples reach the cut-off.
  clock_->Advance(2000s);
  purge({5});
  EXPECT_TRUE(read(5).empty());

  // A restarted store does not know the oldest samples: it opens the file.
  store_->Put(7, now + 1500, 1);
  store_->Flush(7);
  restart(options());
  opens = store_->FileOpens();
  purge({7});
  EXPECT_EQ(store_->FileOpens() - opens, 1u);
  EXPECT_EQ(read(7).size(), 1u);
  purge({7});
  EXPECT_EQ(store_->FileOpens() - opens, 1u) << "known since the first purge";
}

// A purge writes first only the held samples it would remove; the others
// keep their time (the retention pass purges every series: writing what
// each holds would open the files of all series holding samples at once).
TEST_F(SeriesFilesTest, PurgeWritesFirstOnlyTheHeldSamplesItRemoves) {
  restart(holding(3600s));  // nothing is written before its time unless asked
  const std::uint64_t now = 1'000'000, retention = 1000;
  // Series 9 has the writer of series 5 (ids by four writers): its flush,
  // queued after a purge of 5, returns once that purge is done.
  auto purge5 = [&] {
    EXPECT_FALSE(store_->Purge({5}, retention));
    store_->Flush(9);
  };
  store_->Put(5, now - 10, 1);
  store_->Flush(5);
  store_->Put(5, now - 5, 2);
  purge5();
  EXPECT_EQ(read(5).size(), 1u) << "the newer held sample was written by the purge";

  store_->Put(5, now - 2000, 3);  // older than the cut-off
  purge5();
  std::vector<std::uint64_t> times;
  for (const auto& p : read(5)) times.push_back(p.Timestamp);
  EXPECT_EQ(times, (std::vector<std::uint64_t>{now - 10, now - 5})) << "held samples written, then the old one purged";
  EXPECT_TRUE(hasLine("tsdb: purged 1 records in series 5"));

  store_->Put(5, now - 1, 4);
  store_->Stop();
  EXPECT_EQ(read(5).size(), 3u) << "what stays held is written at the stop";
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

// ---- Held samples: reads, the stop, deletions and purges see them ----

TEST_F(SeriesFilesTest, ReadSeesHeldSamplesAtOnce) {
  restart(holding(kAnHour));
  for (std::uint64_t t = 100; t < 110; ++t) store_->Put(7, t, static_cast<double>(t));
  store_->PutBatch({{8, 100, 80}, {7, 110, 110}, {7, 110, -1}});
  ASSERT_TRUE(rowsOnDisk(7).empty()) << "held for an hour: nothing written before the read";
  std::vector<Datapoint> out;
  ASSERT_FALSE(store_->Get(7, 1, kAllTime, &out));
  ASSERT_EQ(out.size(), 11u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].Timestamp, 100 + i);
    EXPECT_EQ(out[i].Value, static_cast<double>(100 + i)) << "the first value of a second wins";
  }
  // Samples put after a read are held again and seen by the next read.
  store_->Put(7, 111, 111);
  ASSERT_FALSE(store_->Get(7, 111, 112, &out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Value, 111);
  ASSERT_FALSE(store_->Get(8, 1, kAllTime, &out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Value, 80);
}

TEST_F(SeriesFilesTest, StopWritesEveryHeldSample) {
  restart(holding(kAnHour));
  // 12 series over the four writers, 30 seconds each, every second put twice
  // (Put, then PutBatch with another value): the first value must win.
  constexpr std::uint64_t kSeries = 12, kSeconds = 30;
  std::vector<dal::SeriesSample> again;
  for (std::uint64_t id = 1; id <= kSeries; ++id) {
    for (std::uint64_t t = 0; t < kSeconds; ++t) {
      store_->Put(id, 1000 + t, static_cast<double>(id * 100 + t));
      again.push_back({id, 1000 + t, -1});
    }
  }
  store_->PutBatch(again);
  ASSERT_TRUE(rowsOnDisk(1).empty()) << "held for an hour: nothing written before the stop";
  store_->Stop();
  EXPECT_EQ(leftoverJournals(), std::vector<std::string>{});
  for (std::uint64_t id = 1; id <= kSeries; ++id) {
    auto rows = rowsOnDisk(id);
    ASSERT_EQ(rows.size(), kSeconds) << "series " << id;
    for (std::uint64_t t = 0; t < kSeconds; ++t) {
      EXPECT_EQ(rows[t].first, static_cast<std::int64_t>(1000 + t)) << "series " << id;
      EXPECT_EQ(rows[t].second, static_cast<double>(id * 100 + t)) << "series " << id << " second " << t;
    }
  }
}

TEST_F(SeriesFilesTest, SeriesGatheringManySamplesIsWrittenWithoutWaitingForItsTime) {
  restart(holding(kAnHour));
  // Series 3 and 7 share a writer; 7 reaches 512 held samples after 3's 511 were queued.
  for (std::uint64_t t = 0; t < 511; ++t) store_->Put(3, 1000 + t, 1);
  for (std::uint64_t t = 0; t < 512; ++t) store_->Put(7, 1000 + t, 1);
  EXPECT_TRUE(eventually([&] { return rowsOnDisk(7, true).size() == 512; }));
  EXPECT_TRUE(rowsOnDisk(3).empty()) << "511 samples wait for their time";
}

TEST_F(SeriesFilesTest, DeletionOfAHeldSeriesRemovesItsFileForGood) {
  struct Case {
    const char* name;
    std::size_t writers, openFiles;
    bool writtenBefore;  // some samples written (and the file opened) before more are held
  } cases[] = {
      {"only held samples", 4, 0, false},
      {"file open in the cache, more samples held", 4, 0, true},
      {"cache full of a file in use: written through a passing file", 1, 1, true},
  };
  std::uint64_t id = 9;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dal::SeriesStoreOptions o = holding(kAnHour);
    o.writers = c.writers;
    o.openFiles = c.openFiles;
    restart(o);
    util::log::StartCapture();
    id += 100;
    const std::uint64_t neighbour = id + 4;  // same writer, not deleted
    std::vector<Datapoint> out;
    store_->Put(neighbour, 100, 1);
    if (c.writtenBefore) {
      ASSERT_FALSE(store_->Get(neighbour, 1, kAllTime, &out));  // takes the one cache place
      store_->Put(id, 99, 1);
      ASSERT_FALSE(store_->Get(id, 1, kAllTime, &out));
      ASSERT_TRUE(fileExists(id));
    }
    store_->Put(id, 100, 1);
    store_->Put(id, 101, 2);
    EXPECT_FALSE(store_->DeleteAfterDelay({id}, 0s));
    ASSERT_TRUE(eventually([&] { return hasLine(fmt::format("tsdb: removed datapoint db for id {}", id)); }));
    EXPECT_FALSE(fileExists(id));
    store_->Stop();
    EXPECT_FALSE(fileExists(id)) << "held samples written after the removal";
    EXPECT_EQ(leftoverJournals(), std::vector<std::string>{});
    EXPECT_EQ(rowsOnDisk(neighbour).size(), 1u);
  }
}

TEST_F(SeriesFilesTest, PurgeOfAHeldSeriesRemovesTheHeldOldSamplesToo) {
  restart(holding(kAnHour));
  const std::uint64_t now = 1'000'000, retention = 1000;
  std::vector<Datapoint> out;
  store_->Put(5, now - 5000, 1);
  ASSERT_FALSE(store_->Get(5, 1, kAllTime, &out));  // written
  for (std::uint64_t t : {now - 2000, now - retention, now - retention + 1, now}) store_->Put(5, t, 2);
  EXPECT_FALSE(store_->Purge({5}, retention));
  // The read comes after the purge: it sees its outcome at once.
  ASSERT_FALSE(store_->Get(5, 1, kAllTime, &out));
  std::vector<std::uint64_t> times;
  for (const auto& dp : out) times.push_back(dp.Timestamp);
  EXPECT_EQ(times, (std::vector<std::uint64_t>{now - retention + 1, now}));
  EXPECT_TRUE(hasLine("tsdb: purged 3 records in series 5"));
  store_->Stop();
  EXPECT_EQ(rowsOnDisk(5).size(), 2u);
}

// ---- A cache smaller than the fleet ----

TEST_F(SeriesFilesTest, CacheSmallerThanTheFleetStoresEverySampleOnceInItsFile) {
  struct Case {
    const char* name;
    std::chrono::milliseconds hold;
  } cases[] = {
      {"written as soon as they come", 0ms},
      {"held for an hour: written by reads and the stop", kAnHour},
  };
  constexpr std::uint64_t kSeries = 10, kRounds = 30;
  std::uint64_t base = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dal::SeriesStoreOptions o = holding(c.hold);
    o.writers = 2;
    o.openFiles = 2;  // one file a writer, five series each
    restart(o);
    util::log::StartCapture();
    ASSERT_EQ(store_->OpenFilesLimit(), 2u);
    base += 100;
    std::mt19937 rng(static_cast<std::uint32_t>(base));
    std::vector<Datapoint> out;
    for (std::uint64_t r = 0; r < kRounds; ++r) {
      for (std::uint64_t id = base; id < base + kSeries; ++id) {
        store_->Put(id, 1000 + r, static_cast<double>(id * 1000 + r));
      }
      for (int k = 0; k < 3; ++k) {
        const std::uint64_t id = base + rng() % kSeries;
        ASSERT_FALSE(store_->Get(id, 1, kAllTime, &out));
        ASSERT_EQ(out.size(), r + 1) << "series " << id << " round " << r;
        EXPECT_EQ(out.back().Value, static_cast<double>(id * 1000 + r));
      }
    }
    store_->Stop();
    EXPECT_EQ(leftoverJournals(), std::vector<std::string>{});
    for (std::uint64_t id = base; id < base + kSeries; ++id) {
      auto rows = rowsOnDisk(id);
      ASSERT_EQ(rows.size(), kRounds) << "series " << id;
      for (std::uint64_t r = 0; r < kRounds; ++r) {
        EXPECT_EQ(rows[r], std::make_pair(static_cast<std::int64_t>(1000 + r), static_cast<double>(id * 1000 + r)))
            << "series " << id;
      }
    }
    for (const auto& line : util::log::Captured()) {
      EXPECT_EQ(line.find("put failed"), std::string::npos) << line;
      EXPECT_EQ(line.find("ts db"), std::string::npos) << line;
    }
  }
}

// A full cache gives the place of its least recently used file to the file
// being written: a working set smaller than the cache stays open while each
// round's newcomer takes the place of the last one's, so each file of the
// working set is opened once.
TEST_F(SeriesFilesTest, FullCacheEvictsTheLeastRecentlyUsedFile) {
  dal::SeriesStoreOptions o = holding(kAnHour);
  o.writers = 1;
  o.openFiles = 4;
  o.idleEvict = 0ms;  // any file kept open gives its place at once
  restart(o);
  const std::vector<std::uint64_t> working{1, 2, 3};
  constexpr std::uint64_t kRounds = 6;
  auto write = [&](std::uint64_t id, std::uint64_t ts) {
    store_->Put(id, ts, 1.0);
    store_->Flush(id);  // written now, in this order
  };
  for (std::uint64_t r = 0; r < kRounds; ++r) {
    for (std::uint64_t id : working) write(id, 1000 + r);
    write(100 + r, 1000 + r);
  }
  EXPECT_EQ(store_->FileOpens(), working.size() + kRounds);
  store_->Stop();
  for (std::uint64_t id : working) EXPECT_EQ(rowsOnDisk(id).size(), kRounds) << "series " << id;
}

// A file opened for one write keeps its emptied journal between writes; the
// store removes those journals at stop and with their series, whichever way
// its directory is named, and makes a series directory removed behind its
// back afresh.
TEST_F(SeriesFilesTest, JournalsKeptBetweenWritesGoAtStopAndWithTheirSeries) {
  fs::create_directories(tree_.Path() + "/real");
  fs::create_symlink(tree_.Path() + "/real", tree_.Path() + "/link");
  struct Case {
    const char* name;
    std::string directory;  // as the store is given it
  } cases[] = {
      {"absolute", tree_.Path() + "/real/"},
      {"relative to the working directory", fs::relative(tree_.Path() + "/real", fs::current_path()).string() + "/"},
      {"through a link", tree_.Path() + "/link/"},
  };
  std::uint64_t base = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dal::SeriesStoreOptions o = holding(0ms);
    o.directory = c.directory;
    o.writers = 1;
    o.openFiles = 1;  // the first series is kept open, the others are written once and closed
    restart(o);
    base += 100;
    const std::string real = tree_.Path() + "/real/";
    auto journal = [&](std::uint64_t id) { return dal::getDBFullPath(real, id) + "-wal"; };
    auto stored = [&](std::uint64_t id, std::uint64_t ts) {
      std::vector<Datapoint> out;
      dal::SeriesStore reader({real, false, clock_});
      return !reader.Get(id, ts, ts + 1, &out) && out.size() == 1;
    };
    for (std::uint64_t ts = 1000; ts < 1003; ++ts) {
      for (std::uint64_t id = base; id < base + 4; ++id) {
        store_->Put(id, ts, static_cast<double>(id));
        store_->Flush(id);
      }
    }
    // (Before any read: a reader's connection, the last on the file, removes the journal.)
    ASSERT_TRUE(fs::exists(journal(base + 1))) << "a file written once at a time keeps its journal";
    EXPECT_EQ(fs::file_size(journal(base + 1)), 0u) << "emptied into the file";
    for (std::uint64_t id = base; id < base + 4; ++id) ASSERT_TRUE(stored(id, 1002)) << "series " << id;

    // A removed series takes its kept journal with it.
    ASSERT_FALSE(store_->DeleteAfterDelay({base + 2}, 0s));
    ASSERT_TRUE(eventually([&] { return !fs::exists(dal::getDBFullPath(real, base + 2)); }));
    EXPECT_FALSE(fs::exists(journal(base + 2)));

    // A series directory removed behind the store's back is made again.
    fs::remove_all(fmt::format("{}{:02}", real, (base + 3) % 100));
    store_->Put(base + 3, 2000, 7.0);
    store_->Flush(base + 3);
    EXPECT_TRUE(stored(base + 3, 2000));
    // And a file removed with its directory left.
    fs::remove(dal::getDBFullPath(real, base + 3));
    fs::remove(journal(base + 3));
    store_->Put(base + 3, 2001, 8.0);
    store_->Flush(base + 3);
    EXPECT_TRUE(stored(base + 3, 2001));

    store_->Stop();
    for (const auto& e : fs::recursive_directory_iterator(real)) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.ends_with("-wal") || name.ends_with("-shm")) << e.path();
    }
    for (std::uint64_t id : {base, base + 1, base + 3}) EXPECT_EQ(integrityOf(id, real), "ok") << "series " << id;
    EXPECT_EQ(rowsOnDisk(base + 1, false, real).size(), 3u);
  }
}

// A new series file is made set up (from an image, or by the set-up script
// when an empty file is in the way) without a rollback journal made and
// removed on the way: a fleet's first round would create and free one inode
// per series. Every way gives the same schema, page size and journal mode,
// and files already holding pages keep their samples.
TEST_F(SeriesFilesTest, NewFilesAreSetUpWithoutARollbackJournal) {
  struct Case {
    const char* name;
    std::size_t openFiles;  // 1: the series below the first is written once and closed
    bool emptyFileLeft;     // an empty file is at the path before the first write
  } cases[] = {
      {"kept open", 64, false},
      {"written once and closed", 1, false},
      {"an empty file left at its path", 64, true},
  };
  std::uint64_t base = 0;
  std::set<std::string> schemas;  // of every file made, however it was made
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dal::SeriesStoreOptions o = holding(0ms);
    o.writers = 1;
    o.openFiles = c.openFiles;
    restart(o);
    base += 200;  // the same directory (id % 100) for every id below
    const std::string sub = fmt::format("{}{:02}", dir_, base % 100);
    fs::create_directories(sub);
    const std::uint64_t ids[] = {base, base + 100};
    if (c.emptyFileLeft) {
      for (std::uint64_t id : ids) std::fclose(std::fopen(store_->Path(id).c_str(), "w"));
    }
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(::inotify_add_watch(fd, sub.c_str(), IN_CREATE), 0);
    for (std::uint64_t ts = 1000; ts < 1002; ++ts) {
      for (std::uint64_t id : ids) {
        store_->Put(id, ts, 1.5);
        store_->Flush(id);
      }
    }
    std::vector<std::string> made;
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->len > 0) made.emplace_back(e->name);
        p += sizeof(inotify_event) + e->len;
      }
    }
    ::close(fd);
    for (const std::string& name : made) EXPECT_FALSE(name.ends_with("-journal")) << name;
    EXPECT_FALSE(made.empty()) << "the watch saw the files made";
    for (std::uint64_t id : ids) {
      EXPECT_EQ(rowsOnDisk(id).size(), 2u) << "series " << id;
      EXPECT_EQ(integrityOf(id), "ok") << "series " << id;
    }
    // Read back by a store started afresh, which sets each file up once
    // more (it did not make them): the journal mode and page size stay.
    dal::SeriesStoreOptions again = o;
    restart(again);
    for (std::uint64_t id : ids) store_->Put(id, 1002, 2.5);
    store_->Stop();
    for (std::uint64_t id : ids) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open_v2(store_->Path(id).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
      for (auto [pragma, want] : {std::pair{"PRAGMA journal_mode", "wal"}, {"PRAGMA page_size", "4096"}}) {
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, pragma, -1, &st, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), want) << pragma << ", series " << id;
        sqlite3_finalize(st);
      }
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT group_concat(type || ' ' || name || ' ' || sql, '; ') FROM sqlite_schema",
                                   -1, &st, nullptr),
                SQLITE_OK);
      ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
      schemas.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      sqlite3_finalize(st);
      sqlite3_close(db);
      EXPECT_EQ(rowsOnDisk(id).size(), 3u) << "series " << id;
      EXPECT_EQ(integrityOf(id), "ok") << "series " << id;
    }
  }
  EXPECT_EQ(schemas.size(), 1u) << "new files and files set up by the script hold the same schema";
}

// ---- Readers and writers at once ----

// Reader threads read random series while a producer puts, and put to
// series of their own; each read must see at least what was put before it
// (a series' samples carry its sequence: a read sees a prefix of it).
TEST_F(SeriesFilesTest, ConcurrentReadersSeeEverySamplePutBeforeTheirRead) {
  dal::SeriesStoreOptions o = holding(kAnHour);
  o.writers = 2;
  o.openFiles = 4;  // most series written through passing files
  restart(o);
  constexpr std::uint64_t kShared = 16, kReaders = 6, kRounds = 150, kReads = 120, kOwnBase = 100;
  std::vector<std::atomic<std::uint64_t>> putSoFar(kShared);
  std::atomic<std::uint64_t> badReads{0};
  std::mutex firstBadMu;
  std::string firstBad;
  auto check = [&](std::uint64_t id, std::uint64_t atLeast, const std::vector<Datapoint>& got, util::Error err) {
    bool ok = !err && got.size() >= atLeast;
    for (std::size_t j = 0; ok && j < got.size(); ++j) ok = got[j].Timestamp == 1000 + j && got[j].Value == j;
    if (ok) return;
    if (badReads.fetch_add(1) == 0) {
      std::lock_guard lock(firstBadMu);
      firstBad = fmt::format("series {}: {} samples, at least {} expected, error '{}'", id, got.size(), atLeast,
                             err ? err.Message() : "");
    }
  };
  returnsWithin(120s, "the readers and the producer", [&] {
    std::thread producer([&] {
      for (std::uint64_t n = 0; n < kRounds; ++n) {
        for (std::uint64_t s = 0; s < kShared; ++s) {
          store_->Put(s + 1, 1000 + n, static_cast<double>(n));
          putSoFar[s].store(n + 1);
        }
      }
    });
    std::vector<std::thread> readers;
    for (std::uint64_t i = 0; i < kReaders; ++i) {
      readers.emplace_back([&, i] {
        std::mt19937 rng(static_cast<std::uint32_t>(i));
        std::vector<Datapoint> out;
        for (std::uint64_t k = 0; k < kReads; ++k) {
          const std::uint64_t own = kOwnBase + i;
          store_->Put(own, 1000 + k, static_cast<double>(k));
          util::Error err = store_->Get(own, 1, kAllTime, &out);
          check(own, k + 1, out, err);
          const std::uint64_t s = rng() % kShared;
          const std::uint64_t seen = putSoFar[s].load();
          err = store_->Get(s + 1, 1, kAllTime, &out);
          check(s + 1, seen, out, err);
        }
      });
    }
    producer.join();
    for (auto& t : readers) t.join();
  });
  EXPECT_EQ(badReads.load(), 0u) << "first: " << firstBad;
  // The stop writes what the hour-long hold still keeps; it does not wait for it.
  returnsWithin(60s, "Stop", [&] { store_->Stop(); });
  // No look for leftover journals here: two read connections closing at the
  // same moment each see the other and leave the journal to the next opener.
  // Every file must be whole, though.
  for (std::uint64_t id : {std::uint64_t{1}, kShared, kOwnBase, kOwnBase + kReaders - 1}) {
    EXPECT_EQ(integrityOf(id), "ok") << "series " << id;
  }
  for (std::uint64_t s = 1; s <= kShared; ++s) EXPECT_EQ(rowsOnDisk(s).size(), kRounds) << "series " << s;
  for (std::uint64_t i = 0; i < kReaders; ++i) EXPECT_EQ(rowsOnDisk(kOwnBase + i).size(), kReads);
}

TEST_F(SeriesFilesTest, ReadOnAStoreNeverStartedDoesNotBlock) {
  store_->Put(3, 100, 1);
  store_->Put(3, 101, 2);
  std::vector<Datapoint> out;
  ASSERT_FALSE(store_->Get(3, 1, kAllTime, &out));  // written now
  dal::SeriesStore idle(options());
  std::vector<Datapoint> missing = {{1, 1}};
  returnsWithin(10s, "Get on a store never started", [&] {
    idle.Flush(3);
    EXPECT_FALSE(idle.Get(3, 1, kAllTime, &out));
    EXPECT_FALSE(idle.Get(4, 1, kAllTime, &missing)) << "a series without file";
  });
  EXPECT_EQ(out.size(), 2u);
  EXPECT_TRUE(missing.empty());
}

// A connection of its own on a series file, holding a lock taken by sql
// (as the sqlite3 tool or a backup would) until it is released.
class FileLock {
 public:
  FileLock(const std::string& path, const char* sql) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << path;
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, &err), SQLITE_OK) << path << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  ~FileLock() { Release(); }
  void Release() {
    if (db_ == nullptr) return;
    (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The log lines naming a file (by its path) or containing a text.
std::size_t linesWith(const std::string& text) {
  auto lines = util::log::Captured();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

constexpr const char* kExclusiveLock =
    "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; SELECT count(*) FROM datapoints";
constexpr const char* kReadTransaction = "BEGIN; SELECT count(*) FROM datapoints";

// A file locked by another connection keeps its samples held and tried again
// until the lock goes; the writer goes on with the other series meanwhile
// (also past a purge meeting the lock), and one line names the file.
TEST_F(SeriesFilesTest, LockedFileKeepsItsSamplesWhileTheOtherSeriesGoOn) {
  struct Case {
    const char* name;
    const char* lock;
    // The locked file is to be kept open (it is not yet: a file kept open
    // cannot be locked exclusively), else it is opened for each write.
    bool keptOpen;
  } cases[] = {
      {"an exclusive lock on a file to be kept open", kExclusiveLock, true},
      {"an exclusive lock on a file opened for each write", kExclusiveLock, false},
      {"a read transaction on a file opened for each write", kReadTransaction, false},
  };
  constexpr std::uint64_t kT = 1'000'000;  // the fixture's clock
  std::uint64_t base = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dal::SeriesStoreOptions o = holding(100ms);
    o.writers = 1;
    o.openFiles = c.keptOpen ? 8 : 1;  // not kept open: the other series takes the one place
    restart(o);
    util::log::StartCapture();
    base += 10;
    const std::uint64_t locked = base, other = base + 1;
    store_->Put(other, kT, 1);
    store_->Flush(other);
    store_->PutBatch({{locked, 500, 0}, {locked, kT, 0}});  // 500: old enough for the purge below
    store_->Flush(locked);
    if (c.keptOpen) restart(o);  // its file closed
    const std::string path = store_->Path(locked);
    FileLock lock(path, c.lock);

    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t t = 1; t <= 3; ++t) store_->PutBatch({{locked, kT + t, 1}, {other, kT + t, 1}});
    ASSERT_FALSE(store_->Purge({locked}, 1000));
    store_->Put(other, kT + 4, 1);
    ASSERT_TRUE(korvane_test::WaitUntil([&] { return rowsOnDisk(other).size() == 5; }));
    // Held 100 ms: written long before a wait for the lock would have ended.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << "the other series waited for the lock";
    store_->Put(locked, kT + 4, 1);
    store_->Put(other, kT + 5, 1);
    ASSERT_TRUE(korvane_test::WaitUntil([&] { return rowsOnDisk(other).size() == 6; }));

    lock.Release();
    ASSERT_TRUE(korvane_test::WaitUntil([&] { return rowsOnDisk(locked).size() >= 5; }));
    std::vector<std::int64_t> times;
    for (const auto& [ts, val] : rowsOnDisk(locked)) times.push_back(ts);
    times.erase(std::remove(times.begin(), times.end(), 500), times.end());  // purged once the lock went, or not
    EXPECT_EQ(times, (std::vector<std::int64_t>{kT, kT + 1, kT + 2, kT + 3, kT + 4}));
    EXPECT_EQ(linesWith(path), 1u) << "one line names the file";
    EXPECT_EQ(linesWith("put failed"), 0u);
    EXPECT_EQ(linesWith("error initing"), 0u);
  }
}

// The samples held for locked files are bounded: past the bound the new
// samples of a locked file are dropped, with one line.
TEST_F(SeriesFilesTest, SamplesHeldForLockedFilesAreBounded) {
  dal::SeriesStoreOptions o = holding(50ms);
  o.writers = 1;
  o.heldLocked = 10;
  restart(o);
  util::log::StartCapture();
  store_->Put(1, 100, 0);
  store_->Flush(1);
  restart(o);  // its file closed: a file kept open cannot be locked exclusively
  util::log::StartCapture();
  const std::string path = store_->Path(1);
  FileLock lock(path, kExclusiveLock);
  for (std::uint64_t t = 1; t <= 25; ++t) store_->Put(1, 100 + t, 1);
  ASSERT_TRUE(korvane_test::WaitUntil([&] { return linesWith("the most allowed") > 0; }));
  for (std::uint64_t t = 26; t <= 30; ++t) store_->Put(1, 100 + t, 1);
  store_->Flush(1);
  lock.Release();
  ASSERT_TRUE(korvane_test::WaitUntil([&] { return rowsOnDisk(1).size() >= 11; }));
  store_->Flush(1);
  auto rows = rowsOnDisk(1);
  ASSERT_EQ(rows.size(), 11u) << "the first sample and the ten oldest held";
  EXPECT_EQ(rows.back().first, 110);
  EXPECT_EQ(linesWith("the most allowed"), 1u);
  // Once written, the series is written as before.
  store_->Put(1, 200, 1);
  store_->Flush(1);
  EXPECT_EQ(rowsOnDisk(1).size(), 12u);
  // Still locked at the stop: the stop ends all the same and says what is lost.
  restart(o);
  util::log::StartCapture();
  FileLock atStop(path, kExclusiveLock);
  store_->Put(1, 300, 1);
  returnsWithin(10s, "Stop with a locked file", [&] { store_->Stop(); });
  EXPECT_EQ(linesWith("1 held samples are lost at stop"), 1u);
}

// The bound of samples held for locked files, exactly: a locked file holds
// the bound whole, without a line; one sample more is dropped, the newest,
// with one line, whether it came with the others before the file was first
// found locked or once they were held. Held an hour, the samples are tried
// only when flushed: each step is one try of the writer's, whenever it wakes.
TEST_F(SeriesFilesTest, SamplesHeldForALockedFileStopExactlyAtTheBound) {
  struct Case {
    const char* name;
    std::size_t bound;  // 0: the store's own
    bool together;      // the one more put with the bound, before the first try
  } cases[] = {
      {"one more put with the bound", 10, true},
      {"one more put once the bound is held", 10, false},
      {"the store's own bound, one more once it is held", 0, false},
  };
  std::uint64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dal::SeriesStoreOptions o = holding(kAnHour);
    o.writers = 1;
    if (c.bound != 0) o.heldLocked = c.bound;
    const std::size_t bound = o.heldLocked;
    const std::uint64_t other = ++id + 100;  // the same writer's
    restart(o);
    store_->Put(id, 1, 0);
    store_->Flush(id);
    restart(o);  // its file closed: a file kept open cannot be locked exclusively
    util::log::StartCapture();
    FileLock lock(store_->Path(id), kExclusiveLock);
    std::vector<dal::SeriesSample> samples;
    for (std::uint64_t t = 1; t <= bound + (c.together ? 1 : 0); ++t) samples.push_back({id, 1000 + t, 1});
    store_->PutBatch(samples);
    store_->Flush(id);  // tried: locked
    if (!c.together) {
      EXPECT_EQ(linesWith("the most allowed"), 0u) << "the bound is held whole";
      store_->Put(id, 1000 + bound + 1, 1);
      store_->Flush(other);  // the writer has taken it, without trying the file again
    }
    EXPECT_EQ(linesWith("the most allowed"), 1u);
    lock.Release();
    store_->Flush(id);
    const auto rows = rowsOnDisk(id);
    EXPECT_EQ(rows.size(), 1 + bound) << "the first sample and the bound";
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[1].first, 1001);
    EXPECT_EQ(rows.back().first, static_cast<std::int64_t>(1000 + bound)) << "the newest one dropped";
    EXPECT_EQ(linesWith("the most allowed"), 1u);
    EXPECT_EQ(linesWith(store_->Path(id)), 2u) << "the lock's line and the bound's";
  }
}

// A file removed or replaced while the writer keeps it open: the next write
// finds the file at its path is not the one it holds, makes it again (or
// takes the new one) and says so once.
TEST_F(SeriesFilesTest, FileRemovedOrReplacedWhileOpenIsMadeAgain) {
  struct Case {
    const char* name;
    void (*act)(const std::string& path);
    std::size_t rowsAfter;  // of the two samples written before
  } cases[] = {
      {"removed", [](const std::string& path) { fs::remove(path); }, 0},
      {"replaced by a copy",
       [](const std::string& path) {
         fs::copy_file(path, path + ".copy");
         fs::rename(path + ".copy", path);
       },
       2},
  };
  std::uint64_t id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::log::StartCapture();
    ++id;
    store_->PutBatch({{id, 100, 1}, {id, 101, 1}});
    store_->Flush(id);
    const std::string path = store_->Path(id);
    // Into the file itself, so that a copy holds the samples.
    ASSERT_EQ(integrityOf(id), "ok");
    c.act(path);
    for (std::uint64_t t = 102; t < 105; ++t) {
      store_->Put(id, t, 2);
      store_->Flush(id);
    }
    auto rows = rowsOnDisk(id);
    ASSERT_EQ(rows.size(), c.rowsAfter + 3);
    EXPECT_EQ(rows.back().first, 104);
    EXPECT_EQ(linesWith(path), 1u) << "one line names the file";
  }
}

// The writers look their files up from the storage directory they opened;
// another directory put at its path (the old one moved away) is where the
// paths lead, so that is where the next samples go, for kept-open files and
// files opened for each write alike.
TEST_F(SeriesFilesTest, StorageDirectoryReplacedWhileRunningIsWrittenAtItsPath) {
  const std::string dir = dir_ + "store/";
  fs::create_directory(dir);
  dal::SeriesStoreOptions o = options();
  o.directory = dir;
  o.writers = 1;
  o.openFiles = 1;  // series 1 kept open, the others opened for each write
  restart(o);
  store_->PutBatch({{1, 100, 1}, {2, 100, 1}});
  store_->Flush(1);
  store_->Flush(2);
  ASSERT_EQ(rowsOnDisk(1, false, dir).size(), 1u);
  ASSERT_EQ(rowsOnDisk(2, false, dir).size(), 1u);
  fs::rename(dir_ + "store", dir_ + "moved");
  fs::create_directory(dir);
  store_->PutBatch({{1, 101, 2}, {2, 101, 2}, {3, 101, 2}});
  for (std::uint64_t id : {1, 2, 3}) store_->Flush(id);
  for (std::uint64_t id : {1, 2, 3}) {
    SCOPED_TRACE(id);
    const auto rows = rowsOnDisk(id, false, dir);
    ASSERT_EQ(rows.size(), 1u) << "the new sample in the directory now at the path";
    EXPECT_EQ(rows[0].first, 101);
  }
  for (std::uint64_t id : {1, 2}) EXPECT_EQ(rowsOnDisk(id, false, dir_ + "moved/").size(), 1u) << "nothing added";
  EXPECT_FALSE(fs::exists(dir_ + "moved/03")) << "no file made in the moved directory";
}

std::chrono::nanoseconds cpuTime(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A held series is written when its time comes, the writer asleep until
// then: the best of a few rounds is on disk within a few milliseconds of its
// hold, and the store's threads use little processor time meanwhile (this
// thread's own polling left out).
TEST_F(SeriesFilesTest, HeldSampleIsWrittenAtItsTimeWithoutSpinning) {
  constexpr auto kHold = 200ms;
  dal::SeriesStoreOptions o = holding(kHold);
  o.writers = 1;
  restart(o);
  store_->Put(5, 100, 1);
  store_->Flush(5);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(store_->Path(5).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM datapoints WHERE ts = ?", -1, &st, nullptr), SQLITE_OK);
  auto stored = [&](std::uint64_t ts) {
    sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(ts));
    const bool found = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == 1;
    sqlite3_reset(st);
    return found;
  };
  auto bestLate = std::chrono::nanoseconds::max();
  auto bestCpu = std::chrono::nanoseconds::max();
  for (std::uint64_t ts = 101; ts <= 105; ++ts) {
    const auto cpu0 = cpuTime(CLOCK_PROCESS_CPUTIME_ID) - cpuTime(CLOCK_THREAD_CPUTIME_ID);
    const auto start = std::chrono::steady_clock::now();
    store_->Put(5, ts, 1);
    // Polled every millisecond: a backing-off wait would blur the time it is written.
    while (!stored(ts) && std::chrono::steady_clock::now() - start < korvane_test::kPatience) {
      std::this_thread::sleep_for(1ms);
    }
    const auto late = std::chrono::steady_clock::now() - start - kHold;
    const auto cpu = cpuTime(CLOCK_PROCESS_CPUTIME_ID) - cpuTime(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    ASSERT_TRUE(stored(ts)) << "sample " << ts;
    bestLate = std::min(bestLate, std::chrono::duration_cast<std::chrono::nanoseconds>(late));
    bestCpu = std::min(bestCpu, cpu);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_LT(bestLate, 30ms) << "written after its hold";
  EXPECT_LT(bestCpu, 10ms) << "processor time of the store while the sample was held";
}

}  // namespace
