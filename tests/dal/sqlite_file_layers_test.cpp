// The file layers a series file is opened through: each journal state read
// without changing a byte on disk, the writer's wait for a lock that others'
// reads hold, the plain path, the lookups from a thread's directory, and
// main.db and alert.db left on SQLite's default layer.
#include "dal/sqlite_file_layers.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../common/wait.h"
#include "dal/alert_db.h"
#include "dal/dal.h"
#include "dal/main_db.h"
#include "dal/series_store.h"
#include "dal/sqlite.h"
#include "storage_fixture.h"

namespace dal::sqlite {
namespace {

using dal::testing::TempDir;
using korvane_test::WaitUntil;
using Read = OpenOptions::ReadAccess;

// The name of the file layer a connection's main file was opened through.
std::string LayerOf(sqlite3* db) {
  char* name = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFSNAME, &name) != SQLITE_OK || name == nullptr) return "";
  std::string out(name);
  sqlite3_free(name);
  return out;
}

std::string DefaultLayer() { return sqlite3_vfs_find(nullptr)->zName; }

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// What a file holds and when it last changed, to tell that nothing touched it.
struct FileState {
  bool exists = false;
  std::string bytes;
  timespec modified{};
  bool operator==(const FileState& o) const {
    return exists == o.exists && bytes == o.bytes && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec;
  }
};

FileState StateOf(const std::string& path) {
  FileState s;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.modified = st.st_mtim;
  s.bytes = korvane_test::ReadFile(path);
  return s;
}

// The file and its journal, whole, and whether its shared index exists and
// its size: the index is memory that the readers share (a reader marks in
// it what it reads), not a file that a read writes.
struct FilesState {
  FileState file;
  FileState journal;
  bool index = false;
  std::uintmax_t indexSize = 0;
  bool operator==(const FilesState& o) const {
    return file == o.file && journal == o.journal && index == o.index && indexSize == o.indexSize;
  }
};

FilesState StatesOf(const std::string& path) {
  FilesState s{StateOf(path), StateOf(path + "-wal")};
  std::error_code ec;
  s.indexSize = std::filesystem::file_size(path + "-shm", ec);
  s.index = !ec;
  if (ec) s.indexSize = 0;
  return s;
}

Database OpenWith(const std::string& path, const OpenOptions& how, SqlError* err) {
  return Database::Open(path, err, how);
}

OpenOptions ReadOnly(Read access) {
  OpenOptions how;
  how.oneThread = true;
  how.plainPath = true;
  how.regexp = false;
  how.read = access;
  return how;
}

// The values of t, in order; the error of the read when it fails.
std::vector<std::int64_t> Values(Database& db, SqlError* err) {
  std::vector<std::int64_t> out;
  Statement st = db.Prepare("SELECT v FROM t ORDER BY v", err);
  if (*err) return out;
  for (;;) {
    const StepResult r = st.Step(err);
    if (r != StepResult::kRow) break;
    out.push_back(st.ColumnInt64(0));
  }
  return out;
}

// The journal states a series file is found in by a read, made as its
// writers leave them: rows 1 and 2 are in the file itself, row 3 (when the
// state has a journal holding commits) only in the journal.
enum class Journal {
  kNone,                  // the file closed by its last connection
  kEmptied,               // an emptied journal kept beside it
  kCommitsWithIndex,      // a journal holding commits and its shared index
  kCommitsWithoutIndex,   // a journal holding commits, its index gone (a killed writer)
};

