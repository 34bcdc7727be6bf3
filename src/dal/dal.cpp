// Storage start and stop, the two database threads and the three queues.
#include "dal/dal.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "dal/alert_db.h"
#include "dal/db_files.h"
#include "dal/dir_lock.h"
#include "dal/intake_batch.h"
#include "dal/main_db.h"
#include "dal/retention.h"
#include "dal/series_store.h"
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

// How often the watch looks whether main.db and alert.db are still the files
// storage opened.
constexpr std::chrono::seconds kWatchPeriod{1};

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
  State(bool d, std::weak_ptr<Queues::Slot> s) : debug(d), slot(std::move(s)) {}

  const bool debug;
  // The slot of the Storage that started this.
  const std::weak_ptr<Queues::Slot> slot;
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

  // A database file as its thread opened it, which the watch thread looks at.
  struct watchedFile {
    OpenedDatabaseFile Get() {
      std::lock_guard lock(mu);
      return opened;
    }
    void Set(OpenedDatabaseFile f) {
      std::lock_guard lock(mu);
      opened = std::move(f);
    }
    std::mutex mu;
    OpenedDatabaseFile opened;  // guarded by mu; set by the database's thread after each open
    // A write-back waits on the database thread's queue: the watch posts no other.
    std::atomic<bool> posted{false};
    // The database thread's own: a write-back that failed was said (once until one succeeds).
    bool failSaid = false;
  };
  watchedFile mainFile;
  watchedFile alertFile;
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

// On the thread that owns handle (or, at the stop, the one that closes it):
// when the file it opened is no longer at its path, what it holds is written
// to the path (free) or beside it (another file there), with one line, and
// with reopen the handle goes on with that copy (open(path) opens one).
template <typename Handle, typename Open>
void WriteBackIfMoved(std::unique_ptr<Handle>& handle, State::watchedFile& w, util::Clock& clock, bool reopen,
                      Open open) {
  if (!handle) return;
  const OpenedDatabaseFile opened = w.Get();
  const PathState state = StateAtPath(opened);
  if (state == PathState::kInPlace) return;
  const char* how = state == PathState::kRemoved ? "removed" : "replaced";
  auto failed = [&](const util::Error& err) {
    if (!w.failSaid) {
      util::Logf("dal: [{}] was {} while the server ran, and what the server holds cannot be written back: {}; "
                 "tried again every {}s and at the stop (mend the storage directory: its room, its permissions)",
                 opened.path, how, err, kWatchPeriod.count());
    }
    w.failSaid = true;
  };
  auto [copy, err] = WriteBack(handle->db(), opened, clock.SystemNow());
  if (err) return failed(err);
  if (reopen) {
    auto [fresh, openErr] = open(copy.path);
    if (openErr) {
      RemoveWrittenBack(copy);
      return failed(openErr);
    }
    handle->close();
    handle = std::move(fresh);
    w.Set(IdentifyOpened(copy.path));
  }
  w.failSaid = false;
  if (copy.atPath) {
    util::Logf("dal: [{}] was removed while the server ran: what the server held is written back to it; stop the "
               "server before removing or restoring its databases",
               opened.path);
  } else {
    util::Logf("dal: [{}] was replaced while the server ran: the new file is left as it is, for the next start; "
               "what the server held is written to [{}] and kept there (to keep it instead, stop the server and "
               "move it to [{}])",
               opened.path, copy.path, opened.path);
  }
}

// The watch's look at one database: when its file left its path, a
// write-back is posted to the database's thread (one at a time).
template <typename Queue, typename Write>
void WatchOne(State::watchedFile& w, Queue& q, const std::atomic<std::uint64_t>& shutdown, std::size_t lane,
              Write write) {
  if (w.posted.load() || StateAtPath(w.Get()) == PathState::kInPlace) return;
  w.posted.store(true);
  auto fn = [&w, write] {
    write();
    w.posted.store(false);
  };
  // Either queue's entry: the storage queue gives its entries an argument, which a write-back does not need.
  if (SendTo(q, shutdown, lane, typename Queue::Func([fn](auto...) { fn(); }))) {
    w.posted.store(false);  // refused: the storage stops, and writes back at its close
  }
}

}  // namespace

