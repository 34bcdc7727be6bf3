// One series writer: its thread and queue, what it does with its requests,
// its held samples and its files, and the tally of the retention passes (see
// series_writer.h).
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

// ---- the retention passes' tally ----

std::uint64_t PurgeTally::Begin(std::size_t series, std::size_t parts) {
  std::lock_guard lock(mu_);
  const std::uint64_t n = ++next_;
  passes_[n] = pass{series, parts, 0, std::string()};
  return n;
}

void PurgeTally::PartDone(std::uint64_t number, std::uint64_t failed, const std::string& first) {
  std::lock_guard lock(mu_);
  auto it = passes_.find(number);
  if (it == passes_.end()) return;
  pass& p = it->second;
  p.failed += failed;
  if (p.first.empty()) p.first = first;
  if (--p.partsLeft > 0) return;
  if (p.failed > 0) {
    util::Logf("tsdb: purge failed in {} of {} series, left to the next retention pass; the first: {}", p.failed,
               p.series, p.first);
  }
  passes_.erase(it);
}

// ---- the writer: its thread and queue ----

SeriesWriter::SeriesWriter(const SeriesStoreOptions& options, const std::string& openedDirectory,
                           std::size_t capacity, util::log::RateLimiter& failLog, std::atomic<std::uint64_t>& opens,
                           PurgeTally& tally, std::atomic<std::uint32_t>* heldCounts, std::size_t heldSlots)
    : options_(options),
      opened_(openedDirectory),
      cacheCapacity_(std::max<std::size_t>(capacity, 1)),
      putFailLog_(failLog),
      fileOpens_(opens),
      purges_(tally),
      heldCounts_(heldCounts),
      heldSlots_(heldSlots) {}

SeriesWriter::~SeriesWriter() { DropDirectory(); }

void SeriesWriter::Start(std::function<void()> ended) {
  {
    std::lock_guard lock(mu_);
    running_ = true;
  }
  thread_ = std::thread([this, ended = std::move(ended)] {
    while (RunPending()) {
    }
    Ended();
    ended();
  });
}

void SeriesWriter::Join() {
  if (thread_.joinable()) thread_.join();
}

bool SeriesWriter::Send(const tsdbRequest* reqs, std::size_t n) {
  std::unique_lock lock(mu_);
  for (std::size_t i = 0; i < n; ++i) {
    notFull_.wait(lock, [&] { return closed_ || pending_.size() < SeriesStore::kQueueCapacity; });
    if (closed_) return false;
    pending_.push_back(reqs[i]);
    if (pending_.size() == 1) wake_.notify_one();
  }
  return true;
}

void SeriesWriter::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  notFull_.notify_all();
  wake_.notify_all();
  flushed_.notify_all();
}

void SeriesWriter::Flush(std::uint64_t id) {
  std::unique_lock lock(mu_);
  if (!running_ || closed_) return;
  flushWait w{id};
  urgent_.push_back(&w);
  wake_.notify_one();
  flushed_.wait(lock, [&] { return w.done || !running_ || closed_; });
}

void SeriesWriter::Ended() {
  std::lock_guard lock(mu_);
  running_ = false;
  for (flushWait* w : urgent_) w->done = true;
  urgent_.clear();
  flushed_.notify_all();
}

// ---- the writer: its files ----

