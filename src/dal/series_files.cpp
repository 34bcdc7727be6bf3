// The time-series store: series file access, the writers and their requests.
#include "dal/series_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <list>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "dal/errors.h"
#include "dal/series_reads.h"
#include "dal/sqlite.h"
#include "util/duration.h"
#include "util/fd_limit.h"
#include "util/log.h"
#include "util/log_limiter.h"

namespace dal {
namespace {

constexpr std::uint64_t kPut = 0;
constexpr std::uint64_t kDelete = 1;
constexpr std::uint64_t kPurge = 2;
constexpr std::uint64_t kStop = 3;

// Run on every open, statement by statement.
constexpr const char* kSetupScript = R"(
	PRAGMA page_size = 4096;
	PRAGMA journal_mode = wal;
	PRAGMA wal_autocheckpoint = 100;
	PRAGMA journal_size_limit = 10485760; -- 10mb .wal on disk
	PRAGMA cache_size = 2560; -- 10mb cache
	PRAGMA cache_spill = 0;
	PRAGMA synchronous = 0;
	CREATE TABLE IF NOT EXISTS datapoints (
		ts		INTEGER PRIMARY KEY,
		val		REAL
	);
)";

// The part of the set-up script that a connection keeping its file open
// needs when the file is known to be set up (the rest is stored in the file).
constexpr const char* kConnectionScript = R"(
	PRAGMA wal_autocheckpoint = 100;
	PRAGMA journal_size_limit = 10485760;
	PRAGMA cache_size = 2560;
	PRAGMA cache_spill = 0;
)";

// Unqualified, the table is found in a file attached for one write too: the
// connection it is attached to has an empty in-memory database of its own.
constexpr const char* kInsertSql = "INSERT OR IGNORE INTO datapoints (ts, val) VALUES (?, ?)";
constexpr const char* kPurgeSql = "DELETE FROM datapoints WHERE ts <= ?";
constexpr const char* kOldestSql = "SELECT min(ts) FROM datapoints";

constexpr std::uint64_t kMaxSqlInt = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Descriptors left to everything else (the web servers' connections among
// them) before series files are kept open; each open file holds three (the
// file, its write-ahead journal and its shared index).
constexpr std::uint64_t kReservedDescriptors = 9728;
constexpr std::uint64_t kDescriptorsPerFile = 3;
constexpr std::size_t kMinOpenFiles = 64;
// Every open walks SQLite's list of the files the process holds open (twice,
// under a lock of the whole process), so each file kept open makes every
// other open dearer: with 1536 kept open an open cost about 0.3 ms more, and
// with 256 the walks were still a tenth of a writer's time. A fleet many
// times the cache opens a file for nearly every write whatever its size, so
// the cache is kept small; the files beyond it gather their samples longer
// between writes.
constexpr std::size_t kMaxOpenFiles = 64;

// A purge cutoff beyond SQLite's signed integers removes every stored time.
std::int64_t sqlTime(std::uint64_t t) { return static_cast<std::int64_t>(std::min(t, kMaxSqlInt)); }

// Writes a failure line through limit when given (the put path, where a full
// disk fails every sample), else straight to the log.
void logFailure(util::log::RateLimiter* limit, const std::string& line) {
  if (limit) {
    limit->Write("", line);
  } else {
    util::Logf("{}", line);
  }
}

constexpr int kBusyTimeoutMs = 5000;
// A writer waits this long at most for a lock another connection holds on a
// series file (the sqlite3 tool, a backup): the file's samples are then held
// and tried again later, and the writer goes on with the other series. Its
// exclusive lock is waited for with the pending lock held (see
// sqlite::OpenOptions::lockWaitMs): short reads, however close together,
// cannot keep it out.
constexpr int kWriterBusyMs = 50;

bool isBusy(const sqlite::SqlError& e) {
  return e.PrimaryCode() == 5 /* SQLITE_BUSY */ || e.PrimaryCode() == 6 /* SQLITE_LOCKED */;
}

// Runs the set-up script. Switching a new file to the write-ahead journal
// takes an exclusive lock and SQLite answers "database is locked" at once,
// without its busy handler, while another connection (a read on the storage
// thread and the first write of a new series) has the file open. The script
// is idempotent, so it is run again within the connection's busy time-out.
sqlite::SqlError runSetupScript(sqlite::Database& db, int busyMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyMs);
  for (;;) {
    sqlite::SqlError err = db.Exec(kSetupScript);
    if (err.PrimaryCode() != 5 /* SQLITE_BUSY */ || std::chrono::steady_clock::now() >= deadline) return err;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// How a series file is opened.
struct openMode {
  // Opened only for one write or purge: it keeps its locks until it is
  // closed and its write-ahead index in its own memory, so no shared index
  // file is mapped and unmapped for that one write. Readers wait for the close.
  bool exclusive = false;
  // And its emptied write-ahead journal stays when it closes, so that the
  // next such open does not create it again (the writer removes it at stop).
  bool keepJournal = false;
  // Set up by this process already: only the connection's settings are made.
  bool setUp = false;
  // Opened by a writer: a lock another connection holds is waited for
  // kWriterBusyMs at most, and a lock met while opening is reported here
  // (*busy set, nothing logged) for the caller to try again later.
  bool* busy = nullptr;
};

// The storage directory as configured (log lines name files by it) and as
// opened (absolute and resolved, see SeriesStore's opened_).
struct seriesDirectory {
  const std::string& shown;
  const std::string& opened;
};

// Opens (creating when needed) the series file of id. A failure is logged
// through limit when given, once for each of the `lines` samples it loses.
util::Error openTSDB(const seriesDirectory& directory, std::uint64_t id, sqlite::Database* out,
                     util::log::RateLimiter* limit = nullptr, std::size_t lines = 1, openMode mode = {}) {
  auto fail = [&](const std::string& line) {
    for (std::size_t i = 0; i < std::max<std::size_t>(lines, 1); ++i) logFailure(limit, line);
  };
  // A file set up by this process is in its directory already.
  if (!mode.setUp) {
    const std::string dir = fmt::format("{}{:02}", directory.opened, id % 100);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      const std::string shown = fmt::format("{}{:02}", directory.shown, id % 100);
      util::Error err = util::PathError("mkdir", shown, errno);
      fail(fmt::format("tsdb: error creating path [{}]: {}", shown, err));
      return err;
    }
  }
  sqlite::OpenOptions how;
  how.oneThread = true;  // a series connection stays with the thread that opened it
  how.plainPath = true;  // the store makes its files; none is a link
  how.keepJournal = mode.keepJournal;
  how.regexp = false;
  how.lockWaitMs = mode.busy != nullptr ? kWriterBusyMs : kBusyTimeoutMs;
  sqlite::SqlError err;
  sqlite::Database db = sqlite::Database::Open(getDBFullPath(directory.opened, id), &err, how);
  if (err && mode.setUp) {
    // Its directory removed behind the store's back, say: made afresh.
    return openTSDB(directory, id, out, limit, lines, {mode.exclusive, mode.keepJournal, false, mode.busy});
  }
  if (err) {
    fail(fmt::format("cannot open ts db at [{}]: {}", getDBFullPath(directory.shown, id), err));
    return ErrDatabase;
  }
  // The locking mode first: it takes effect only when set before the file is
  // first read, and "synchronous" already reads it (its schema). Set later,
  // the write-ahead index would be a shared file, mapped and unmapped for
  // the one write (the unmapping stalls every core of the process). A kept
  // journal is emptied at the close only under a size limit.
  if (mode.keepJournal) {
    (void)db.Exec("PRAGMA locking_mode = EXCLUSIVE; PRAGMA journal_size_limit = 10485760");
  } else if (mode.exclusive) {
    (void)db.Exec("PRAGMA locking_mode = EXCLUSIVE");
  }
  // A new file is switched to the write-ahead journal before the script
  // reaches its own "synchronous = 0": without this line that switch would
  // flush the disk once for every new series. It reads the file: a lock
  // held elsewhere shows here first.
  if (isBusy(db.Exec("PRAGMA synchronous = 0")) && mode.busy != nullptr) {
    *mode.busy = true;
    return ErrDatabase;
  }
  if (mode.setUp) {
    // A file this process has set up already needs only the settings of the
    // connection: those of the file (page size, journal, table) are in it.
    if (!mode.exclusive) (void)db.Exec(kConnectionScript);
    *out = std::move(db);
    return {};
  }
  if ((err = runSetupScript(db, mode.busy != nullptr ? kWriterBusyMs : kBusyTimeoutMs))) {
    if (mode.busy != nullptr && isBusy(err)) {
      *mode.busy = true;
      return ErrDatabase;
    }
    fail(fmt::format("error initing ts db:{}", err));
    return ErrDatabase;
  }
  *out = std::move(db);
  return {};
}

util::Error putFailed(util::log::RateLimiter& limit, std::uint64_t id, const std::string& why) {
  limit.Printf("", "tsdb: put failed into series {}: {}", id, why);
  return ErrDatabase;
}

}  // namespace

