// main.db and alert.db taken from under the running server: removed (the
// storage folder emptied, say) or replaced by another file. The server
// notices within moments, without waiting for a request, says so in one line,
// and loses nothing it holds: written back to the path when it is free, or
// beside it when another file took it.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../common/wait.h"
#include "dal/alert_db.h"
#include "dal/config.h"
#include "dal/cross_table_ops.h"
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

// A clean-up job that removes one file of a folder each time it appears
// there (made, or renamed into place): from its start (a file already there
// is removed at once) until it goes. It is as quick as the kernel tells it,
// or slower by the next of the given delays each time, so that its removals
// fall at every point of what the server does as the file lands.
class Remover {
 public:
  Remover(const std::string& dir, const std::string& name, std::vector<std::chrono::microseconds> delays = {{}})
      : path_(dir + name), name_(name), delays_(std::move(delays)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    if (::unlink(path_.c_str()) == 0) ++removed_;
    thread_ = std::thread([this] { Run(); });
  }
  ~Remover() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  Remover(const Remover&) = delete;
  Remover& operator=(const Remover&) = delete;

  int Removed() const { return removed_.load(); }

 private:
  void Run() {
    alignas(inotify_event) char buf[4096];
    std::size_t next = 0;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      bool appeared = false;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        appeared = appeared || (e->len > 0 && name_ == e->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
      if (!appeared) continue;
      std::this_thread::sleep_for(delays_[next++ % delays_.size()]);
      if (::unlink(path_.c_str()) == 0) ++removed_;
    }
  }

  const std::string path_;
  const std::string name_;
  const std::vector<std::chrono::microseconds> delays_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> removed_{0};
  std::thread thread_;
};

// What the race stores, one item at a time: a dashboard in main.db, an alert
// history entry in alert.db; and how many of them a file holds.
struct RaceCase {
  const char* file;
  void (*add)(const Queues& q, int n);
  const char* count;  // the query that counts them
};

const RaceCase kRaceCases[] = {
    {"main.db",
     [](const Queues& q, int n) {
       auto [id, ids, err] = q.PostAndWait([n](MainDB& db) {
         return db.CrossTable().CreateDash({0, "race-" + std::to_string(n), models::kDashUser, {}});
       });
       ASSERT_FALSE(err) << err.Message();
     },
     "SELECT count(*) FROM dash WHERE name LIKE 'race-%'"},
    {"alert.db",
     [](const Queues& q, int n) {
       models::AlertHistoryEntry e;
       e.At = static_cast<std::uint64_t>(util::UnixSeconds(util::SystemClock()->SystemNow()));
       e.Down = models::AlertHistoryEntry_Down{"race-" + std::to_string(n), true};
       ASSERT_FALSE(q.PostAndWaitAlert([e](AlertDB& db) { return db.ReportEntry(e); }));
     },
     "SELECT count(*) FROM history"},
};