Storage::Storage(StorageOptions options, std::unique_ptr<DirectoryLock> lock)
    : options_(std::move(options)),
      directory_(WithSlash(options_.directory)),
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
  if (auto f = FindUnwritableDatabaseFile(directory_)) {
    util::Logf("dal: cannot write \"{}\" ({}): storage does not start", f->path, f->reason);
    return ErrDatabase;
  }

  auto s = std::make_shared<State>(options_.debug, slot_);
  state_ = s;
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
  const std::string mainPath = directory_ + "main.db";
  SendTo(s->storageQueue, s->shutdown, kRequestLane,
       [s, done, mainPath, series = series_.get(), queues = Queues()](IntakeBatch*) {
         auto [db, err] = openMainDB(mainPath, *series);
         if (db) db->SetAlertHistory(queues);
         s->mainDB = std::move(db);
         if (!err) s->mainFile.Set(IdentifyOpened(mainPath));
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
    s->alertDB = std::move(db);
    if (!err) s->alertFile.Set(IdentifyOpened(alertOptions.path));
    done->Send(err);
  });
  if (util::Error err = *done->Receive()) {
    StopThreads();
    return err;
  }

  // main.db or alert.db taken from under the server (the storage folder
  // emptied, a backup restored over it) is written back at once.
  watch_ = std::make_unique<util::Periodic>(
      "dal: watch", util::Periodic::Schedule{kWatchPeriod, kWatchPeriod},
      [s, series = series_.get(), clock = options_.clock, alertOptions, queues = Queues()] {
        WatchOne(s->mainFile, s->storageQueue, s->shutdown, kRequestLane, [s, series, clock, queues] {
          WriteBackIfMoved(s->mainDB, s->mainFile, *clock, true, [series, queues](const std::string& path) {
            auto opened = openMainDB(path, *series);
            if (opened.first) opened.first->SetAlertHistory(queues);
            return opened;
          });
        });
        WatchOne(s->alertFile, s->alertQueue, s->shutdown, kAlertLane, [s, clock, alertOptions] {
          WriteBackIfMoved(s->alertDB, s->alertFile, *clock, true, [alertOptions](const std::string& path) {
            AlertDBOptions o = alertOptions;
            o.path = path;
            return openAlertDB(o);
          });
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

void Storage::Fini() {
  util::Logf("dal: stop requested");
  if (state_) util::Logf("dal: disabling further requests");
  StopThreads();
  util::Logf("dal: stopped sucessfully");
}

// Refuses every further function, posts the stop sentinels, waits for both
// threads, closes the databases and stops the time-series store: the steps of
// Fini, also used to undo a Start that failed halfway.
void Storage::StopThreads() {
  const std::shared_ptr<State> s = state_;
  if (!s) return;
  s->shutdown.exchange(1);
  s->storageQueue.Shutdown();
  s->alertQueue.Shutdown();
  if (watch_) watch_->Stop();  // a post it was making is refused by now
  watch_.reset();
  if (storageThread_.joinable()) s->storageQueue.Send(kRequestLane, StorageFunc());
  if (alertThread_.joinable()) s->alertQueue.Send(kAlertLane, nullptr);
  if (storageThread_.joinable()) storageThread_.join();
  if (alertThread_.joinable()) alertThread_.join();
  // A file taken from under the server since the watch last looked is
  // written back before its connection closes.
  auto noReopen = [](const std::string&) { return std::pair<std::unique_ptr<MainDB>, util::Error>(); };
  auto noReopenAlert = [](const std::string&) { return std::pair<std::unique_ptr<AlertDB>, util::Error>(); };
  WriteBackIfMoved(s->mainDB, s->mainFile, *options_.clock, false, noReopen);
  if (s->mainDB) s->mainDB->close();
  if (tsdbStarted_) series_->Stop();
  tsdbStarted_ = false;
  WriteBackIfMoved(s->alertDB, s->alertFile, *options_.clock, false, noReopenAlert);
  if (s->alertDB) s->alertDB->close();
  state_.reset();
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

bool Debug() { return t_owned && t_owned->debug; }

}  // namespace dal
