// One series writer: a thread of the store (series_store.h) with its queue of
// requests, the samples it holds by series and their due times, the files it
// keeps open (a bounded cache, least recently used first), the file opened
// for one write or purge when the cache is full, and the files it cannot
// write now (locked by another connection, or no room on the disk), whose
// samples it holds and tries again. Also the tally of the retention passes,
// which the writers share.
//
// Used by SeriesStore alone: it makes the writers, sends each its requests
// (from any thread), waits for a series to be written (Flush, any thread),
// starts and stops them (one thread). Everything else is the writer
// thread's own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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
#include "dal/series_store.h"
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
// failing disk fails every series of a pass. Any thread.
class PurgeTally {
 public:
  // A pass of `series` series over `parts` writers; its number.
  std::uint64_t Begin(std::size_t series, std::size_t parts);
  // One writer's part of pass is over: failed purges, the first one's reason.
  void PartDone(std::uint64_t pass, std::uint64_t failed, const std::string& first);

 private:
  struct pass {
    std::size_t series = 0;
    std::size_t partsLeft = 0;
    std::uint64_t failed = 0;
    std::string first;
  };
  std::mutex mu_;
  // Guarded by mu_: the passes whose parts have not all ended, by number.
  std::map<std::uint64_t, pass> passes_;
  std::uint64_t next_ = 0;
};

class SeriesWriter {
 public:
  // options and openedDirectory (the storage directory as opened) are the
  // store's, as are failLog (the put failure lines), opens (the count of file
  // opens), tally and heldCounts (the counts of samples queued or held, by
  // series id modulo heldSlots, lowered as they are written); all outlive the
  // writer. capacity: the files it keeps open at most.
  SeriesWriter(const SeriesStoreOptions& options, const std::string& openedDirectory, std::size_t capacity,
               util::log::RateLimiter& failLog, std::atomic<std::uint64_t>& opens, PurgeTally& tally,
               std::atomic<std::uint32_t>* heldCounts, std::size_t heldSlots);
  ~SeriesWriter();
  SeriesWriter(const SeriesWriter&) = delete;
  SeriesWriter& operator=(const SeriesWriter&) = delete;

  // Starts the writer's thread, which runs the requests sent until a stop
  // request (kStop) has run, then calls ended on that thread.
  void Start(std::function<void()> ended);
  // Waits for the thread to end (after a stop request was sent).
  void Join();

  // Queues requests, waiting while the queue is full; false once closed.
  bool Send(const tsdbRequest* reqs, std::size_t n);
  // Refuses every later request and releases whoever waits on the writer.
  void Close();
  // Waits until the samples of id queued so far are written; at once when
  // the writer does not run.
  void Flush(std::uint64_t id);

 private:
  using steady = std::chrono::steady_clock;
  using samples = std::vector<std::pair<std::uint64_t, double>>;

  // The thread has ended: Flush no longer waits, and its waiting callers go.
  void Ended();
  // Takes what is queued, then writes what is due; false once the stop
  // request ran (everything held is then written and every file closed).
  bool RunPending();