void MakeFile(const std::string& path, Journal journal) {
  SqlError err;
  OpenOptions how;
  how.regexp = false;
  {
    Database db = Database::Open(path, &err, how);
    ASSERT_FALSE(err) << err.message;
    ASSERT_FALSE(db.Exec("PRAGMA journal_mode = wal; CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2)"));
  }
  ASSERT_FALSE(Exists(path + "-wal")) << "the last close removes the journal";
  if (journal == Journal::kNone) return;
  how.keepJournal = journal == Journal::kEmptied;
  Database db = Database::Open(path, &err, how);
  ASSERT_FALSE(err) << err.message;
  if (journal == Journal::kEmptied) {
    ASSERT_FALSE(db.Exec("PRAGMA journal_size_limit = 0; SELECT count(*) FROM t"));
    db.Close();
    ASSERT_TRUE(Exists(path + "-wal"));
    ASSERT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
    return;
  }
  // Closed without copying the journal into the file, as a writer killed
  // after its commit leaves it.
  ASSERT_EQ(sqlite3_db_config(db.Raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
  ASSERT_FALSE(db.Exec("PRAGMA wal_autocheckpoint = 0; INSERT INTO t VALUES (3)"));
  db.Close();
  ASSERT_GT(std::filesystem::file_size(path + "-wal"), 0u);
  ASSERT_TRUE(Exists(path + "-shm"));
  if (journal == Journal::kCommitsWithoutIndex) {
    ASSERT_EQ(::unlink((path + "-shm").c_str()), 0);
  }
}

// ---- The read-only layer ----

struct ReadCase {
  const char* name;
  Journal journal;
  Read access;  // as the series read picks it for that state
  std::vector<std::int64_t> rows;
};

class ReadOnlyLayerTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(ReadOnlyLayerTest, EachJournalStateIsReadWithoutChangingAByteOnDisk) {
  const ReadCase cases[] = {
      {"no journal, read as a file without one", Journal::kNone, Read::kWithoutJournal, {1, 2}},
      {"an emptied journal, read as a file without one", Journal::kEmptied, Read::kWithoutJournal, {1, 2}},
      {"a journal and its shared index, read through both", Journal::kCommitsWithIndex, Read::kShared, {1, 2, 3}},
      {"a journal without shared index, its index built in memory", Journal::kCommitsWithoutIndex, Read::kExclusive,
       {1, 2, 3}},
  };
  int n = 0;
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("read" + std::to_string(++n) + ".db");
    MakeFile(path, c.journal);
    if (::testing::Test::HasFatalFailure()) return;
    const FilesState before = StatesOf(path);
    {
      SqlError err;
      Database db = OpenWith(path, ReadOnly(c.access), &err);
      ASSERT_FALSE(err) << err.message;
      EXPECT_NE(LayerOf(db.Raw()), DefaultLayer());
      EXPECT_EQ(Values(db, &err), c.rows);
      EXPECT_FALSE(err) << err.message;
      // A write fails, whatever the access.
      EXPECT_TRUE(db.Exec("INSERT INTO t VALUES (9)"));
      EXPECT_TRUE(db.Exec("CREATE TABLE u (x)"));
    }
    // Nothing made, removed or written, the journal not copied into the
    // file by the last connection's close.
    EXPECT_TRUE(StatesOf(path) == before);
  }
}

// A read is counted while it holds a lock on its file (a writer refused
// the lock waits on for it), and no longer once it lets the lock go or closes.
TEST_F(ReadOnlyLayerTest, AReadIsCountedWhileItHoldsTheFile) {
  const ReadCase cases[] = {
      {"a file without journal", Journal::kNone, Read::kWithoutJournal, {}},
      {"a journal and its shared index", Journal::kCommitsWithIndex, Read::kShared, {}},
      {"a journal without shared index", Journal::kCommitsWithoutIndex, Read::kExclusive, {}},
  };
  int n = 0;
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("counted" + std::to_string(++n) + ".db");
    MakeFile(path, c.journal);
    if (::testing::Test::HasFatalFailure()) return;
    SqlError err;
    Database first = OpenWith(path, ReadOnly(c.access), &err);
    ASSERT_FALSE(err) << err.message;
    EXPECT_EQ(ReadsHolding(path), 0u) << "opened, not read yet";
    ASSERT_FALSE(first.Exec("BEGIN; SELECT count(*) FROM t"));
    EXPECT_EQ(ReadsHolding(path), 1u);
    if (c.access != Read::kExclusive) {  // an exclusive read lets no other in
      Database second = OpenWith(path, ReadOnly(c.access), &err);
      ASSERT_FALSE(err) << err.message;
      (void)Values(second, &err);
      EXPECT_FALSE(err) << err.message;
      EXPECT_EQ(ReadsHolding(path), c.journal == Journal::kNone ? 1u : 2u)
          << "a read through a journal holds its file until it closes";
    }
    EXPECT_EQ(ReadsHolding(path), 1u);
    first.Close();
    EXPECT_EQ(ReadsHolding(path), 0u);
  }
}

