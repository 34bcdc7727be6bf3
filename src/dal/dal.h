// dal: the storage frame. dal::Storage starts and stops storage; the
// dal::Queues handle it hands out is how every other thread reaches the
// databases.
//
// The main database (MainDB) is owned by the storage thread, which drains the
// storage request queue (Queues::Post) and the storage bulk queue
// (Queues::PostToBulk) without priority; the alert database (AlertDB) by the
// alert-history thread, which drains the alert history queue
// (Queues::PostToAlert). Other threads never touch a database: they post a
// function that calls the operation (a function taking MainDB& or AlertDB& is
// given the handle), and when they need its result they wait for it
// (PostAndWait, PostAndWaitAlert). A function posted to the bulk queue takes
// the intake batch (intake_batch.h): the storage thread takes the bulk
// functions in runs, makes one batch for each run and hands it to every
// function of the run. The lines the bulk functions write go
// through one limiter: 20 a second, then a count of the rest (a full disk
// fails every sample). Once Storage::Fini has begun, every post of
// a function is refused with ErrShutdown; what the bulk queue still holds is
// run before the storage thread ends, so no accepted sample is lost.
//
// One Storage object holds the whole start/stop state: the directory lock,
// the two database threads and their handles, the time-series store, the
// retention cleaner and the watch of the database files. korvane-server's
// entry owns it and gives its Queues to what it builds. A Queues handle is
// copyable and reaches the queues of its Storage's last Start; its shared
// state outlives the Storage, so a handle used before Start, after Fini or
// even after the Storage was destroyed is refused, never left with a
// dangling queue. A Start that fails undoes what it began.
//
// The time-series store (series_files.h) is built with the Storage from its
// directory, debug flag and clock; Start starts it and Fini stops it, after
// both database threads ended. Storage hands it down by reference: to MainDB
// (the series family), to the retention cleaner's step and, through
// SeriesFiles(), to its owner. A stopped store is kept until the Storage goes,
// so that a late call is refused; a Storage started again gets a new one.
//
// The watch (a thread of its own, every second) looks whether main.db and
// alert.db are still the files opened; when one was removed or replaced
// behind the server, it posts a function to that database's thread, which
// writes what its connection holds back to the path (free) or beside it
// (another file there) and goes on with that copy, and with nothing else
// (db_files.h): a copy removed again as it lands is made again at the next
// look. Until a removed one is written back, an empty mark beside the path
// (else in the fallback folder) tells a next start that it is lost, should
// the server be killed meanwhile. One replaced in a storage folder that was
// itself made anew is no restore (likely another server's): the stop fails.
// Fini looks once more before it closes them; what it cannot write back
// then goes to the fallback folder, and the stop fails (when no copy can be
// made at all, the mark stays for the next start). Start moves a journal
// left at the path of a missing database aside before anything opens there.
// The watch also takes the directory's lock again when its file went with
// the folder (dir_lock.h), and says so loudly when another process took it
// first; the stop then fails too, whether or not that process is still there.
//
// Storage's methods are called by its owner's thread (korvane-server's main
// thread); a Queues handle's posts and PostAndWait from any thread except the
// storage thread itself (a function running there must never wait on its own
// queues).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "dal/dir_lock.h"
#include "dal/errors.h"
#include "dal/group_matches.h"
#include "dal/work_queue.h"
#include "util/clock.h"
#include "util/periodic.h"

namespace dal {

class MainDB;
class AlertDB;
class DataDeleter;
class IntakeBatch;
class SeriesStore;

// A function run on a storage-owned thread. The empty function is a queue's stop sentinel.
using processFunc = std::function<void()>;

struct StorageOptions {
  std::string directory;  // "/" is appended when missing; empty is refused
  bool debug = false;     // adds log lines in the storage operations
  std::shared_ptr<util::Clock> clock = util::SystemClock();
  // Where the stop writes a database it cannot write back into directory (a
  // full disk), as "<name>.kept-<UTC time>": another folder the server can
  // write (korvane-server: its log's). "/" is appended when missing; empty:
  // nowhere. The start also looks there for a copy of a missing main.db or
  // alert.db.
  std::string fallbackDirectory{};
  // Tests only: called on a database's thread each time a copy it wrote back
  // has just been put in place, before storage opens it (the watch) or counts
  // it as written back (the stop): where a remover racing the copy strikes.
  std::function<void(const std::string& copy)> writtenBackForTest{};
};

class Storage;

// A handle on a Storage's three queues; copy it freely. A default-built
// handle belongs to no storage and refuses every post with ErrShutdown.
class Queues {
 public:
  Queues() = default;