std::string getDBFullPath(const std::string& directory, std::uint64_t seriesId) {
  return fmt::format("{}{:02}/{:05}.db", directory, seriesId % 100, seriesId);
}

// ---- One writer: its queue, its held samples, its open files ----

namespace {
// A series holding this many samples is written without waiting for its time.
constexpr std::size_t kWriteAtCount = 512;
// Samples held by one writer at most; beyond, the oldest series are written
// first (the queue in front of the writer then fills and slows the sender).
constexpr std::size_t kMaxHeldSamples = 250000;
// Series falling due this close after the one being written are written with
// it: a writer serving a fleet, each series due at its own moment, then wakes
// a few dozen times a second instead of once for every series.
constexpr std::chrono::milliseconds kDueTogether{50};
// Series ids from this one on are not remembered as set up (their files
// are set up on every open): it bounds the memory of the set-up marks.
constexpr std::uint64_t kMaxRememberedId = std::uint64_t{1} << 27;
}  // namespace

struct SeriesStore::writer {
  using steady = std::chrono::steady_clock;
  using samples = std::vector<std::pair<std::uint64_t, double>>;

  writer(const SeriesStoreOptions& o, const std::string& openedDirectory, std::size_t capacity,
         util::log::RateLimiter& failLog, std::atomic<std::uint64_t>& opens)
      : options(o),
        opened(openedDirectory),
        cacheCapacity(std::max<std::size_t>(capacity, 1)),
        putFailLog(failLog),
        fileOpens(opens) {}

