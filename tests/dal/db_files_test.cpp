// main.db and alert.db taken from under the running server: removed (the
// storage folder emptied, say) or replaced by another file. The server
// notices within moments, without waiting for a request, says so in one line,
// and loses nothing it holds: written back to the path when it is free, or
// beside it when another file took it.
#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../common/wait.h"
#include "dal/alert_db.h"
#include "dal/config.h"
#include "dal/cross_table_ops.h"
#include "dal/dal.h"
#include "dal/db_digest.h"
#include "dal/db_files.h"
#include "dal/db_guard.h"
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

// The files beside path whose names begin with path's name, then ".kept-"
// or a storage folder's name and ".kept-" (as beside the log; no journals).
std::vector<std::string> keptBeside(const std::string& path) {
  std::vector<std::string> out;
  const fs::path p(path);
  if (!fs::exists(p.parent_path())) return out;
  for (const auto& e : fs::directory_iterator(p.parent_path())) {
    const std::string name = e.path().filename().string();
    const std::string base = p.filename().string() + ".";
    const bool kept = name.starts_with(base + "kept-") ||
                      (name.starts_with(base) && name.size() > base.size() + 32 && name.substr(base.size() + 32).starts_with(".kept-"));
    if (kept && !name.ends_with("-wal") && !name.ends_with("-shm")) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

// The files in dir whose names begin with prefix.
std::vector<std::string> filesStarting(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path().string());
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
    const util::Error stopErr = storage.Fini();

    std::vector<std::string> lines;
    for (const auto& l : log.Lines()) {
      if (l.find("[" + path + "]") != std::string::npos) lines.push_back(l);
    }
    ASSERT_EQ(lines.size(), 1u) << "one line";
    EXPECT_FALSE(stopErr) << "a file restored in its folder (or written back) failed the stop: " << stopErr.Message();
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

// A database file moved away while the server runs (by mistake; put back
// later, after a kill, say) keeps what it held as it went: its journal,
// which the write-back does away with, is copied into it first.
TEST(DatabaseFilesWatch, AFileMovedAwayKeepsWhatItsJournalHeld) {
  TempDir tmp;
  int n = 0;
  for (const Case& c : {kCases[1], kCases[5]}) {
    SCOPED_TRACE(c.file);
    LogCapture log;
    const std::string dir = tmp.Path() + "/case" + std::to_string(++n) + "/";
    const std::string path = dir + c.file;
    const std::string moved = tmp.Path() + "/moved" + std::to_string(n) + ".db";
    Storage storage({dir});
    ASSERT_FALSE(storage.Start());
    store(storage.Queues(), c, "before");
    ASSERT_TRUE(fs::exists(path + "-wal"));
    fs::rename(path, moved);
    ASSERT_TRUE(WaitUntil([&] { return log.HasPrefix("dal: [" + path + "] was removed") && fs::exists(path); }))
        << "not written back";
    EXPECT_FALSE(fs::exists(moved + "-wal"));
    EXPECT_EQ(stored(c, moved), std::vector<std::string>{"before"}) << "the file moved away lacks its journal's part";
    EXPECT_EQ(stored(c, path), std::vector<std::string>{"before"});
    (void)storage.Fini();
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

// A remover that strikes once, through StorageOptions::writtenBackForTest:
// armed, it removes the next copy storage has just written back, at the very
// moment a clean-up job racing the copy would.
class RemoveOnce {
 public:
  std::function<void(const std::string&)> Hook() {
    return [this](const std::string& copy) {
      if (armed_.exchange(false)) {
        EXPECT_EQ(::unlink(copy.c_str()), 0) << copy;
        removed_ = copy;
        done_ = true;
      }
    };
  }
  void Arm() { armed_ = true; }
  bool Done() const { return done_.load(); }
  // The copy it removed (read once Done).
  const std::string& Removed() const { return removed_; }

 private:
  std::atomic<bool> armed_{false};
  std::atomic<bool> done_{false};
  std::string removed_;
};

// The copy the watch wrote back is removed again before the watch opens it:
// the watch makes no file there (an empty main.db or alert.db a later start
// would take for the real one), and writes it back again at its next look.
TEST(DatabaseFilesWatch, TheWatchNeverMakesTheFileItsCopyLeft) {
  for (const Case* c : {&kCases[0], &kCases[5]}) {
    SCOPED_TRACE(c->name);
    TempDir tmp;
    LogCapture log;
    const std::string dir = tmp.Path() + "/db/";
    const std::string path = dir + c->file;
    RemoveOnce remover;
    StorageOptions options{dir};
    options.writtenBackForTest = remover.Hook();
    Storage storage(std::move(options));
    ASSERT_FALSE(storage.Start());
    store(storage.Queues(), *c, "before");
    remover.Arm();
    c->act(dir, path);
    auto said = [&](const std::string& text) {
      return log.HasPrefix("dal: [" + path + "] " + text);
    };
    ASSERT_TRUE(WaitUntil([&] { return said("was removed again as soon as it was written back"); }));
    ASSERT_TRUE(remover.Done());
    EXPECT_EQ(remover.Removed(), path);
    EXPECT_FALSE(fs::exists(path)) << "the watch made a file where its copy went";
    // The next look writes it back, and the server goes on with that copy.
    ASSERT_TRUE(WaitUntil([&] { return said("was removed while the server ran: what the server held is written back"); }));
    store(storage.Queues(), *c, "after");
    EXPECT_FALSE(storage.Fini());
    EXPECT_EQ(stored(*c, path), (std::vector<std::string>{"before", "after"}));
    EXPECT_TRUE(keptBeside(path).empty()) << keptBeside(path)[0];
  }
}

// A write-back may take long (a large file) or never end (the server killed
// as it copies): its mark stands from the moment the watch finds the file
// removed until the copy is in use, so that a server killed at any step in
// between leaves what the next start needs to know.
TEST(DatabaseFilesWatch, WhileAWriteBackIsUnderWayItsMarkStands) {
  for (const Case* c : {&kCases[0], &kCases[5]}) {
    SCOPED_TRACE(c->name);
    TempDir tmp;
    LogCapture log;
    const std::string dir = tmp.Path() + "/db/";
    const std::string path = dir + c->file;
    std::atomic<int> landed{0}, marked{0};
    StorageOptions options{dir};
    options.writtenBackForTest = [&](const std::string&) {
      marked += filesStarting(dir, std::string(c->file) + ".lost-").size() == 1;
      ++landed;
    };
    Storage storage(std::move(options));
    ASSERT_FALSE(storage.Start());
    store(storage.Queues(), *c, "before");
    c->act(dir, path);
    ASSERT_TRUE(WaitUntil([&] { return log.HasPrefix("dal: [" + path + "] was removed while the server ran: what"); }));
    EXPECT_EQ(landed.load(), 1);
    EXPECT_EQ(marked.load(), 1) << "no mark while the copy was made";
    EXPECT_TRUE(filesStarting(dir, std::string(c->file) + ".lost-").empty()) << "the mark stayed";
    EXPECT_FALSE(storage.Fini());
  }
}

// At the stop, the copy written back is removed again as it lands: no
// success (the file is not there for the next start); what the server held
// goes beside the log, as any copy the stop cannot write back.
TEST(DatabaseFilesWatch, ACopyRemovedAgainAsItLandsAtTheStopIsNoSuccess) {
  for (const Case* c : {&kCases[0], &kCases[5]}) {
    SCOPED_TRACE(c->name);
    TempDir tmp;
    LogCapture log;
    const std::string dir = tmp.Path() + "/db/";
    const std::string path = dir + c->file;
    const std::string fallback = tmp.Path() + "/log/";
    fs::create_directories(fallback);
    RemoveOnce remover;
    // The watch never looks (its clock stands): the stop finds the file gone.
    auto clock = std::make_shared<util::ManualClock>(util::SystemClock()->SystemNow());
    StorageOptions options{dir, false, clock, fallback};
    options.writtenBackForTest = remover.Hook();
    Storage storage(std::move(options));
    ASSERT_FALSE(storage.Start());
    store(storage.Queues(), *c, "before");
    c->act(dir, path);
    remover.Arm();
    const util::Error err = storage.Fini();
    EXPECT_TRUE(err) << "a copy that went as it landed counted as written back";
    ASSERT_TRUE(remover.Done());
    EXPECT_FALSE(fs::exists(path));
    const std::vector<std::string> saved = keptBeside(fallback + c->file);
    ASSERT_EQ(saved.size(), 1u) << "what the server held is nowhere";
    EXPECT_EQ(stored(*c, saved[0]), std::vector<std::string>{"before"});
    EXPECT_TRUE(log.HasPrefix("dal: [" + path + "] was removed while the server ran, and what the server held cannot "
                              "be written back at the stop: removed again as soon as it was written back; it is "
                              "written to [" + saved[0] + "] instead"));
    EXPECT_TRUE(filesStarting(dir, std::string(c->file) + ".lost-").empty());
  }
}

// A removed main.db that cannot be written back (a full disk) is said once
// and tried again until it can: nothing the server held is lost. Until then
// its mark (it needs no room) tells a next start, should the server be
// killed first, that what it held is lost; it goes with the write-back.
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
  const std::vector<std::string> marks = filesStarting(dir, "main.db.lost-");
  ASSERT_EQ(marks.size(), 1u) << "nothing on disk says that what the server holds is lost if it ends now";
  EXPECT_EQ(linesWith("until then [" + marks[0] + "] tells a next start that it is lost"), 1u);
  EXPECT_EQ(korvane_test::ReadFile(marks[0]), "");
  disk.Free();
  ASSERT_TRUE(WaitUntil([&] { return linesWith("is written back to it") > 0; }));
  EXPECT_TRUE(filesStarting(dir, "main.db.lost-").empty()) << "the mark stayed after the write-back";
  ASSERT_FALSE(storage.Queues().PostAndWait([](MainDB& db) { return db.Config().ConfigSet("after", "1"); }));
  EXPECT_EQ(linesWith("cannot be written back"), 1u) << "said once";
  // Once written back, the next failure is news again.
  disk.Fill();
  removeWithJournals(path);
  EXPECT_TRUE(WaitUntil([&] { return linesWith("cannot be written back") == 2; })) << "a second failure unsaid";
  EXPECT_EQ(filesStarting(dir, "main.db.lost-").size(), 1u) << "no mark the second time";
  disk.Free();
  ASSERT_TRUE(WaitUntil([&] { return linesWith("is written back to it") == 2; }));
  EXPECT_TRUE(filesStarting(dir, "main.db.lost-").empty());
  // Moved away and back (no room for a copy meanwhile): back at its path, nothing is lost.
  disk.Fill();
  fs::rename(path, dir + "away.db");
  ASSERT_TRUE(WaitUntil([&] { return filesStarting(dir, "main.db.lost-").size() == 1; })) << "no mark";
  fs::rename(dir + "away.db", path);
  EXPECT_TRUE(WaitUntil([&] { return filesStarting(dir, "main.db.lost-").empty(); }))
      << "the mark stayed with the file back at its path";
  disk.Free();
  storage.Fini();
  EXPECT_EQ(linesWith("cannot be written back"), 3u);
  EXPECT_EQ(stored(kCases[0], path), (std::vector<std::string>{"before", "after"}));
}

// A file removed while its folder has no room, and still none at the stop:
// the stop writes what the server held into the fallback folder (the log's,
// in korvane-server), names it and fails; with no room there either, the
// stop says what is lost, leaves the mark that tells the next start, and
// fails. Never a silent success, and never the lost file's journal left at
// the path, where the next file there would read it as its own.
TEST(DatabaseFilesWatch, AWriteBackThatCannotBeMadeAtTheStopIsSavedElsewhereOrSaidLost) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a full disk needs a file system of the test's own: mounting a tmpfs takes root";
  }
  struct StopCase {
    const Case& c;
    bool fallbackHasRoom;
    bool watchFirst;  // the watch tried (and marked it) before the stop
  } cases[] = {{kCases[0], true, false}, {kCases[5], true, false}, {kCases[0], false, false},
               {kCases[1], true, false}, {kCases[1], false, false}, {kCases[0], true, true},
               {kCases[0], false, true},  {kCases[5], false, true}};
  for (const StopCase& sc : cases) {
    SCOPED_TRACE(std::string(sc.c.name) + (sc.fallbackHasRoom ? "" : ", the fallback folder full too") +
                 (sc.watchFirst ? ", the watch first" : ""));
    TempDir tmp;
    dal::testing::SmallDisk disk(tmp.Path() + "/disk", 16 << 20);
    if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.Why();
    LogCapture log;
    const std::string dir = tmp.Path() + "/disk/db/";
    const std::string path = dir + sc.c.file;
    const std::string fallback = sc.fallbackHasRoom ? tmp.Path() + "/log/" : tmp.Path() + "/disk/log/";
    fs::create_directories(fallback);
    auto storage = std::make_unique<Storage>(StorageOptions{dir, false, util::SystemClock(), fallback});
    ASSERT_FALSE(storage->Start());
    store(storage->Queues(), sc.c, "before");
    disk.Fill();
    sc.c.act(dir, path);
    if (sc.watchFirst) {
      ASSERT_TRUE(WaitUntil([&] { return log.HasPrefix("dal: [" + path + "] was removed while the server ran, and what "
                                                       "the server holds cannot be written back"); }));
      ASSERT_EQ(filesStarting(dir, std::string(sc.c.file) + ".lost-").size(), 1u);
    }
    const util::Error err = storage->Fini();
    EXPECT_TRUE(err) << "the stop reported success";
    EXPECT_FALSE(fs::exists(path));
    std::vector<std::string> said;
    for (const auto& l : log.Lines()) {
      const bool named = l.find("[" + path + "]") != std::string::npos;
      if (named && l.find("cannot be written back at the stop") != std::string::npos) said.push_back(l);
    }
    ASSERT_EQ(said.size(), 1u) << "one line at the stop";
    const std::vector<std::string> saved = keptBeside(fallback + sc.c.file);
    for (const char* journal : {"-wal", "-shm"}) {
      EXPECT_FALSE(fs::exists(path + journal)) << "the lost file's journal left at its path: " << journal;
    }
    const std::vector<std::string> marks = filesStarting(dir, std::string(sc.c.file) + ".lost-");
    if (sc.fallbackHasRoom) {
      ASSERT_EQ(saved.size(), 1u);
      EXPECT_EQ(dal::testing::FileMode(saved[0]), 0600u);
      EXPECT_NE(said[0].find("is written to [" + saved[0] + "] instead"), std::string::npos) << said[0];
      EXPECT_EQ(stored(sc.c, saved[0]), std::vector<std::string>{"before"});
      EXPECT_TRUE(marks.empty()) << "a mark left beside a copy in place: " << marks[0];
    } else {
      EXPECT_TRUE(saved.empty());
      EXPECT_NE(said[0].find("is lost"), std::string::npos) << said[0];
      ASSERT_EQ(marks.size(), 1u) << "nothing tells the next start, or more than one mark";
      EXPECT_NE(said[0].find("[" + marks[0] + "] tells the next start"), std::string::npos) << said[0];
      EXPECT_EQ(korvane_test::ReadFile(marks[0]), "") << "a mark takes no room";
    }
    EXPECT_TRUE(filesStarting(fallback, std::string(sc.c.file) + ".lost-").empty());
    EXPECT_TRUE(log.Has("dal: stopped sucessfully"));
    if (sc.fallbackHasRoom) continue;
    storage.reset();  // its lock released
    // The next start is refused, naming the mark, however much room there is by then.
    disk.Free();
    LogCapture next;
    Storage again({dir, false, util::SystemClock(), fallback});
    EXPECT_EQ(again.Start(), ErrDatabase);
    EXPECT_TRUE(next.HasPrefix("dal: [" + path + "] is missing, and what the server last held of it is lost: [" +
                               marks[0] + "]"));
    EXPECT_FALSE(fs::exists(path));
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

// The paths a line names ("[...]"), in order.
std::vector<std::string> bracketed(const std::string& line) {
  std::vector<std::string> out;
  for (std::size_t at = line.find('['); at != std::string::npos; at = line.find('[', at + 1)) {
    const std::size_t end = line.find(']', at);
    if (end == std::string::npos) break;
    out.push_back(line.substr(at + 1, end - at - 1));
  }
  return out;
}

// What a refused start says of one database: the files it names before
// "storage does not start", in order, and what it tells to move to the
// database's path ("move [X] to [path]").
struct Refusal {
  std::string database;            // "main.db" or "alert.db"
  std::vector<std::string> named;  // relative to the test's folder: "db/..." or "log/..."
  std::string moveNewest;          // likewise; empty when it tells to move nothing back
};

// A storage folder that lost main.db or alert.db but still holds what went
// with it (series files, a copy the server kept of it, here or beside the
// log, or the mark of a stop that could keep none) does not start: a new
// main.db would give new series the ids of the stored ones, and either new
// file would begin empty beside what was kept. Each line names every copy,
// newest first, and tells to move the newest back. A fresh folder, or one
// with its databases, starts as ever.
TEST(DatabaseFilesStart, AFolderMissingADatabaseButHoldingItsDataIsRefused) {
  using Lay = void (*)(const std::string& dir, const std::string& fallback);
  const std::string t1 = "20240101T000000Z", t2 = "20240601T120000Z";
  struct StartCase {
    const char* name;
    std::vector<std::string> files;  // laid out before the start: "db/..." or "log/..."
    bool withDatabases;              // a server ran in db/ first (main.db and alert.db there)
    Lay lay;                         // more to do after
    std::vector<Refusal> refused;    // none: the start goes on
  } cases[] = {
      {"a fresh folder", {}, false, nullptr, {}},
      {"an empty folder", {}, false, [](const std::string& dir, const std::string&) { fs::create_directories(dir); },
       {}},
      {"an empty series folder", {}, false,
       [](const std::string& dir, const std::string&) { fs::create_directories(dir + "12"); }, {}},
      {"series files without main.db", {"db/12/00012.db"}, false, nullptr, {{"main.db", {"db/12/00012.db"}, ""}}},
      {"a kept copy of main.db without main.db", {"db/main.db.kept-" + t1}, false, nullptr,
       {{"main.db", {"db/main.db.kept-" + t1}, "db/main.db.kept-" + t1}}},
      {"a copy saved beside the log without main.db", {"log/main.db.kept-" + t1}, false,
       [](const std::string& dir, const std::string&) { fs::create_directories(dir); },
       {{"main.db", {"log/main.db.kept-" + t1}, "log/main.db.kept-" + t1}}},
      {"an older copy in the storage folder, the newer beside the log",
       {"db/main.db.kept-" + t1, "log/main.db.kept-" + t2}, false, nullptr,
       {{"main.db", {"log/main.db.kept-" + t2, "db/main.db.kept-" + t1}, "log/main.db.kept-" + t2}}},
      {"the newer copy in the storage folder, an older beside the log",
       {"log/main.db.kept-" + t1, "db/main.db.kept-" + t2}, false, nullptr,
       {{"main.db", {"db/main.db.kept-" + t2, "log/main.db.kept-" + t1}, "db/main.db.kept-" + t2}}},
      {"copies of one second: -2 is newer than none, -10 than -9",
       {"db/main.db.kept-" + t1, "log/main.db.kept-" + t1 + "-2", "db/main.db.kept-" + t1 + "-9",
        "db/main.db.kept-" + t1 + "-10"},
       false, nullptr,
       {{"main.db",
         {"db/main.db.kept-" + t1 + "-10", "db/main.db.kept-" + t1 + "-9", "log/main.db.kept-" + t1 + "-2",
          "db/main.db.kept-" + t1},
         "db/main.db.kept-" + t1 + "-10"}}},
      {"a copy of a copy is as new as its last time",
       {"db/main.db.kept-" + t2, "db/main.db.kept-" + t1 + ".kept-20250101T000000Z"}, false, nullptr,
       {{"main.db", {"db/main.db.kept-" + t1 + ".kept-20250101T000000Z", "db/main.db.kept-" + t2},
         "db/main.db.kept-" + t1 + ".kept-20250101T000000Z"}}},
      {"a copy renamed by hand tells no time: a dated copy goes first, however new the other file is",
       {"db/main.db.kept-by-hand", "db/main.db.kept-" + t1}, false, nullptr,
       {{"main.db", {"db/main.db.kept-" + t1, "db/main.db.kept-by-hand"}, "db/main.db.kept-" + t1}}},
      {"one time and number in both folders: the file written later goes first (beside the log)",
       {"log/main.db.kept-" + t1 + "-2", "db/main.db.kept-" + t1 + "-2"}, false, nullptr,
       {{"main.db", {"log/main.db.kept-" + t1 + "-2", "db/main.db.kept-" + t1 + "-2"},
         "log/main.db.kept-" + t1 + "-2"}}},
      {"one time and number in both folders: the file written later goes first (the storage folder)",
       {"db/alert.db.kept-" + t1, "log/alert.db.kept-" + t1}, true,
       [](const std::string& dir, const std::string&) { fs::remove(dir + "alert.db"); },
       {{"alert.db", {"db/alert.db.kept-" + t1, "log/alert.db.kept-" + t1}, "db/alert.db.kept-" + t1}}},
      {"a kept copy's journals and a copy cut short are no copies",
       {"db/main.db.kept-" + t1, "db/main.db.kept-" + t1 + "-wal", "db/main.db.kept-" + t1 + "-shm",
        "db/main.db.kept-" + t1 + "-journal", "log/main.db.kept-" + t1 + "-wal",
        "db/main.db.kept-" + t1 + ".writing-back"},
       false, nullptr, {{"main.db", {"db/main.db.kept-" + t1}, "db/main.db.kept-" + t1}}},
      {"alert.db missing, its copy beside the log, main.db there", {"log/alert.db.kept-" + t2}, true,
       [](const std::string& dir, const std::string&) { fs::remove(dir + "alert.db"); },
       {{"alert.db", {"log/alert.db.kept-" + t2}, "log/alert.db.kept-" + t2}}},
      {"both missing, copies of each in both places",
       {"db/main.db.kept-" + t1, "log/main.db.kept-" + t2, "db/alert.db.kept-" + t1, "log/alert.db.kept-" + t2},
       false, nullptr,
       {{"main.db", {"log/main.db.kept-" + t2, "db/main.db.kept-" + t1}, "log/main.db.kept-" + t2},
        {"alert.db", {"log/alert.db.kept-" + t2, "db/alert.db.kept-" + t1}, "log/alert.db.kept-" + t2}}},
      {"a kept copy of alert.db only", {"db/alert.db.kept-" + t1}, false, nullptr,
       {{"alert.db", {"db/alert.db.kept-" + t1}, "db/alert.db.kept-" + t1}}},
      {"the mark of a stop that could keep nothing, an older copy before it",
       {"db/main.db.kept-" + t1, "db/main.db.lost-" + t2}, false, nullptr,
       {{"main.db", {"db/main.db.lost-" + t2, "db/main.db.kept-" + t1}, "db/main.db.kept-" + t1}}},
      {"the mark alone, beside the log", {"log/main.db.lost-" + t2}, false,
       [](const std::string& dir, const std::string&) { fs::create_directories(dir); },
       {{"main.db", {"log/main.db.lost-" + t2}, ""}}},
      {"main.db with series files", {"db/12/00012.db"}, true, nullptr, {}},
      {"both databases with kept copies and marks of them (the marks are spent)",
       {"db/main.db.kept-" + t1, "log/main.db.kept-" + t2, "log/main.db.lost-" + t2, "db/alert.db.kept-" + t1,
        "log/alert.db.lost-" + t2},
       true, nullptr, {}},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp.Path() + "/db/";
    const std::string fallback = tmp.Path() + "/log/";
    auto full = [&](const std::string& rel) { return tmp.Path() + "/" + rel; };
    if (c.withDatabases) startAndStop(dir);
    ASSERT_FALSE(HasFatalFailure());
    // Each file modified after those listed after it: the names alone tell which is newer.
    const auto now = fs::file_time_type::clock::now();
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      writeKept(full(c.files[i]));
      fs::last_write_time(full(c.files[i]), now - std::chrono::hours(i));
    }
    if (c.lay) c.lay(dir, fallback);
    LogCapture log;
    Storage storage({dir, false, util::SystemClock(), fallback});
    const util::Error err = storage.Start();
    if (c.refused.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(fs::exists(dir + "main.db"));
      EXPECT_TRUE(fs::exists(dir + "alert.db"));
      (void)storage.Fini();
      // A mark of a database the server starts on is spent, and goes with a line; a copy stays.
      for (const std::string& f : c.files) {
        if (f.find(".lost-") == std::string::npos) {
          EXPECT_EQ(korvane_test::ReadFile(full(f)), "kept") << f;
          continue;
        }
        EXPECT_FALSE(fs::exists(full(f))) << "a spent mark left: " << f;
        const std::vector<std::string> lines = log.Lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
          return l.starts_with("dal: [" + dir) &&
                 l.find("is in place: the mark [" + full(f) + "]") != std::string::npos;
        })) << f;
      }
      continue;
    }
    EXPECT_EQ(err, ErrDatabase);
    EXPECT_FALSE(log.Has("tsdb: ready"));
    for (const char* database : {"main.db", "alert.db"}) {
      SCOPED_TRACE(database);
      const std::string path = dir + database;
      std::vector<std::string> said;
      for (const auto& l : log.Lines()) {
        if (l.rfind("dal: [" + path + "] is missing", 0) == 0) said.push_back(l);
      }
      const auto want = std::find_if(c.refused.begin(), c.refused.end(),
                                     [&](const Refusal& r) { return r.database == database; });
      if (want == c.refused.end()) {
        EXPECT_TRUE(said.empty()) << said[0];
        continue;
      }
      ASSERT_EQ(said.size(), 1u) << "one line says why";
      const std::string& line = said[0];
      const std::size_t stop = line.find(": storage does not start");
      ASSERT_NE(stop, std::string::npos) << line;
      std::vector<std::string> named;
      for (const std::string& p : bracketed(line.substr(0, stop))) {
        if (p != path && p != dir) named.push_back(p);
      }
      std::vector<std::string> expected;
      for (const std::string& f : want->named) expected.push_back(full(f));
      EXPECT_EQ(named, expected) << "the copies, newest first: " << line;
      const std::string todo = line.substr(stop);
      if (want->moveNewest.empty()) {
        EXPECT_EQ(todo.find(" to [" + path + "]"), std::string::npos) << "nothing to move back: " << line;
      } else {
        EXPECT_NE(todo.find("move [" + full(want->moveNewest) + "] to [" + path + "]"), std::string::npos)
            << "what to move back: " << line;
      }
      EXPECT_NE(todo.find("to start "), std::string::npos) << "how to start empty: " << line;
      EXPECT_FALSE(fs::exists(path)) << "nothing made";
    }
    for (const std::string& f : c.files) EXPECT_EQ(korvane_test::ReadFile(full(f)), "kept") << f;
  }
}

