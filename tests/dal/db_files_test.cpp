// main.db and alert.db taken from under the running server: removed (the
// storage folder emptied, say) or replaced by another file. The server
// notices within moments, without waiting for a request, says so in one line,
// and loses nothing it holds: written back to the path when it is free, or
// beside it when another file took it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../common/wait.h"
#include "dal/alert_db.h"
#include "dal/config.h"
#include "dal/dal.h"
#include "dal/main_db.h"
#include "storage_fixture.h"

namespace dal {
namespace {

namespace fs = std::filesystem;
using dal::testing::LogCapture;
using dal::testing::OpenRaw;
using dal::testing::QueryTexts;
using dal::testing::TempDir;
using korvane_test::WaitUntil;

// The files beside path whose names begin with path's name and ".kept-" (no journals).
std::vector<std::string> keptBeside(const std::string& path) {
  std::vector<std::string> out;
  const fs::path p(path);
  if (!fs::exists(p.parent_path())) return out;
  for (const auto& e : fs::directory_iterator(p.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(p.filename().string() + ".kept-") && !name.ends_with("-wal") && !name.ends_with("-shm")) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

// Puts a database of someone else's at path, by a rename (as a restore does).
void putStranger(const std::string& path) {
  const std::string made = path + ".stranger";
  {
    sqlite::Database db = OpenRaw(made);
    ASSERT_FALSE(db.Exec("CREATE TABLE stranger (x); INSERT INTO stranger VALUES (42)"));
  }
  fs::rename(made, path);
}

void removeWithJournals(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
}

void emptyFolder(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
}

struct Case {
  const char* name;
  const char* file;  // "main.db" or "alert.db"
  void (*act)(const std::string& dir, const std::string& path);
  bool replaced;  // else removed: written back at its path
};

const Case kCases[] = {
    {"main.db removed with its journals", "main.db",
     [](const std::string&, const std::string& path) { removeWithJournals(path); }, false},
    {"main.db removed, its journals left", "main.db",
     [](const std::string&, const std::string& path) { fs::remove(path); }, false},
    {"the storage folder emptied", "main.db", [](const std::string& dir, const std::string&) { emptyFolder(dir); },
     false},
    {"the storage folder removed", "main.db", [](const std::string& dir, const std::string&) { fs::remove_all(dir); },
     false},
    {"main.db replaced by another database", "main.db",
     [](const std::string&, const std::string& path) { putStranger(path); }, true},
    {"alert.db removed with its journals", "alert.db",
     [](const std::string&, const std::string& path) { removeWithJournals(path); }, false},
    {"alert.db replaced by another database", "alert.db",
     [](const std::string&, const std::string& path) { putStranger(path); }, true},
};

// What a case stores before and after the file goes: a configuration key in
// main.db, an alert history entry in alert.db.
void store(const Queues& q, const Case& c, const std::string& what) {
  if (std::string(c.file) == "main.db") {
    ASSERT_FALSE(q.PostAndWait([what](MainDB& db) { return db.Config().ConfigSet(what, "1"); }));
  } else {
    models::AlertHistoryEntry e;
    e.At = static_cast<std::uint64_t>(util::UnixSeconds(util::SystemClock()->SystemNow()));
    e.Down = models::AlertHistoryEntry_Down{what, true};
    ASSERT_FALSE(q.PostAndWaitAlert([e](AlertDB& db) { return db.ReportEntry(e); }));
  }
}
// What the file at path holds of what store stored, in order.
std::vector<std::string> stored(const Case& c, const std::string& path) {
  sqlite::Database db = OpenRaw(path);
  if (std::string(c.file) == "main.db") {
    return QueryTexts(db, "SELECT key FROM config WHERE key IN ('before', 'after') ORDER BY key DESC");
  }
  return QueryTexts(db, "SELECT json_extract(val, '$.down.source') FROM history ORDER BY rowid");
}

TEST(DatabaseFilesWatch, RemovedIsWrittenBackAndReplacedIsKeptBeside) {
  TempDir tmp;
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const std::string dir = tmp.Path() + "/case" + std::to_string(++n) + "/";
    const std::string path = dir + c.file;
    Storage storage({dir});
    ASSERT_FALSE(storage.Start());
    store(storage.Queues(), c, "before");
    c.act(dir, path);

    // Said at once, no request needed.
    auto said = [&] {
      for (const auto& l : log.Lines()) {
        if (l.find("[" + path + "]") != std::string::npos) return true;
      }
      return false;
    };
    ASSERT_TRUE(WaitUntil(said));
    store(storage.Queues(), c, "after");  // into the file the server goes on with
    storage.Fini();

    std::vector<std::string> lines;
    for (const auto& l : log.Lines()) {
      if (l.find("[" + path + "]") != std::string::npos) lines.push_back(l);
    }
    ASSERT_EQ(lines.size(), 1u) << "one line";
    const std::vector<std::string> kept = keptBeside(path);
    if (c.replaced) {
      ASSERT_EQ(kept.size(), 1u) << "what the server held, beside the new file";
      EXPECT_NE(lines[0].find("was replaced"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("[" + kept[0] + "]"), std::string::npos) << lines[0];
      EXPECT_EQ(stored(c, kept[0]), (std::vector<std::string>{"before", "after"}));
      sqlite::Database db = OpenRaw(path);
      EXPECT_EQ(QueryTexts(db, "SELECT x FROM stranger"), std::vector<std::string>{"42"}) << "the new file untouched";
    } else {
      EXPECT_TRUE(kept.empty());
      EXPECT_NE(lines[0].find("was removed"), std::string::npos) << lines[0];
      EXPECT_EQ(stored(c, path), (std::vector<std::string>{"before", "after"}));
    }
    EXPECT_TRUE(log.Has("dal: stopped sucessfully"));
  }
}

// A removed main.db that cannot be written back (a full disk) is said once
// and tried again until it can: nothing the server held is lost.
TEST(DatabaseFilesWatch, WriteBackWaitsForRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "a full disk needs a file system of the test's own: mounting a tmpfs takes root";
  TempDir tmp;
  dal::testing::SmallDisk disk(tmp.Path() + "/disk", 16 << 20);
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.Why();
  LogCapture log;
  const std::string dir = tmp.Path() + "/disk/db/";
  const std::string path = dir + "main.db";
  Storage storage({dir});
  ASSERT_FALSE(storage.Start());
  ASSERT_FALSE(storage.Queues().PostAndWait([](MainDB& db) { return db.Config().ConfigSet("before", "1"); }));
  disk.Fill();
  removeWithJournals(path);  // their room stays taken while the server holds them open
  auto linesWith = [&](const std::string& text) {
    std::size_t n = 0;
    for (const auto& l : log.Lines()) n += l.find("[" + path + "]") != std::string::npos && l.find(text) != std::string::npos;
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return linesWith("cannot be written back") > 0; }));
  EXPECT_FALSE(fs::exists(path));
  disk.Free();
  ASSERT_TRUE(WaitUntil([&] { return linesWith("is written back to it") > 0; }));
  ASSERT_FALSE(storage.Queues().PostAndWait([](MainDB& db) { return db.Config().ConfigSet("after", "1"); }));
  storage.Fini();
  EXPECT_EQ(linesWith("cannot be written back"), 1u) << "said once";
  EXPECT_EQ(stored(kCases[0], path), (std::vector<std::string>{"before", "after"}));
}

// A file that stays where it is is never written back, copied or reopened.
TEST(DatabaseFilesWatch, FilesInPlaceAreLeftAlone) {
  TempDir tmp;
  LogCapture log;
  const std::string dir = tmp.Path() + "/db/";
  Storage storage({dir});
  ASSERT_FALSE(storage.Start());
  ASSERT_FALSE(storage.Queues().PostAndWait([](MainDB& db) { return db.Config().ConfigSet("k", "v"); }));
  storage.Fini();
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".kept-"), std::string::npos) << e.path();
  }
  for (const auto& l : log.Lines()) {
    EXPECT_EQ(l.find("was removed"), std::string::npos) << l;
    EXPECT_EQ(l.find("was replaced"), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace dal
