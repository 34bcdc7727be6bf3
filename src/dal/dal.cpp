// Storage start and stop, the two database threads and the three queues.
#include "dal/dal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "dal/alert_db.h"
#include "dal/db_files.h"
#include "dal/db_guard.h"
#include "dal/db_marks.h"
#include "dal/db_watch.h"
#include "dal/dir_lock.h"
#include "dal/intake_batch.h"
#include "dal/main_db.h"
#include "dal/retention.h"
#include "dal/series_store.h"
#include "dal/source_groups.h"
#include "dal/work_queue.h"
#include "util/log.h"
#include "util/log_limiter.h"
#include "util/periodic.h"
#include "util/queue.h"

namespace dal {

constexpr std::size_t kRequestQueueSize = 20000;
constexpr std::size_t kBulkQueueSize = 20000;
constexpr std::size_t kAlertQueueSize = 100;
constexpr std::size_t kRequestLane = 0;
constexpr std::size_t kBulkLane = 1;
constexpr std::size_t kAlertLane = 0;
// The most bulk functions run in one main.db transaction: enough to spread a
// commit over many samples, few enough that a waiting request is not held up long.
constexpr std::size_t kBulkBatch = 2000;
// How long a short batch waits for more bulk functions while nothing else is
// queued: a sample reaches its writer that much later at most.
constexpr std::chrono::milliseconds kBulkGather{20};

constexpr std::size_t kBulkLines = 20;

util::log::RateLimiter::Options BulkLogLimits() {
  util::log::RateLimiter::Options o;
  o.burst = kBulkLines;
  o.total = kBulkLines;
  return o;
}

// What the post operations and the database threads share with a Storage.
// It outlives the Storage: a handle that holds it stays usable, shut, after
// its Storage is gone.
struct Storage::State {
  State(bool d, std::weak_ptr<Queues::Slot> s, MarkFolders f) : debug(d), slot(std::move(s)), folders(std::move(f)) {}

  const bool debug;
  // The slot of the Storage that started this.
  const std::weak_ptr<Queues::Slot> slot;
  // Where the databases' marks and records go.
  const MarkFolders folders;
  // Set once by Fini (the queues hold their own copy, tested under their locks).
  std::atomic<std::uint64_t> shutdown{0};
  // The storage thread's queue (request and bulk lanes) and the alert history queue.
  StorageQueue storageQueue{{kRequestQueueSize, kBulkQueueSize}};
  WorkQueue alertQueue{{kAlertQueueSize}};
  // Written by the first function of each database thread, then used only on
  // that thread, closed by Fini after it ended.
  std::unique_ptr<MainDB> mainDB;
  std::unique_ptr<AlertDB> alertDB;
  // The lines of the bulk functions (samples, mostly): when main.db fails
  // every sample (a full disk) or a sender keeps sending refused ones, each
  // would write its lines; at most kBulkLines a second, then a count. Used
  // on the storage thread.
  util::log::RateLimiter bulkLog{"dal", BulkLogLimits()};
  // The intake batches' own lines (a batch that cannot begin or commit),
  // which a failing disk would repeat for every batch. Used on the storage thread.
  util::log::RateLimiter batchLog{"dal"};
  // The answers of the group patterns that the reads of the storage thread
  // run, and their matcher thread (started with the storage thread, stopped
  // once it ended).
  const std::shared_ptr<GroupMatches> matches = std::make_shared<GroupMatches>();

  // main.db and alert.db as their threads opened them, which the watch looks at.
  using watchedFile = WatchedFile;
  watchedFile mainFile;
  watchedFile alertFile;