  // Queues requests, waiting while the queue is full; false once closed.
  bool Send(const tsdbRequest* reqs, std::size_t n) {
    std::unique_lock lock(mu);
    for (std::size_t i = 0; i < n; ++i) {
      notFull.wait(lock, [&] { return closed || pending.size() < kQueueCapacity; });
      if (closed) return false;
      pending.push_back(reqs[i]);
      if (pending.size() == 1) wake.notify_one();
    }
    return true;
  }
  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    notFull.notify_all();
    wake.notify_all();
    flushed.notify_all();
  }
  // Waits until the samples of id queued so far are written; at once when
  // the writer does not run.
  void Flush(std::uint64_t id) {
    std::unique_lock lock(mu);
    if (!running || closed) return;
    flushWait w{id};
    urgent.push_back(&w);
    wake.notify_one();
    flushed.wait(lock, [&] { return w.done || !running || closed; });
  }
  void Started() {
    std::lock_guard lock(mu);
    running = true;
  }
  void Ended() {
    std::lock_guard lock(mu);
    running = false;
    for (flushWait* w : urgent) w->done = true;
    urgent.clear();
    flushed.notify_all();
  }

  // Takes what is queued, then writes what is due; false once the stop
  // request ran (everything held is then written and every file closed).
  bool RunPending();

  struct openFile {
    sqlite::Database db;  // its own connection, unless attached
    sqlite::Database* attachedTo = nullptr;  // the writer's connection it is attached to
    sqlite::Statement insert;  // or, opened for a purge, its statement
    sqlite::Database& conn() { return attachedTo != nullptr ? *attachedTo : db; }
    std::list<std::uint64_t>::iterator lru;
    steady::time_point lastUse;
    // The file it holds (kept open only), to tell when another took its path.
    bool identified = false;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  // A series' held samples; gen tells its entry in a due list from a stale one.
  struct heldSeries {
    samples points;
    std::uint64_t gen = 0;
  };
  struct dueEntry {
    steady::time_point due;
    std::uint64_t id;
    std::uint64_t gen;
  };
  struct flushWait {
    std::uint64_t id;
    bool done = false;
  };

  // The open file of id (cached, or a passing one when the cache is full of
  // files in use); nullptr when it cannot be opened: *busy set when another
  // connection holds it locked, else logged once for each of the `lines`
  // samples that are lost with it.
  openFile* file(std::uint64_t id, std::size_t lines, bool* busy);
  // Whether the file kept open for id is still the one at its path; says
  // so when it is not (removed or replaced behind the store's back).
  bool stillAtPath(std::uint64_t id, const openFile& f);
  // Logs that the file of id was gone and is made again; its oldest time is
  // read anew.
  void madeAgain(std::uint64_t id);
  void closeFile(std::uint64_t id);
  // Opens the file of id into `passing` for one write or purge and prepares
  // sql (its insert) on it: attached to the writer's connection when this
  // writer has set the file up, else on a connection of its own (set up, made
  // afresh when it has gone). A file locked by another connection sets *busy
  // and leaves `passing` closed; a failed open is logged as openTSDB does; a
  // statement that cannot be prepared leaves `passing` closed, its error in *err.
  util::Error openPassing(std::uint64_t id, const char* sql, sqlite::SqlError* err, util::log::RateLimiter* limit,
                          std::size_t lines, bool* busy);
  // False, the error in *why, when the file cannot be attached.
  bool attach(std::uint64_t id, sqlite::SqlError* why);
  // Closes `passing` (detached when attached).
  void releasePassing();
  // Reads the oldest time in the file of id through db, unless known.
  void learnOldest(std::uint64_t id, sqlite::Database& db);
  // Whether this writer has set up the file of id (schema, page size,
  // journal) since the store started: it is then opened without the script.
  bool setUp(std::uint64_t id) const;
  void markSetUp(std::uint64_t id, bool on);
  // Whether the file of id may keep its journal when opened for one write;
  // marks it so that the journal is removed at stop or with the file.
  bool keepJournal(std::uint64_t id);
  // Removes the emptied journals kept beside the files (at stop, every file closed).
  void removeKeptJournals();
  void removeKeptJournal(std::uint64_t id);
  // False when the file is locked by another connection: nothing was
  // written, the points are to be held again.
  bool writeSamples(std::uint64_t id, const samples& points);
  // *busy set (nothing logged) when the file is locked by another connection.
  util::Error insertOne(openFile& f, std::uint64_t id, std::uint64_t ts, double val, bool* busy = nullptr);
  util::Error deleteDatapointSeries(std::uint64_t id);
  util::Error purgeSeries(std::uint64_t id, std::uint64_t retentionSecs);

  // Files the requests: samples are held, deletions and purges run after the
  // samples held for their series are written. False after a stop request.
  bool absorb(const std::vector<tsdbRequest>& batch);
  void hold(std::uint64_t id, std::uint64_t ts, double val, steady::time_point now);
  void writeHeld(std::uint64_t id);
  // Holds again the points of a locked file, to be tried again after a
  // while (within the bound of samples held for locked files).
  void holdLocked(std::uint64_t id, samples points);
  // Drops what is held for id (its file is being removed).
  void dropHeld(std::uint64_t id);
  // Lowers the count of samples queued or held for id by n, once they are
  // written or dropped (reads wait for the writer only while it is above 0).
  void released(std::uint64_t id, std::size_t n);
  // Marks the file of id locked, with one line the first time.
  void sayLocked(std::uint64_t id, const char* outcome);
  // Notes new samples of id dropped at the bound, with one line while it lasts.
  void sayLockedFull(std::uint64_t id);
  // Writes the series that are due (full, old, or beyond the held limit),
  // serving flush requests between series. False after a stop request.
  bool writeDue();
  // Files what is queued, then writes the series of waiting flush requests
  // and releases their callers. False after a stop request.
  bool serveUrgent();
  // The earliest time a held series is due; max when none is held.
  steady::time_point nextDue();
  // Drops stale entries off the front of a due list; the front live entry or nullptr.
  dueEntry* frontOf(std::deque<dueEntry>& list);

  const SeriesStoreOptions& options;
  const std::string& opened;  // the storage directory as opened
  const seriesDirectory directory{options.directory, opened};
  const std::size_t cacheCapacity;
  util::log::RateLimiter& putFailLog;
  std::atomic<std::uint64_t>& fileOpens;
  // The store's counts of queued and held samples (SeriesStore::heldOf), lowered as they are written.
  std::atomic<std::uint32_t>* heldCounts = nullptr;
  std::size_t heldSlots = 1;
  std::thread thread;

  std::mutex mu;
  // Guarded by mu.
  std::vector<tsdbRequest> pending;
  std::vector<flushWait*> urgent;
  bool closed = false;
  bool running = false;
  std::condition_variable wake;
  std::condition_variable notFull;
  std::condition_variable flushed;

  // The writer thread's own: held samples, their due lists (one per hold
  // time, each in due order), open files (most recently used first).
  std::unordered_map<std::uint64_t, heldSeries> held;
  std::deque<dueEntry> dueOpen;
  std::deque<dueEntry> dueUncached;
  std::deque<dueEntry> dueLocked;  // files found locked, tried again after holdUncached
  std::vector<std::uint64_t> full;
  std::uint64_t heldCount = 0;
  // The series whose file was found locked by another connection and has
  // not been written since (its line said), and the samples held for them
  // (part of heldCount, bounded by options.heldLocked).
  std::unordered_set<std::uint64_t> lockedFiles;
  std::uint64_t lockedCount = 0;
  bool lockedFullSaid = false;
  std::uint64_t gens = 0;
  bool stopSeen = false;
  std::vector<tsdbRequest> taken;  // what was last taken off the queue
  std::unordered_map<std::uint64_t, openFile> files;
  std::list<std::uint64_t> lru;
  openFile passing;  // a file written once and closed again, the cache being full
  // The connection files are attached to for one write or purge: an open
  // costs the library's set-up of a connection (its functions and modules
  // registered, its memory allocated) on top of the file's own, and a fleet
  // larger than the cache opens a file for almost every write.
  sqlite::Database attacher;
  std::vector<bool> setUpFiles;    // by series id
  std::vector<bool> keptJournals;  // by series id
  // By series id: no sample in its file is older than this time (kMaxSqlInt:
  // the file is empty). Read at the first open of a file since the start and
  // after each purge, lowered by every write: a purge finding its cut-off
  // before it does not open the file (the retention pass purges every series
  // each ten minutes, which costs a file open each until the fleet's oldest
  // samples reach the retention).
  std::unordered_map<std::uint64_t, std::int64_t> oldest;
};