SeriesWriter::openFile* SeriesWriter::File(std::uint64_t id, std::size_t lines, waitFor* wait) {
  if (!Settled(id)) {
    for (std::size_t i = 0; i < lines; ++i) {
      PutFailed(putFailLog_, id, "the file at its path is another's and could not be moved aside");
    }
    return nullptr;
  }
  const auto now = steady::now();
  if (auto it = files_.find(id); it != files_.end()) {
    if (StillAtPath(id, it->second)) {
      lru_.splice(lru_.begin(), lru_, it->second.lru);
      it->second.lastUse = now;
      return &it->second;
    }
    // Written through the old connection, its samples would go to a file no
    // longer at the path: it is closed and the path's file opened (made).
    CloseFile(id);
    MarkSetUp(id, false);
    oldest_.erase(id);
  }
  // A new series' file is made set up, then opened as one this writer set up.
  if (!IsSetUp(id) && MakeSetUpFile(directory_, id) == madeFile::kMade) {
    MarkSetUp(id, true);
    oldest_[id] = static_cast<std::int64_t>(kMaxSqlInt);
  }
  // A full cache keeps the files in use: a round of many series through a
  // smaller cache would otherwise close each file just before its next turn.
  // Only a file that has not been used for a while makes room.
  const bool cache = files_.size() < cacheCapacity_ || now - files_.at(lru_.back()).lastUse >= options_.idleEvict;
  fileOpens_.fetch_add(1, std::memory_order_relaxed);
  if (!cache) {
    sqlite::SqlError err;
    if (OpenPassing(id, kInsertSql, &err, &putFailLog_, lines, wait)) {
      if (err && *wait == waitFor::kNothing) {
        for (std::size_t i = 0; i < lines; ++i) PutFailed(putFailLog_, id, err.message);
      }
      return nullptr;
    }
    passing_.lastUse = now;
    return &passing_;
  }
  openFile f;
  const bool known = IsSetUp(id);
  bool created = false;
  bool busy = false;
  bool lacksRoom = false;
  auto openAs = [&](bool asKnown) {
    const openMode mode{false, false, asKnown, &busy, &created, &lacksRoom};
    if (!openTSDB(directory_, id, &f.db, &putFailLog_, lines, mode)) return true;
    *wait = busy ? waitFor::kLock : lacksRoom ? waitFor::kRoom : waitFor::kNothing;
    return false;
  };
  if (!openAs(known)) return nullptr;
  sqlite::SqlError err;
  f.insert = f.db.Prepare(kInsertSql, &err);
  if (err && known && LacksTable(err)) {
    // The file was removed behind the store's back: it is made afresh.
    MadeAgain(id);
    f = openFile{};
    if (!openAs(false)) return nullptr;
    f.insert = f.db.Prepare(kInsertSql, &err);
  }
  if (IsBusy(err) || NoRoom(err)) {
    *wait = IsBusy(err) ? waitFor::kLock : waitFor::kRoom;
    return nullptr;
  }
  if (err) {
    for (std::size_t i = 0; i < lines; ++i) PutFailed(putFailLog_, id, err.message);
    return nullptr;
  }
  MarkSetUp(id, true);
  if (created) oldest_[id] = static_cast<std::int64_t>(kMaxSqlInt);  // nothing to look up
  LearnOldest(id, f.db);
  f.lastUse = now;
  struct stat st {};
  const std::string path = getDBFullPath(opened_, id);
  const sqlite::AtPath at = sqlite::At(path.c_str());
  if (::fstatat(at.dir, at.path, &st, 0) == 0) {
    f.identified = true;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
  }
  if (files_.size() >= cacheCapacity_) CloseFile(lru_.back());
  lru_.push_front(id);
  f.lru = lru_.begin();
  return &files_.emplace(id, std::move(f)).first->second;
}

util::Error SeriesWriter::OpenPassing(std::uint64_t id, const char* sql, sqlite::SqlError* err,
                                             util::log::RateLimiter* limit, std::size_t lines, waitFor* wait,
                                             std::string* failure) {
  ReleasePassing();
  *err = {};
  *wait = waitFor::kNothing;
  // A lock or a full disk: nothing is logged, the caller holds the samples.
  auto waiting = [&](const sqlite::SqlError& e) {
    if (!IsBusy(e) && !NoRoom(e)) return false;
    ReleasePassing();
    *wait = IsBusy(e) ? waitFor::kLock : waitFor::kRoom;
    return true;
  };
  if (IsSetUp(id)) {
    sqlite::SqlError why;
    if (Attach(id, &why)) {
      passing_.insert = attacher_.Prepare(sql, err);
      if (!*err) {
        LearnOldest(id, attacher_);
        return {};
      }
      if (waiting(*err)) return ErrDatabase;
      ReleasePassing();
      if (!LacksTable(*err)) return ErrDatabase;  // the file's own failure, in *err
      // No table: the file was removed behind the store's back (the attach
      // made an empty one). It is made afresh.
      *err = {};
      MarkSetUp(id, false);
      MadeAgain(id);
    } else if (waiting(why)) {
      return ErrDatabase;
    }
  }
  const bool keep = KeepJournal(id);
  bool created = false;
  bool busy = false;
  bool lacksRoom = false;
  auto open = [&](bool asKnown) {
    util::Error e = openTSDB(directory_, id, &passing_.db, limit, lines,
                             {true, keep, asKnown, &busy, &created, &lacksRoom, failure});
    if (e) *wait = busy ? waitFor::kLock : lacksRoom ? waitFor::kRoom : waitFor::kNothing;
    return e;
  };
  if (util::Error e = open(IsSetUp(id))) return e;
  passing_.insert = passing_.db.Prepare(sql, err);
  if (waiting(*err)) return ErrDatabase;
  if (*err && IsSetUp(id) && LacksTable(*err)) {
    // Removed behind the store's back too.
    ReleasePassing();
    MadeAgain(id);
    *err = {};
    if (util::Error e = open(false)) return e;
    passing_.insert = passing_.db.Prepare(sql, err);
    if (waiting(*err)) return ErrDatabase;
  }
  if (*err) {
    ReleasePassing();
    return ErrDatabase;
  }
  MarkSetUp(id, true);
  if (created) oldest_[id] = static_cast<std::int64_t>(kMaxSqlInt);
  LearnOldest(id, passing_.db);
  return {};
}