TEST_F(ReadOnlyLayerTest, AFileNeitherMadeNorItsMissingJournalOrIndex) {
  struct Case {
    const char* name;
    std::optional<Journal> journal;  // none: no file at all
    Read access;
  };
  const Case cases[] = {
      {"a missing file, read as one without journal", std::nullopt, Read::kWithoutJournal},
      {"a missing file, read through its journal", std::nullopt, Read::kShared},
      {"a missing file, read with its journal's index in memory", std::nullopt, Read::kExclusive},
      {"a journal whose shared index is missing, read through both", Journal::kCommitsWithoutIndex, Read::kShared},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("missing" + std::to_string(++n) + ".db");
    if (c.journal) MakeFile(path, *c.journal);
    if (::testing::Test::HasFatalFailure()) return;
    const FilesState before = StatesOf(path);
    SqlError err;
    Database db = OpenWith(path, ReadOnly(c.access), &err);
    if (!err) (void)Values(db, &err);
    EXPECT_TRUE(err) << "the read fails";
    db.Close();
    EXPECT_TRUE(StatesOf(path) == before) << "nothing made";
  }
}

// ---- The lock-wait layer ----

OpenOptions Writer(int waitMs) {
  OpenOptions how;
  how.oneThread = true;
  how.plainPath = true;
  how.regexp = false;
  how.lockWaitMs = waitMs;
  return how;
}

// Whether a new connection that does not wait is refused a read of path.
bool ReadRefused(const std::string& path) {
  SqlError err;
  Database db = Database::Open(path, &err);
  if (err || db.Exec("PRAGMA busy_timeout = 0")) return false;
  (void)Values(db, &err);
  return err.PrimaryCode() == SQLITE_BUSY;
}

// The two ways a file is locked by its writer: a write-ahead file opened
// with exclusive locking (the series writers'), and a rollback journal.
struct LockCase {
  const char* name;
  const char* journalMode;
  const char* writerSetUp;
};
const LockCase kLockCases[] = {
    {"write-ahead journal, exclusive locking", "wal", "PRAGMA locking_mode = EXCLUSIVE"},
    {"rollback journal", "delete", "SELECT 1"},
};

class LockWaitLayerTest : public ::testing::Test {
 protected:
  std::string Make(const std::string& name, const char* journalMode) {
    const std::string path = dir_.File(name);
    Database db = dal::testing::OpenRaw(path);
    EXPECT_FALSE(db.Exec(std::string("PRAGMA journal_mode = ") + journalMode + "; CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1)"));
    return path;
  }
  // A reader holding its shared lock on path until it is closed.
  Database Reader(const std::string& path) {
    Database db = dal::testing::OpenRaw(path);
    EXPECT_FALSE(db.Exec("BEGIN; SELECT count(*) FROM t"));
    return db;
  }
  TempDir dir_;
};