  util::Error Post(processFunc fn) const;
  // A bulk function that needs no batch (a mark in the queue's order, mostly).
  util::Error PostToBulk(processFunc fn) const;
  util::Error PostToAlert(processFunc fn) const;

  // Posts of functions that take the handle of their database.
  template <typename F>
    requires std::invocable<F&, MainDB&>
  util::Error Post(F fn) const {
    return PostToStorage(false, StorageFunc([fn = std::move(fn)](IntakeBatch*) mutable { fn(MainHandle()); }));
  }
  // A bulk function takes the intake batch of its run (intake_batch.h): its
  // samples go through the batch, its other operations through batch.Db().
  template <typename F>
    requires std::invocable<F&, IntakeBatch&>
  util::Error PostToBulk(F fn) const {
    return PostToStorage(true, StorageFunc([fn = std::move(fn)](IntakeBatch* batch) mutable { fn(*batch); }));
  }
  template <typename F>
    requires std::invocable<F&, AlertDB&>
  util::Error PostToAlert(F fn) const {
    return PostToAlert(processFunc([fn = std::move(fn)]() mutable { fn(AlertHandle()); }));
  }

  // Post-and-wait: runs fn(MainDB&) on the storage thread (storage request
  // queue) and waits for it, returning what fn returns: a util::Error, or a
  // std::pair/std::tuple whose last member is the util::Error (a fn returning
  // nothing gives a util::Error). When the post is refused the result is
  // returned at once, holding empty results and ErrShutdown. A queued request
  // always runs, so the wait has no time-out.
  //
  //   auto [ids, err] = storage.PostAndWait([](dal::MainDB& db) { return db.Series().GetAllSeriesIds(); });
  //
  // A function that reads a source group's members by its pattern and meets
  // source names the pattern has not been matched against yet is run again
  // once the matcher answered them (group_matches.h), within kGroupReadWait
  // in all; past it the result holds empty values and an error of the kind
  // ErrPatternPending. Such a function must only read (it may run again).
  template <typename F>
  auto PostAndWait(F fn) const;
  // The same for AlertDB operations, on the alert history queue.
  template <typename F>
  auto PostAndWaitAlert(F fn) const;

  // The debug flag of the storage (false before its first Start).
  bool Debug() const;

  // Two handles are equal when they reach the same Storage.
  bool operator==(const Queues&) const = default;

  struct Slot;

 private:
  friend class Storage;
  explicit Queues(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

  // Queues fn on the storage thread's bulk lane (bulk) or request lane.
  util::Error PostToStorage(bool bulk, StorageFunc fn) const;

  // The database handles of the storage whose thread runs the caller; valid
  // only inside functions running on their owner threads (storage thread,
  // alert-history thread).
  static MainDB& MainHandle();
  static AlertDB& AlertHandle();
  // The answers of group patterns of that storage (null on any other thread).
  static std::shared_ptr<GroupMatches> MatchesHandle();

  std::shared_ptr<Slot> slot_;
};

// The debug flag of the Storage whose database thread calls it (false on any
// other thread).
bool Debug();

class Storage {
 public:
  // lock: the directory's lock when the owner took it beforehand
  // (korvane-server does, before it opens its log); else Start takes it.
  explicit Storage(StorageOptions options, std::unique_ptr<DirectoryLock> lock = nullptr);
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  // Stops what is still running (Fini's work, without its log lines when
  // Start failed), then releases the directory lock.
  ~Storage();

  // Starts storage: takes the exclusive lock on the directory unless given
  // one (a directory that another process holds is refused, with a log line
  // naming its pid, before any other file is touched), refuses a directory
  // whose main.db or alert.db is missing while a copy storage kept of it, or
  // the mark of one it could not make, is there or in the fallback folder, or
  // (main.db) while its series files are there (a line for each, naming the
  // copies newest first, says what to do; nothing is made), checks that main.db,
  // alert.db and their -wal and -shm files can be written (else one line
  // naming the first that cannot, and ErrDatabase), starts the storage thread, the
  // time-series store and the alert-history thread, opens main.db and
  // alert.db, starts the watch of their files, and makes this the process's
  // storage. Logs "dal: started".
  util::Error Start();
  // Refuses further posts, lets both threads run what was queued (the bulk
  // queue included), closes the databases (one taken from under the server
  // written back first) and stops the time-series store. An error when the
  // stop could not leave the databases where the next start finds them (a
  // copy that could not be written back: written to the fallback folder, or
  // lost, which a mark tells the next start) or another process held the
  // directory's lock since its file went (seen by the watch during the run,
  // even when that process has gone since and the lock was taken back, or at
  // the stop): each said in a line.
  util::Error Fini();

