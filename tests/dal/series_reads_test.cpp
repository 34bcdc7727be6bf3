// Series reads against every state a series file and its write-ahead journal
// can be in: a read changes nothing on disk and sees every commit, whole.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../common/temp_tree.h"
#include "../common/wait.h"
#include "dal/series_store.h"
#include "util/clock.h"
#include "util/log.h"

namespace {

namespace fs = std::filesystem;
using dal::Datapoint;
using namespace std::chrono_literals;

constexpr std::uint64_t kAllTime = std::numeric_limits<std::uint64_t>::max();

// Runs a script on a file through the plain sqlite3 API, failing the test on an error.
void exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << sql.substr(0, 60) << ": " << (msg ? msg : "");
  sqlite3_free(msg);
}

std::string inserts(std::uint64_t from, std::uint64_t count) {
  std::string sql = "BEGIN;";
  for (std::uint64_t t = from; t < from + count; ++t) sql += fmt::format("INSERT INTO datapoints VALUES ({}, {});", t, t);
  return sql + "COMMIT;";
}

// Runs a script of one transaction as a plain SQLite writer does, trying it
// again while other connections keep the file locked; whether it committed
// (the test fails when it did not within the patience of a wait). SQLite's
// own busy wait lets go of the pending lock between its tries, unlike the
// store's writers (sqlite::OpenOptions::lockWaitMs): on a starved machine a
// stream of reads may then outlast one busy time-out of such a writer.
bool commitRetrying(sqlite3* db, const std::string& sql) {
  const auto deadline = std::chrono::steady_clock::now() + korvane_test::kPatience;
  for (;;) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
    const std::string why = msg ? msg : "";
    sqlite3_free(msg);
    if (rc == SQLITE_OK) return true;
    if (sqlite3_get_autocommit(db) == 0) (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << sql.substr(0, 60) << ": " << why;
      return false;
    }
  }
}

class SeriesReadsTest : public ::testing::Test {
 protected:
  std::string path(std::uint64_t id) { return dal::getDBFullPath(dir_, id); }

  // A series file as the store makes it, holding samples 1..count, closed
  // (no journal, no shared index left).
  void makeFile(std::uint64_t id, std::uint64_t count) {
    fs::create_directories(fs::path(path(id)).parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path(id).c_str(), &db), SQLITE_OK);
    exec(db, "PRAGMA page_size = 4096; PRAGMA journal_mode = wal; PRAGMA synchronous = 0;"
             "CREATE TABLE IF NOT EXISTS datapoints (ts INTEGER PRIMARY KEY, val REAL);");
    exec(db, inserts(1, count));
    sqlite3_close(db);
  }

  // Appends samples count+1..count+more as a writer killed before its close
  // leaves them: committed to the journal, not copied into the file. An
  // exclusive writer (one opened for one write) leaves no shared index.
  void leaveJournal(std::uint64_t id, std::uint64_t count, std::uint64_t more, bool exclusive) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      sqlite3* db = nullptr;
      if (sqlite3_open(path(id).c_str(), &db) != SQLITE_OK) ::_exit(1);
      const std::string setup =
          std::string(exclusive ? "PRAGMA locking_mode = EXCLUSIVE;" : "") + "PRAGMA wal_autocheckpoint = 0;";
      if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(2);
      if (sqlite3_exec(db, inserts(count + 1, more).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(3);
      ::_exit(0);  // killed: no close, no checkpoint
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // Every file under the directory with its content (the shared index's
  // content aside: it is the readers' and writers' scratch memory).
  std::map<std::string, std::string> disk() {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      const std::string name = e.path().string();
      files[name] = e.is_regular_file() && !name.ends_with("-shm") ? korvane_test::ReadFile(name) : "";
    }
    return files;
  }

  // Reads through a store that was never started (as a second server
  // process would; nothing held to wait for).
  std::vector<Datapoint> read(std::uint64_t id, util::Error* err = nullptr) {
    dal::SeriesStore reader({dir_, false, util::SystemClock()});
    std::vector<Datapoint> out = {{0, 0}};
    util::Error e = reader.Get(id, 1, kAllTime, &out);
    if (err != nullptr) *err = e;
    EXPECT_FALSE(e) << "series " << id << ": " << e.Message();
    return out;
  }

  korvane_test::TempTree tree_{"korvane-reads"};
  const std::string dir_ = tree_.Path() + "/";
};