  struct openFile {
    sqlite::Database db;  // its own connection, unless attached
    sqlite::Database* attachedTo = nullptr;  // the writer's connection it is attached to
    sqlite::Statement insert;  // or, opened for a purge, its statement
    sqlite::Database& Conn() { return attachedTo != nullptr ? *attachedTo : db; }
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
  openFile* File(std::uint64_t id, std::size_t lines, waitFor* wait);
  // Whether the file kept open for id is still the one at its path; says
  // so when it is not (removed or replaced behind the store's back).
  bool StillAtPath(std::uint64_t id, const openFile& f);
  // Logs that the file of id was gone and is made again; its oldest time is
  // read anew.
  void MadeAgain(std::uint64_t id);
  void CloseFile(std::uint64_t id);
  // Opens the file of id into passing_ for one write or purge and prepares
  // sql (its insert) on it: attached to the writer's connection when this
  // writer has set the file up, else on a connection of its own (set up, made
  // afresh when it has gone). A file locked by another connection or without
  // room on the disk sets *wait and leaves passing_ closed; a failed open is
  // logged as openTSDB does (stored in *failure instead, when given); a
  // statement that cannot be prepared leaves passing_ closed, its error in *err.
  util::Error OpenPassing(std::uint64_t id, const char* sql, sqlite::SqlError* err, util::log::RateLimiter* limit,
                          std::size_t lines, waitFor* wait, std::string* failure = nullptr);
  // False, the error in *why, when the file cannot be attached.
  bool Attach(std::uint64_t id, sqlite::SqlError* why);
  // Closes passing_ (detached when attached).
  void ReleasePassing();
  // Reads the oldest time in the file of id through db, unless known.
  void LearnOldest(std::uint64_t id, sqlite::Database& db);
  // Whether this writer has set up the file of id (schema, page size,
  // journal) since the store started: it is then opened without the script.
  bool IsSetUp(std::uint64_t id) const;
  void MarkSetUp(std::uint64_t id, bool on);
  // Whether the file of id may keep its journal when opened for one write;
  // marks it so that the journal is removed at stop or with the file.
  bool KeepJournal(std::uint64_t id);
  // Removes the emptied journals kept beside the files (at stop, every file closed).
  void RemoveKeptJournals();
  void RemoveKeptJournal(std::uint64_t id);
  // What keeps the file from being written now (locked, no room): the
  // points are then to be held again (those already written are ignored
  // when written again); kNothing when they are written, or lost and logged.
  waitFor WriteSamples(std::uint64_t id, const samples& points);
  // *wait set (nothing logged) when the file is locked by another connection
  // or the disk has no room for the sample.
  util::Error InsertOne(openFile& f, std::uint64_t id, std::uint64_t ts, double val, waitFor* wait = nullptr);
  util::Error deleteDatapointSeries(std::uint64_t id);
  // A failure is not logged: its reason goes to *failure, for the pass's line.
  util::Error purgeSeries(std::uint64_t id, std::uint64_t retentionSecs, std::string* failure);
  // The purge of the file of id itself, up to cutoff.
  util::Error PurgeFile(std::uint64_t id, std::int64_t cutoff, std::string* failure);
  // The series was just created in main.db: a file at its path is another's
  // (main.db older than the series files), moved aside and kept, never written.
  void NewSeries(std::uint64_t id);
  // Whether the path of id is free of a file not its own: one that could not
  // be moved aside is tried again; false while it stays.
  bool Settled(std::uint64_t id);

  // Files the requests: samples are held, deletions run after the samples
  // held for their series are written, purges after those of them at or
  // before the cut-off (purgeSeries). False after a stop request.
  bool Absorb(const std::vector<tsdbRequest>& batch);
  void Hold(std::uint64_t id, std::uint64_t ts, double val, steady::time_point now);
  // unreleased: when given, the written samples still count as held (reads
  // wait for the writer) until the caller releases them: a purge, until it
  // has removed those it wrote first.
  void WriteHeld(std::uint64_t id, std::size_t* unreleased = nullptr);
  // Holds again the points of a file that cannot be written now, to be
  // tried again after a while (within the bound of samples held for such files).
  void HoldWaiting(std::uint64_t id, samples points, waitFor wait);
  // Drops what is held for id (its file is being removed).
  void DropHeld(std::uint64_t id);
  // Lowers the count of samples queued or held for id by n, once they are
  // written or dropped (reads wait for the writer only while it is above 0).
  void Released(std::uint64_t id, std::size_t n);
  // Marks the file of id waiting for a lock or room, with one line the first
  // time (the lines of files without room through putFailLog_: a full disk
  // stops every series).
  void SayWaiting(std::uint64_t id, waitFor wait, const char* outcome);
  // Notes new samples of id dropped at the bound, with one line while it lasts.
  void SayWaitingFull(std::uint64_t id);
  // Writes the series that are due (full, old, or beyond the held limit),
  // serving flush requests between series. False after a stop request.
  bool WriteDue();
  // Files what is queued, then writes the series of waiting flush requests
  // and releases their callers. False after a stop request.
  bool ServeUrgent();
  // The earliest time a held series is due; max when none is held.
  steady::time_point NextDue();
  // Drops stale entries off the front of a due list; the front live entry or nullptr.
  dueEntry* FrontOf(std::deque<dueEntry>& list);