// A file removed again each time it is written back, within moments of its
// landing (a clean-up job, two removals in quick succession), while items
// are stored: the watch keeps at it, opens nothing but the copy it made, and
// once the removals stop the file is back with every item.
TEST(DatabaseFilesWatch, RemovedAgainAsSoonAsWrittenBackLosesNothing) {
  using std::chrono::microseconds;
  const std::vector<microseconds> delays = {microseconds(0),    microseconds(200),  microseconds(500),
                                            microseconds(1000), microseconds(2000), microseconds(3000),
                                            microseconds(5000), microseconds(8000)};
  const int rounds = 3 * static_cast<int>(delays.size());
  for (const RaceCase& c : kRaceCases) {
    SCOPED_TRACE(c.file);
    TempDir tmp;
    LogCapture log;
    const std::string dir = tmp.Path() + "/db/";
    const std::string path = dir + c.file;
    // The watch looks each time the test moves the clock on.
    auto clock = std::make_shared<util::ManualClock>(util::SystemClock()->SystemNow());
    Storage storage({dir, false, clock});
    ASSERT_FALSE(storage.Start());
    const Queues q = storage.Queues();
    int added = 0;
    {
      Remover remover(dir, c.file, delays);
      for (int round = 0; round < rounds; ++round) {
        const int removed = remover.Removed();
        ASSERT_TRUE(clock->AwaitSleepers());  // the watch waits for its next look
        clock->Advance(std::chrono::seconds(1));
        if (!WaitUntil([&] { return remover.Removed() > removed; })) {
          ADD_FAILURE() << "round " << round << ": the watch stopped writing it back";
          break;
        }
        // Queued behind the write-back, which has ended when it runs.
        c.add(q, added++);
        ASSERT_FALSE(HasFatalFailure());
      }
    }
    // The watch goes on looking: the file comes back by itself.
    ASSERT_TRUE(clock->AwaitSleepers());
    clock->Advance(std::chrono::seconds(1));
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(path); })) << "the watch stopped looking";
    c.add(q, added++);
    (void)storage.Fini();
    ASSERT_TRUE(fs::exists(path)) << "nothing left after the stop";
    sqlite::Database db = OpenRaw(path);
    EXPECT_EQ(QueryTexts(db, c.count), std::vector<std::string>{std::to_string(added)});
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_EQ(e.path().filename().string().find(".writing-back"), std::string::npos) << e.path();
    }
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

// A file removed while its folder has no room, and still none at the stop:
// the stop writes what the server held into the fallback folder (the log's,
// in korvane-server), names it and fails; with no room there either, the
// stop says what is lost and fails. Never a silent success.
TEST(DatabaseFilesWatch, AWriteBackThatCannotBeMadeAtTheStopIsSavedElsewhereOrSaidLost) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a full disk needs a file system of the test's own: mounting a tmpfs takes root";
  }
  struct StopCase {
    const Case& c;
    bool fallbackHasRoom;
  } cases[] = {{kCases[0], true}, {kCases[5], true}, {kCases[0], false}};
  for (const StopCase& sc : cases) {
    SCOPED_TRACE(std::string(sc.c.name) + (sc.fallbackHasRoom ? "" : ", the fallback folder full too"));
    TempDir tmp;
    dal::testing::SmallDisk disk(tmp.Path() + "/disk", 16 << 20);
    if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.Why();
    LogCapture log;
    const std::string dir = tmp.Path() + "/disk/db/";
    const std::string path = dir + sc.c.file;
    const std::string fallback = sc.fallbackHasRoom ? tmp.Path() + "/log/" : tmp.Path() + "/disk/log/";
    fs::create_directories(fallback);
    Storage storage({dir, false, util::SystemClock(), fallback});
    ASSERT_FALSE(storage.Start());
    store(storage.Queues(), sc.c, "before");
    disk.Fill();
    removeWithJournals(path);
    const util::Error err = storage.Fini();
    EXPECT_TRUE(err) << "the stop reported success";
    EXPECT_FALSE(fs::exists(path));
    std::vector<std::string> said;
    for (const auto& l : log.Lines()) {
      const bool named = l.find("[" + path + "]") != std::string::npos;
      if (named && l.find("at the stop") != std::string::npos) said.push_back(l);
    }
    ASSERT_EQ(said.size(), 1u) << "one line at the stop";
    const std::vector<std::string> saved = keptBeside(fallback + sc.c.file);
    if (sc.fallbackHasRoom) {
      ASSERT_EQ(saved.size(), 1u);
      EXPECT_EQ(dal::testing::FileMode(saved[0]), 0600u);
      EXPECT_NE(said[0].find("is written to [" + saved[0] + "] instead"), std::string::npos) << said[0];
      EXPECT_EQ(stored(sc.c, saved[0]), std::vector<std::string>{"before"});
    } else {
      EXPECT_TRUE(saved.empty());
      EXPECT_NE(said[0].find("is lost"), std::string::npos) << said[0];
    }
    EXPECT_TRUE(log.Has("dal: stopped sucessfully"));
  }
}