void SeriesWriter::LearnOldest(std::uint64_t id, sqlite::Database& db) {
  if (oldest_.contains(id)) return;
  sqlite::SqlError err;
  sqlite::Statement st = db.Prepare(kOldestSql, &err);
  if (err || st.Step() != sqlite::StepResult::kRow) return;
  oldest_[id] = st.ColumnIsNull(0) ? static_cast<std::int64_t>(kMaxSqlInt) : st.ColumnInt64(0);
}

bool SeriesWriter::Attach(std::uint64_t id, sqlite::SqlError* why) {
  if (!attacher_.IsOpen()) {
    sqlite::OpenOptions how;
    how.oneThread = true;
    how.plainPath = true;  // the files attached to it are opened through the same layer
    how.regexp = false;
    how.lockWaitMs = kWriterBusyMs;
    sqlite::SqlError err;
    attacher_ = sqlite::Database::Open(":memory:", &err, how);
    // Unqualified, the locking mode is that of every file attached later
    // (see openTSDB for why exclusive).
    if (err || attacher_.Exec("PRAGMA locking_mode = EXCLUSIVE")) {
      attacher_.Close();
      return false;
    }
  }
  sqlite::SqlError err;
  sqlite::Statement st = attacher_.Prepare("ATTACH ? AS one", &err);
  if (err) return false;
  st.Bind(1, getDBFullPath(opened_, id));
  if ((*why = st.Run())) return false;
  passing_.attachedTo = &attacher_;
  const bool keep = KeepJournal(id);
  if (keep) attacher_.KeepJournal("one");
  if (attacher_.Exec(keep ? "PRAGMA one.journal_size_limit = 10485760; PRAGMA one.synchronous = 0"
                         : "PRAGMA one.synchronous = 0")) {
    ReleasePassing();
    return false;
  }
  return true;
}

void SeriesWriter::ReleasePassing() {
  const bool attached = passing_.attachedTo != nullptr;
  passing_ = openFile{};  // its statement finalized, its own connection closed
  // A file still attached (a transaction left open, say) goes with the
  // connection, which is opened afresh for the next.
  if (attached && attacher_.Exec("DETACH one")) attacher_.Close();
}

bool SeriesWriter::IsSetUp(std::uint64_t id) const { return id < setUpFiles_.size() && setUpFiles_[id]; }

namespace {
// Sets or clears the mark of id in marks (by id); ids from kMaxRememberedId
// on are never marked. False when id cannot be marked.
bool Mark(std::vector<bool>& marks, std::uint64_t id, bool on) {
  if (id >= kMaxRememberedId) return false;
  if (id >= marks.size()) {
    if (!on) return true;
    marks.resize(std::max<std::size_t>(id + 1, marks.size() * 2));
  }
  marks[id] = on;
  return true;
}
}  // namespace

void SeriesWriter::MarkSetUp(std::uint64_t id, bool on) { (void)Mark(setUpFiles_, id, on); }

bool SeriesWriter::KeepJournal(std::uint64_t id) { return Mark(keptJournals_, id, true); }