TEST_F(LockWaitLayerTest, AWriteWaitsForTheReadersAndLetsNoNewOneIn) {
  int n = 0;
  for (const LockCase& c : kLockCases) {
    SCOPED_TRACE(c.name);
    const std::string path = Make("wait" + std::to_string(++n) + ".db", c.journalMode);
    Database reader = Reader(path);
    std::atomic<bool> written{false};
    SqlError writeErr;
    std::string layer;
    std::thread writer([&] {
      SqlError err;
      Database db = Database::Open(path, &err, Writer(60000));
      layer = db.IsOpen() ? LayerOf(db.Raw()) : "";
      if (!err) err = db.Exec(c.writerSetUp);
      if (!err) err = db.Exec("INSERT INTO t VALUES (2)");
      writeErr = err;
      written = true;
    });
    // While the writer waits, it holds the lock that keeps new readers out.
    EXPECT_TRUE(WaitUntil([&] { return ReadRefused(path); })) << "no new read refused while the writer waits";
    EXPECT_FALSE(written.load()) << "written while the reader held the file";
    reader.Close();
    writer.join();
    EXPECT_FALSE(writeErr) << writeErr.message;
    EXPECT_NE(layer, DefaultLayer());
    Database check = dal::testing::OpenRaw(path);
    EXPECT_EQ(dal::testing::QueryTexts(check, "SELECT v FROM t ORDER BY v"), (std::vector<std::string>{"1", "2"}));
  }
}

// A read of this process (through the read-only layer) that holds the file
// past the writer's bound is waited for all the same: it ends soon (a busy
// machine may hold its thread up), and no new one starts meanwhile. Whether
// the read keeps the writer from the exclusive lock (a read through the
// journal, or of a file without one) or from any lock (a read holding the
// file exclusively while it builds the journal's index).
TEST_F(LockWaitLayerTest, AWriteWaitsPastItsBoundForAReadOfThisProcess) {
  constexpr int kWaitMs = 50;
  const ReadCase cases[] = {
      {"a read through the journal and its index", Journal::kCommitsWithIndex, Read::kShared, {}},
      {"a read of a file without journal", Journal::kEmptied, Read::kWithoutJournal, {}},
      {"a read holding the file exclusively", Journal::kCommitsWithoutIndex, Read::kExclusive, {}},
  };
  int n = 0;
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("own" + std::to_string(++n) + ".db");
    MakeFile(path, c.journal);
    if (::testing::Test::HasFatalFailure()) return;
    SqlError err;
    Database reader = OpenWith(path, ReadOnly(c.access), &err);
    ASSERT_FALSE(err) << err.message;
    ASSERT_FALSE(reader.Exec("BEGIN; SELECT count(*) FROM t"));
    std::atomic<bool> done{false};
    SqlError writeErr;
    std::thread writer([&] {
      SqlError e;
      Database db = Database::Open(path, &e, Writer(kWaitMs));
      if (!e) e = db.Exec("PRAGMA locking_mode = EXCLUSIVE");
      if (!e) e = db.Exec("INSERT INTO t VALUES (9)");
      writeErr = e;
      done = true;
    });
    // The read is held ten times the writer's bound: the write waits on.
    EXPECT_FALSE(WaitUntil([&] { return done.load(); }, std::chrono::milliseconds(10 * kWaitMs)))
        << "the write ended while the read held the file: " << writeErr.message;
    EXPECT_TRUE(ReadRefused(path)) << "a new read got in while the write waited";
    reader.Close();
    writer.join();
    EXPECT_FALSE(writeErr) << writeErr.message;
    Database check = dal::testing::OpenRaw(path);
    EXPECT_EQ(dal::testing::QueryTexts(check, "SELECT v FROM t WHERE v = 9"), (std::vector<std::string>{"9"}));
  }
}