// Each state of a file's journal, as the store's writers and a killed server
// leave it: the read sees every committed sample and leaves every file as it
// was (no journal or index made, none removed, no checkpoint).
TEST_F(SeriesReadsTest, ReadSeesEveryCommitAndLeavesTheFilesAsTheyAre) {
  struct Case {
    const char* name;
    std::uint64_t id;
    bool emptyJournal;      // an empty journal beside the file, as a one-write writer leaves it
    std::uint64_t inJournal;  // samples committed to a journal that a killed writer left
    bool exclusive;         // that writer's journal has no shared index
    std::uint64_t want;
  } cases[] = {
      {"no journal, no index", 1, false, 0, false, 50},
      {"an empty journal, no index", 2, true, 0, false, 50},
      {"a killed one-write writer's journal, no index", 3, false, 30, true, 80},
      {"a killed writer's journal and index", 4, false, 30, false, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeFile(c.id, 50);
    if (c.emptyJournal) korvane_test::WriteFile(path(c.id) + "-wal", "");
    if (c.inJournal > 0) leaveJournal(c.id, 50, c.inJournal, c.exclusive);
    ASSERT_EQ(fs::exists(path(c.id) + "-shm"), c.inJournal > 0 && !c.exclusive);
    const auto before = disk();
    for (int i = 0; i < 2; ++i) {
      std::vector<Datapoint> got = read(c.id);
      ASSERT_EQ(got.size(), c.want);
      for (std::size_t j = 0; j < got.size(); ++j) ASSERT_EQ(got[j].Timestamp, j + 1);
    }
    EXPECT_EQ(disk(), before);
  }
}

TEST_F(SeriesReadsTest, ReadOfAMissingSeriesReadsEmptyAndCreatesNothing) {
  const auto before = disk();
  EXPECT_TRUE(read(7).empty()) << "no directory";
  fs::create_directories(dir_ + "08");
  EXPECT_TRUE(read(8).empty()) << "no file";
  EXPECT_EQ(disk().size(), before.size() + 1);
  EXPECT_FALSE(fs::exists(dir_ + "07"));
  EXPECT_FALSE(fs::exists(path(8)));
}

// A writer commits transactions of 100 samples while reads go on; every read
// sees whole transactions only, and everything committed before it began.
// Writers as the store has them: one keeping the file open, one opening it
// exclusively for each write and keeping the emptied journal, and the two
// taking turns (the file leaving the cache and coming back).
TEST_F(SeriesReadsTest, ReadsDuringWritesSeeWholeTransactions) {
  struct Case {
    const char* name;
    std::uint64_t id;
    bool keepOpen;
    bool oneWrite;
  } cases[] = {
      {"a writer keeping the file open", 11, true, false},
      {"a writer opening the file for each write", 12, false, true},
      {"both", 13, true, true},
  };
  constexpr std::uint64_t kBatch = 100, kBatches = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeFile(c.id, 0);
    std::atomic<std::uint64_t> committed{0};
    std::atomic<bool> done{false};
    std::thread writer([&] {
      sqlite3* kept = nullptr;
      for (std::uint64_t b = 0; b < kBatches; ++b) {
        const bool once = c.oneWrite && (!c.keepOpen || b % 2 == 1);
        if (once && kept != nullptr) {
          sqlite3_close(kept);
          kept = nullptr;
        }
        if (!once && kept == nullptr) {
          sqlite3_open(path(c.id).c_str(), &kept);
          sqlite3_busy_timeout(kept, 5000);
        }
        sqlite3* db = kept;
        if (once) {
          sqlite3_open(path(c.id).c_str(), &db);
          sqlite3_busy_timeout(db, 5000);
          int on = 1;
          sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &on);
          exec(db, "PRAGMA locking_mode = EXCLUSIVE; PRAGMA journal_size_limit = 0");
        }
        // Counted once it is committed: a read must then see it.
        const bool ok = commitRetrying(db, inserts(b * kBatch + 1, kBatch));
        if (once) sqlite3_close(db);
        if (!ok) break;
        committed.store((b + 1) * kBatch);
      }
      if (kept != nullptr) sqlite3_close(kept);
      done.store(true);
    });
    std::uint64_t reads = 0, bad = 0;
    std::string firstBad;
    while (!done.load() || reads < 20) {
      const std::uint64_t atLeast = committed.load();
      util::Error err;
      std::vector<Datapoint> got = read(c.id, &err);
      ++reads;
      bool ok = !err && got.size() % kBatch == 0 && got.size() >= atLeast;
      for (std::size_t j = 0; ok && j < got.size(); ++j) ok = got[j].Timestamp == j + 1;
      if (!ok && bad++ == 0) firstBad = fmt::format("{} samples, at least {}: {}", got.size(), atLeast, err.Message());
      if (reads > 100000) break;
    }
    writer.join();
    EXPECT_EQ(bad, 0u) << "of " << reads << " reads; first: " << firstBad;
    EXPECT_EQ(read(c.id).size(), kBatch * kBatches);
  }
}