void SeriesWriter::RemoveKeptJournal(std::uint64_t id) {
  if (id >= keptJournals_.size() || !keptJournals_[id]) return;
  keptJournals_[id] = false;
  // Only an emptied journal goes: one holding pages (a write cut short by a
  // failing disk) is what SQLite reads back into the file at the next open.
  const std::string journal = getDBFullPath(directory_.opened, id) + "-wal";
  const sqlite::AtPath at = sqlite::At(journal.c_str());
  struct stat st {};
  if (::fstatat(at.dir, at.path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    (void)::unlinkat(at.dir, at.path, 0);
  }
}

void SeriesWriter::RemoveKeptJournals() {
  for (std::uint64_t id = 0; id < keptJournals_.size(); ++id) RemoveKeptJournal(id);
  keptJournals_.clear();
}

bool SeriesWriter::StillAtPath(std::uint64_t id, const openFile& f) {
  if (!f.identified) return true;
  struct stat st {};
  const std::string path = getDBFullPath(opened_, id);
  const sqlite::AtPath at = sqlite::At(path.c_str());
  const int rc = ::fstatat(at.dir, at.path, &st, 0);
  if (rc == 0 && st.st_dev == f.dev && st.st_ino == f.ino) return true;
  const std::string shown = getDBFullPath(options_.directory, id);
  if (rc != 0 && errno == ENOENT) {
    util::Logf("tsdb: series file [{}] was removed while open: made again", shown);
  } else {
    util::Logf("tsdb: series file [{}] was replaced while open: the file now at its path is written", shown);
  }
  return false;
}

void SeriesWriter::MadeAgain(std::uint64_t id) {
  oldest_.erase(id);
  util::Logf("tsdb: series file [{}] was removed: made again", getDBFullPath(options_.directory, id));
}

void SeriesWriter::CloseFile(std::uint64_t id) {
  auto it = files_.find(id);
  if (it == files_.end()) return;
  lru_.erase(it->second.lru);
  files_.erase(it);  // finalizes the statement, then closes the connection
}

util::Error SeriesWriter::InsertOne(openFile& f, std::uint64_t id, std::uint64_t ts, double val, waitFor* wait) {
  if (ts > kMaxSqlInt) return PutFailed(putFailLog_, id, fmt::format("time {} out of range", ts));
  auto use = f.insert.Use();
  f.insert.Bind(1, static_cast<std::int64_t>(ts));
  // SQLite keeps no NaN in a REAL column: it is stored as NULL and read back as NaN.
  if (!std::isnan(val)) f.insert.Bind(2, val);
  sqlite::SqlError err;
  if (f.insert.Step(&err) != sqlite::StepResult::kError) return {};
  if (wait != nullptr && (IsBusy(err) || NoRoom(err))) {
    *wait = IsBusy(err) ? waitFor::kLock : waitFor::kRoom;
    return ErrDatabase;
  }
  return PutFailed(putFailLog_, id, err.message);
}

// The samples of one series in one transaction, in their order. When the
// transaction fails, it is rolled back and each sample is written on its own,
// so that every one that can be stored is, and every failure has its line.
SeriesWriter::waitFor SeriesWriter::WriteSamples(std::uint64_t id, const samples& points) {
  waitFor wait = waitFor::kNothing;
  openFile* f = File(id, points.size(), &wait);
  if (f == nullptr) return wait;  // nothing to wait for: the open logged why, once for each lost sample
  if (auto known = oldest_.find(id); known != oldest_.end()) {
    for (const auto& [ts, val] : points) known->second = std::min(known->second, SqlTime(ts));
  }
  sqlite::Database& db = f->Conn();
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
      if (ts > kMaxSqlInt) InsertOne(*f, id, ts, val);
    }
  } else {
    if (db.InTransaction()) (void)db.Exec("ROLLBACK");
    // One by one, unless the file is locked or the disk full: then none can
    // be written now (those written before are ignored when written again).
    wait = IsBusy(err) ? waitFor::kLock : NoRoom(err) ? waitFor::kRoom : waitFor::kNothing;
    for (std::size_t i = 0; wait == waitFor::kNothing && i < points.size(); ++i) {
      failed = InsertOne(*f, id, points[i].first, points[i].second, &wait) || failed;
    }
  }
  if (f == &passing_) {
    ReleasePassing();
  } else if (failed && wait == waitFor::kNothing) {
    CloseFile(id);  // opened afresh for the next samples
  }
  return wait;
}