TEST_F(LockWaitLayerTest, AWriteGivesUpAfterItsWaitAndLetsReadersInAgain) {
  constexpr int kWaitMs = 200;
  const std::string path = Make("bound.db", kLockCases[0].journalMode);
  Database reader = Reader(path);
  SqlError err;
  Database writer = Database::Open(path, &err, Writer(kWaitMs));
  ASSERT_FALSE(err) << err.message;
  ASSERT_FALSE(writer.Exec(kLockCases[0].writerSetUp));
  const auto start = std::chrono::steady_clock::now();
  err = writer.Exec("INSERT INTO t VALUES (2)");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.PrimaryCode(), SQLITE_BUSY) << err.message;
  EXPECT_GE(waited, std::chrono::milliseconds(kWaitMs)) << "gave up before its wait";
  EXPECT_FALSE(ReadRefused(path)) << "the lock keeping readers out is let go";
  // Once the reader is gone, the same connection writes.
  reader.Close();
  EXPECT_FALSE(writer.Exec("INSERT INTO t VALUES (2)"));
  writer.Close();
  Database check = dal::testing::OpenRaw(path);
  EXPECT_EQ(dal::testing::QueryTexts(check, "SELECT v FROM t ORDER BY v"), (std::vector<std::string>{"1", "2"}));
}

// ---- The plain path ----

TEST(PlainPathLayerTest, AnAbsolutePathIsTakenAsGivenNotResolved) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("real"));
  std::filesystem::create_directory_symlink(dir.File("real"), dir.File("linked"));
  std::filesystem::create_symlink(dir.File("real/b.db"), dir.File("b-link.db"));
  {
    Database b = dal::testing::OpenRaw(dir.File("real/b.db"));
    ASSERT_FALSE(b.Exec("CREATE TABLE t (v)"));
  }
  const std::string real = std::filesystem::canonical(dir.File("real")).string();
  struct Case {
    const char* name;
    bool plainPath;
    std::string path;
    std::string named;  // the connection's name for its file; empty: not opened
  };
  const Case cases[] = {
      {"plain path, through a linked directory: the path as given", true, dir.File("linked/a.db"),
       dir.File("linked/a.db")},
      {"default layer, through a linked directory: the path resolved", false, dir.File("linked/a.db"),
       real + "/a.db"},
      {"plain path, a link to the file: not followed", true, dir.File("b-link.db"), ""},
      {"default layer, a link to the file: followed", false, dir.File("b-link.db"), real + "/b.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenOptions how;
    how.plainPath = c.plainPath;
    SqlError err;
    Database db = Database::Open(c.path, &err, how);
    if (!err) err = db.Exec("SELECT count(*) FROM sqlite_master");
    if (c.named.empty()) {
      EXPECT_EQ(err.PrimaryCode(), SQLITE_CANTOPEN) << err.message;
      continue;
    }
    ASSERT_FALSE(err) << err.message;
    EXPECT_EQ(LayerOf(db.Raw()) != DefaultLayer(), c.plainPath);
    EXPECT_EQ(std::string(sqlite3_db_filename(db.Raw(), "main")), c.named);
  }
}

// ---- Lookups from a thread's directory ----

class DirectoryScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_.File("store"));
    fd_ = ::open(dir_.File("store").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  TempDir dir_;
  int fd_ = -1;
};

TEST_F(DirectoryScopeTest, PathsBelowTheScopeAreLookedUpFromItsDescriptor) {
  const std::string store = dir_.File("store/");
  const std::string below = store + "07/00007.db";
  const std::string beside = dir_.File("storeroom/a.db");
  const std::string elsewhere = "/tmp/a.db";
  {
    DirectoryScope scope(store, fd_);
    struct Case {
      const char* name;
      std::string path;
      int dir;
      std::string looked;
    };
    const Case cases[] = {
        {"below the directory", below, fd_, "07/00007.db"},
        {"the directory itself", store, AT_FDCWD, store},
        {"a directory whose name begins the same", beside, AT_FDCWD, beside},
        {"elsewhere", elsewhere, AT_FDCWD, elsewhere},
    };
    for (const Case& c : cases) {
      const AtPath at = At(c.path.c_str());
      EXPECT_EQ(at.dir, c.dir) << c.name;
      EXPECT_EQ(std::string(at.path), c.looked) << c.name;
    }
    std::thread other([&] { EXPECT_EQ(At(below.c_str()).dir, AT_FDCWD) << "another thread's paths"; });
    other.join();
  }
  EXPECT_EQ(At(below.c_str()).dir, AT_FDCWD) << "after the scope";
  {
    DirectoryScope unset(store, -1);
    EXPECT_EQ(At(below.c_str()).dir, AT_FDCWD) << "no descriptor, no scope";
  }
}

