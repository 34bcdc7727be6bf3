// Series files as written by the writers: what the plain sqlite3 tool finds
// in them, and that a process killed during intake leaves every file sound.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "dal/dal.h"
#include "dal/intake_batch.h"
#include "dal/main_db.h"
#include "dal/series_store.h"
#include "dal/series_table.h"
#include "storage_fixture.h"

namespace dal {
namespace {

namespace fs = std::filesystem;
using dal::testing::TempDir;

constexpr std::uint64_t kT = 1'700'000'000;

// The output of the sqlite3 tool running sql on the file.
std::string sqliteTool(const std::string& file, const std::string& sql) {
  const std::string cmd = "sqlite3 -batch '" + file + "' \"" + sql + "\" 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

TEST(SeriesFilesOnDisk, PlainSqliteToolFindsSchemaPragmasAndRows) {
  TempDir tmp;
  const std::string dir = tmp.Path() + "/";
  {
    SeriesStore store({dir, false, util::SystemClock(), 2, 4});
    ASSERT_FALSE(store.Start());
    // Several batches for series 7 and others, the same second twice.
    store.PutBatch({{7, kT, 1.5}, {8, kT, 9}, {7, kT + 1, 2.5}, {7, kT, 99}});
    store.Put(7, kT + 2, -3);
    for (std::uint64_t id = 10; id < 20; ++id) store.Put(id, kT, static_cast<double>(id));  // more files than the cache holds
    store.Put(7, kT + 3, 4);
    store.Stop();
  }
  const std::string file = dir + "07/00007.db";
  EXPECT_EQ(sqliteTool(file, "PRAGMA journal_mode; PRAGMA page_size; PRAGMA integrity_check;"), "wal\n4096\nok\n");
  EXPECT_EQ(sqliteTool(file, ".schema"), "CREATE TABLE datapoints (\n\t\tts\t\tINTEGER PRIMARY KEY,\n\t\tval\t\tREAL\n\t);\n");
  EXPECT_EQ(sqliteTool(file, "SELECT ts, val FROM datapoints ORDER BY ts;"),
            "1700000000|1.5\n1700000001|2.5\n1700000002|-3.0\n1700000003|4.0\n");
  EXPECT_EQ(sqliteTool(dir + "08/00008.db", "SELECT ts, val FROM datapoints;"), "1700000000|9.0\n");
  EXPECT_EQ(sqliteTool(dir + "19/00019.db", "SELECT ts, val FROM datapoints;"), "1700000000|19.0\n");
  // Every connection was closed: no journal is left beside the files.
  EXPECT_FALSE(fs::exists(file + "-wal"));
}

// The child runs storage and feeds it samples of 300 series until it is
// killed; every file must then pass the integrity check, and storage must
// start again on the directory.
TEST(SeriesFilesOnDisk, KillDuringIntakeLeavesEveryFileSound) {
  TempDir tmp;
  const std::string dir = tmp.Path() + "/db/";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Storage storage({dir});
    if (storage.Start()) ::_exit(2);
    for (std::uint64_t i = 0;; ++i) {
      const std::string source = "host" + std::to_string(i % 30);
      const std::string metric = "m" + std::to_string((i / 30) % 10);
      (void)storage.Queues().PostToBulk([source, metric, i](IntakeBatch& batch) {
        (void)batch.ReportDatapoint(source, 0, metric, kT + i / 300, static_cast<double>(i), false);
      });
    }
  }
  // Kill once the writers have written for a while: fifty series files
  // exist (waited for generously, as an instrumented or loaded run is slow).
  // Counted, not looked for by name: the writers make files in no set order.
  auto seriesFiles = [&dir] {
    int n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".db" && it->path().parent_path() != fs::path(dir).parent_path()) ++n;
    }
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seriesFiles() < 50 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (seriesFiles() < 50) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ASSERT_GE(seriesFiles(), 50) << "the child wrote fewer than 50 series in 60 s";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;

  Storage again({dir});
  ASSERT_FALSE(again.Start());
  again.Fini();
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().extension() != ".db") continue;
    files++;
    sqlite::Database db = testing::OpenRaw(e.path().string());
    EXPECT_EQ(testing::QueryTexts(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << e.path();
  }
  EXPECT_GE(files, 50 + 2);  // series files, main.db and alert.db
}

}  // namespace
}  // namespace dal