void SeriesWriter::Hold(std::uint64_t id, std::uint64_t ts, double val, steady::time_point now) {
  const bool waiting = waitingFiles_.contains(id);
  if (waiting && waitingCount_ >= options_.heldLocked) {
    SayWaitingFull(id);
    Released(id, 1);  // dropped: a read no longer waits for it
    return;
  }
  auto [it, isNew] = held_.try_emplace(id);
  if (isNew) {
    it->second.gen = ++gens_;
    // A file that is open, or that the cache has room for, is cheap to write
    // again soon; one that must be opened for the write and closed after it
    // gathers samples longer.
    if (waiting) {
      dueWaiting_.push_back({now + options_.holdUncached, id, it->second.gen});
    } else if (files_.contains(id) || files_.size() < cacheCapacity_) {
      dueOpen_.push_back({now + options_.hold, id, it->second.gen});
    } else {
      dueUncached_.push_back({now + options_.holdUncached, id, it->second.gen});
    }
  }
  it->second.points.emplace_back(ts, val);
  ++heldCount_;
  if (waiting) ++waitingCount_;
  if (!waiting && it->second.points.size() == kWriteAtCount) full_.push_back(id);
}

void SeriesWriter::WriteHeld(std::uint64_t id, std::size_t* unreleased) {
  auto it = held_.find(id);
  if (it == held_.end()) return;
  samples points = std::move(it->second.points);
  held_.erase(it);
  heldCount_ -= points.size();
  if (waitingFiles_.contains(id)) waitingCount_ -= points.size();
  const waitFor wait = WriteSamples(id, points);
  if (wait == waitFor::kNothing) {
    waitingFiles_.erase(id);
    if (unreleased != nullptr) {
      *unreleased += points.size();
    } else {
      Released(id, points.size());
    }
  } else {
    HoldWaiting(id, std::move(points), wait);
  }
}

void SeriesWriter::SayWaiting(std::uint64_t id, waitFor wait, const char* outcome) {
  auto [it, first] = waitingFiles_.try_emplace(id, wait);
  if (!first && it->second == wait) return;
  it->second = wait;
  const std::string path = getDBFullPath(options_.directory, id);
  if (wait == waitFor::kLock) {
    util::Logf("tsdb: series file [{}] is locked by another connection: {}", path, outcome);
  } else {
    putFailLog_.Printf("", "tsdb: no room on the disk for series file [{}]: {}", path, outcome);
  }
}

void SeriesWriter::SayWaitingFull(std::uint64_t id) {
  if (waitingFullSaid_) return;
  waitingFullSaid_ = true;
  auto it = waitingFiles_.find(id);
  util::Logf("tsdb: {} samples held for {} series files, the most allowed: new samples of [{}] are dropped",
             options_.heldLocked,
             it != waitingFiles_.end() && it->second == waitFor::kRoom ? "the full disk's" : "locked",
             getDBFullPath(options_.directory, id));
}

void SeriesWriter::HoldWaiting(std::uint64_t id, samples points, waitFor wait) {
  const std::string path = getDBFullPath(options_.directory, id);
  if (stopSeen_) {
    // Nothing is tried again after the stop.
    if (wait == waitFor::kLock) {
      util::Logf("tsdb: series file [{}] is locked by another connection: {} held samples are lost at stop", path,
                 points.size());
    } else {
      putFailLog_.Printf("", "tsdb: no room on the disk for series file [{}]: {} held samples are lost at stop", path,
                        points.size());
    }
    waitingFiles_.erase(id);
    Released(id, points.size());
    return;
  }
  SayWaiting(id, wait,
             wait == waitFor::kLock ? "its samples are held and written once it is free"
                                    : "its samples are held and written once there is room");
  if (waitingCount_ + points.size() > options_.heldLocked) {
    // The oldest stay: they are written first once the file can be written.
    const std::size_t kept = waitingCount_ < options_.heldLocked ? options_.heldLocked - waitingCount_ : 0;
    Released(id, points.size() - kept);
    points.resize(kept);
    SayWaitingFull(id);
  } else if (waitingCount_ + points.size() <= options_.heldLocked / 2) {
    waitingFullSaid_ = false;  // said again should the bound be reached again
  }
  if (points.empty()) return;
  heldSeries& h = held_[id];
  h.gen = ++gens_;
  heldCount_ += points.size();
  waitingCount_ += points.size();
  h.points = std::move(points);
  dueWaiting_.push_back({steady::now() + options_.holdUncached, id, h.gen});
}