SeriesStore::writer::openFile* SeriesStore::writer::file(std::uint64_t id, std::size_t lines, bool* busy) {
  const auto now = steady::now();
  if (auto it = files.find(id); it != files.end()) {
    if (stillAtPath(id, it->second)) {
      lru.splice(lru.begin(), lru, it->second.lru);
      it->second.lastUse = now;
      return &it->second;
    }
    // Written through the old connection, its samples would go to a file no
    // longer at the path: it is closed and the path's file opened (made).
    closeFile(id);
    markSetUp(id, false);
    oldest.erase(id);
  }
  // A full cache keeps the files in use: a round of many series through a
  // smaller cache would otherwise close each file just before its next turn.
  // Only a file that has not been used for a while makes room.
  const bool cache = files.size() < cacheCapacity || now - files.at(lru.back()).lastUse >= options.idleEvict;
  fileOpens.fetch_add(1, std::memory_order_relaxed);
  if (!cache) {
    sqlite::SqlError err;
    if (openPassing(id, kInsertSql, &err, &putFailLog, lines, busy)) {
      if (err && !*busy) {
        for (std::size_t i = 0; i < lines; ++i) putFailed(putFailLog, id, err.message);
      }
      return nullptr;
    }
    passing.lastUse = now;
    return &passing;
  }
  openFile f;
  const bool known = setUp(id);
  if (openTSDB(directory, id, &f.db, &putFailLog, lines, {false, false, known, busy})) return nullptr;
  sqlite::SqlError err;
  f.insert = f.db.Prepare(kInsertSql, &err);
  if (err && known && !isBusy(err)) {
    // The file was removed behind the store's back: it is made afresh.
    madeAgain(id);
    f = openFile{};
    if (openTSDB(directory, id, &f.db, &putFailLog, lines, {false, false, false, busy})) return nullptr;
    f.insert = f.db.Prepare(kInsertSql, &err);
  }
  if (isBusy(err)) {
    *busy = true;
    return nullptr;
  }
  if (err) {
    for (std::size_t i = 0; i < lines; ++i) putFailed(putFailLog, id, err.message);
    return nullptr;
  }
  markSetUp(id, true);
  learnOldest(id, f.db);
  f.lastUse = now;
  struct stat st {};
  if (::stat(getDBFullPath(opened, id).c_str(), &st) == 0) {
    f.identified = true;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
  }
  if (files.size() >= cacheCapacity) closeFile(lru.back());
  lru.push_front(id);
  f.lru = lru.begin();
  return &files.emplace(id, std::move(f)).first->second;
}

util::Error SeriesStore::writer::openPassing(std::uint64_t id, const char* sql, sqlite::SqlError* err,
                                             util::log::RateLimiter* limit, std::size_t lines, bool* busy) {
  releasePassing();
  *err = {};
  auto locked = [&] {
    releasePassing();
    *busy = true;
    return ErrDatabase;
  };
  if (setUp(id)) {
    sqlite::SqlError why;
    if (attach(id, &why)) {
      passing.insert = attacher.Prepare(sql, err);
      if (!*err) {
        learnOldest(id, attacher);
        return {};
      }
      if (isBusy(*err)) return locked();
      // No table: the file was removed behind the store's back (the attach
      // made an empty one). It is made afresh.
      releasePassing();
      markSetUp(id, false);
      madeAgain(id);
    } else if (isBusy(why)) {
      return locked();
    }
  }
  const bool keep = keepJournal(id);
  if (util::Error e = openTSDB(directory, id, &passing.db, limit, lines, {true, keep, setUp(id), busy})) return e;
  passing.insert = passing.db.Prepare(sql, err);
  if (isBusy(*err)) return locked();
  if (*err && setUp(id)) {
    // Removed behind the store's back too.
    releasePassing();
    madeAgain(id);
    if (util::Error e = openTSDB(directory, id, &passing.db, limit, lines, {true, keep, false, busy})) return e;
    passing.insert = passing.db.Prepare(sql, err);
    if (isBusy(*err)) return locked();
  }
  if (*err) {
    releasePassing();
    return ErrDatabase;
  }
  markSetUp(id, true);
  learnOldest(id, passing.db);
  return {};
}

void SeriesStore::writer::learnOldest(std::uint64_t id, sqlite::Database& db) {
  if (oldest.contains(id)) return;
  sqlite::SqlError err;
  sqlite::Statement st = db.Prepare(kOldestSql, &err);
  if (err || st.Step() != sqlite::StepResult::kRow) return;
  oldest[id] = st.ColumnIsNull(0) ? static_cast<std::int64_t>(kMaxSqlInt) : st.ColumnInt64(0);
}

bool SeriesStore::writer::attach(std::uint64_t id, sqlite::SqlError* why) {
  if (!attacher.IsOpen()) {
    sqlite::OpenOptions how;
    how.oneThread = true;
    how.plainPath = true;  // the files attached to it are opened through the same layer
    how.regexp = false;
    how.lockWaitMs = kWriterBusyMs;
    sqlite::SqlError err;
    attacher = sqlite::Database::Open(":memory:", &err, how);
    // Unqualified, the locking mode is that of every file attached later
    // (see openTSDB for why exclusive).
    if (err || attacher.Exec("PRAGMA locking_mode = EXCLUSIVE")) {
      attacher.Close();
      return false;
    }
  }
  sqlite::SqlError err;
  sqlite::Statement st = attacher.Prepare("ATTACH ? AS one", &err);
  if (err) return false;
  st.Bind(1, getDBFullPath(opened, id));
  if ((*why = st.Run())) return false;
  passing.attachedTo = &attacher;
  const bool keep = keepJournal(id);
  if (keep) attacher.KeepJournal("one");
  if (attacher.Exec(keep ? "PRAGMA one.journal_size_limit = 10485760; PRAGMA one.synchronous = 0"
                         : "PRAGMA one.synchronous = 0")) {
    releasePassing();
    return false;
  }
  return true;
}

void SeriesStore::writer::releasePassing() {
  const bool attached = passing.attachedTo != nullptr;
  passing = openFile{};  // its statement finalized, its own connection closed
  // A file still attached (a transaction left open, say) goes with the
  // connection, which is opened afresh for the next.
  if (attached && attacher.Exec("DETACH one")) attacher.Close();
}

bool SeriesStore::writer::setUp(std::uint64_t id) const { return id < setUpFiles.size() && setUpFiles[id]; }

namespace {
// Sets or clears the mark of id in marks (by id); ids from kMaxRememberedId
// on are never marked. False when id cannot be marked.
bool mark(std::vector<bool>& marks, std::uint64_t id, bool on) {
  if (id >= kMaxRememberedId) return false;
  if (id >= marks.size()) {
    if (!on) return true;
    marks.resize(std::max<std::size_t>(id + 1, marks.size() * 2));
  }
  marks[id] = on;
  return true;
}
}  // namespace