  // What the watch said of the directory's lock; the watch thread's own, then the stop's.
  struct lockWatch {
    pid_t holder = 0;       // another process holds it: said once for each holder
    pid_t shared = 0;       // the last other process seen holding it, kept to the stop (which then fails)
    bool failSaid = false;  // it cannot be taken again: said once until it is
  };
  lockWatch lockSaid;
};

// What a Queues handle reaches: the State of its Storage's last Start. Shared
// by the Storage and every handle, so that it outlives the Storage.
struct Queues::Slot {
  std::mutex mu;
  std::shared_ptr<Storage::State> state;  // guarded by mu; set by Start, cleared when the Storage goes
  std::shared_ptr<Storage::State> Current() {
    std::lock_guard lock(mu);
    return state;
  }
};

namespace {

using State = Storage::State;

// The State whose database this thread owns (storage and alert-history threads).
thread_local State* t_owned = nullptr;

template <typename Queue>
util::Error SendTo(Queue& q, const std::atomic<std::uint64_t>& shutdown, std::size_t lane, typename Queue::Func fn) {
  // The one storage-wide flag refuses functions on every queue at once; each
  // queue's own shutdown (tested under its lock) settles posts racing Fini.
  if (fn && shutdown.load() == 1) return ErrShutdown;
  if (!q.Send(lane, std::move(fn))) return ErrShutdown;
  return {};
}

// A function taking nothing as an entry of the storage queue (the empty one stays empty).
StorageFunc StorageEntry(processFunc fn) {
  if (!fn) return {};
  return [fn = std::move(fn)](IntakeBatch*) { fn(); };
}

// Runs one posted function, given args. A function reports its failures
// through the results it stores; an exception escaping one is a fault in that
// function, logged here so that the database thread survives it.
template <typename Fn, typename... Args>
void RunOne(const Fn& fn, const char* thread, Args... args) {
  try {
    fn(args...);
  } catch (const std::exception& e) {
    util::Logf("dal: {}: posted function threw: {}", thread, e.what());
  } catch (...) {
    util::Logf("dal: {}: posted function threw", thread);
  }
}

// Runs functions taken from the bulk queue (samples, mostly) in one intake
// batch, one main.db transaction, handed to each of them; each keeps its own
// outcome and log lines. When the batch cannot be begun or committed, nothing
// of it is kept and its functions run one by one (each sample alone).
void RunBulk(State& s, std::vector<StorageFunc>& fns) {
  util::log::LimitScope limit(s.bulkLog, "bulk queue");
  MainDB* db = s.mainDB.get();
  if (db == nullptr) return;  // never: the storage takes functions only once main.db is open
  IntakeBatch batch(*db);
  if (fns.size() == 1 || !batch.Begin(s.batchLog)) {
    for (const StorageFunc& fn : fns) RunOne(fn, "storage thread", &batch);
    return;
  }
  for (const StorageFunc& fn : fns) RunOne(fn, "storage thread", &batch);
  if (batch.Commit(s.batchLog)) {
    for (const StorageFunc& fn : fns) RunOne(fn, "storage thread", &batch);
  }
}

void dalProcessor(std::shared_ptr<State> s) {
  t_owned = s.get();
  std::vector<StorageFunc> batch;
  batch.reserve(kBulkBatch);
  for (;;) {
    // The functions are taken in the order of one draw per function; a run
    // of bulk functions drawn one after another is handled as one batch.
    batch.clear();
    std::optional<StorageFunc> next = s->storageQueue.ReceiveRun(kBulkLane, kBulkBatch, &batch);
    if (!next && !batch.empty() && batch.size() < kBulkBatch) {
      // Samples trickling in (a fleet spreads its reports over the interval)
      // are gathered a moment, so that a batch's commit is shared by many.
      s->storageQueue.ExtendRun(kBulkLane, kBulkBatch, std::chrono::steady_clock::now() + kBulkGather, &batch);
    }
    if (!batch.empty()) {
      RunBulk(*s, batch);
      s->bulkLog.Flush();  // the count of a flood that is over
    }
    if (!next) continue;
    if (!*next) break;
    RunOne(*next, "storage thread", static_cast<IntakeBatch*>(nullptr));
  }
  // The stop sentinel comes only once every producer has stopped: what the
  // bulk queue still holds (samples and service status) is run, not dropped.
  std::size_t drained = 0;
  for (;;) {
    batch.clear();
    if (s->storageQueue.TakeUpTo(kBulkLane, kBulkBatch, &batch) == 0) break;
    std::erase_if(batch, [](const StorageFunc& f) { return !f; });
    drained += batch.size();
    if (!batch.empty()) RunBulk(*s, batch);
  }
  s->bulkLog.FlushAll();
  util::Logf("dal: stored {} queued samples while draining the bulk queue", drained);
  util::Logf("dal processor thread exiting");
  t_owned = nullptr;
}

void dalAlertProcessor(std::shared_ptr<State> s) {
  t_owned = s.get();
  for (;;) {
    processFunc fn = s->alertQueue.Receive();
    if (!fn) break;
    RunOne(fn, "alert-history thread");
  }
  util::Logf("dal: alert processor thread exiting");
  t_owned = nullptr;
}

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

// openMainDB, the handle's alert history then going to queues.
std::pair<std::unique_ptr<MainDB>, util::Error> openMainDBFor(const std::string& path, SeriesStore& series,
                                                              const Queues& queues, bool create) {
  auto opened = openMainDB(path, series, create);
  if (opened.first) opened.first->SetAlertHistory(queues);
  return opened;
}

// The watch's look at one database: when its file left its path, a
// write-back is posted to the database's thread (one at a time); when it is
// back while its mark stands, the look that takes the mark away; and when
// another program wrote it, its record made anew (refresh).
template <typename Queue, typename Write, typename Refresh>
void WatchOne(State::watchedFile& w, Queue& q, const std::atomic<std::uint64_t>& shutdown, std::size_t lane,
              Write write, Refresh refresh) {
  if (w.posted.load()) return;
  const bool moved = StateAtPath(w.Get()) != PathState::kInPlace || w.marked.load();
  const std::shared_ptr<HeldRecord> record = w.Record();
  if (!moved && (record == nullptr || !WrittenSince(*record))) return;
  w.posted.store(true);
  auto fn = [&w, write, refresh, moved] {
    if (moved) {
      write();
    } else {
      refresh();
    }
    w.posted.store(false);
  };
  // Either queue's entry: the storage queue gives its entries an argument, which a write-back does not need.
  if (SendTo(q, shutdown, lane, typename Queue::Func([fn](auto...) { fn(); }))) {
    w.posted.store(false);  // refused: the storage stops, and writes back at its close
  }
}

// The watch's look at the directory's lock (and the stop's): takes it again
// when its file went, and says what is news.
DirectoryLock::Kept KeepLock(DirectoryLock& lock, State::lockWatch& said) {
  using Outcome = DirectoryLock::Kept::Outcome;
  const DirectoryLock::Kept kept = lock.Keep();
  switch (kept.outcome) {
    case Outcome::kHeld:
      break;
    case Outcome::kTakenAgain:
      util::Logf("dal: [{}] was removed or replaced while the server ran: the storage directory is locked again",
                 lock.Path());
      said.holder = 0;
      said.failSaid = false;
      break;
    case Outcome::kHeldByOther:
      if (said.holder != kept.holder) {
        util::Logf("dal: [{}] was removed or replaced while the server ran, and another process (pid {}) has locked "
                   "the storage directory since: both may now write the same databases; stop that process (this "
                   "server takes the lock back once it is gone, and its stop fails all the same: look at the "
                   "databases then)",
                   lock.Path(), kept.holder);
      }
      said.holder = kept.holder;
      said.shared = kept.holder;
      break;
    case Outcome::kFailed:
      if (!said.failSaid) {
        util::Logf("dal: [{}] was removed or replaced while the server ran, and the storage directory cannot be "
                   "locked again: {}; tried again every {}s",
                   lock.Path(), kept.err, kWatchPeriod.count());
      }
      said.failSaid = true;
      break;
  }
  return kept;
}

}  // namespace

Storage::Storage(StorageOptions options, std::unique_ptr<DirectoryLock> lock)
    : options_(std::move(options)),
      directory_(WithSlash(options_.directory)),
      fallbackDirectory_(WithSlash(options_.fallbackDirectory)),
      lock_(std::move(lock)),
      slot_(std::make_shared<Queues::Slot>()),
      series_(NewSeriesStore()) {}

std::unique_ptr<SeriesStore> Storage::NewSeriesStore() const {
  return std::make_unique<SeriesStore>(SeriesStoreOptions{directory_, options_.debug, options_.clock});
}

Storage::~Storage() {
  StopDataDeleter();
  StopThreads();
  // Late posts now find no storage at all (ErrShutdown); a thread that already
  // holds the shared state keeps it alive for as long as it needs it.
  std::lock_guard lock(slot_->mu);
  slot_->state.reset();
}

util::Error Storage::Start() {
  if (directory_.empty()) {
    util::Logf("dal: path is empty");
    return ErrBadInput;
  }
  if (!lock_) {
    auto [lock, err] = DirectoryLock::Acquire(directory_);
    if (err) {
      util::Logf("dal: cannot lock the storage directory \"{}\": {}", directory_, err);
      return ErrDatabase;
    }
    lock_ = std::move(lock);
  }
  const std::string mainPath = directory_ + "main.db";
  // Anything but a small regular file where a record or mark is read would
  // hold the start before any line, or be read whole.
  const std::vector<UnreadableFile> unreadable = FindUnreadableRecords(directory_, fallbackDirectory_);
  for (const UnreadableFile& f : unreadable) {
    util::Logf("dal: [{}] is {}: it is no file a server writes, and a start reads it: storage does not start; move "
               "it out of [{}] and start again",
               f.path, f.what, f.path.substr(0, f.path.rfind('/') + 1));
  }
  if (!unreadable.empty()) return ErrDatabase;
  // Named before any mark can name it.
  // (A folder that cannot take it, read-only say, is named by its path and
  // host; what keeps it from starting is said below.)
  (void)NameFolder(directory_);
  const MarkFolders folders{directory_, fallbackDirectory_, DescribeFolder(directory_)};
  bool refused = false;
  bool present[2] = {};
  for (const std::size_t i : {0, 1}) {
    const std::string name = i == 0 ? "main.db" : "alert.db";
    present[i] = !Missing(directory_ + name);
    if (!LookBeforeOpening(folders, name, options_.clock->SystemNow())) refused = true;
  }
  // A new main.db would give new series the ids of the stored ones, whose
  // files the series store would then push aside one by one; a new, empty
  // main.db or alert.db would leave what storage kept of it unseen, or,
  // while the journal of the file that was there stands moved aside, pass
  // over what a killed server held without a word but a line.
  const std::vector<DataWithoutDatabase> left = FindDataWithoutDatabase(directory_, fallbackDirectory_, folders.owner);
  for (const DataWithoutDatabase& d : left) SayMissing(d, directory_);
  if (refused || !left.empty()) return ErrDatabase;
  if (auto f = FindUnwritableDatabaseFile(directory_)) {
    util::Logf("dal: cannot write \"{}\" ({}): storage does not start", f->path, f->reason);
    return ErrDatabase;
  }

  auto s = std::make_shared<State>(options_.debug, slot_, folders);
  state_ = s;
  s->matches->Start();
  storageThread_ = std::thread(dalProcessor, s);

  // A stopped store refuses for good: a Storage started again starts a new one.
  if (seriesUsed_) {
    stoppedSeries_.push_back(std::move(series_));
    series_ = NewSeriesStore();
  }
  seriesUsed_ = true;
  if (util::Error err = series_->Start()) {
    StopThreads();
    return err;
  }
  tsdbStarted_ = true;

  // The done signal outlives Start's frame: the database thread may still be
  // leaving its Send when Start has taken the value and returned.
  auto done = std::make_shared<util::BoundedQueue<util::Error>>(0);
  SendTo(s->storageQueue, s->shutdown, kRequestLane,
       [s, done, mainPath, series = series_.get(), queues = Queues()](IntakeBatch*) {
         auto [db, err] = openMainDBFor(mainPath, *series, queues, true);
         if (db) {
           s->mainFile.Set(IdentifyOpened(db->db(), mainPath));
           s->mainFile.SetRecord(RecordOpened(s->folders, "main.db", s->mainFile.Get(), &db->db()));
           db->SourceGroups().LogRefusedPatterns();
         }
         s->mainDB = std::move(db);
         done->Send(err);
       });
  if (util::Error err = *done->Receive()) {
    StopThreads();
    return err;
  }

  alertThread_ = std::thread(dalAlertProcessor, s);
  AlertDBOptions alertOptions{directory_ + "alert.db", options_.debug, options_.clock};
  SendTo(s->alertQueue, s->shutdown, kAlertLane, [s, done, alertOptions] {
    auto [db, err] = openAlertDB(alertOptions);
    if (db) {
      s->alertFile.Set(IdentifyOpened(db->db(), alertOptions.path));
      s->alertFile.SetRecord(RecordOpened(s->folders, "alert.db", s->alertFile.Get(), &db->db()));
    }
    s->alertDB = std::move(db);
    done->Send(err);
  });
  if (util::Error err = *done->Receive()) {
    StopThreads();
    return err;
  }

  // A mark of a database that was at its path at the start is spent: the
  // file a server lost was replaced by one put back (or was never lost).
  for (const std::size_t i : {0, 1}) {
    const std::string name = i == 0 ? "main.db" : "alert.db";
    if (!present[i]) continue;
    for (const KeptCopy& mark : LostMarksOf(directory_, fallbackDirectory_, name, folders.owner)) {
      std::error_code ec;
      if (!std::filesystem::remove(mark.path, ec)) continue;
      util::Logf("dal: [{}{}] is in place: the mark [{}] that a server left when it lost what it held of it is "
                 "removed",
                 directory_, name, mark.path);
    }
  }

  // main.db or alert.db taken from under the server (the storage folder
  // emptied, a backup restored over it) is written back at once, and the
  // directory's lock taken again when its file went too. The copies are
  // reopened, never made anew (create off).
  watch_ = std::make_unique<util::Periodic>(
      "dal: watch", util::Periodic::Schedule{kWatchPeriod, kWatchPeriod},
      [s, lock = lock_.get(), series = series_.get(), clock = options_.clock, alertOptions, queues = Queues(),
       landed = options_.writtenBackForTest, folders] {
        KeepLock(*lock, s->lockSaid);
        // Before anything can be marked: the folder emptied or made anew keeps its name.
        (void)KeepFolderName(folders.directory, folders.owner.name);
        WatchOne(s->mainFile, s->storageQueue, s->shutdown, kRequestLane, [s, series, clock, queues, landed, folders] {
          WriteBackIfMoved<MainDB>(
              s->mainDB, s->mainFile, *clock,
              [series, queues](const std::string& path) { return openMainDBFor(path, *series, queues, false); },
              landed, "main.db", folders);
        }, [s] {
          if (const auto record = s->mainFile.Record(); record && s->mainDB) RefreshRecord(*record, s->mainDB->db());
        });
        WatchOne(s->alertFile, s->alertQueue, s->shutdown, kAlertLane, [s, clock, alertOptions, landed, folders] {
          WriteBackIfMoved<AlertDB>(
              s->alertDB, s->alertFile, *clock,
              [alertOptions](const std::string& path) {
                AlertDBOptions o = alertOptions;
                o.path = path;
                o.create = false;
                return openAlertDB(o);
              },
              landed, "alert.db", folders);
        }, [s] {
          if (const auto record = s->alertFile.Record(); record && s->alertDB) RefreshRecord(*record, s->alertDB->db());
        });
      },
      options_.clock);
  watch_->Start();

  {
    std::lock_guard lock(slot_->mu);
    slot_->state = s;
  }
  util::Logf("dal: started");
  return {};
}

util::Error Storage::Fini() {
  util::Logf("dal: stop requested");
  if (state_) util::Logf("dal: disabling further requests");
  util::Error err = StopThreads();
  util::Logf("dal: stopped sucessfully");
  return err;
}

// Refuses every further function, posts the stop sentinels, waits for both
// threads, closes the databases and stops the time-series store: the steps of
// Fini, also used to undo a Start that failed halfway.
util::Error Storage::StopThreads() {
  const std::shared_ptr<State> s = state_;
  if (!s) return {};
  s->shutdown.exchange(1);
  s->storageQueue.Shutdown();
  s->alertQueue.Shutdown();
  if (watch_) watch_->Stop();  // a post it was making is refused by now
  const bool watched = watch_ != nullptr;
  watch_.reset();
  if (storageThread_.joinable()) s->storageQueue.Send(kRequestLane, StorageFunc());
  if (alertThread_.joinable()) s->alertQueue.Send(kAlertLane, nullptr);
  if (storageThread_.joinable()) storageThread_.join();
  if (alertThread_.joinable()) alertThread_.join();
  s->matches->Stop();
  util::Error err;
  // Two servers on one directory since its lock file went, whether the other
  // still holds it or is gone (and the lock was taken back): said again, and
  // no success.
  if (watched && lock_) {
    if (KeepLock(*lock_, s->lockSaid).outcome == DirectoryLock::Kept::Outcome::kHeldByOther) {
      util::Logf("dal: the storage directory [{}] is locked by another process (pid {}) since its lock file was "
                 "removed: that process and this server may both have written its databases; look at them before "
                 "the next start",
                 directory_, s->lockSaid.holder);
      err = util::Error::Format("{} is locked by another process (pid {})", directory_, s->lockSaid.holder);
    } else if (s->lockSaid.shared != 0) {
      util::Logf("dal: the storage directory [{}] was locked by another process (pid {}) while the server ran, "
                 "after its lock file was removed: that process and this server may both have written its "
                 "databases; look at them before the next start",
                 directory_, s->lockSaid.shared);
      err = util::Error::Format("{} was locked by another process (pid {}) while the server ran", directory_,
                                s->lockSaid.shared);
    }
  }
  // A file taken from under the server since the watch last looked is
  // written back before its connection closes.
  auto keep = [&err](util::Error e) {
    if (!err) err = std::move(e);
  };
  const MarkFolders& folders = s->folders;
  // A file the watch found replaced in a storage folder made anew: said
  // again, and no success.
  for (const State::watchedFile* w : {&s->mainFile, &s->alertFile}) {
    const auto& [path, copy] = w->replacedInNewFolder;
    if (path.empty()) continue;
    SayReplacedInNewFolder(path, copy, true);
    keep(util::Error::Format("{} was replaced in a storage folder made anew", path));
  }
  if (s->mainDB) {
    keep(WriteBackAtStop(*s->mainDB, s->mainFile, *options_.clock, "main.db", folders, options_.writtenBackForTest));
    s->mainDB->close();
  }
  if (tsdbStarted_) series_->Stop();
  tsdbStarted_ = false;
  if (s->alertDB) {
    keep(WriteBackAtStop(*s->alertDB, s->alertFile, *options_.clock, "alert.db", folders,
                         options_.writtenBackForTest));
    s->alertDB->close();
  }
  state_.reset();
  return err;
}

util::Error Storage::StartDataDeleter(std::uint64_t retentionDays) {
  constexpr std::uint64_t kSecsPerDay = 86400;
  const std::uint64_t secs = retentionDays * kSecsPerDay;
  deleter_ = std::make_unique<DataDeleter>(retentionDays, options_.clock,
                                           [queues = Queues(), series = series_.get(), secs] {
                                             deleteData(queues, *series, secs);
                                           });
  deleter_->Start();
  return {};
}

void Storage::StopDataDeleter() {
  if (!deleter_) return;
  deleter_->Stop();
  deleter_.reset();
}

util::Error Queues::Post(processFunc fn) const { return PostToStorage(false, StorageEntry(std::move(fn))); }
util::Error Queues::PostToBulk(processFunc fn) const { return PostToStorage(true, StorageEntry(std::move(fn))); }
util::Error Queues::PostToStorage(bool bulk, StorageFunc fn) const {
  auto s = slot_ ? slot_->Current() : nullptr;
  if (!s) return ErrShutdown;
  return SendTo(s->storageQueue, s->shutdown, bulk ? kBulkLane : kRequestLane, std::move(fn));
}
util::Error Queues::PostToAlert(processFunc fn) const {
  auto s = slot_ ? slot_->Current() : nullptr;
  if (!s) return ErrShutdown;
  return SendTo(s->alertQueue, s->shutdown, kAlertLane, std::move(fn));
}

bool Queues::Debug() const {
  auto s = slot_ ? slot_->Current() : nullptr;
  return s && s->debug;
}

MainDB& Queues::MainHandle() { return *t_owned->mainDB; }
AlertDB& Queues::AlertHandle() { return *t_owned->alertDB; }
std::shared_ptr<GroupMatches> Storage::GroupPatternAnswers() const { return state_ ? state_->matches : nullptr; }
std::shared_ptr<GroupMatches> Queues::MatchesHandle() { return t_owned ? t_owned->matches : nullptr; }

bool Debug() { return t_owned && t_owned->debug; }

}  // namespace dal