void SeriesWriter::DropHeld(std::uint64_t id) {
  if (auto it = held_.find(id); it != held_.end()) {
    heldCount_ -= it->second.points.size();
    if (waitingFiles_.contains(id)) waitingCount_ -= it->second.points.size();
    Released(id, it->second.points.size());
    held_.erase(it);
  }
  waitingFiles_.erase(id);
}

void SeriesWriter::Released(std::uint64_t id, std::size_t n) {
  heldCounts_[id % heldSlots_].fetch_sub(static_cast<std::uint32_t>(n), std::memory_order_release);
}

bool SeriesWriter::Absorb(const std::vector<tsdbRequest>& batch) {
  const auto now = steady::now();
  for (const tsdbRequest& r : batch) {
    if (stopSeen_) break;
    if (r.reqType == kPut) {
      Hold(r.seriesId, r.ts, r.val, now);
    } else if (r.reqType == kDelete) {
      WriteHeld(r.seriesId);
      DropHeld(r.seriesId);  // what a locked file keeps held goes with it
      deleteDatapointSeries(r.seriesId);
    } else if (r.reqType == kPurge) {
      std::string failure;
      if (purgeSeries(r.seriesId, r.ts, &failure)) {
        if (purgesFailed_++ == 0) firstPurgeFailure_ = failure;
      }
    } else if (r.reqType == kPurgeEnd) {
      purges_.PartDone(r.seriesId, purgesFailed_, firstPurgeFailure_);
      purgesFailed_ = 0;
      firstPurgeFailure_.clear();
    } else if (r.reqType == kNew) {
      NewSeries(r.seriesId);
    } else if (r.reqType == kStop) {
      stopSeen_ = true;
    } else {
      util::Logf("tsdb: WARNING: unknown reqtype {}, ignoring", r.reqType);
    }
  }
  return !stopSeen_;
}

bool SeriesWriter::ServeUrgent() {
  std::vector<flushWait*> waits;
  std::vector<tsdbRequest>& queued = taken_;
  queued.clear();  // its room goes back to the queue with the swap
  {
    std::lock_guard lock(mu_);
    if (urgent_.empty() && pending_.empty()) return !stopSeen_;
    waits.swap(urgent_);
    queued.swap(pending_);
    notFull_.notify_all();
  }
  // What is queued is filed between two writes, so that the queue never
  // fills while the writer works through many series (its sender would
  // wait); and what was queued before a flush request is filed first, so
  // the series' samples sent before the read are among those written.
  Absorb(queued);
  if (waits.empty()) return !stopSeen_;
  for (flushWait* w : waits) WriteHeld(w->id);
  {
    std::lock_guard lock(mu_);
    for (flushWait* w : waits) w->done = true;
  }
  flushed_.notify_all();
  return !stopSeen_;
}

SeriesWriter::dueEntry* SeriesWriter::FrontOf(std::deque<dueEntry>& list) {
  while (!list.empty()) {
    auto it = held_.find(list.front().id);
    if (it != held_.end() && it->second.gen == list.front().gen) return &list.front();
    list.pop_front();  // its series was written since
  }
  return nullptr;
}

SeriesWriter::steady::time_point SeriesWriter::NextDue() {
  if (!full_.empty() || heldCount_ - waitingCount_ > kMaxHeldSamples) return steady::time_point::min();
  auto due = steady::time_point::max();
  for (std::deque<dueEntry>* list : {&dueOpen_, &dueUncached_, &dueWaiting_}) {
    if (dueEntry* e = FrontOf(*list)) due = std::min(due, e->due);
  }
  return due;
}

