// Which pages a write-ahead journal holds, as SQLite would read it after a
// kill: only frames whose checksums carry on the chain and whose
// transaction ended; and what a checkpoint cut short leaves of the file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/temp_tree.h"
#include "dal/db_digest.h"
#include "storage_fixture.h"

namespace dal {
namespace {

namespace fs = std::filesystem;
using dal::testing::ExecOrFail;
using dal::testing::OpenRaw;
using dal::testing::TempDir;

// One WAL frame is a 24-byte frame header plus one page. 4096 matches the page_size set in the
// test.
constexpr std::size_t kFrame = 24 + 4096;

TEST(WalPagesTest, OnlyWholeCommittedFramesCount) {
  TempDir tmp;
  const std::string path = tmp.Path() + "/a.db";
  sqlite::Database db = OpenRaw(path);
  // Turning off auto-checkpoint keeps every frame in the journal, so the copies below capture
  // whole transactions.
  ExecOrFail(db, "PRAGMA page_size = 4096; PRAGMA journal_mode = wal; PRAGMA wal_autocheckpoint = 0;");
  ExecOrFail(db, "CREATE TABLE early (x); INSERT INTO early VALUES ('a')");
  const std::string early = tmp.Path() + "/early.wal";
  fs::copy_file(path + "-wal", early);
  // The last transaction: pages no earlier one wrote.
  ExecOrFail(db, "BEGIN; CREATE TABLE late (x); INSERT INTO late VALUES (zeroblob(20000)); COMMIT");
  const std::string whole = tmp.Path() + "/whole.wal";
  fs::copy_file(path + "-wal", whole);

  auto [earlyPages, earlyErr] = WalPagesAt(early);
  auto [all, allErr] = WalPagesAt(whole);
  ASSERT_FALSE(earlyErr || allErr);
  ASSERT_GT(all.size(), earlyPages.size());
  // Reading through the open connection must give the same pages as reading the copied file.
  EXPECT_EQ(WalPages(db, path + "-wal").first, all) << "the connection's handle reads another journal";

  const std::string text = korvane_test::ReadFile(whole);
  // The file is a 32-byte header followed by whole frames only.
  ASSERT_EQ((text.size() - 32) % kFrame, 0u);
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::uint32_t> pages;
  } cases[] = {
      {"cut amid its last frame", text.substr(0, text.size() - 100), earlyPages},
      {"cut after a frame of the last transaction that does not end it", text.substr(0, text.size() - kFrame),
       earlyPages},
      {"a byte of the last frame's page changed", [&] {
         std::string t = text;
         t[t.size() - 10] ^= 1;
         return t;
       }(), earlyPages},
      {"a byte of the header changed (its checksum fails)", [&] {
         std::string t = text;
         t[12] ^= 1;
         return t;
       }(), {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string at = tmp.Path() + "/case.wal";
    // Every case overwrites the same file.
    korvane_test::WriteFile(at, c.content);
    auto [pages, err] = WalPagesAt(at);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(pages, c.pages);
  }
}

TEST(WalPagesTest, WhatIsNoJournalIsAnErrorAtOnce) {
  TempDir tmp;
  const std::string text = tmp.Path() + "/text.wal";
  // 4096 + 56 bytes is a 32-byte header plus one 24-byte frame header and page. That is the size
  // of a real one-frame journal, but with no valid header.
  korvane_test::WriteFile(text, std::string(4096 + 56, 'x'));
  const std::string fifo = tmp.Path() + "/fifo.wal";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& at : {text, fifo, tmp.Path() + "/missing.wal"}) {
    SCOPED_TRACE(at);
    EXPECT_TRUE(WalPagesAt(at).second);
  }
}

}  // namespace
}  // namespace dal