// Writes "kept" to path, its folders made.
void writeKept(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  korvane_test::WriteFile(path, "kept");
}

// A storage folder as a stopped server leaves it.
void startAndStop(const std::string& dir) {
  Storage before({dir});
  ASSERT_FALSE(before.Start());
  (void)before.Fini();
}

// A storage folder that lost its main.db but still holds what went with it
// (series files, a copy the server kept of main.db) does not start: a new
// main.db would give new series the ids of the stored ones and push their
// files aside one by one. A fresh folder, or one with its main.db, starts as
// ever.
TEST(DatabaseFilesStart, AFolderWithoutMainDbButWithItsDataIsRefused) {
  using Lay = void (*)(const std::string& dir, const std::string& fallback);
  using Named = std::string (*)(const std::string& dir, const std::string& fallback);
  struct StartCase {
    const char* name;
    Lay lay;
    Named refusedFor;  // the file the refusal names; nullptr: the start goes on
  } cases[] = {
      {"a fresh folder", [](const std::string&, const std::string&) {}, nullptr},
      {"an empty folder", [](const std::string& dir, const std::string&) { fs::create_directories(dir); }, nullptr},
      {"an empty series folder", [](const std::string& dir, const std::string&) { fs::create_directories(dir + "12"); },
       nullptr},
      {"series files without main.db",
       [](const std::string& dir, const std::string&) { writeKept(dir + "12/00012.db"); },
       [](const std::string& dir, const std::string&) { return dir + "12/00012.db"; }},
      {"a kept copy of main.db without main.db",
       [](const std::string& dir, const std::string&) { writeKept(dir + "main.db.kept-20240101T000000Z"); },
       [](const std::string& dir, const std::string&) { return dir + "main.db.kept-20240101T000000Z"; }},
      {"a copy saved in the fallback folder without main.db",
       [](const std::string& dir, const std::string& fallback) {
         fs::create_directories(dir);
         writeKept(fallback + "main.db.kept-20240101T000000Z");
       },
       [](const std::string&, const std::string& fallback) { return fallback + "main.db.kept-20240101T000000Z"; }},
      {"main.db with series files",
       [](const std::string& dir, const std::string&) {
         startAndStop(dir);
         writeKept(dir + "12/00012.db");
       },
       nullptr},
      {"main.db with a kept copy of it",
       [](const std::string& dir, const std::string& fallback) {
         startAndStop(dir);
         writeKept(dir + "main.db.kept-20240101T000000Z");
         writeKept(fallback + "main.db.kept-20240101T000000Z");
       },
       nullptr},
      {"a kept copy of alert.db only",
       [](const std::string& dir, const std::string&) { writeKept(dir + "alert.db.kept-20240101T000000Z"); }, nullptr},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp.Path() + "/db/";
    const std::string fallback = tmp.Path() + "/log/";
    c.lay(dir, fallback);
    ASSERT_FALSE(HasFatalFailure());
    LogCapture log;
    Storage storage({dir, false, util::SystemClock(), fallback});
    const util::Error err = storage.Start();
    if (c.refusedFor == nullptr) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(fs::exists(dir + "main.db"));
      (void)storage.Fini();
      continue;
    }
    EXPECT_EQ(err, ErrDatabase);
    const std::string named = c.refusedFor(dir, fallback);
    std::vector<std::string> said;
    for (const auto& l : log.Lines()) {
      if (l.rfind("dal: [" + dir + "main.db] is missing", 0) == 0) said.push_back(l);
    }
    ASSERT_EQ(said.size(), 1u) << "one line says why";
    EXPECT_NE(said[0].find("[" + named + "]"), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("storage does not start"), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("to start empty"), std::string::npos) << "what to do: " << said[0];
    EXPECT_FALSE(log.Has("tsdb: ready"));
    EXPECT_FALSE(fs::exists(dir + "main.db")) << "no main.db made";
    EXPECT_EQ(korvane_test::ReadFile(named), "kept");
  }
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