// SQLite's own opens on the thread go through the descriptor: with the
// directory moved away and another made at its path, a file opened by its
// old path is made in the directory the descriptor holds.
TEST_F(DirectoryScopeTest, SqliteOpensOnTheThreadFollowTheDescriptor) {
  const std::string store = dir_.File("store/");
  ASSERT_EQ(::rename(dir_.File("store").c_str(), dir_.File("moved").c_str()), 0);
  std::filesystem::create_directory(dir_.File("store"));
  OpenOptions how;
  how.plainPath = true;
  SqlError err;
  {
    DirectoryScope scope(store, fd_);
    Database db = Database::Open(store + "a.db", &err, how);
    ASSERT_FALSE(err) << err.message;
    ASSERT_FALSE(db.Exec("CREATE TABLE t (v)"));
  }
  EXPECT_TRUE(Exists(dir_.File("moved/a.db")));
  EXPECT_FALSE(Exists(dir_.File("store/a.db")));
  // Without the scope, the path is looked up whole.
  Database db = Database::Open(store + "b.db", &err, how);
  ASSERT_FALSE(err) << err.message;
  ASSERT_FALSE(db.Exec("CREATE TABLE t (v)"));
  EXPECT_TRUE(Exists(dir_.File("store/b.db")));
  EXPECT_FALSE(Exists(dir_.File("moved/b.db")));
}

// ---- main.db and alert.db ----

// Once the series files have been written and read through every layer,
// main.db and alert.db are still opened through SQLite's default layer,
// which stays the default, and their threads look every path up whole, the
// storage directory's writers looking theirs up from its descriptor.
TEST(DatabaseFilesTest, MainAndAlertDatabasesUseTheDefaultLayerUntouched) {
  TempDir dir;
  const std::string before = DefaultLayer();
  Storage storage(StorageOptions{dir.Path()});
  ASSERT_FALSE(storage.Start());
  storage.SeriesFiles().Put(7, 1'700'000'000, 1.5, true);
  std::vector<Datapoint> read;
  ASSERT_FALSE(storage.SeriesFiles().Get(7, 0, ~std::uint64_t{0}, &read));
  ASSERT_EQ(read.size(), 1u);
  // The series file's own layers are registered by now, none as the default.
  for (const char* layer : {PlainPathLayer(), LockWaitLayer(), ReadLayer(false), ReadLayer(true)}) {
    ASSERT_NE(layer, nullptr);
    EXPECT_NE(std::string(layer), before);
    EXPECT_NE(sqlite3_vfs_find(layer), nullptr) << layer;
  }
  EXPECT_EQ(DefaultLayer(), before);
  const std::string mainPath = storage.Directory() + "main.db";
  const std::string alertPath = storage.Directory() + "alert.db";
  auto [mainLayer, mainLookup, mainErr] = storage.Queues().PostAndWait([&](MainDB& db) {
    return std::tuple(LayerOf(db.db().Raw()), At(mainPath.c_str()).dir, util::Error());
  });
  ASSERT_FALSE(mainErr);
  EXPECT_EQ(mainLayer, before) << "main.db";
  EXPECT_EQ(mainLookup, AT_FDCWD) << "the storage thread's lookups";
  auto [alertLayer, alertLookup, alertErr] = storage.Queues().PostAndWaitAlert([&](AlertDB& db) {
    return std::tuple(LayerOf(db.db().Raw()), At(alertPath.c_str()).dir, util::Error());
  });
  ASSERT_FALSE(alertErr);
  EXPECT_EQ(alertLayer, before) << "alert.db";
  EXPECT_EQ(alertLookup, AT_FDCWD) << "the alert-history thread's lookups";
  storage.Fini();
}

}  // namespace
}  // namespace dal::sqlite