bool SeriesWriter::WriteDue() {
  for (;;) {
    if (!ServeUrgent()) return false;
    if (!full_.empty()) {
      const std::uint64_t id = full_.back();
      full_.pop_back();
      WriteHeld(id);
      continue;
    }
    dueEntry* open = FrontOf(dueOpen_);
    dueEntry* uncached = FrontOf(dueUncached_);
    dueEntry* waiting = FrontOf(dueWaiting_);
    if (open == nullptr && uncached == nullptr && waiting == nullptr) return true;
    // Over the held limit the series held longest goes first, due or not
    // (what waiting files hold waits for its time: it cannot be written sooner).
    const bool overLimit = heldCount_ - waitingCount_ > kMaxHeldSamples;
    const auto now = steady::now() + kDueTogether;
    if (waiting != nullptr && waiting->due <= now) {
      const std::uint64_t id = waiting->id;
      dueWaiting_.pop_front();
      WriteHeld(id);
      continue;
    }
    dueEntry* next = nullptr;
    if (open != nullptr && (open->due <= now || overLimit)) next = open;
    if (uncached != nullptr && (uncached->due <= now || overLimit) &&
        (next == nullptr || uncached->due - options_.holdUncached < next->due - options_.hold)) {
      next = uncached;
    }
    if (next == nullptr) return true;
    const std::uint64_t id = next->id;
    (next == open ? dueOpen_ : dueUncached_).pop_front();
    WriteHeld(id);
  }
}

bool SeriesWriter::RunPending() {
  std::vector<tsdbRequest>& batch = taken_;
  batch.clear();
  {
    std::unique_lock lock(mu_);
    const auto due = NextDue();
    auto ready = [&] { return closed_ || !pending_.empty() || !urgent_.empty(); };
    if (due == steady::time_point::max()) {
      wake_.wait(lock, ready);
    } else {
      wake_.wait_until(lock, due, ready);
    }
    if (closed_ && pending_.empty() && urgent_.empty()) return false;
    batch.swap(pending_);
    notFull_.notify_all();
  }
  RefreshDirectory();
  bool more = Absorb(batch) && WriteDue();
  if (!more) {
    // The stop request: what is held is written, then every file closed.
    (void)ServeUrgent();
    for (std::deque<dueEntry>* list : {&dueOpen_, &dueUncached_, &dueWaiting_}) {
      while (dueEntry* e = FrontOf(*list)) {
        const std::uint64_t id = e->id;
        list->pop_front();
        WriteHeld(id);
      }
    }
    full_.clear();
    files_.clear();
    lru_.clear();
    attacher_.Close();
    RemoveKeptJournals();
    DropDirectory();
  }
  return more;
}