  const SeriesStoreOptions& options_;
  const std::string& opened_;  // the storage directory as opened
  const seriesDirectory directory_{options_.directory, opened_};
  const std::size_t cacheCapacity_;
  util::log::RateLimiter& putFailLog_;
  std::atomic<std::uint64_t>& fileOpens_;
  PurgeTally& purges_;
  // The store's counts of queued and held samples (SeriesStore::HeldOf), lowered as they are written.
  std::atomic<std::uint32_t>* const heldCounts_;
  const std::size_t heldSlots_;
  std::thread thread_;

  std::mutex mu_;
  // Guarded by mu_.
  std::vector<tsdbRequest> pending_;
  std::vector<flushWait*> urgent_;
  bool closed_ = false;
  bool running_ = false;
  std::condition_variable wake_;
  std::condition_variable notFull_;
  std::condition_variable flushed_;

  // The writer thread's own: held samples, their due lists (one per hold
  // time, each in due order), open files (most recently used first).
  std::unordered_map<std::uint64_t, heldSeries> held_;
  std::deque<dueEntry> dueOpen_;
  std::deque<dueEntry> dueUncached_;
  std::deque<dueEntry> dueWaiting_;  // files found locked or without room, tried again after holdUncached
  std::vector<std::uint64_t> full_;
  std::uint64_t heldCount_ = 0;
  // The series whose file was found locked by another connection, or the
  // disk without room for it, and has not been written since (its line
  // said), with what it waits for, and the samples held for them (part of
  // heldCount_, bounded by options_.heldLocked).
  std::unordered_map<std::uint64_t, waitFor> waitingFiles_;
  std::uint64_t waitingCount_ = 0;
  bool waitingFullSaid_ = false;
  // The purges of this writer's part of the pass under way that failed, and
  // the first one's reason.
  std::uint64_t purgesFailed_ = 0;
  std::string firstPurgeFailure_;
  // New series whose path holds a file not their own that could not be moved
  // aside: nothing is written there until it is.
  std::unordered_set<std::uint64_t> strangers_;
  std::uint64_t gens_ = 0;
  bool stopSeen_ = false;
  std::vector<tsdbRequest> taken_;  // what was last taken off the queue
  std::unordered_map<std::uint64_t, openFile> files_;
  std::list<std::uint64_t> lru_;
  openFile passing_;  // a file written once and closed again, the cache being full
  // The connection files are attached to for one write or purge: an open
  // costs the library's set-up of a connection (its functions and modules
  // registered, its memory allocated) on top of the file's own, and a fleet
  // larger than the cache opens a file for almost every write.
  sqlite::Database attacher_;
  std::vector<bool> setUpFiles_;    // by series id
  std::vector<bool> keptJournals_;  // by series id
  // By series id: no sample in its file is older than this time (kMaxSqlInt:
  // the file is empty). Read at the first open of a file since the start and
  // after each purge, lowered by every write: a purge finding its cut-off
  // before it does not open the file (the retention pass purges every series
  // each ten minutes, which costs a file open each until the fleet's oldest
  // samples reach the retention).
  std::unordered_map<std::uint64_t, std::int64_t> oldest_;
  // The storage directory as this thread looks its files up (see
  // RefreshDirectory): a descriptor of it and its identity.
  int dirFd_ = -1;
  dev_t dirDev_ = 0;
  ino_t dirIno_ = 0;
  std::optional<sqlite::DirectoryScope> lookups_;

  // Looks the files up from a descriptor of the storage directory, opened
  // again when another directory has taken its path (paths then lead where
  // they did before): checked at every wake-up, on the writer's thread.
  void RefreshDirectory();
  // Back to looking each path up whole; the descriptor closed.
  void DropDirectory();
};

}  // namespace dal