void SeriesStore::writer::markSetUp(std::uint64_t id, bool on) { (void)mark(setUpFiles, id, on); }

bool SeriesStore::writer::keepJournal(std::uint64_t id) { return mark(keptJournals, id, true); }

void SeriesStore::writer::removeKeptJournal(std::uint64_t id) {
  if (id >= keptJournals.size() || !keptJournals[id]) return;
  keptJournals[id] = false;
  // Only an emptied journal goes: one holding pages (a write cut short by a
  // failing disk) is what SQLite reads back into the file at the next open.
  const std::string journal = getDBFullPath(directory.opened, id) + "-wal";
  struct stat st {};
  if (::lstat(journal.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) (void)::unlink(journal.c_str());
}

void SeriesStore::writer::removeKeptJournals() {
  for (std::uint64_t id = 0; id < keptJournals.size(); ++id) removeKeptJournal(id);
  keptJournals.clear();
}

bool SeriesStore::writer::stillAtPath(std::uint64_t id, const openFile& f) {
  if (!f.identified) return true;
  struct stat st {};
  const int rc = ::stat(getDBFullPath(opened, id).c_str(), &st);
  if (rc == 0 && st.st_dev == f.dev && st.st_ino == f.ino) return true;
  const std::string shown = getDBFullPath(options.directory, id);
  if (rc != 0 && errno == ENOENT) {
    util::Logf("tsdb: series file [{}] was removed while open: made again", shown);
  } else {
    util::Logf("tsdb: series file [{}] was replaced while open: the file now at its path is written", shown);
  }
  return false;
}

void SeriesStore::writer::madeAgain(std::uint64_t id) {
  oldest.erase(id);
  util::Logf("tsdb: series file [{}] was removed: made again", getDBFullPath(options.directory, id));
}

void SeriesStore::writer::closeFile(std::uint64_t id) {
  auto it = files.find(id);
  if (it == files.end()) return;
  lru.erase(it->second.lru);
  files.erase(it);  // finalizes the statement, then closes the connection
}

util::Error SeriesStore::writer::insertOne(openFile& f, std::uint64_t id, std::uint64_t ts, double val, bool* busy) {
  if (ts > kMaxSqlInt) return putFailed(putFailLog, id, fmt::format("time {} out of range", ts));
  auto use = f.insert.Use();
  f.insert.Bind(1, static_cast<std::int64_t>(ts));
  // SQLite keeps no NaN in a REAL column: it is stored as NULL and read back as NaN.
  if (!std::isnan(val)) f.insert.Bind(2, val);
  sqlite::SqlError err;
  if (f.insert.Step(&err) != sqlite::StepResult::kError) return {};
  if (busy != nullptr && isBusy(err)) {
    *busy = true;
    return ErrDatabase;
  }
  return putFailed(putFailLog, id, err.message);
}

// The samples of one series in one transaction, in their order. When the
// transaction fails, it is rolled back and each sample is written on its own,
// so that every one that can be stored is, and every failure has its line.
bool SeriesStore::writer::writeSamples(std::uint64_t id, const samples& points) {
  bool busy = false;
  openFile* f = file(id, points.size(), &busy);
  if (f == nullptr) return !busy;  // else the open logged why, once for each lost sample
  if (auto known = oldest.find(id); known != oldest.end()) {
    for (const auto& [ts, val] : points) known->second = std::min(known->second, sqlTime(ts));
  }
  sqlite::Database& db = f->conn();
  sqlite::SqlError err;
  bool ok = points.size() > 1 && !(err = db.Exec("BEGIN"));
  for (std::size_t i = 0; ok && i < points.size(); ++i) {
    if (points[i].first > kMaxSqlInt) continue;  // logged when written one by one
    auto use = f->insert.Use();
    f->insert.Bind(1, static_cast<std::int64_t>(points[i].first));
    if (!std::isnan(points[i].second)) f->insert.Bind(2, points[i].second);
    ok = f->insert.Step(&err) != sqlite::StepResult::kError;
  }
  if (ok && points.size() > 1) ok = !(err = db.Exec("COMMIT"));
  bool failed = false;
  if (ok) {
    for (const auto& [ts, val] : points) {
      if (ts > kMaxSqlInt) insertOne(*f, id, ts, val);
    }
  } else {
    if (db.InTransaction()) (void)db.Exec("ROLLBACK");
    // One by one, unless the file is locked: then none can be written now
    // (those written before the lock are ignored when written again).
    busy = isBusy(err);
    for (std::size_t i = 0; !busy && i < points.size(); ++i) {
      failed = insertOne(*f, id, points[i].first, points[i].second, &busy) || failed;
    }
  }
  if (f == &passing) {
    releasePassing();
  } else if (failed && !busy) {
    closeFile(id);  // opened afresh for the next samples
  }
  return !busy;
}

void SeriesStore::writer::hold(std::uint64_t id, std::uint64_t ts, double val, steady::time_point now) {
  const bool locked = lockedFiles.contains(id);
  if (locked && lockedCount >= options.heldLocked) {
    sayLockedFull(id);
    return;
  }
  auto [it, isNew] = held.try_emplace(id);
  if (isNew) {
    it->second.gen = ++gens;
    // A file that is open, or that the cache has room for, is cheap to write
    // again soon; one that must be opened for the write and closed after it
    // gathers samples longer.
    if (locked) {
      dueLocked.push_back({now + options.holdUncached, id, it->second.gen});
    } else if (files.contains(id) || files.size() < cacheCapacity) {
      dueOpen.push_back({now + options.hold, id, it->second.gen});
    } else {
      dueUncached.push_back({now + options.holdUncached, id, it->second.gen});
    }
  }
  it->second.points.emplace_back(ts, val);
  ++heldCount;
  if (locked) ++lockedCount;
  if (!locked && it->second.points.size() == kWriteAtCount) full.push_back(id);
}

void SeriesStore::writer::writeHeld(std::uint64_t id) {
  auto it = held.find(id);
  if (it == held.end()) return;
  samples points = std::move(it->second.points);
  held.erase(it);
  heldCount -= points.size();
  if (lockedFiles.contains(id)) lockedCount -= points.size();
  if (writeSamples(id, points)) {
    lockedFiles.erase(id);
    released(id, points.size());
  } else {
    holdLocked(id, std::move(points));
  }
}

void SeriesStore::writer::sayLocked(std::uint64_t id, const char* outcome) {
  if (lockedFiles.insert(id).second) {
    util::Logf("tsdb: series file [{}] is locked by another connection: {}", getDBFullPath(options.directory, id),
               outcome);
  }
}

void SeriesStore::writer::sayLockedFull(std::uint64_t id) {
  if (lockedFullSaid) return;
  lockedFullSaid = true;
  util::Logf("tsdb: {} samples held for locked series files, the most allowed: new samples of [{}] are dropped",
             options.heldLocked, getDBFullPath(options.directory, id));
}

void SeriesStore::writer::holdLocked(std::uint64_t id, samples points) {
  if (stopSeen) {
    // Nothing is tried again after the stop.
    util::Logf("tsdb: series file [{}] is locked by another connection: {} held samples are lost at stop",
               getDBFullPath(options.directory, id), points.size());
    lockedFiles.erase(id);
    released(id, points.size());
    return;
  }
  sayLocked(id, "its samples are held and written once it is free");
  if (lockedCount + points.size() > options.heldLocked) {
    // The oldest stay: they are written first once the file is free.
    const std::size_t kept = lockedCount < options.heldLocked ? options.heldLocked - lockedCount : 0;
    released(id, points.size() - kept);
    points.resize(kept);
    sayLockedFull(id);
  } else if (lockedCount + points.size() <= options.heldLocked / 2) {
    lockedFullSaid = false;  // said again should the bound be reached again
  }
  if (points.empty()) return;
  heldSeries& h = held[id];
  h.gen = ++gens;
  heldCount += points.size();
  lockedCount += points.size();
  h.points = std::move(points);
  dueLocked.push_back({steady::now() + options.holdUncached, id, h.gen});
}

void SeriesStore::writer::dropHeld(std::uint64_t id) {
  if (auto it = held.find(id); it != held.end()) {
    heldCount -= it->second.points.size();
    if (lockedFiles.contains(id)) lockedCount -= it->second.points.size();
    released(id, it->second.points.size());
    held.erase(it);
  }
  lockedFiles.erase(id);
}

void SeriesStore::writer::released(std::uint64_t id, std::size_t n) {
  heldCounts[id % heldSlots].fetch_sub(static_cast<std::uint32_t>(n), std::memory_order_release);
}

bool SeriesStore::writer::absorb(const std::vector<tsdbRequest>& batch) {
  const auto now = steady::now();
  for (const tsdbRequest& r : batch) {
    if (stopSeen) break;
    if (r.reqType == kPut) {
      hold(r.seriesId, r.ts, r.val, now);
    } else if (r.reqType == kDelete) {
      writeHeld(r.seriesId);
      dropHeld(r.seriesId);  // what a locked file keeps held goes with it
      deleteDatapointSeries(r.seriesId);
    } else if (r.reqType == kPurge) {
      writeHeld(r.seriesId);
      purgeSeries(r.seriesId, r.ts);
    } else if (r.reqType == kStop) {
      stopSeen = true;
    } else {
      util::Logf("tsdb: WARNING: unknown reqtype {}, ignoring", r.reqType);
    }
  }
  return !stopSeen;
}

bool SeriesStore::writer::serveUrgent() {
  std::vector<flushWait*> waits;
  std::vector<tsdbRequest>& queued = taken;
  queued.clear();  // its room goes back to the queue with the swap
  {
    std::lock_guard lock(mu);
    if (urgent.empty() && pending.empty()) return !stopSeen;
    waits.swap(urgent);
    queued.swap(pending);
    notFull.notify_all();
  }
  // What is queued is filed between two writes, so that the queue never
  // fills while the writer works through many series (its sender would
  // wait); and what was queued before a flush request is filed first, so
  // the series' samples sent before the read are among those written.
  absorb(queued);
  if (waits.empty()) return !stopSeen;
  for (flushWait* w : waits) writeHeld(w->id);
  {
    std::lock_guard lock(mu);
    for (flushWait* w : waits) w->done = true;
  }
  flushed.notify_all();
  return !stopSeen;
}

SeriesStore::writer::dueEntry* SeriesStore::writer::frontOf(std::deque<dueEntry>& list) {
  while (!list.empty()) {
    auto it = held.find(list.front().id);
    if (it != held.end() && it->second.gen == list.front().gen) return &list.front();
    list.pop_front();  // its series was written since
  }
  return nullptr;
}

SeriesStore::writer::steady::time_point SeriesStore::writer::nextDue() {
  if (!full.empty() || heldCount - lockedCount > kMaxHeldSamples) return steady::time_point::min();
  auto due = steady::time_point::max();
  for (std::deque<dueEntry>* list : {&dueOpen, &dueUncached, &dueLocked}) {
    if (dueEntry* e = frontOf(*list)) due = std::min(due, e->due);
  }
  return due;
}

bool SeriesStore::writer::writeDue() {
  for (;;) {
    if (!serveUrgent()) return false;
    if (!full.empty()) {
      const std::uint64_t id = full.back();
      full.pop_back();
      writeHeld(id);
      continue;
    }
    dueEntry* open = frontOf(dueOpen);
    dueEntry* uncached = frontOf(dueUncached);
    dueEntry* locked = frontOf(dueLocked);
    if (open == nullptr && uncached == nullptr && locked == nullptr) return true;
    // Over the held limit the series held longest goes first, due or not
    // (what locked files hold waits for its time: it cannot be written sooner).
    const bool overLimit = heldCount - lockedCount > kMaxHeldSamples;
    const auto now = steady::now() + kDueTogether;
    if (locked != nullptr && locked->due <= now) {
      const std::uint64_t id = locked->id;
      dueLocked.pop_front();
      writeHeld(id);
      continue;
    }
    dueEntry* next = nullptr;
    if (open != nullptr && (open->due <= now || overLimit)) next = open;
    if (uncached != nullptr && (uncached->due <= now || overLimit) &&
        (next == nullptr || uncached->due - options.holdUncached < next->due - options.hold)) {
      next = uncached;
    }
    if (next == nullptr) return true;
    const std::uint64_t id = next->id;
    (next == open ? dueOpen : dueUncached).pop_front();
    writeHeld(id);
  }
}

bool SeriesStore::writer::RunPending() {
  std::vector<tsdbRequest>& batch = taken;
  batch.clear();
  {
    std::unique_lock lock(mu);
    const auto due = nextDue();
    auto ready = [&] { return closed || !pending.empty() || !urgent.empty(); };
    if (due == steady::time_point::max()) {
      wake.wait(lock, ready);
    } else {
      wake.wait_until(lock, due, ready);
    }
    if (closed && pending.empty() && urgent.empty()) return false;
    batch.swap(pending);
    notFull.notify_all();
  }
  bool more = absorb(batch) && writeDue();
  if (!more) {
    // The stop request: what is held is written, then every file closed.
    (void)serveUrgent();
    for (std::deque<dueEntry>* list : {&dueOpen, &dueUncached, &dueLocked}) {
      while (dueEntry* e = frontOf(*list)) {
        const std::uint64_t id = e->id;
        list->pop_front();
        writeHeld(id);
      }
    }
    full.clear();
    files.clear();
    lru.clear();
    attacher.Close();
    removeKeptJournals();
  }
  return more;
}

util::Error SeriesStore::writer::deleteDatapointSeries(std::uint64_t id) {
  closeFile(id);  // the connection goes first, taking its journal with it
  removeKeptJournal(id);
  markSetUp(id, false);
  oldest.erase(id);
  const std::string path = getDBFullPath(options.directory, id);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    util::Logf("tsdb: deleteDatapointSeries id {}: {}", id, util::PathError("remove", path, errno));
    return ErrDatabase;
  }
  util::Logf("tsdb: removed datapoint db for id {}", id);
  return {};
}

