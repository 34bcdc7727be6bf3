// One series writer: a thread of the store (series_files.h) with its queue of
// requests, the samples it holds by series and their due times, the files it
// keeps open (a bounded cache, least recently used first), the file opened
// for one write or purge when the cache is full, and the files it cannot
// write now (locked by another connection, or no room on the disk), whose
// samples it holds and tries again. Also the tally of the retention passes,
// which the writers share.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dal/series_file_open.h"
#include "dal/series_files.h"
#include "dal/sqlite.h"
#include "dal/sqlite_file_layers.h"
#include "util/log_limiter.h"

namespace dal {

// The kinds of tsdbRequest.
inline constexpr std::uint64_t kPut = 0;
inline constexpr std::uint64_t kDelete = 1;
inline constexpr std::uint64_t kPurge = 2;
inline constexpr std::uint64_t kStop = 3;
// A writer's part of a purge pass ends (seriesId: the pass).
inline constexpr std::uint64_t kPurgeEnd = 4;
// The series was just created in main.db: a file at its path is not its own.
inline constexpr std::uint64_t kNew = 5;

// The purge passes under way (Purge, from the retention cleaner): each writer
// counts the purges of its part that failed and reports them at the end of its
// part; the last part to end writes the pass's one line, when any failed. A
// failing disk fails every series of a pass.
struct SeriesStore::purgeTally {
  // A pass of `series` series over `parts` writers; its number.
  std::uint64_t Begin(std::size_t series, std::size_t parts);
  // One writer's part of pass is over: failed purges, the first one's reason.
  void PartDone(std::uint64_t pass, std::uint64_t failed, const std::string& first);

  struct pass {
    std::size_t series = 0;
    std::size_t partsLeft = 0;
    std::uint64_t failed = 0;
    std::string first;
  };
  std::mutex mu;
  // Guarded by mu: the passes whose parts have not all ended, by number.
  std::map<std::uint64_t, pass> passes;
  std::uint64_t next = 0;
};

struct SeriesStore::writer {
  using steady = std::chrono::steady_clock;
  using samples = std::vector<std::pair<std::uint64_t, double>>;

  writer(const SeriesStoreOptions& o, const std::string& openedDirectory, std::size_t capacity,
         util::log::RateLimiter& failLog, std::atomic<std::uint64_t>& opens, purgeTally& tally)
      : options(o),
        opened(openedDirectory),
        cacheCapacity(std::max<std::size_t>(capacity, 1)),
        putFailLog(failLog),
        fileOpens(opens),
        purges(tally) {}

  ~writer() { dropDirectory(); }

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

  // Why a file cannot be written now: its samples are then held and tried
  // again after a while.
  enum class waitFor { kNothing, kLock, kRoom };

  // The open file of id (cached, or a passing one when the cache is full of
  // files in use); nullptr when it cannot be opened: *wait set when another
  // connection holds it locked or the disk has no room for it, else logged
  // once for each of the `lines` samples that are lost with it.
  openFile* file(std::uint64_t id, std::size_t lines, waitFor* wait);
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
  // afresh when it has gone). A file locked by another connection or without
  // room on the disk sets *wait and leaves `passing` closed; a failed open is
  // logged as openTSDB does (stored in *failure instead, when given); a
  // statement that cannot be prepared leaves `passing` closed, its error in *err.
  util::Error openPassing(std::uint64_t id, const char* sql, sqlite::SqlError* err, util::log::RateLimiter* limit,
                          std::size_t lines, waitFor* wait, std::string* failure = nullptr);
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
  // What keeps the file from being written now (locked, no room): the
  // points are then to be held again (those already written are ignored
  // when written again); kNothing when they are written, or lost and logged.
  waitFor writeSamples(std::uint64_t id, const samples& points);
  // *wait set (nothing logged) when the file is locked by another connection
  // or the disk has no room for the sample.
  util::Error insertOne(openFile& f, std::uint64_t id, std::uint64_t ts, double val, waitFor* wait = nullptr);
  util::Error deleteDatapointSeries(std::uint64_t id);
  // A failure is not logged: its reason goes to *failure, for the pass's line.
  util::Error purgeSeries(std::uint64_t id, std::uint64_t retentionSecs, std::string* failure);
  // The purge of the file of id itself, up to cutoff.
  util::Error purgeFile(std::uint64_t id, std::int64_t cutoff, std::string* failure);
  // The series was just created in main.db: a file at its path is another's
  // (main.db older than the series files), moved aside and kept, never written.
  void newSeries(std::uint64_t id);
  // Whether the path of id is free of a file not its own: one that could not
  // be moved aside is tried again; false while it stays.
  bool settled(std::uint64_t id);

  // Files the requests: samples are held, deletions run after the samples
  // held for their series are written, purges after those of them at or
  // before the cut-off (purgeSeries). False after a stop request.
  bool absorb(const std::vector<tsdbRequest>& batch);
  void hold(std::uint64_t id, std::uint64_t ts, double val, steady::time_point now);
  // unreleased: when given, the written samples still count as held (reads
  // wait for the writer) until the caller releases them: a purge, until it
  // has removed those it wrote first.
  void writeHeld(std::uint64_t id, std::size_t* unreleased = nullptr);
  // Holds again the points of a file that cannot be written now, to be
  // tried again after a while (within the bound of samples held for such files).
  void holdWaiting(std::uint64_t id, samples points, waitFor wait);
  // Drops what is held for id (its file is being removed).
  void dropHeld(std::uint64_t id);
  // Lowers the count of samples queued or held for id by n, once they are
  // written or dropped (reads wait for the writer only while it is above 0).
  void released(std::uint64_t id, std::size_t n);
  // Marks the file of id waiting for a lock or room, with one line the first
  // time (the lines of files without room through putFailLog: a full disk
  // stops every series).
  void sayWaiting(std::uint64_t id, waitFor wait, const char* outcome);
  // Notes new samples of id dropped at the bound, with one line while it lasts.
  void sayWaitingFull(std::uint64_t id);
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
  purgeTally& purges;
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
  std::deque<dueEntry> dueWaiting;  // files found locked or without room, tried again after holdUncached
  std::vector<std::uint64_t> full;
  std::uint64_t heldCount = 0;
  // The series whose file was found locked by another connection, or the
  // disk without room for it, and has not been written since (its line
  // said), with what it waits for, and the samples held for them (part of
  // heldCount, bounded by options.heldLocked).
  std::unordered_map<std::uint64_t, waitFor> waitingFiles;
  std::uint64_t waitingCount = 0;
  bool waitingFullSaid = false;
  // The purges of this writer's part of the pass under way that failed, and
  // the first one's reason.
  std::uint64_t purgesFailed = 0;
  std::string firstPurgeFailure;
  // New series whose path holds a file not their own that could not be moved
  // aside: nothing is written there until it is.
  std::unordered_set<std::uint64_t> strangers;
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
  // The storage directory as this thread looks its files up (see
  // refreshDirectory): a descriptor of it and its identity.
  int dirFd = -1;
  dev_t dirDev = 0;
  ino_t dirIno = 0;
  std::optional<sqlite::DirectoryScope> lookups;

  // Looks the files up from a descriptor of the storage directory, opened
  // again when another directory has taken its path (paths then lead where
  // they did before): checked at every wake-up, on the writer's thread.
  void refreshDirectory();
  // Back to looking each path up whole; the descriptor closed.
  void dropDirectory();
};

}  // namespace dal