void SeriesWriter::RefreshDirectory() {
  struct stat st {};
  if (::stat(opened_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    DropDirectory();
    return;
  }
  if (dirFd_ >= 0 && st.st_dev == dirDev_ && st.st_ino == dirIno_) return;
  DropDirectory();
  const int fd = ::open(opened_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  dirFd_ = fd;
  dirDev_ = st.st_dev;
  dirIno_ = st.st_ino;
  lookups_.emplace(opened_, dirFd_);
}

void SeriesWriter::DropDirectory() {
  lookups_.reset();
  if (dirFd_ >= 0) ::close(dirFd_);
  dirFd_ = -1;
}

void SeriesWriter::NewSeries(std::uint64_t id) {
  // Held samples of the id (none, unless it was handed out before in this
  // run) belong to the file at its path: written there first.
  WriteHeld(id);
  DropHeld(id);
  CloseFile(id);
  // Its kept journal, if any, moves with the file.
  if (id < keptJournals_.size()) keptJournals_[id] = false;
  MarkSetUp(id, false);
  oldest_.erase(id);
  strangers_.insert(id);
  (void)Settled(id);
}

bool SeriesWriter::Settled(std::uint64_t id) {
  if (!strangers_.contains(id)) return true;
  auto [suffix, err] = MoveAside(directory_, id, options_.clock->SystemNow());
  const std::string path = getDBFullPath(options_.directory, id);
  if (!suffix.empty()) {
    util::Logf("tsdb: series {} is new, the file at its path is not its own: [{}] moved aside to [{}] and kept{}{}", id,
               path, path + suffix, err ? ": " : "", err ? err.Message() : std::string());
  } else if (err) {
    putFailLog_.Printf("", "tsdb: series {} is new, the file at its path is not its own and cannot be moved aside: {}",
                      id, err);
    return false;
  }
  strangers_.erase(id);
  return true;
}

util::Error SeriesWriter::deleteDatapointSeries(std::uint64_t id) {
  CloseFile(id);  // the connection goes first, taking its journal with it
  RemoveKeptJournal(id);
  MarkSetUp(id, false);
  oldest_.erase(id);
  const std::string path = getDBFullPath(options_.directory, id);
  // A file at its path that is not the series' own stays: the series has none.
  if (strangers_.erase(id) == 0 && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    util::Logf("tsdb: deleteDatapointSeries id {}: {}", id, util::PathError("remove", path, errno));
    return ErrDatabase;
  }
  util::Logf("tsdb: removed datapoint db for id {}", id);
  return {};
}

util::Error SeriesWriter::purgeSeries(std::uint64_t id, std::uint64_t retentionSecs, std::string* failure) {
  // A purge reads the series' oldest pages: the file is opened for it alone,
  // so that they do not stay in the memory of a cached connection, and
  // closed again at once, locked as a file opened for one write is (the
  // retention pass purges every series: a shared index made and removed for
  // each would cost more than the purge).
  const std::int64_t unixNow = util::UnixSeconds(options_.clock->SystemNow());
  const std::uint64_t now = unixNow < 0 ? 0 : static_cast<std::uint64_t>(unixNow);
  // A retention reaching back before the epoch gives a cut-off below every time.
  const std::int64_t cutoff = retentionSecs > now ? -1 : SqlTime(now - retentionSecs);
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
  if (auto h = held_.find(id); h != held_.end() &&
                              std::any_of(h->second.points.begin(), h->second.points.end(),
                                          [&](const auto& p) { return SqlTime(p.first) <= cutoff; })) {
    WriteHeld(id, &writtenFirst);
  }
  util::Error err = PurgeFile(id, cutoff, failure);
  if (writtenFirst > 0) Released(id, writtenFirst);
  return err;
}

util::Error SeriesWriter::PurgeFile(std::uint64_t id, std::int64_t cutoff, std::string* failure) {
  if (auto known = oldest_.find(id); known != oldest_.end() && known->second > cutoff) return {};  // nothing that old
  if (!Settled(id)) {
    *failure = fmt::format("series {}: the file at its path is another's and could not be moved aside", id);
    return ErrDatabase;
  }
  CloseFile(id);
  fileOpens_.fetch_add(1, std::memory_order_relaxed);
  sqlite::SqlError err;
  waitFor wait = waitFor::kNothing;
  util::Error openErr = OpenPassing(id, kPurgeSql, &err, nullptr, 1, &wait, failure);
  // A file locked by another connection, or that the disk has no room to
  // change, is left to the next retention pass, rather than hold back the
  // writer's other series meanwhile. The lock has a line of its own (once).
  auto later = [&](waitFor why, const sqlite::SqlError& e) {
    if (why == waitFor::kLock) SayWaiting(id, why, "its purge is left to the next retention pass");
    *failure = why == waitFor::kLock ? fmt::format("series {}: locked by another connection", id)
                                     : fmt::format("series {}: no room on the disk", id);
    if (e) *failure += fmt::format(" ({})", e);
    return ErrDatabase;
  };
  if (wait != waitFor::kNothing) return later(wait, err);
  if (openErr && !err) {
    *failure = fmt::format("series {}: {}", id, *failure);
    return openErr;
  }
  std::int64_t count = 0;
  if (!err) {
    err = passing_.insert.Bind(1, cutoff).Run();
    count = passing_.Conn().Changes();
    oldest_.erase(id);
    if (!err) LearnOldest(id, passing_.Conn());
  }
  ReleasePassing();
  if (IsBusy(err)) return later(waitFor::kLock, err);
  if (NoRoom(err)) return later(waitFor::kRoom, err);
  if (!err && !held_.contains(id)) waitingFiles_.erase(id);  // free again, nothing waits
  if (err) {
    *failure = fmt::format("series {}: {}", id, err);
    return ErrDatabase;
  }
  if (options_.debug && count > 0) util::Logf("tsdb: purged {} records in series {}", count, id);
  return {};
}

}  // namespace dal