util::Error SeriesStore::writer::purgeSeries(std::uint64_t id, std::uint64_t retentionSecs) {
  // A purge reads the series' oldest pages: the file is opened for it alone,
  // so that they do not stay in the memory of a cached connection, and
  // closed again at once, locked as a file opened for one write is (the
  // retention pass purges every series: a shared index made and removed for
  // each would cost more than the purge).
  const std::int64_t unixNow = util::UnixSeconds(options.clock->SystemNow());
  const std::uint64_t now = unixNow < 0 ? 0 : static_cast<std::uint64_t>(unixNow);
  // A retention reaching back before the epoch gives a cut-off below every time.
  const std::int64_t cutoff = retentionSecs > now ? -1 : sqlTime(now - retentionSecs);
  if (auto known = oldest.find(id); known != oldest.end() && known->second > cutoff) return {};  // nothing that old
  closeFile(id);
  fileOpens.fetch_add(1, std::memory_order_relaxed);
  sqlite::SqlError err;
  bool busy = false;
  util::Error opened = openPassing(id, kPurgeSql, &err, nullptr, 1, &busy);
  // A file locked by another connection is left to the next retention pass,
  // rather than hold back the writer's other series while the lock lasts.
  auto locked = [&] {
    sayLocked(id, "its purge is left to the next retention pass");
    return ErrDatabase;
  };
  if (busy) return locked();
  if (opened && !err) return opened;  // logged
  std::int64_t count = 0;
  if (!err) {
    err = passing.insert.Bind(1, cutoff).Run();
    count = passing.conn().Changes();
    oldest.erase(id);
    if (!err) learnOldest(id, passing.conn());
  }
  releasePassing();
  if (isBusy(err)) return locked();
  if (!err && !held.contains(id)) lockedFiles.erase(id);  // free again, nothing waits
  if (err) {
    util::Logf("tsdb: purge failed, series {}: {}", id, err);
    return ErrDatabase;
  }
  if (options.debug && count > 0) util::Logf("tsdb: purged {} records in series {}", count, id);
  return {};
}