// Leaves at path (a database with its journal in WAL mode) the journal of a
// process killed right after it committed sql: the rows it added are in the
// journal only.
void leaveJournal(const std::string& path, const std::string& sql) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    sqlite3* db = nullptr;
    char* err = nullptr;
    const bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                    sqlite3_exec(db, "PRAGMA wal_autocheckpoint = 0;", nullptr, nullptr, &err) == SQLITE_OK &&
                    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK;
    ::_exit(ok ? 0 : 1);  // killed: nothing closed, nothing checkpointed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << path;
  ASSERT_TRUE(fs::exists(path + "-wal")) << path;
}

// A journal left at the path of a database that is gone (the server killed
// while it was gone) belongs to no file that will be there: SQLite would read
// it into a saved copy put back, or into a new file. The start moves it aside
// before anything opens there, with a line; and while a mark says that a
// server lost what it held of the database, a journal beside the file put
// back at its path is most likely the lost file's: refused, naming it. A
// database's own journal after a crash is read into it as ever.
TEST(DatabaseFilesStart, AJournalOfAFileThatIsGoneIsNeverReadIntoAnother) {
  const std::string t1 = "20240101T000000Z";
  struct JournalCase {
    const char* name;
    const char* file;                 // main.db or alert.db
    bool savedCopyBack;               // a copy saved before the crash put back at the path
    std::vector<std::string> files;   // laid out beside: "db/..." or "log/..."
    bool refused;                     // else it starts
    bool journalMoved;                // the journal moved aside by the start
    bool journalRead;                 // the row only the journal holds is in the file the server starts on
  } cases[] = {
      {"main.db gone, its journal left", "main.db", false, {}, true, true, false},
      {"alert.db gone, its journal left", "alert.db", false, {}, true, true, false},
      {"main.db gone, its journal left, a copy kept of it", "main.db", false, {"db/main.db.kept-" + t1}, true, true,
       false},
      {"main.db put back beside the lost file's journal, a mark in the storage folder", "main.db", true,
       {"db/main.db.lost-" + t1}, true, false, false},
      {"alert.db put back beside the lost file's journal, a mark beside the log", "alert.db", true,
       {"log/alert.db.lost-" + t1}, true, false, false},
      {"main.db and its own journal after a crash", "main.db", false, {}, false, false, true},
      {"alert.db and its own journal after a crash, an old copy kept beside", "alert.db", false,
       {"db/alert.db.kept-" + t1}, false, false, true},
  };
  for (const JournalCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp.Path() + "/db/";
    const std::string fallback = tmp.Path() + "/log/";
    const std::string path = dir + c.file;
    const bool isMain = std::string(c.file) == "main.db";
    startAndStop(dir);
    ASSERT_FALSE(HasFatalFailure());
    fs::copy_file(path, tmp.Path() + "/saved.db");
    const std::string at = std::to_string(std::time(nullptr));
    leaveJournal(path, isMain ? "INSERT INTO config (key, value) VALUES ('journal', '1')"
                              : "INSERT INTO history (ts, val) VALUES (" + at + ", '{\"at\":" + at +
                                    ",\"down\":{\"source\":\"journal\",\"down\":true}}')");
    ASSERT_FALSE(HasFatalFailure());
    const bool gone = !c.journalRead;
    if (gone) fs::remove(path);
    if (c.savedCopyBack) fs::copy_file(tmp.Path() + "/saved.db", path);
    for (const std::string& f : c.files) writeKept(tmp.Path() + "/" + f);
    const std::vector<std::string> journals = {path + "-wal", path + "-shm"};
    std::vector<std::string> journalText;
    for (const std::string& j : journals) journalText.push_back(korvane_test::ReadFile(j));

    LogCapture log;
    auto storage = std::make_unique<Storage>(StorageOptions{dir, false, util::SystemClock(), fallback});
    const util::Error err = storage->Start();
    const std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(static_cast<bool>(err), c.refused) << err.Message();
    auto said = [&](const std::string& start, const std::string& text) {
      return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.starts_with(start) && l.find(text) != std::string::npos;
      });
    };
    // Moved aside, each named, with its content.
    const std::vector<std::string> aside = filesStarting(dir, std::string(c.file) + "-");
    if (c.journalMoved) {
      EXPECT_EQ(said("dal: [" + path + "] is missing, and the journal of the file that was there is left at its "
                     "path: moved aside, ", "before anything opens there"), 1)
          << "one line";
      for (std::size_t i = 0; i < journals.size(); ++i) {
        const std::string moved = journals[i] + ".orphaned-";
        const auto at =
            std::find_if(aside.begin(), aside.end(), [&](const std::string& f) { return f.starts_with(moved); });
        ASSERT_NE(at, aside.end()) << journals[i] << " not moved aside";
        EXPECT_EQ(korvane_test::ReadFile(*at), journalText[i]) << *at;
        EXPECT_EQ(said("dal: [" + path + "]", "[" + journals[i] + "] to [" + *at + "]"), 1) << *at;
      }
    } else {
      for (const std::string& f : aside) EXPECT_EQ(f.find(".orphaned-"), std::string::npos) << "moved aside: " << f;
    }
    if (c.refused && !c.journalMoved) {
      const std::string mark = tmp.Path() + "/" + c.files[0];
      EXPECT_EQ(said("dal: [" + path + "] has a journal at its path ([" + journals[0] + "], [" + journals[1] +
                         "]) while [" + mark + "] tells that what a server last held of it was lost",
                     "storage does not start; move them away and start again"),
                1);
      for (std::size_t i = 0; i < journals.size(); ++i) {
        EXPECT_EQ(korvane_test::ReadFile(journals[i]), journalText[i]) << "the journal touched: " << journals[i];
      }
      // Done as said: the server starts on the saved copy, as it was saved, and the mark is spent.
      storage.reset();  // its lock released
      for (const std::string& j : journals) fs::rename(j, tmp.Path() + "/" + fs::path(j).filename().string());
      LogCapture again;
      Storage next({dir, false, util::SystemClock(), fallback});
      ASSERT_FALSE(next.Start());
      (void)next.Fini();
      EXPECT_FALSE(fs::exists(mark)) << "a spent mark left";
    }
    if (c.refused && c.journalMoved && c.files.empty()) {
      // Nothing but the journal tells that the file held data: no new,
      // empty one is started in its place. Done as said, the server starts
      // on the saved copy as it was saved; until then every start refuses.
      std::string refusal;
      for (const std::string& l : lines) {
        if (l.starts_with("dal: [" + path + "] is missing, and the journal of the file that was there stands moved "
                          "aside ([" + journals[0] + ".orphaned-")) {
          refusal = l;
        }
      }
      ASSERT_NE(refusal.find("storage does not start; put the saved " + std::string(c.file) + " back at [" + path +
                             "]"),
                std::string::npos)
          << "no refusal naming the path";
      EXPECT_NE(refusal.find(isMain ? "to start empty, move [" : "to start with no alert history, move ["),
                std::string::npos)
          << refusal;
      storage.reset();
      ASSERT_TRUE(Storage({dir, false, util::SystemClock(), fallback}).Start()) << "a second start let through";
      EXPECT_TRUE(Missing(path)) << "a file made at the path";
      // A copy saved before, which the start cannot tell for the lost file:
      // refused, both ways named; done as said for a saved copy, it starts.
      fs::copy_file(tmp.Path() + "/saved.db", path);
      {
        LogCapture unknown;
        ASSERT_EQ(Storage({dir, false, util::SystemClock(), fallback}).Start(), ErrDatabase);
        EXPECT_TRUE(unknown.HasPrefix("dal: [" + path + "] stands beside journals a start moved aside (")) << path;
      }
      for (const std::string& f : filesStarting(dir, std::string(c.file) + "-")) {
        fs::rename(f, tmp.Path() + "/" + fs::path(f).filename().string());
      }
      Storage next({dir, false, util::SystemClock(), fallback});
      ASSERT_FALSE(next.Start());
      (void)next.Fini();
    }
    if (!c.refused) (void)storage->Fini();
    if (c.refused && c.journalMoved && !c.files.empty()) continue;
    sqlite::Database db = OpenRaw(path);
    const std::vector<std::string> rows =
        isMain ? QueryTexts(db, "SELECT key FROM config WHERE key = 'journal'")
               : QueryTexts(db, "SELECT ts FROM history WHERE json_extract(val, '$.down.source') = 'journal'");
    EXPECT_EQ(rows.size(), c.journalRead ? 1u : 0u)
        << (c.journalRead ? "a crash's journal not read" : "another file's journal read");
  }
}

