// One series writer: what it does with its requests, its held samples and its
// files (see series_writer.h).
#include "dal/series_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "dal/errors.h"
#include "util/log.h"

namespace dal {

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

SeriesStore::writer::openFile* SeriesStore::writer::file(std::uint64_t id, std::size_t lines, waitFor* wait) {
  if (!settled(id)) {
    for (std::size_t i = 0; i < lines; ++i) {
      putFailed(putFailLog, id, "the file at its path is another's and could not be moved aside");
    }
    return nullptr;
  }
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
  // A new series' file is made set up, then opened as one this writer set up.
  if (!setUp(id) && makeSetUpFile(directory, id) == madeFile::kMade) {
    markSetUp(id, true);
    oldest[id] = static_cast<std::int64_t>(kMaxSqlInt);
  }
  // A full cache keeps the files in use: a round of many series through a
  // smaller cache would otherwise close each file just before its next turn.
  // Only a file that has not been used for a while makes room.
  const bool cache = files.size() < cacheCapacity || now - files.at(lru.back()).lastUse >= options.idleEvict;
  fileOpens.fetch_add(1, std::memory_order_relaxed);
  if (!cache) {
    sqlite::SqlError err;
    if (openPassing(id, kInsertSql, &err, &putFailLog, lines, wait)) {
      if (err && *wait == waitFor::kNothing) {
        for (std::size_t i = 0; i < lines; ++i) putFailed(putFailLog, id, err.message);
      }
      return nullptr;
    }
    passing.lastUse = now;
    return &passing;
  }
  openFile f;
  const bool known = setUp(id);
  bool created = false;
  bool busy = false;
  bool lacksRoom = false;
  auto openAs = [&](bool asKnown) {
    const openMode mode{false, false, asKnown, &busy, &created, &lacksRoom};
    if (!openTSDB(directory, id, &f.db, &putFailLog, lines, mode)) return true;
    *wait = busy ? waitFor::kLock : lacksRoom ? waitFor::kRoom : waitFor::kNothing;
    return false;
  };
  if (!openAs(known)) return nullptr;
  sqlite::SqlError err;
  f.insert = f.db.Prepare(kInsertSql, &err);
  if (err && known && lacksTable(err)) {
    // The file was removed behind the store's back: it is made afresh.
    madeAgain(id);
    f = openFile{};
    if (!openAs(false)) return nullptr;
    f.insert = f.db.Prepare(kInsertSql, &err);
  }
  if (isBusy(err) || noRoom(err)) {
    *wait = isBusy(err) ? waitFor::kLock : waitFor::kRoom;
    return nullptr;
  }
  if (err) {
    for (std::size_t i = 0; i < lines; ++i) putFailed(putFailLog, id, err.message);
    return nullptr;
  }
  markSetUp(id, true);
  if (created) oldest[id] = static_cast<std::int64_t>(kMaxSqlInt);  // nothing to look up
  learnOldest(id, f.db);
  f.lastUse = now;
  struct stat st {};
  const std::string path = getDBFullPath(opened, id);
  const sqlite::AtPath at = sqlite::At(path.c_str());
  if (::fstatat(at.dir, at.path, &st, 0) == 0) {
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
                                             util::log::RateLimiter* limit, std::size_t lines, waitFor* wait,
                                             std::string* failure) {
  releasePassing();
  *err = {};
  *wait = waitFor::kNothing;
  // A lock or a full disk: nothing is logged, the caller holds the samples.
  auto waiting = [&](const sqlite::SqlError& e) {
    if (!isBusy(e) && !noRoom(e)) return false;
    releasePassing();
    *wait = isBusy(e) ? waitFor::kLock : waitFor::kRoom;
    return true;
  };
  if (setUp(id)) {
    sqlite::SqlError why;
    if (attach(id, &why)) {
      passing.insert = attacher.Prepare(sql, err);
      if (!*err) {
        learnOldest(id, attacher);
        return {};
      }
      if (waiting(*err)) return ErrDatabase;
      releasePassing();
      if (!lacksTable(*err)) return ErrDatabase;  // the file's own failure, in *err
      // No table: the file was removed behind the store's back (the attach
      // made an empty one). It is made afresh.
      *err = {};
      markSetUp(id, false);
      madeAgain(id);
    } else if (waiting(why)) {
      return ErrDatabase;
    }
  }
  const bool keep = keepJournal(id);
  bool created = false;
  bool busy = false;
  bool lacksRoom = false;
  auto open = [&](bool asKnown) {
    util::Error e = openTSDB(directory, id, &passing.db, limit, lines,
                             {true, keep, asKnown, &busy, &created, &lacksRoom, failure});
    if (e) *wait = busy ? waitFor::kLock : lacksRoom ? waitFor::kRoom : waitFor::kNothing;
    return e;
  };
  if (util::Error e = open(setUp(id))) return e;
  passing.insert = passing.db.Prepare(sql, err);
  if (waiting(*err)) return ErrDatabase;
  if (*err && setUp(id) && lacksTable(*err)) {
    // Removed behind the store's back too.
    releasePassing();
    madeAgain(id);
    *err = {};
    if (util::Error e = open(false)) return e;
    passing.insert = passing.db.Prepare(sql, err);
    if (waiting(*err)) return ErrDatabase;
  }
  if (*err) {
    releasePassing();
    return ErrDatabase;
  }
  markSetUp(id, true);
  if (created) oldest[id] = static_cast<std::int64_t>(kMaxSqlInt);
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
  const sqlite::AtPath at = sqlite::At(journal.c_str());
  struct stat st {};
  if (::fstatat(at.dir, at.path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    (void)::unlinkat(at.dir, at.path, 0);
  }
}

void SeriesStore::writer::removeKeptJournals() {
  for (std::uint64_t id = 0; id < keptJournals.size(); ++id) removeKeptJournal(id);
  keptJournals.clear();
}

bool SeriesStore::writer::stillAtPath(std::uint64_t id, const openFile& f) {
  if (!f.identified) return true;
  struct stat st {};
  const std::string path = getDBFullPath(opened, id);
  const sqlite::AtPath at = sqlite::At(path.c_str());
  const int rc = ::fstatat(at.dir, at.path, &st, 0);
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

util::Error SeriesStore::writer::insertOne(openFile& f, std::uint64_t id, std::uint64_t ts, double val, waitFor* wait) {
  if (ts > kMaxSqlInt) return putFailed(putFailLog, id, fmt::format("time {} out of range", ts));
  auto use = f.insert.Use();
  f.insert.Bind(1, static_cast<std::int64_t>(ts));
  // SQLite keeps no NaN in a REAL column: it is stored as NULL and read back as NaN.
  if (!std::isnan(val)) f.insert.Bind(2, val);
  sqlite::SqlError err;
  if (f.insert.Step(&err) != sqlite::StepResult::kError) return {};
  if (wait != nullptr && (isBusy(err) || noRoom(err))) {
    *wait = isBusy(err) ? waitFor::kLock : waitFor::kRoom;
    return ErrDatabase;
  }
  return putFailed(putFailLog, id, err.message);
}

// The samples of one series in one transaction, in their order. When the
// transaction fails, it is rolled back and each sample is written on its own,
// so that every one that can be stored is, and every failure has its line.
SeriesStore::writer::waitFor SeriesStore::writer::writeSamples(std::uint64_t id, const samples& points) {
  waitFor wait = waitFor::kNothing;
  openFile* f = file(id, points.size(), &wait);
  if (f == nullptr) return wait;  // nothing to wait for: the open logged why, once for each lost sample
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
    // One by one, unless the file is locked or the disk full: then none can
    // be written now (those written before are ignored when written again).
    wait = isBusy(err) ? waitFor::kLock : noRoom(err) ? waitFor::kRoom : waitFor::kNothing;
    for (std::size_t i = 0; wait == waitFor::kNothing && i < points.size(); ++i) {
      failed = insertOne(*f, id, points[i].first, points[i].second, &wait) || failed;
    }
  }
  if (f == &passing) {
    releasePassing();
  } else if (failed && wait == waitFor::kNothing) {
    closeFile(id);  // opened afresh for the next samples
  }
  return wait;
}

void SeriesStore::writer::hold(std::uint64_t id, std::uint64_t ts, double val, steady::time_point now) {
  const bool waiting = waitingFiles.contains(id);
  if (waiting && waitingCount >= options.heldLocked) {
    sayWaitingFull(id);
    released(id, 1);  // dropped: a read no longer waits for it
    return;
  }
  auto [it, isNew] = held.try_emplace(id);
  if (isNew) {
    it->second.gen = ++gens;
    // A file that is open, or that the cache has room for, is cheap to write
    // again soon; one that must be opened for the write and closed after it
    // gathers samples longer.
    if (waiting) {
      dueWaiting.push_back({now + options.holdUncached, id, it->second.gen});
    } else if (files.contains(id) || files.size() < cacheCapacity) {
      dueOpen.push_back({now + options.hold, id, it->second.gen});
    } else {
      dueUncached.push_back({now + options.holdUncached, id, it->second.gen});
    }
  }
  it->second.points.emplace_back(ts, val);
  ++heldCount;
  if (waiting) ++waitingCount;
  if (!waiting && it->second.points.size() == kWriteAtCount) full.push_back(id);
}

void SeriesStore::writer::writeHeld(std::uint64_t id, std::size_t* unreleased) {
  auto it = held.find(id);
  if (it == held.end()) return;
  samples points = std::move(it->second.points);
  held.erase(it);
  heldCount -= points.size();
  if (waitingFiles.contains(id)) waitingCount -= points.size();
  const waitFor wait = writeSamples(id, points);
  if (wait == waitFor::kNothing) {
    waitingFiles.erase(id);
    if (unreleased != nullptr) {
      *unreleased += points.size();
    } else {
      released(id, points.size());
    }
  } else {
    holdWaiting(id, std::move(points), wait);
  }
}

void SeriesStore::writer::sayWaiting(std::uint64_t id, waitFor wait, const char* outcome) {
  auto [it, first] = waitingFiles.try_emplace(id, wait);
  if (!first && it->second == wait) return;
  it->second = wait;
  const std::string path = getDBFullPath(options.directory, id);
  if (wait == waitFor::kLock) {
    util::Logf("tsdb: series file [{}] is locked by another connection: {}", path, outcome);
  } else {
    putFailLog.Printf("", "tsdb: no room on the disk for series file [{}]: {}", path, outcome);
  }
}

void SeriesStore::writer::sayWaitingFull(std::uint64_t id) {
  if (waitingFullSaid) return;
  waitingFullSaid = true;
  auto it = waitingFiles.find(id);
  util::Logf("tsdb: {} samples held for {} series files, the most allowed: new samples of [{}] are dropped",
             options.heldLocked,
             it != waitingFiles.end() && it->second == waitFor::kRoom ? "the full disk's" : "locked",
             getDBFullPath(options.directory, id));
}

void SeriesStore::writer::holdWaiting(std::uint64_t id, samples points, waitFor wait) {
  const std::string path = getDBFullPath(options.directory, id);
  if (stopSeen) {
    // Nothing is tried again after the stop.
    if (wait == waitFor::kLock) {
      util::Logf("tsdb: series file [{}] is locked by another connection: {} held samples are lost at stop", path,
                 points.size());
    } else {
      putFailLog.Printf("", "tsdb: no room on the disk for series file [{}]: {} held samples are lost at stop", path,
                        points.size());
    }
    waitingFiles.erase(id);
    released(id, points.size());
    return;
  }
  sayWaiting(id, wait,
             wait == waitFor::kLock ? "its samples are held and written once it is free"
                                    : "its samples are held and written once there is room");
  if (waitingCount + points.size() > options.heldLocked) {
    // The oldest stay: they are written first once the file can be written.
    const std::size_t kept = waitingCount < options.heldLocked ? options.heldLocked - waitingCount : 0;
    released(id, points.size() - kept);
    points.resize(kept);
    sayWaitingFull(id);
  } else if (waitingCount + points.size() <= options.heldLocked / 2) {
    waitingFullSaid = false;  // said again should the bound be reached again
  }
  if (points.empty()) return;
  heldSeries& h = held[id];
  h.gen = ++gens;
  heldCount += points.size();
  waitingCount += points.size();
  h.points = std::move(points);
  dueWaiting.push_back({steady::now() + options.holdUncached, id, h.gen});
}

void SeriesStore::writer::dropHeld(std::uint64_t id) {
  if (auto it = held.find(id); it != held.end()) {
    heldCount -= it->second.points.size();
    if (waitingFiles.contains(id)) waitingCount -= it->second.points.size();
    released(id, it->second.points.size());
    held.erase(it);
  }
  waitingFiles.erase(id);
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
      std::string failure;
      if (purgeSeries(r.seriesId, r.ts, &failure)) {
        if (purgesFailed++ == 0) firstPurgeFailure = failure;
      }
    } else if (r.reqType == kPurgeEnd) {
      purges.PartDone(r.seriesId, purgesFailed, firstPurgeFailure);
      purgesFailed = 0;
      firstPurgeFailure.clear();
    } else if (r.reqType == kNew) {
      newSeries(r.seriesId);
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
  if (!full.empty() || heldCount - waitingCount > kMaxHeldSamples) return steady::time_point::min();
  auto due = steady::time_point::max();
  for (std::deque<dueEntry>* list : {&dueOpen, &dueUncached, &dueWaiting}) {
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
    dueEntry* waiting = frontOf(dueWaiting);
    if (open == nullptr && uncached == nullptr && waiting == nullptr) return true;
    // Over the held limit the series held longest goes first, due or not
    // (what waiting files hold waits for its time: it cannot be written sooner).
    const bool overLimit = heldCount - waitingCount > kMaxHeldSamples;
    const auto now = steady::now() + kDueTogether;
    if (waiting != nullptr && waiting->due <= now) {
      const std::uint64_t id = waiting->id;
      dueWaiting.pop_front();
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
  refreshDirectory();
  bool more = absorb(batch) && writeDue();
  if (!more) {
    // The stop request: what is held is written, then every file closed.
    (void)serveUrgent();
    for (std::deque<dueEntry>* list : {&dueOpen, &dueUncached, &dueWaiting}) {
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
    dropDirectory();
  }
  return more;
}

void SeriesStore::writer::refreshDirectory() {
  struct stat st {};
  if (::stat(opened.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    dropDirectory();
    return;
  }
  if (dirFd >= 0 && st.st_dev == dirDev && st.st_ino == dirIno) return;
  dropDirectory();
  const int fd = ::open(opened.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  dirFd = fd;
  dirDev = st.st_dev;
  dirIno = st.st_ino;
  lookups.emplace(opened, dirFd);
}

void SeriesStore::writer::dropDirectory() {
  lookups.reset();
  if (dirFd >= 0) ::close(dirFd);
  dirFd = -1;
}

void SeriesStore::writer::newSeries(std::uint64_t id) {
  // Held samples of the id (none, unless it was handed out before in this
  // run) belong to the file at its path: written there first.
  writeHeld(id);
  dropHeld(id);
  closeFile(id);
  // Its kept journal, if any, moves with the file.
  if (id < keptJournals.size()) keptJournals[id] = false;
  markSetUp(id, false);
  oldest.erase(id);
  strangers.insert(id);
  (void)settled(id);
}

bool SeriesStore::writer::settled(std::uint64_t id) {
  if (!strangers.contains(id)) return true;
  auto [suffix, err] = moveAside(directory, id, options.clock->SystemNow());
  const std::string path = getDBFullPath(options.directory, id);
  if (!suffix.empty()) {
    util::Logf("tsdb: series {} is new, the file at its path is not its own: [{}] moved aside to [{}] and kept{}{}", id,
               path, path + suffix, err ? ": " : "", err ? err.Message() : std::string());
  } else if (err) {
    putFailLog.Printf("", "tsdb: series {} is new, the file at its path is not its own and cannot be moved aside: {}",
                      id, err);
    return false;
  }
  strangers.erase(id);
  return true;
}

util::Error SeriesStore::writer::deleteDatapointSeries(std::uint64_t id) {
  closeFile(id);  // the connection goes first, taking its journal with it
  removeKeptJournal(id);
  markSetUp(id, false);
  oldest.erase(id);
  const std::string path = getDBFullPath(options.directory, id);
  // A file at its path that is not the series' own stays: the series has none.
  if (strangers.erase(id) == 0 && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    util::Logf("tsdb: deleteDatapointSeries id {}: {}", id, util::PathError("remove", path, errno));
    return ErrDatabase;
  }
  util::Logf("tsdb: removed datapoint db for id {}", id);
  return {};
}

util::Error SeriesStore::writer::purgeSeries(std::uint64_t id, std::uint64_t retentionSecs, std::string* failure) {
  // A purge reads the series' oldest pages: the file is opened for it alone,
  // so that they do not stay in the memory of a cached connection, and
  // closed again at once, locked as a file opened for one write is (the
  // retention pass purges every series: a shared index made and removed for
  // each would cost more than the purge).
  const std::int64_t unixNow = util::UnixSeconds(options.clock->SystemNow());
  const std::uint64_t now = unixNow < 0 ? 0 : static_cast<std::uint64_t>(unixNow);
  // A retention reaching back before the epoch gives a cut-off below every time.
  const std::int64_t cutoff = retentionSecs > now ? -1 : sqlTime(now - retentionSecs);
  // Held samples the purge would remove are written first, to be removed
  // with the file's. Newer ones stay held until their time: the retention
  // pass purges every series, and writing at once what each holds would open
  // the files of all series holding samples (a tenth of a fleet's at any
  // moment) while the writers' queues fill up behind them, and the storage
  // thread, sending samples, waits.
  // Those written first still count as held until the purge has run, so that
  // a read meanwhile waits for it (and does not see them, nor hold the file
  // the purge is about to lock).
  std::size_t writtenFirst = 0;
  if (auto h = held.find(id); h != held.end() &&
                              std::any_of(h->second.points.begin(), h->second.points.end(),
                                          [&](const auto& p) { return sqlTime(p.first) <= cutoff; })) {
    writeHeld(id, &writtenFirst);
  }
  util::Error err = purgeFile(id, cutoff, failure);
  if (writtenFirst > 0) released(id, writtenFirst);
  return err;
}

util::Error SeriesStore::writer::purgeFile(std::uint64_t id, std::int64_t cutoff, std::string* failure) {
  if (auto known = oldest.find(id); known != oldest.end() && known->second > cutoff) return {};  // nothing that old
  if (!settled(id)) {
    *failure = fmt::format("series {}: the file at its path is another's and could not be moved aside", id);
    return ErrDatabase;
  }
  closeFile(id);
  fileOpens.fetch_add(1, std::memory_order_relaxed);
  sqlite::SqlError err;
  waitFor wait = waitFor::kNothing;
  util::Error opened = openPassing(id, kPurgeSql, &err, nullptr, 1, &wait, failure);
  // A file locked by another connection, or that the disk has no room to
  // change, is left to the next retention pass, rather than hold back the
  // writer's other series meanwhile. The lock has a line of its own (once).
  auto later = [&](waitFor why, const sqlite::SqlError& e) {
    if (why == waitFor::kLock) sayWaiting(id, why, "its purge is left to the next retention pass");
    *failure = why == waitFor::kLock ? fmt::format("series {}: locked by another connection", id)
                                     : fmt::format("series {}: no room on the disk", id);
    if (e) *failure += fmt::format(" ({})", e);
    return ErrDatabase;
  };
  if (wait != waitFor::kNothing) return later(wait, err);
  if (opened && !err) {
    *failure = fmt::format("series {}: {}", id, *failure);
    return opened;
  }
  std::int64_t count = 0;
  if (!err) {
    err = passing.insert.Bind(1, cutoff).Run();
    count = passing.conn().Changes();
    oldest.erase(id);
    if (!err) learnOldest(id, passing.conn());
  }
  releasePassing();
  if (isBusy(err)) return later(waitFor::kLock, err);
  if (noRoom(err)) return later(waitFor::kRoom, err);
  if (!err && !held.contains(id)) waitingFiles.erase(id);  // free again, nothing waits
  if (err) {
    *failure = fmt::format("series {}: {}", id, err);
    return ErrDatabase;
  }
  if (options.debug && count > 0) util::Logf("tsdb: purged {} records in series {}", count, id);
  return {};
}

}  // namespace dal