// ---- SeriesStore: start, stop and the writers ----

namespace {
util::log::RateLimiter::Options putFailLimits(const std::shared_ptr<util::Clock>& clock) {
  util::log::RateLimiter::Options o;
  o.clock = clock;
  return o;
}
}  // namespace

namespace {
// The storage directory absolute, its links and dot-dots resolved once, so
// that SQLite can take each file's path as it is instead of looking up every
// directory of it on each open (a dozen system calls for a file opened for
// every write).
std::string resolveDirectory(const std::string& directory) {
  std::string opened = directory;
  if (char* real = ::realpath(directory.c_str(), nullptr)) {
    opened = std::string(real) + "/";
    std::free(real);
  } else if (!directory.empty() && directory.front() != '/') {
    if (char* cwd = ::getcwd(nullptr, 0)) {
      opened = std::string(cwd) + "/" + directory;
      std::free(cwd);
    }
  }
  return opened;
}
}  // namespace

SeriesStore::SeriesStore(SeriesStoreOptions options)
    : options_(std::move(options)),
      opened_(resolveDirectory(options_.directory)),
      putFailLog_("tsdb", putFailLimits(options_.clock)) {
  const std::size_t n = std::max<std::size_t>(1, options_.writers);
  openFiles_ = options_.openFiles;
  if (openFiles_ == 0) {
    std::uint64_t soft = 0;
    (void)util::RaiseOpenFilesLimit(&soft);
    const std::uint64_t spare = soft > kReservedDescriptors ? soft - kReservedDescriptors : 0;
    openFiles_ = std::clamp<std::size_t>(spare / kDescriptorsPerFile, kMinOpenFiles, kMaxOpenFiles);
  }
  openFiles_ = std::max(openFiles_, n);
  for (std::size_t i = 0; i < n; ++i) writers_.push_back(std::make_unique<writer>(options_, opened_, openFiles_ / n, putFailLog_, fileOpens_));
  held_ = std::make_unique<std::atomic<std::uint32_t>[]>(kHeldSlots);
  for (auto& w : writers_) {
    w->heldCounts = held_.get();
    w->heldSlots = kHeldSlots;
  }
}

SeriesStore::~SeriesStore() {
  if (started_ && !stopping()) Stop();
}

util::Error SeriesStore::Start() {
  started_ = true;
  running_.store(writers_.size());
  for (auto& w : writers_) w->Started();
  for (auto& w : writers_) w->thread = std::thread([this, &w = *w] { run(w); });
  util::Logf("tsdb: ready");
  return {};
}

void SeriesStore::run(writer& w) {
  while (w.RunPending()) {
  }
  w.Ended();
  if (running_.fetch_sub(1) == 1) util::Logf("tsdb: worker exiting");
}

void SeriesStore::Stop() {
  util::Logf("tsdb: stop requested");
  stopping_.exchange(1);
  std::list<delayedDeletion> delayed;
  {
    std::lock_guard lock(delayedMu_);
    delayed.swap(delayed_);
  }
  // Cut the pending delays short: with the flag set they send nothing.
  for (auto& d : delayed) d.thread.request_stop();
  if (started_) {
    const tsdbRequest stop{kStop, 0, 0, 0};
    for (auto& w : writers_) w->Send(&stop, 1);
    for (auto& w : writers_) {
      if (w->thread.joinable()) w->thread.join();
    }
  }
  for (auto& w : writers_) w->Close();  // also releases a deletion thread blocked on a full queue
  delayed.clear();                       // joins
  util::Logf("tsdb: stopped successfully");
}