// A journal left at the path of a missing database that cannot be moved
// aside (a file mounted there: it can be written, not renamed): the start is
// refused, saying so, and makes no file at the path (SQLite would read the
// journal into it).
TEST(DatabaseFilesStart, AJournalThatCannotBeMovedAsideRefusesTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "a journal that cannot be renamed needs a mount: mounting takes root";
  for (const char* file : {"main.db", "alert.db"}) {
    SCOPED_TRACE(file);
    TempDir tmp;
    const std::string dir = tmp.Path() + "/db/";
    const std::string path = dir + file;
    startAndStop(dir);
    ASSERT_FALSE(HasFatalFailure());
    leaveJournal(path, "CREATE TABLE journal_only (x)");
    ASSERT_FALSE(HasFatalFailure());
    // The journal alone (its index is rebuilt from it): nothing else is moved aside, nothing else refuses.
    fs::remove(path);
    fs::remove(path + "-shm");
    const std::string wal = path + "-wal";
    const std::string source = tmp.Path() + "/wal";
    fs::rename(wal, source);
    korvane_test::WriteFile(wal, "");
    if (::mount(source.c_str(), wal.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "cannot bind-mount a file here: " << std::strerror(errno);
    }
    struct Unmount {
      std::string at;
      ~Unmount() { (void)::umount2(at.c_str(), MNT_DETACH); }
    } unmount{wal};
    LogCapture log;
    Storage storage({dir});
    EXPECT_EQ(storage.Start(), ErrDatabase);
    EXPECT_TRUE(log.HasPrefix("dal: [" + path + "] is missing, and the journal of the file that was there is left at "
                              "its path, which cannot be moved aside: [" + wal + "]"))
        << "no refusal naming the journal";
    EXPECT_TRUE(Missing(path)) << "a file made at the path of the journal";
  }
}

// Journals a start moved aside with nothing that tells whose they are (no
// record of the file a server held: an earlier version moved them): a file
// put back beside them may be the very file or a saved copy. The start is
// refused saying both ways; the very file, its journals put back as it
// says, comes up with them; a saved copy, with them moved away, without.
TEST(DatabaseFilesStart, JournalsMovedAsideThatNothingTellsWhoseRefuseSayingBothWays) {
  for (const bool veryFile : {true, false}) {
    SCOPED_TRACE(veryFile ? "the very file put back" : "a saved copy put back");
    TempDir tmp;
    const std::string dir = tmp.Path() + "/db/";
    const std::string path = dir + "main.db";
    startAndStop(dir);
    ASSERT_FALSE(HasFatalFailure());
    fs::copy_file(path, tmp.Path() + "/saved.db");
    leaveJournal(path, "INSERT INTO config (key, value) VALUES ('journal', '1')");
    ASSERT_FALSE(HasFatalFailure());
    fs::rename(path, tmp.Path() + "/moved.db");
    EXPECT_EQ(Storage({dir}).Start(), ErrDatabase);
    ASSERT_FALSE(filesStarting(dir, "main.db-wal.orphaned-").empty());
    for (const std::string& record : filesStarting(dir, "main.db.held")) fs::remove(record);
    if (veryFile) {
      fs::rename(tmp.Path() + "/moved.db", path);
    } else {
      fs::copy_file(tmp.Path() + "/saved.db", path);
    }
    std::string refusal;
    {
      LogCapture log;
      EXPECT_EQ(Storage({dir}).Start(), ErrDatabase);
      for (const auto& l : log.Lines()) {
        if (l.starts_with("dal: [" + path + "] stands beside journals a start moved aside (")) refusal = l;
      }
    }
    ASSERT_NE(refusal.find("nothing tells whether they are its own: storage does not start; if [" + path +
                           "] is the very file that was moved away, put its journals back ("),
              std::string::npos)
        << refusal;
    ASSERT_NE(refusal.find("if it is a saved copy, move them away"), std::string::npos) << refusal;
    if (veryFile) {
      static const std::regex kMove(R"(move \[([^\]]+)\] to \[([^\]]+)\])");
      int moved = 0;
      for (std::sregex_iterator it(refusal.begin(), refusal.end(), kMove), end; it != end; ++it, ++moved) {
        fs::rename((*it)[1].str(), (*it)[2].str());
      }
      EXPECT_GE(moved, 1) << refusal;
    } else {
      const std::string list = refusal.substr(0, refusal.find(": storage does not start"));
      for (const std::string& j : bracketed(list)) {
        if (j != path) fs::rename(j, tmp.Path() + "/" + fs::path(j).filename().string());
      }
    }
    {
      Storage storage({dir});
      ASSERT_FALSE(storage.Start()) << "refused after its words were followed: " << refusal;
      (void)storage.Fini();
    }
    sqlite::Database db = OpenRaw(path);
    EXPECT_EQ(QueryTexts(db, "SELECT key FROM config WHERE key = 'journal'").size(), veryFile ? 1u : 0u);
  }
}

// The very file put back beside the journals a start moved aside, the
// record naming it and its journal: they are given back and read into it;
// a start killed as it gave them back leaves the rest to the next, which
// gives them back too.
TEST(DatabaseFilesStart, TheVeryFilePutBackGetsItsJournalsBackEvenAfterAGiveBackCutShort) {
  for (const bool cutShort : {false, true}) {
    SCOPED_TRACE(cutShort ? "a give-back cut short after the journal" : "a whole give-back");
    TempDir tmp;
    const std::string dir = tmp.Path() + "/db/";
    const std::string path = dir + "main.db";
    startAndStop(dir);
    ASSERT_FALSE(HasFatalFailure());
    leaveJournal(path, "INSERT INTO config (key, value) VALUES ('journal', '1')");
    ASSERT_FALSE(HasFatalFailure());
    // As a server that held the file with that journal records it.
    ASSERT_FALSE(RecordHeld(dir, "main.db", {"main.db", *IdentityAt(path), IdentityAt(path + "-wal"), {}, {}, {}}));
    fs::rename(path, tmp.Path() + "/moved.db");
    EXPECT_EQ(Storage({dir}).Start(), ErrDatabase);
    const std::vector<std::string> wal = filesStarting(dir, "main.db-wal.orphaned-");
    ASSERT_EQ(wal.size(), 1u);
    ASSERT_EQ(filesStarting(dir, "main.db.held.orphaned-").size(), 1u) << "the record not moved with them";
    fs::rename(tmp.Path() + "/moved.db", path);
    if (cutShort) fs::rename(wal[0], path + "-wal");
    LogCapture log;
    {
      Storage storage({dir});
      ASSERT_FALSE(storage.Start());
      (void)storage.Fini();
    }
    EXPECT_TRUE(log.HasPrefix("dal: [" + path + "] is the very file a server held there when it was ended without "
                              "closing it: the journals a start moved aside ("));
    for (const std::string& f : filesStarting(dir, "main.db-")) {
      EXPECT_EQ(f.find(".orphaned-"), std::string::npos) << "a journal left aside: " << f;
    }
    sqlite::Database db = OpenRaw(path);
    EXPECT_EQ(QueryTexts(db, "SELECT key FROM config WHERE key = 'journal'"), std::vector<std::string>{"journal"});
  }
}

// The very file put back beside a journal a start moved aside that is not
// the one its record names (the record says which journal the server had
// beside the file): that journal is another file's and is never read into
// it; the start says so and runs on the file as it is.
TEST(DatabaseFilesStart, AJournalThatIsNotTheOneTheRecordNamesIsNotGivenBack) {
  TempDir tmp;
  const std::string dir = tmp.Path() + "/db/";
  const std::string path = dir + "main.db";
  startAndStop(dir);
  ASSERT_FALSE(HasFatalFailure());
  leaveJournal(path, "INSERT INTO config (key, value) VALUES ('journal', '1')");
  ASSERT_FALSE(HasFatalFailure());
  const std::string other = tmp.Path() + "/other-wal";
  fs::copy_file(path + "-wal", other);
  ASSERT_FALSE(RecordHeld(dir, "main.db", {"main.db", *IdentityAt(path), IdentityAt(other), {}, {}, {}}));
  fs::rename(path, tmp.Path() + "/moved.db");
  EXPECT_EQ(Storage({dir}).Start(), ErrDatabase);
  ASSERT_EQ(filesStarting(dir, "main.db-wal.orphaned-").size(), 1u);
  fs::rename(tmp.Path() + "/moved.db", path);
  LogCapture log;
  {
    Storage storage({dir});
    ASSERT_FALSE(storage.Start());
    (void)storage.Fini();
  }
  EXPECT_TRUE(log.HasPrefix("dal: [" + path + "] is not the file whose journals a start moved aside ("));
  EXPECT_EQ(filesStarting(dir, "main.db-wal.orphaned-").size(), 1u) << "the journal was given back";
  sqlite::Database db = OpenRaw(path);
  EXPECT_TRUE(QueryTexts(db, "SELECT key FROM config WHERE key = 'journal'").empty());
}

// The state a server killed as its watch wrote main.db back leaves: the file
// it held moved away, the journal that held that file's last changes done
// away with, the mark of the watch still standing and the record still
// naming that file; at the path the copy written back, with a journal of its
// own. The very file the record names, put back over the copy, lacks what
// that journal's history builds on: the copy's journal is never read into
// it, nor does the server start on it in silence. The start is refused,
// naming the journals and the mark, and leaves both as they are; done as it
// says, the server starts on the file as it is.
TEST(DatabaseFilesStart, TheVeryFilePutBackOverTheCopyWrittenBackNeverGetsTheCopysJournal) {
  TempDir tmp;
  const std::string dir = tmp.Path() + "/db/";
  const std::string path = dir + "main.db";
  const std::string copy = tmp.Path() + "/copy.db";
  const std::string moved = tmp.Path() + "/moved.db";
  startAndStop(dir);
  ASSERT_FALSE(HasFatalFailure());
  // The file the server held, with the journal of its last changes, recorded.
  leaveJournal(path, "INSERT INTO config (key, value) VALUES ('held', '1')");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(RecordHeld(dir, "main.db", {"main.db", *IdentityAt(path), IdentityAt(path + "-wal"), {}, {}, {}}));
  // The copy the watch writes back holds all of it, and goes on in a journal of its own.
  fs::copy_file(path, copy);
  fs::copy_file(path + "-wal", copy + "-wal");
  { sqlite::Database db = OpenRaw(copy); }
  leaveJournal(copy, "INSERT INTO config (key, value) VALUES ('copy', '1')");
  ASSERT_FALSE(HasFatalFailure());
  // The file moved away; the watch's mark; the held file's journal done away with; the copy at the path.
  fs::rename(path, moved);
  auto [mark, markErr] = MarkLost(dir, "main.db", std::chrono::system_clock::now(), DescribeFolder(dir));
  ASSERT_FALSE(markErr) << markErr.Message();
  removeWithJournals(path);
  for (const char* suffix : {"", "-wal", "-shm"}) fs::rename(copy + suffix, path + suffix);
  // Killed; then the very file put back over the copy.
  fs::rename(moved, path);
  const std::vector<std::string> journals = {path + "-wal", path + "-shm"};
  std::vector<std::string> journalText;
  for (const std::string& j : journals) journalText.push_back(korvane_test::ReadFile(j));
  const std::string fileText = korvane_test::ReadFile(path);

  LogCapture log;
  ASSERT_EQ(Storage({dir}).Start(), ErrDatabase) << "started on the very file beside the copy's journal";
  EXPECT_TRUE(log.HasPrefix("dal: [" + path + "] has a journal at its path ([" + journals[0] + "], [" + journals[1] +
                            "]) while [" + mark + "] tells that what a server last held of it was lost"))
      << "no refusal naming the journals and the mark";
  EXPECT_TRUE(korvane_test::ReadFile(path) == fileText) << "the copy's journal read into the very file";
  for (std::size_t i = 0; i < journals.size(); ++i) {
    EXPECT_TRUE(korvane_test::ReadFile(journals[i]) == journalText[i]) << "the journal touched: " << journals[i];
  }
  EXPECT_TRUE(fs::exists(mark)) << "the mark spent by a start that was refused";
  // Done as said: the journals moved away, the server starts on the file as it is.
  for (const std::string& j : journals) fs::rename(j, tmp.Path() + "/" + fs::path(j).filename().string());
  {
    Storage storage({dir});
    ASSERT_FALSE(storage.Start());
    (void)storage.Fini();
  }
  sqlite::Database db = OpenRaw(path);
  EXPECT_TRUE(QueryTexts(db, "SELECT key FROM config WHERE key IN ('held', 'copy')").empty());
}

// The state a server killed while it ran leaves, taken from a running
// storage folder into another: main.db as a new file (another inode), its
// journal, and the record. The record is made to name the journal copied
// (the one the server had beside its file) and, as it said, the file the
// server held: another inode than the copy.
void killedImage(const std::string& from, const std::string& to) {
  fs::create_directories(to);
  for (const char* f : {"main.db", "main.db-wal", "main.db-shm", "main.db.held"}) fs::copy_file(from + f, to + f);
  std::optional<HeldFile> held = ReadHeld(to + "main.db.held");
  ASSERT_TRUE(held);
  held->wal = IdentityAt(to + "main.db-wal");
  ASSERT_FALSE(RecordHeld(to, "main.db", *held));
}

// Rows a storage writes one transaction each: a frame or more of journal apiece.
void writeRows(const Queues& q, const std::string& prefix, int n) {
  for (int i = 0; i < n; ++i) {
    const std::string key = prefix + std::to_string(1000 + i);
    ASSERT_FALSE(q.PostAndWait([key](MainDB& db) { return db.Config().ConfigSet(key, std::string(200, 'x')); }));
  }
}

// A journal is read into a file only when the start knows it is that
// journal's file: the very file (its identity with a birth time), or a file
// that holds exactly what the record says the file held (a copy put back by
// rsync, "cp and mv", a move to another file system and back), the record
// brought up to date at each of storage's checkpoints. A file it cannot
// tell (an older copy, or an inode number without a birth time) is refused,
// both ways named, and each way followed starts as it says. A copy that
// came with its own journal (a snapshot of a running folder) keeps it.
TEST(DatabaseFilesStart, AJournalGoesOnlyToAFileKnownToBeItsOwn) {
  enum class Put { kVeryFile, kExactCopy, kOlderCopy, kOlderCopyOverTheVeryFile, kOlderCopyOverTheInodeNoBirthTime,
                   kSnapshot };
  struct CopyCase {
    const char* name;
    bool checkpointed;  // storage checkpointed (its record brought up to date) before the last rows
    Put put;
    bool refused;
    bool readsJournal;  // else the way "another file" is followed: the file as it is
  } cases[] = {
      {"the very file", true, Put::kVeryFile, false, true},
      {"an exact copy, young", false, Put::kExactCopy, false, true},
      {"an exact copy after storage's checkpoints", true, Put::kExactCopy, false, true},
      {"an older copy", true, Put::kOlderCopy, true, false},
      {"an older copy copied onto the very file (its inode and birth time kept)", true,
       Put::kOlderCopyOverTheVeryFile, true, false},
      {"an older copy written over the very inode, no birth time told", true,
       Put::kOlderCopyOverTheInodeNoBirthTime, true, false},
      {"a snapshot with its own journal", true, Put::kSnapshot, false, true},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string live = tmp.Path() + "/live/";
    const std::string dir = tmp.Path() + "/db/";
    const std::string path = dir + "main.db";
    Storage storage({live});
    ASSERT_FALSE(storage.Start());
    const Queues q = storage.Queues();
    writeRows(q, "early-", c.checkpointed ? 300 : 0);
    ASSERT_FALSE(HasFatalFailure());
    std::optional<HeldFile> record = ReadHeld(live + "main.db.held");
    ASSERT_TRUE(record);
    ASSERT_FALSE(record->digest.empty()) << "the record tells not what the file holds";
    // The record tells what the file holds, whether or not checkpoints wrote it since it was opened.
    EXPECT_EQ(DigestOf(live + "main.db").first, record->digest);
    fs::copy_file(live + "main.db", tmp.Path() + "/older.db");
    writeRows(q, "late-", 20);
    ASSERT_FALSE(HasFatalFailure());
    const bool older = c.put == Put::kOlderCopy || c.put == Put::kOlderCopyOverTheVeryFile ||
                       c.put == Put::kOlderCopyOverTheInodeNoBirthTime;
    if (older) {
      sqlite::Database saved = OpenRaw(tmp.Path() + "/older.db");
      ASSERT_FALSE(saved.Exec("INSERT INTO config (key, value) VALUES ('older', '1')"));
    }
    if (c.put == Put::kSnapshot) {
      fs::create_directories(dir);
      for (const char* f : {"main.db", "main.db-wal", "main.db-shm", "main.db.held"}) fs::copy_file(live + f, dir + f);
    } else {
      killedImage(live, dir);
      ASSERT_FALSE(HasFatalFailure());
    }
    (void)storage.Fini();
    if (c.put == Put::kVeryFile || c.put == Put::kOlderCopyOverTheVeryFile) {
      // The image stands for the very file the server held when it was killed.
      std::optional<HeldFile> held = ReadHeld(dir + "main.db.held");
      ASSERT_TRUE(held);
      held->id = *IdentityAt(path);
      ASSERT_NE(held->id.born, 0) << "this file system tells no birth time: the case tests nothing";
      ASSERT_FALSE(RecordHeld(dir, "main.db", *held));
    }
    if (c.put == Put::kOlderCopyOverTheVeryFile) {
      // cp onto the file: the same inode, made at the same time, written over.
      korvane_test::WriteFile(path, korvane_test::ReadFile(tmp.Path() + "/older.db"));
      ASSERT_EQ(IdentityAt(path), ReadHeld(dir + "main.db.held")->id);
    }
    if (c.put == Put::kOlderCopy) fs::copy_file(tmp.Path() + "/older.db", path, fs::copy_options::overwrite_existing);
    if (c.put == Put::kOlderCopyOverTheInodeNoBirthTime) {
      // cp over the file: the same inode; the record of a file system that tells no birth time.
      const std::string content = korvane_test::ReadFile(tmp.Path() + "/older.db");
      korvane_test::WriteFile(path, content);
      std::optional<HeldFile> held = ReadHeld(dir + "main.db.held");
      ASSERT_TRUE(held);
      held->id = *IdentityAt(path);
      held->id.born = 0;
      ASSERT_FALSE(RecordHeld(dir, "main.db", *held));
    }
    const std::vector<std::string> journals = {path + "-wal", path + "-shm"};
    LogCapture log;
    {
      Storage next({dir});
      const util::Error err = next.Start();
      EXPECT_EQ(static_cast<bool>(err), c.refused) << err.Message();
      if (!err) (void)next.Fini();
    }
    if (c.refused) {
      std::string refusal;
      for (const std::string& l : log.Lines()) {
        if (l.starts_with("dal: [" + path + "] stands beside the journals of the file a server last held there ([" +
                          journals[0] + "], [" + journals[1] + "]), and the start cannot tell whether it is that "
                          "file: ")) {
          refusal = l;
        }
      }
      ASSERT_FALSE(refusal.empty()) << "no refusal naming both ways";
      const char* which = c.put == Put::kOlderCopy                ? "it is another inode"
                          : c.put == Put::kOlderCopyOverTheVeryFile ? "it is the inode of that file, made at the same "
                                                                      "time, but written over since"
                                                                    : "tells no birth time";
      EXPECT_NE(refusal.find(which), std::string::npos) << refusal;
      EXPECT_NE(refusal.find("if it is another file (a saved copy), move [" + journals[0] + "], [" + journals[1] +
                             "] out of [" + dir + "] and start again"),
                std::string::npos)
          << refusal;
      for (const std::string& j : journals) fs::rename(j, tmp.Path() + "/" + fs::path(j).filename().string());
      Storage after({dir});
      ASSERT_FALSE(after.Start());
      (void)after.Fini();
    }
    sqlite::Database db = OpenRaw(path);
    EXPECT_EQ(QueryTexts(db, "SELECT key FROM config WHERE key LIKE 'late-%'").size(), c.readsJournal ? 20u : 0u)
        << (c.readsJournal ? "its journal withheld" : "another file's journal read");
    EXPECT_EQ(QueryTexts(db, "SELECT key FROM config WHERE key = 'older'").size(), older ? 1u : 0u);
  }
}

// What a start after a kill makes of the image at dir (a copy of a live
// folder): whether it starts, and the keys of main.db's config table that
// begin with prefix once it has.
struct StartedImage {
  bool started = false;
  std::size_t keys = 0;
  std::string integrity;
  std::string refusal;
};
StartedImage startImage(const std::string& dir, const std::string& prefix) {
  StartedImage out;
  LogCapture log;
  {
    Storage next({dir});
    const util::Error err = next.Start();
    out.started = !err;
    if (!err) (void)next.Fini();
  }
  for (const std::string& l : log.Lines()) {
    if (l.find("storage does not start") != std::string::npos) out.refusal = l;
  }
  if (!out.started) return out;
  sqlite::Database db = OpenRaw(dir + "main.db");
  out.keys = QueryTexts(db, "SELECT key FROM config WHERE key LIKE '" + prefix + "%'").size();
  const std::vector<std::string> check = QueryTexts(db, "PRAGMA integrity_check");
  out.integrity = check.empty() ? "" : check.front();
  return out;
}

// A kill amid one of storage's checkpoints leaves the file partly written
// from the journal and the record not yet made anew: the file then holds
// what the record says but for pages the journal holds, and a start knows
// it for the journal's own (the file itself, or a copy of it put back),
// whether the kill came before any page was written, halfway or after the
// last. An older copy copied onto it then is still refused.
TEST(DatabaseFilesStart, AKillAmidACheckpointLeavesTheFileItsJournal) {
  TempDir tmp;
  const std::string live = tmp.Path() + "/live/";
  std::mutex mu;
  std::map<std::string, std::size_t> rowsAt;  // image folder -> the rows committed in it
  std::atomic<std::size_t> acknowledged{0};
  std::atomic<bool> armed{false};
  SetCheckpointHookForTest([&](std::string_view step, const std::string& path) {
    if (!armed.load() || fs::path(path).filename() != "main.db") return;
    std::lock_guard lock(mu);
    const std::string image = tmp.Path() + "/" + std::string(step) + "/";
    if (rowsAt.contains(image)) return;
    killedImage(live, image);
    rowsAt[image] = acknowledged.load() + 1;  // the row whose commit made the checkpoint is in
  });
  struct hookOff {
    ~hookOff() { SetCheckpointHookForTest(nullptr); }
  } off;
  Storage storage({live});
  ASSERT_FALSE(storage.Start());
  const Queues q = storage.Queues();
  // A saved copy of a day before (its own row since), and the days after it.
  writeRows(q, "saved-", 150);
  fs::copy_file(live + "main.db", tmp.Path() + "/older.db");
  {
    sqlite::Database saved = OpenRaw(tmp.Path() + "/older.db");
    ASSERT_FALSE(saved.Exec("INSERT INTO config (key, value) VALUES ('older', '1')"));
  }
  writeRows(q, "later-", 200);
  ASSERT_FALSE(HasFatalFailure());
  armed.store(true);
  for (int i = 0; i < 300 && rowsAt.size() < 2; ++i) {
    writeRows(q, "early-" + std::to_string(i) + "-", 1);
    ASSERT_FALSE(HasFatalFailure());
    acknowledged.store(static_cast<std::size_t>(i) + 1);
  }
  (void)storage.Fini();
  SetCheckpointHookForTest(nullptr);
  const std::string begun = tmp.Path() + "/begun/", written = tmp.Path() + "/written/";
  ASSERT_TRUE(rowsAt.contains(begun) && rowsAt.contains(written)) << "no checkpoint ran";
  ASSERT_FALSE(ReadHeld(begun + "main.db.held")->checkpoint.empty()) << "the record says no checkpoint runs";
  ASSERT_NE(DigestOf(begun + "main.db").first, DigestOf(written + "main.db").first) << "the checkpoint wrote nothing";

  // Halfway: the first half of the pages the checkpoint writes written.
  // An image copied from another names its own journal (the journal the server had beside its file).
  auto copyImage = [](const std::string& from, const std::string& to) {
    fs::copy(from, to);
    std::optional<HeldFile> held = ReadHeld(to + "main.db.held");
    ASSERT_TRUE(held);
    held->wal = IdentityAt(to + "main.db-wal");
    ASSERT_FALSE(RecordHeld(to, "main.db", *held));
  };
  const std::string half = tmp.Path() + "/half/";
  copyImage(begun, half);
  rowsAt[half] = rowsAt[begun];
  auto [pages, walErr] = WalPagesAt(half + "main.db-wal");
  ASSERT_FALSE(walErr) << walErr.Message();
  ASSERT_GE(pages.size(), 2u);
  {
    const std::string from = korvane_test::ReadFile(written + "main.db");
    std::fstream to(half + "main.db", std::ios::in | std::ios::out | std::ios::binary);
    const std::size_t pageSize = 4096;
    for (std::size_t i = 0; i < pages.size() / 2; ++i) {
      const std::size_t offset = (pages[i] - 1) * pageSize;
      if (offset >= from.size()) continue;
      to.seekp(static_cast<std::streamoff>(offset));
      to.write(from.data() + offset, static_cast<std::streamsize>(std::min(pageSize, from.size() - offset)));
    }
  }
  ASSERT_NE(DigestOf(half + "main.db").first, DigestOf(begun + "main.db").first);

  // An older copy copied onto the very file killed amid the checkpoint.
  const std::string over = tmp.Path() + "/over/";
  copyImage(begun, over);
  {
    std::optional<HeldFile> held = ReadHeld(over + "main.db.held");
    held->id = *IdentityAt(over + "main.db");
    ASSERT_FALSE(RecordHeld(over, "main.db", *held));
  }
  korvane_test::WriteFile(over + "main.db", korvane_test::ReadFile(tmp.Path() + "/older.db"));

  for (const std::string& image : {begun, half, written}) {
    SCOPED_TRACE(image);
    const StartedImage started = startImage(image, "early-");
    ASSERT_TRUE(started.started) << started.refusal;
    EXPECT_EQ(started.keys, rowsAt[image]) << "its journal withheld";
    EXPECT_EQ(started.integrity, "ok");
  }
  const StartedImage refused = startImage(over, "early-");
  EXPECT_FALSE(refused.started) << "an older copy took the journal of the file it was copied onto";
  EXPECT_NE(refused.refusal.find("written over since"), std::string::npos) << refused.refusal;
}

// Another program may write main.db while the server runs (the sqlite3
// tool, whose checkpoint writes the file): the server's record, which no
// checkpoint of its own brought up to date, is made anew within moments,
// so the very file killed after that still gets its journal.
TEST(DatabaseFilesStart, AFileAnotherProgramWroteIsToldByItsRecordWithinMoments) {
  TempDir tmp;
  const std::string live = tmp.Path() + "/live/";
  const std::string dir = tmp.Path() + "/db/";
  Storage storage({live});
  ASSERT_FALSE(storage.Start());
  const Queues q = storage.Queues();
  writeRows(q, "early-", 20);
  {
    sqlite::Database other = OpenRaw(live + "main.db");
    ASSERT_FALSE(other.Exec("INSERT INTO config (key, value) VALUES ('early-outside', '1'); "
                            "PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  writeRows(q, "early-late-", 20);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(ReadHeld(live + "main.db.held")->digest, DigestOf(live + "main.db").first)
      << "the other program's checkpoint wrote nothing";
  EXPECT_TRUE(WaitUntil([&] {
    const auto held = ReadHeld(live + "main.db.held");
    return held && held->digest == DigestOf(live + "main.db").first;
  })) << "the record never told what the file holds after another program wrote it";
  killedImage(live, dir);
  ASSERT_FALSE(HasFatalFailure());
  (void)storage.Fini();
  const StartedImage started = startImage(dir, "early-");
  ASSERT_TRUE(started.started) << started.refusal;
  EXPECT_EQ(started.keys, 41u) << "its journal withheld";
}

// A server in a child process on dir: started, 20 rows "held-" stored, then
// act (what is done to its file while it runs, and what it stores after),
// then ended without a stop: nothing closed, nothing checkpointed. Fails
// unless each step went as told.
void runThenKilled(const std::string& dir, const std::function<bool(const Queues&)>& act) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    Storage storage({dir});
    bool ok = !storage.Start();
    const Queues q = storage.Queues();
    if (ok) writeRows(q, "held-", 20);
    ok = ok && act(q);
    ::_exit(ok && !::testing::Test::HasFailure() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// main.db moved away while the server ran (written back, the server going
// on with the copy and its checkpoints), the server killed, and the file
// put back over the copy: the copy's journal is never read into it (pages
// of another history: a malformed database). The start is refused, saying
// so; done as said, it starts on the file as it was moved away, whole.
TEST(DatabaseFilesStart, TheFileMovedAwayAndPutBackOverTheCopyNeverGetsTheCopysJournal) {
  TempDir tmp;
  const std::string dir = tmp.Path() + "/db/";
  const std::string path = dir + "main.db";
  const std::string moved = tmp.Path() + "/moved.db";
  runThenKilled(dir, [&](const Queues& q) {
    bool ok = ::rename(path.c_str(), moved.c_str()) == 0;
    // Written back, and recorded: the server goes on with the copy.
    ok = ok && WaitUntil([&] {
           const std::optional<HeldFile> held = ReadHeld(dir + "main.db.held");
           return held && IdentityAt(path) == held->id;
         });
    if (ok) writeRows(q, "copy-", 300);  // the copy's own checkpoints among them
    return ok;
  });
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(fs::exists(path + "-wal"));
  fs::rename(moved, path);
  const std::vector<std::string> journals = {path + "-wal", path + "-shm"};

  LogCapture log;
  ASSERT_EQ(Storage({dir}).Start(), ErrDatabase) << "started on the file put back over the copy";
  const std::string said = "dal: [" + path + "] is the file a server held there before it went on with a copy of it "
                           "written back at the path";
  ASSERT_TRUE(log.HasPrefix(said)) << "no refusal naming the file put back over the copy";
  const std::string way = "storage does not start; move [" + journals[0] + "], [" + journals[1] + "] out of [" + dir +
                          "] and start again";
  std::string line;
  for (const std::string& l : log.Lines()) {
    if (l.starts_with(said)) line = l;
  }
  EXPECT_NE(line.find(way), std::string::npos) << line;
  for (const std::string& j : journals) fs::rename(j, tmp.Path() + "/" + fs::path(j).filename().string());
  {
    Storage storage({dir});
    ASSERT_FALSE(storage.Start());
    (void)storage.Fini();
  }
  sqlite::Database db = OpenRaw(path);
  EXPECT_EQ(QueryTexts(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(QueryTexts(db, "SELECT key FROM config WHERE key LIKE 'held-%'").size(), 20u)
      << "what the file held as it was moved away";
  EXPECT_TRUE(QueryTexts(db, "SELECT key FROM config WHERE key LIKE 'copy-%'").empty());
}

// main.db replaced while the server ran (a backup restored over it): the
// server went on with a copy beside it, and was killed, the copy's last
// rows in its journal. The start, on the file restored, says how to go on
// with the copy instead: with its journals, or those rows are lost.
TEST(DatabaseFilesStart, GoingOnWithTheCopyAKilledServerKeptTakesItsJournals) {
  TempDir tmp;
  const std::string dir = tmp.Path() + "/db/";
  const std::string path = dir + "main.db";
  runThenKilled(dir, [&](const Queues& q) {
    // A backup of it restored over it: the file as it was, without its journal.
    const std::string backup = tmp.Path() + "/backup.db";
    std::error_code ec;
    bool ok = fs::copy_file(path, backup, ec) && ::rename(backup.c_str(), path.c_str()) == 0;
    ok = ok && WaitUntil([&] {
           const std::optional<HeldFile> held = ReadHeld(dir + "main.db.held");
           return held && held->file.starts_with("main.db.kept-");
         });
    if (ok) writeRows(q, "copy-", 20);
    return ok;
  });
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<std::string> kept = keptBeside(path);
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_TRUE(fs::exists(kept[0] + "-wal")) << "no journal beside the copy: nothing to show";

  LogCapture log;
  {
    Storage storage({dir});
    ASSERT_FALSE(storage.Start());
    (void)storage.Fini();
  }
  const std::string way = "to go on with what that server held instead, stop the server and move [" + kept[0] +
                          "] to [" + path + "], move [" + kept[0] + "-wal] to [" + path + "-wal], move [" + kept[0] +
                          "-shm] to [" + path + "-shm]";
  bool said = false;
  for (const std::string& l : log.Lines()) said = said || (l.starts_with("dal: [" + path + "]") && l.ends_with(way));
  ASSERT_TRUE(said) << "no line naming the copy with its journals";
  for (const char* suffix : {"", "-wal", "-shm"}) fs::rename(kept[0] + suffix, path + suffix);
  {
    Storage storage({dir});
    ASSERT_FALSE(storage.Start());
    (void)storage.Fini();
  }
  sqlite::Database db = OpenRaw(path);
  EXPECT_EQ(QueryTexts(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(QueryTexts(db, "SELECT key FROM config WHERE key LIKE 'held-%'").size(), 20u);
  EXPECT_EQ(QueryTexts(db, "SELECT key FROM config WHERE key LIKE 'copy-%'").size(), 20u)
      << "the copy's last rows, in its journal";
}

// Whatever stands where a start reads a record or a mark and is no small
// regular file (a FIFO, a link, a file far too large) holds no start and is
// never read: the start is refused at once, naming it and what to do;
// done as said, it starts.
TEST(DatabaseFilesStart, ARecordOrMarkThatIsNoSmallFileRefusesTheStartAtOnce) {
  struct OddCase {
    const char* name;
    const char* file;  // "db/..." or "log/..."
    void (*make)(const std::string& path);
    const char* what;
  } cases[] = {
      {"a FIFO at the record", "db/main.db.held", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is a FIFO, not a regular file"},
      {"a FIFO at a mark beside the log", "log/main.db.lost-20240101T000000Z",
       [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "is a FIFO, not a regular file"},
      {"a FIFO at the folder's name", "db/korvane.folder",
       [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "is a FIFO, not a regular file"},
      {"a large record", "db/alert.db.held",
       [](const std::string& p) {
         korvane_test::WriteFile(p, "x");
         fs::resize_file(p, 200u << 20);
       },
       "bytes, more than such a file ever holds"},
      {"a link at a record moved aside", "db/main.db.held.orphaned-20240101T000000Z",
       [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, "is a symbolic link, not a regular file"},
  };
  for (const OddCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp.Path() + "/db/";
    const std::string fallback = tmp.Path() + "/log/";
    startAndStop(dir);
    ASSERT_FALSE(HasFatalFailure());
    fs::create_directories(fallback);
    const std::string odd = tmp.Path() + "/" + c.file;
    fs::remove(odd);
    c.make(odd);
    ASSERT_FALSE(HasFatalFailure());
    LogCapture log;
    auto start = std::async(std::launch::async, [&] {
      return Storage({dir, false, util::SystemClock(), fallback}).Start();
    });
    ASSERT_EQ(start.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the start waits";
    EXPECT_EQ(start.get(), ErrDatabase);
    const std::string folder = odd.substr(0, odd.rfind('/') + 1);
    const auto lines = log.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with("dal: [" + odd + "] ") && l.find(c.what) != std::string::npos &&
             l.find("storage does not start; move it out of [" + folder + "] and start again") != std::string::npos;
    })) << "no refusal naming it";
    fs::remove(odd);
    Storage again({dir, false, util::SystemClock(), fallback});
    ASSERT_FALSE(again.Start());
    (void)again.Fini();
  }
}

// main.db lost with its journal while series files stand: the refusal says
// how to start empty, naming everything in the way (the series folders, and
// the lost file's journals it moved aside); done as it says, the server
// starts (empty).
TEST(DatabaseFilesStart, FollowingTheWordsOfTheSeriesFilesRefusalStartsEmpty) {
  TempDir tmp;
  const std::string dir = tmp.Path() + "/db/";
  const std::string out = tmp.Path() + "/out/";
  const std::string path = dir + "main.db";
  startAndStop(dir);
  ASSERT_FALSE(HasFatalFailure());
  writeKept(dir + "12/00012.db");
  leaveJournal(path, "INSERT INTO config (key, value) VALUES ('journal', '1')");
  ASSERT_FALSE(HasFatalFailure());
  fs::remove(path);
  std::string refusal;
  {
    LogCapture log;
    Storage storage({dir});
    EXPECT_EQ(storage.Start(), ErrDatabase);
    for (const auto& l : log.Lines()) {
      if (l.starts_with("dal: [" + path + "] is missing, but [" + dir + "] holds series files")) refusal = l;
    }
  }
  ASSERT_FALSE(refusal.empty());
  const std::size_t todo = refusal.find("to start empty, ");
  ASSERT_NE(todo, std::string::npos) << refusal;
  fs::create_directories(out);
  for (const std::string& p : bracketed(refusal.substr(todo))) {
    if (p == dir) {  // "the series folders (00 to 99) out of [dir]"
      for (int n = 0; n < 100; ++n) {
        const std::string sub = (n < 10 ? "0" : "") + std::to_string(n);
        if (fs::exists(dir + sub)) fs::rename(dir + sub, out + sub);
      }
      continue;
    }
    ASSERT_TRUE(p.starts_with(dir)) << p;
    fs::rename(p, out + fs::path(p).filename().string());
  }
  LogCapture log;
  Storage storage({dir});
  EXPECT_FALSE(storage.Start()) << "refused after its words were followed: " << refusal;
  (void)storage.Fini();
}

// Servers whose fallback folders are one (containers sharing a host folder
// for their logs): a mark there names the storage folder it stands for, and
// a start takes, names and removes only its own. Another's mark neither
// refuses a new server nor goes as spent when that one starts again; its
// own server is refused on it, as ever.
TEST(DatabaseFilesStart, AMarkInASharedFallbackFolderIsOnlyItsOwnServers) {
  TempDir tmp;
  const std::string a = tmp.Path() + "/a/";
  const std::string b = tmp.Path() + "/b/";
  const std::string shared = tmp.Path() + "/log/";
  fs::create_directories(shared);
  startAndStop(a);
  ASSERT_FALSE(HasFatalFailure());
  // a lost both databases, and could leave their marks only in the shared folder.
  const StorageFolder folderA = DescribeFolder(a);
  std::vector<std::string> marks;
  for (const char* name : {"main.db", "alert.db"}) {
    auto [mark, err] = MarkLost(shared, name, util::SystemClock()->SystemNow(), folderA);
    ASSERT_FALSE(err) << err.Message();
    marks.push_back(mark);
    fs::remove(a + name);
  }
  // And a copy a's stop kept beside the log, named for a's folder.
  {
    sqlite::Database held = OpenRaw(tmp.Path() + "/held.db");
    ASSERT_FALSE(held.Exec("CREATE TABLE held (x)"));
    auto [copy, err] = WriteCopyInto(held, shared, NameInFallback(folderA, "main.db"), util::SystemClock()->SystemNow());
    ASSERT_FALSE(err) << err.Message();
    marks.push_back(copy.path);
  }
  for (const char* round : {"b new", "b again"}) {
    SCOPED_TRACE(round);
    LogCapture log;
    Storage storage({b, false, util::SystemClock(), shared});
    EXPECT_FALSE(storage.Start()) << "refused on another's marks";
    (void)storage.Fini();
    for (const std::string& m : marks) {
      EXPECT_TRUE(fs::exists(m)) << "another's mark or copy removed: " << m;
      for (const auto& l : log.Lines()) EXPECT_EQ(l.find(m), std::string::npos) << "another's mark or copy named: " << l;
    }
  }
  LogCapture log;
  Storage storage({a, false, util::SystemClock(), shared});
  EXPECT_EQ(storage.Start(), ErrDatabase);
  // Its own marks and copy, each named to it.
  const auto lines = log.Lines();
  for (std::size_t i = 0; i < marks.size(); ++i) {
    const std::string path = a + (i == 1 ? "alert.db" : "main.db");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with("dal: [" + path + "] is missing, ") && l.find("[" + marks[i] + "]") != std::string::npos;
    })) << marks[i] << " not named to " << path;
  }
}

// Whose a mark is: the folder it names, or a folder at its path on the same
// host (made anew since); a mark that names none (an earlier version's, or
// one cut short) is taken for anyone's.
TEST(DatabaseFilesNames, AMarkNamesTheStorageFolderItStandsFor) {
  TempDir tmp;
  const std::string dir = tmp.Path() + "/db/";
  const std::string other = tmp.Path() + "/other/";
  fs::create_directories(dir);
  fs::create_directories(other);
  ASSERT_FALSE(NameFolder(dir).second);
  const StorageFolder here = DescribeFolder(dir);
  ASSERT_EQ(here.name.size(), 32u);
  StorageFolder madeAnew = here;
  madeAnew.id = IdentityAt(other);
  StorageFolder otherHost = madeAnew;
  otherHost.host = here.host + "-elsewhere";
  otherHost.name = std::string(32, 'a');
  StorageFolder byAnotherPath = here;
  byAnotherPath.path = other;
  StorageFolder elsewhere = DescribeFolder(other);
  // One path on one host, two folders: two containers sharing the host's
  // network and log folder, each with a storage folder of its own.
  StorageFolder otherContainer = here;
  otherContainer.id = IdentityAt(other);
  otherContainer.name = std::string(32, 'b');
  struct WhoseCase {
    const char* name;
    StorageFolder owner;
    bool words;  // else an empty mark
    bool here;
  } cases[] = {
      {"this folder", here, true, true},
      {"this folder, reached by another path", byAnotherPath, true, true},
      {"a folder at this path made anew, this host", madeAnew, true, true},
      {"a folder at this path on another host", otherHost, true, false},
      {"another folder at this path on this host", otherContainer, true, false},
      {"another folder", elsewhere, true, false},
      {"no words", here, false, true},
  };
  const std::string shared = tmp.Path() + "/log/";
  fs::create_directories(shared);
  for (const WhoseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [mark, err] = MarkLost(shared, "main.db", util::SystemClock()->SystemNow(), c.owner);
    ASSERT_FALSE(err) << err.Message();
    if (!c.words) korvane_test::WriteFile(mark, "");
    EXPECT_EQ(MarkIsFor(mark, here), c.here);
    fs::remove(mark);
  }
}

// A second copy, mark or journal moved aside in the same second as the one
// before takes the next number, "-2", "-3"...: never no name, never another's.
TEST(DatabaseFilesNames, OneMadeInTheSameSecondAsAnotherTakesTheNextNumber) {
  TempDir tmp;
  const std::string dir = tmp.Path() + "/db/";
  fs::create_directories(dir);
  const auto now = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + std::chrono::hours(3) +
                   std::chrono::minutes(4) + std::chrono::seconds(5) + std::chrono::milliseconds(600);
  const std::string stamp = "20240102T030405Z";
  auto numbered = [&](const std::string& base, int n) { return base + stamp + (n > 1 ? "-" + std::to_string(n) : ""); };
  sqlite::Database from = OpenRaw(tmp.Path() + "/held.db");
  ASSERT_FALSE(from.Exec("CREATE TABLE held (x); INSERT INTO held VALUES (7)"));
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    auto [mark, markErr] = MarkLost(dir, "main.db", now, DescribeFolder(dir));
    EXPECT_FALSE(markErr) << markErr.Message();
    EXPECT_EQ(mark, numbered(dir + "main.db.lost-", n));
    auto [copy, copyErr] = WriteCopyInto(from, dir, "main.db", now);
    EXPECT_FALSE(copyErr) << copyErr.Message();
    EXPECT_EQ(copy.path, numbered(dir + "main.db.kept-", n));
    sqlite::Database kept = OpenRaw(copy.path);
    EXPECT_EQ(QueryTexts(kept, "SELECT x FROM held"), std::vector<std::string>{"7"});
    korvane_test::WriteFile(dir + "alert.db-wal", std::to_string(n));
    const std::vector<MovedJournal> moved = MoveJournalsAside(dir + "alert.db", now);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_FALSE(moved[0].err) << moved[0].err.Message();
    EXPECT_EQ(moved[0].to, numbered(dir + "alert.db-wal.orphaned-", n));
    EXPECT_EQ(korvane_test::ReadFile(moved[0].to), std::to_string(n));
  }
}

// The record of the file a server held reads as a server wrote it, or not at
// all: a number no file system gives (past what its field holds) is no
// record, never another number (wrapped, or a birth time read as negative),
// and what a server writes again of a record it read reads back the same.
TEST(DatabaseFilesRecords, ARecordReadsAsWrittenOrNotAtAll) {
  TempDir tmp;
  const std::string dir = tmp.Path() + "/";
  const std::string file = "file main.db\n";
  const std::string ids = "device 2049\ninode 131073\n";
  const std::string wal = "wal-device 2049\nwal-inode 131074\n";
  const HeldFile written{"main.db", {2049, 131073, 1704164645123456789}, std::nullopt, {}, {}, {}};
  HeldFile latest = written;
  latest.id.born = 9223372036854775807;
  struct RecordCase {
    const char* name;
    std::string text;
    std::optional<HeldFile> read;
  } cases[] = {
      {"as a server writes it", file + ids + "born 1704164645123456789\n", written},
      {"the latest birth time a record holds", file + ids + "born 9223372036854775807\n", latest},
      {"a birth time past it", file + ids + "born 9223372036854775808\n", std::nullopt},
      {"a birth time of twenty digits", file + ids + "born 17041646451234562789\n", std::nullopt},
      {"an inode number past 64 bits", file + "device 2049\ninode 18446744073709551617\nborn 1\n", std::nullopt},
      {"a file named as the folder itself", "file .\n" + ids + "born 1\n", std::nullopt},
      {"a file named as the folder above", "file ..\n" + ids + "born 1\n", std::nullopt},
      {"a device number past 64 bits", file + "device 36893488147419103232\ninode 131073\nborn 1\n", std::nullopt},
      {"its journal's birth time past what it holds",
       file + ids + "born 1704164645123456789\n" + wal + "wal-born 9223372036854775808\n", written},
  };
  auto same = [](const HeldFile& a, const HeldFile& b) {
    return a.file == b.file && a.id == b.id && a.wal == b.wal && a.digest == b.digest;
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    korvane_test::WriteFile(dir + "main.db.held", c.text);
    const std::optional<HeldFile> read = ReadHeld(dir + "main.db.held");
    ASSERT_EQ(read.has_value(), c.read.has_value());
    if (!read) continue;
    EXPECT_TRUE(same(*read, *c.read)) << read->id.born;
    ASSERT_FALSE(RecordHeld(dir, "main.db", *read));
    const std::optional<HeldFile> again = ReadHeld(dir + "main.db.held");
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(same(*again, *read));
  }
}

// main.db and alert.db "replaced" in a storage folder that was itself
// removed and made anew (another server got into it): no restore. What the
// server held is kept beside the other's files and it goes on with that;
// the stop fails, saying where it is. (A file restored in its own folder is
// none of this: RemovedIsWrittenBackAndReplacedIsKeptBeside.)
TEST(DatabaseFilesWatch, AFileReplacedInAFolderMadeAnewIsNoRestore) {
  for (const bool watchFirst : {true, false}) {
    SCOPED_TRACE(watchFirst ? "the watch looks first" : "the stop looks first");
    TempDir tmp;
    LogCapture log;
    const std::string dir = tmp.Path() + "/db/";
    // Without the watch, its clock stands.
    std::shared_ptr<util::Clock> clock = util::SystemClock();
    if (!watchFirst) clock = std::make_shared<util::ManualClock>(clock->SystemNow());
    Storage storage({dir, false, clock});
    ASSERT_FALSE(storage.Start());
    store(storage.Queues(), kCases[0], "before");
    store(storage.Queues(), kCases[5], "before");
    // Another folder, with another's databases, in place of the storage folder at once.
    const std::string other = tmp.Path() + "/other";
    fs::create_directories(other);
    putStranger(other + "/main.db");
    putStranger(other + "/alert.db");
    ASSERT_EQ(::renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, (tmp.Path() + "/db").c_str(), RENAME_EXCHANGE), 0)
        << std::strerror(errno);
    for (const Case* c : {&kCases[0], &kCases[5]}) {
      if (watchFirst) {
        EXPECT_TRUE(WaitUntil([&] {
          return log.HasPrefix("dal: [" + dir + c->file + "] was replaced while the server ran by a file of a storage "
                               "folder that was itself removed and made anew");
        })) << c->file;
      }
      store(storage.Queues(), *c, "after");
    }
    const util::Error err = storage.Fini();
    EXPECT_TRUE(err) << "a stop after another's files took the place of the server's reported success";
    for (const Case* c : {&kCases[0], &kCases[5]}) {
      SCOPED_TRACE(c->file);
      const std::string path = dir + c->file;
      const std::vector<std::string> kept = keptBeside(path);
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(stored(*c, kept[0]), (std::vector<std::string>{"before", "after"}));
      sqlite::Database db = OpenRaw(path);
      EXPECT_EQ(QueryTexts(db, "SELECT x FROM stranger"), std::vector<std::string>{"42"}) << "the other's file touched";
      EXPECT_TRUE(log.Has("dal: [" + path + "] was replaced while the server ran by a file of a storage folder that "
                          "was removed and made anew: likely another server's, or a whole storage folder restored "
                          "while the server ran; what this server held is at [" +
                          kept[0] + "]; look at both before the next start (to go on with what this server held, "
                          "move [" + kept[0] + "] to [" + path + "])"));
    }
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