  // The retention cleaner (retention.h) on this storage, with its clock, purging
  // in the time-series store of the Start before it.
  util::Error StartDataDeleter(std::uint64_t retentionDays);
  void StopDataDeleter();

  const std::string& Directory() const { return directory_; }
  bool Debug() const { return options_.debug; }
  // The handle on this storage's queues, for whoever posts to it: it refuses
  // every post until Start and from Fini on, also once this is destroyed.
  dal::Queues Queues() const { return dal::Queues(slot_); }
  // The answers of the group patterns of this storage's reads, from Start on
  // (null before).
  std::shared_ptr<GroupMatches> GroupPatternAnswers() const;
  // This storage's time-series store, running between Start and Fini.
  SeriesStore& SeriesFiles() { return *series_; }

  struct State;

 private:
  // The steps of Fini (the error as Fini's), also used to undo a Start.
  util::Error StopThreads();
  std::unique_ptr<SeriesStore> NewSeriesStore() const;

  const StorageOptions options_;
  const std::string directory_;  // options_.directory ending in "/"
  const std::string fallbackDirectory_;  // options_.fallbackDirectory ending in "/", or empty
  std::unique_ptr<DirectoryLock> lock_;
  std::shared_ptr<State> state_;  // from Start until the threads have stopped
  // What the handles reach: state_ from Start on, kept (shut) after Fini.
  const std::shared_ptr<dal::Queues::Slot> slot_;
  std::thread storageThread_;
  std::thread alertThread_;
  std::unique_ptr<SeriesStore> series_;
  bool tsdbStarted_ = false;
  bool seriesUsed_ = false;  // series_ was started once: a new Start needs a new store
  std::vector<std::unique_ptr<SeriesStore>> stoppedSeries_;  // kept for whoever still holds them
  std::unique_ptr<DataDeleter> deleter_;
  // Looks every second whether main.db and alert.db are still the files
  // opened, and has a database's thread write it back when not (db_files.h).
  std::unique_ptr<util::Periodic> watch_;
};

namespace detail {

// The value a waiting caller gets when its post is refused: the error itself,
// or empty results with the error as last member of a pair or tuple.
template <typename R>
struct Refused;
template <>
struct Refused<util::Error> {
  static util::Error Make(const util::Error& e) { return e; }
};
template <typename T>
struct Refused<std::pair<T, util::Error>> {
  static std::pair<T, util::Error> Make(const util::Error& e) { return {T{}, e}; }
};
template <typename... Ts>
struct Refused<std::tuple<Ts...>> {
  static std::tuple<Ts...> Make(const util::Error& e) {
    std::tuple<Ts...> t{};
    std::get<sizeof...(Ts) - 1>(t) = e;
    return t;
  }
};

template <typename Handle, typename Poster, typename F>
auto PostAndWaitOn(Poster post, Handle& (*handle)(), F fn) {
  using R = std::invoke_result_t<F&, Handle&>;
  using Out = std::conditional_t<std::is_void_v<R>, util::Error, R>;
  auto done = std::make_shared<std::promise<Out>>();
  std::future<Out> result = done->get_future();
  util::Error err = post([done, handle, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn(handle());
        done->set_value(util::Error());
      } else {
        done->set_value(fn(handle()));
      }
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  if (err) return Refused<Out>::Make(err);
  return result.get();
}

}  // namespace detail

template <typename F>
auto Queues::PostAndWait(F fn) const {
  using R = std::invoke_result_t<F&, MainDB&>;
  using Out = std::conditional_t<std::is_void_v<R>, util::Error, R>;
  const auto deadline = std::chrono::steady_clock::now() + kGroupReadWait;
  for (;;) {
    // Written on the storage thread before the result is handed over.
    std::optional<GroupRead::Pending> pending;
    Out out = detail::PostAndWaitOn<MainDB>(
        [this](auto f) {
          return PostToStorage(false, StorageFunc([f = std::move(f)](IntakeBatch*) mutable { f(); }));
        },
        &MainHandle, [&fn, &pending](MainDB& db) -> Out {
          GroupRead read(MatchesHandle());
          if constexpr (std::is_void_v<R>) {
            fn(db);
            pending = read.TakePending();
            return util::Error();
          } else {
            Out o = fn(db);
            pending = read.TakePending();
            return o;
          }
        });
    if (!pending) return out;
    if (util::Error e = AwaitGroupRead(*pending, deadline)) return detail::Refused<Out>::Make(e);
  }
}

template <typename F>
auto Queues::PostAndWaitAlert(F fn) const {
  return detail::PostAndWaitOn<AlertDB>([this](auto f) { return PostToAlert(processFunc(std::move(f))); },
                                        &AlertHandle, std::move(fn));
}

}  // namespace dal