SeriesStore::writer& SeriesStore::writerOf(std::uint64_t seriesId) { return *writers_[seriesId % writers_.size()]; }

// ---- operations ----

std::string SeriesStore::Path(std::uint64_t seriesId) const { return getDBFullPath(options_.directory, seriesId); }

void SeriesStore::Put(std::uint64_t seriesId, std::uint64_t ts, double val) {
  if (stopping()) {
    util::Logf("tsdb: WARNING: ignoring put received during shutdown");
    return;
  }
  const tsdbRequest r{kPut, seriesId, ts, val};
  heldOf(seriesId).fetch_add(1, std::memory_order_relaxed);
  if (!writerOf(seriesId).Send(&r, 1)) heldOf(seriesId).fetch_sub(1, std::memory_order_relaxed);
}

void SeriesStore::PutBatch(const std::vector<SeriesSample>& samples) {
  if (samples.empty()) return;
  if (stopping()) {
    util::Logf("tsdb: WARNING: ignoring put received during shutdown");
    return;
  }
  // One queue lock per writer, the samples of each in their order.
  std::vector<std::vector<tsdbRequest>> per(writers_.size());
  for (const SeriesSample& p : samples) {
    per[p.seriesId % writers_.size()].push_back({kPut, p.seriesId, p.ts, p.val});
    heldOf(p.seriesId).fetch_add(1, std::memory_order_relaxed);
  }
  for (std::size_t i = 0; i < per.size(); ++i) {
    if (per[i].empty() || writers_[i]->Send(per[i].data(), per[i].size())) continue;
    // Refused, the store closing: what was not queued is not held either.
    for (const tsdbRequest& r : per[i]) heldOf(r.seriesId).fetch_sub(1, std::memory_order_relaxed);
  }
}

void SeriesStore::Flush(std::uint64_t seriesId) { writerOf(seriesId).Flush(seriesId); }

util::Error SeriesStore::Get(std::uint64_t seriesId, std::uint64_t from, std::uint64_t to,
                             std::vector<Datapoint>* out) {
  out->clear();
  if (stopping()) {
    util::Logf("tsdb: WARNING: failing get received during shutdown");
    return ErrShutdown;
  }
  // Written samples are read back after the writer lowered the count: the
  // acquire pairs with its release.
  if (heldOf(seriesId).load(std::memory_order_acquire) > 0) writerOf(seriesId).Flush(seriesId);
  return ReadSeriesFile(getDBFullPath(opened_, seriesId), seriesId, from, to, out);
}

util::Error SeriesStore::Purge(const std::vector<std::uint64_t>& seriesIds, std::uint64_t retentionSecs) {
  if (stopping()) {
    util::Logf("tsdb: WARNING: failing purge received during shutdown");
    return ErrShutdown;
  }
  if (retentionSecs == 0 || seriesIds.empty()) {
    util::Logf("tsdb: Purge: bad input");
    return ErrBadInput;
  }
  for (std::uint64_t id : seriesIds) {
    const tsdbRequest r{kPurge, id, retentionSecs, 0};
    writerOf(id).Send(&r, 1);
  }
  return {};
}

util::Error SeriesStore::DeleteAfterDelay(const std::vector<std::uint64_t>& seriesIds, std::chrono::seconds delay) {
  if (stopping()) {
    util::Logf("tsdb: WARNING: failing delete async received during shutdown");
    return ErrShutdown;
  }
  util::Logf("tsdb: scheduling {} series for deletion after {}", seriesIds.size(), util::FormatDuration(delay));
  const auto deadline = options_.clock->Now() + delay;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(delayedMu_);
  // Join the threads whose work is over before adding one.
  delayed_.remove_if([](const delayedDeletion& d) { return d.finished->load(); });
  delayed_.push_back({std::jthread([this, ids = seriesIds, deadline, finished](std::stop_token stop) {
                        options_.clock->SleepUntil(deadline, stop);
                        if (!stopping()) {
                          for (std::uint64_t id : ids) {
                            const tsdbRequest r{kDelete, id, 0, 0};
                            writerOf(id).Send(&r, 1);
                          }
                        }
                        finished->store(true);
                      }),
                      finished});
  return {};
}

// ---- the process-wide store ----

namespace {

std::mutex g_mu;
// Guarded by g_mu: the process-wide store. It is replaced only by initTSDB,
// before any other thread uses it, and kept after finiTSDB so that late calls
// are refused.
std::shared_ptr<SeriesStore> g_store;

std::shared_ptr<SeriesStore> store() {
  std::lock_guard lock(g_mu);
  return g_store;
}

}  // namespace

util::Error initTSDB(SeriesStoreOptions options) {
  auto s = std::make_shared<SeriesStore>(std::move(options));
  {
    std::lock_guard lock(g_mu);
    g_store = s;
  }
  return s->Start();
}

void finiTSDB() {
  if (auto s = store()) s->Stop();
}

void PutDatapoint(std::uint64_t seriesId, std::uint64_t ts, double val) {
  if (auto s = store()) {
    s->Put(seriesId, ts, val);
  } else {
    util::Logf("tsdb: WARNING: ignoring put received during shutdown");
  }
}

void PutDatapoints(std::vector<SeriesSample> samples) {
  if (auto s = store()) {
    s->PutBatch(samples);
  } else if (!samples.empty()) {
    util::Logf("tsdb: WARNING: ignoring put received during shutdown");
  }
}

util::Error GetDatapoints(std::uint64_t seriesId, std::uint64_t from, std::uint64_t to, std::vector<Datapoint>* out) {
  if (auto s = store()) return s->Get(seriesId, from, to, out);
  out->clear();
  return ErrShutdown;
}

util::Error DeleteDatapointSeriesAsyncAfterDelay(const std::vector<std::uint64_t>& seriesIds,
                                                 std::chrono::seconds delay) {
  if (auto s = store()) return s->DeleteAfterDelay(seriesIds, delay);
  return ErrShutdown;
}

util::Error Purge(const std::vector<std::uint64_t>& seriesIds, std::uint64_t retentionSecs) {
  if (auto s = store()) return s->Purge(seriesIds, retentionSecs);
  return ErrShutdown;
}

}  // namespace dal