// A purge (one transaction removing the older half) while reads go on: each
// read sees the series before or after it, never between.
TEST_F(SeriesReadsTest, ReadDuringAPurgeSeesItWholeOrNotAtAll) {
  auto clock = std::make_shared<util::ManualClock>(std::int64_t{10'000});
  dal::SeriesStoreOptions o{dir_, false, clock};
  o.hold = 0ms;
  o.holdUncached = 0ms;
  dal::SeriesStore store(o);
  ASSERT_FALSE(store.Start());
  constexpr std::uint64_t kSamples = 4000, kRounds = 4;
  for (std::uint64_t round = 0; round < kRounds; ++round) {
    const std::uint64_t id = 20 + round;
    std::vector<dal::SeriesSample> batch;
    for (std::uint64_t t = 1; t <= kSamples; ++t) batch.push_back({id, t, static_cast<double>(t)});
    store.PutBatch(batch);
    std::vector<Datapoint> got;
    ASSERT_TRUE(korvane_test::WaitUntil([&] { return !store.Get(id, 1, kAllTime, &got) && got.size() == kSamples; }));
    // Retention 10,000 - 2,000 seconds: samples at and before 2,000 go. On a
    // starved machine the read in progress may outlast the writer's wait for
    // its lock: the purge is then left to the next retention pass, and asked
    // for again here (each second) as that pass would. What must not be is
    // reads keeping it out for good.
    ASSERT_FALSE(store.Purge({id}, 10'000 - kSamples / 2));
    auto asked = std::chrono::steady_clock::now();
    const auto deadline = asked + korvane_test::kPatience;
    std::uint64_t bad = 0, reads = 0;
    std::size_t badSize = 0;
    bool purged = false;
    while (!purged) {
      std::vector<Datapoint> seen;
      dal::SeriesStore reader({dir_, false, clock});
      ASSERT_FALSE(reader.Get(id, 1, kAllTime, &seen));
      ++reads;
      purged = seen.size() == kSamples / 2;
      if (seen.size() != kSamples && !purged && bad++ == 0) badSize = seen.size();
      if (purged) {
        EXPECT_EQ(seen.front().Timestamp, kSamples / 2 + 1);
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      ASSERT_LT(now, deadline) << "round " << round << ": the purge was kept out through " << reads << " reads";
      if (now - asked >= 1s) {
        ASSERT_FALSE(store.Purge({id}, 10'000 - kSamples / 2));
        asked = now;
      }
    }
    EXPECT_EQ(bad, 0u) << "round " << round << ": a read saw " << badSize << " samples";
  }
  store.Stop();
}

// Reads back to back, each beginning before the last one ends, keep neither
// a write nor a purge off a file the writer opens for each: its wait for the
// exclusive lock lets no new read in while the current ones end.
TEST_F(SeriesReadsTest, BackToBackReadsKeepNoWriteOrPurgeOut) {
  auto clock = std::make_shared<util::ManualClock>(std::int64_t{10'000});
  constexpr std::uint64_t kId = 31, kOther = 32, kSamples = 4000;
  makeFile(kId, kSamples);
  dal::SeriesStoreOptions o{dir_, false, clock};
  o.hold = 0ms;
  o.holdUncached = 0ms;
  o.writers = 1;
  o.openFiles = 1;
  dal::SeriesStore store(o);
  ASSERT_FALSE(store.Start());
  util::log::StartCapture();
  store.Put(kOther, 1, 1);  // takes the one place in the cache: kId is opened for each write
  store.Flush(kOther);
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      dal::SeriesStore reader({dir_, false, clock});
      std::vector<Datapoint> seen;
      while (!done) {
        (void)reader.Get(kId, 1, kAllTime, &seen);
        ++reads;
      }
    });
  }
  EXPECT_TRUE(korvane_test::WaitUntil([&] { return reads >= 100; }));
  dal::SeriesStore look({dir_, false, clock});
  auto stored = [&] {
    std::vector<Datapoint> got;
    return look.Get(kId, 1, kAllTime, &got) ? std::size_t{0} : got.size();
  };
  store.Put(kId, kSamples + 1, 1);
  EXPECT_TRUE(korvane_test::WaitUntil([&] { return stored() == kSamples + 1; }, 20s)) << "the write was kept out";
  // Retention 10,000 - 8,000 seconds: samples at and before 2,000 go. On a
  // starved machine the reads in progress may outlast the writer's 50 ms
  // wait: the purge is then left to the next retention pass, as for any
  // lock, and asked for again here as that pass would. What must not be is
  // reads keeping it out for good.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool purged = false;
  while (!purged && std::chrono::steady_clock::now() < deadline) {
    ASSERT_FALSE(store.Purge({kId}, 8'000));
    purged = korvane_test::WaitUntil([&] { return stored() == kSamples + 1 - 2000; }, 1s);
  }
  EXPECT_TRUE(purged) << "the purge was kept out";
  done = true;
  for (auto& r : readers) r.join();
  store.Stop();
  // Reads are not locks held: a lock met is a read in progress that outlasted
  // the writer's wait (a starved machine), its write held and written again
  // (it landed: the wait above) or its purge left to the next pass (asked
  // again above). Held samples lost at stop would be samples lost.
  for (const std::string& line : util::log::Captured()) {
    if (line.find("its purge is left to the next retention pass") != std::string::npos ||
        line.find("its samples are held and written once it is free") != std::string::npos) {
      continue;
    }
    EXPECT_EQ(line.find("is locked"), std::string::npos) << line;
  }
  util::log::StopCapture();
}

}  // namespace
