// Storage start and stop, the two database threads and the three queues.
#include "dal/dal.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <thread>

#include "dal/alert_db.h"
#include "dal/main_db.h"
#include "dal/series_files.h"
#include "dal/work_queue.h"
#include "util/log.h"
#include "util/queue.h"

namespace dal {
namespace {

constexpr std::size_t kRequestQueueSize = 20000;
constexpr std::size_t kBulkQueueSize = 20000;
constexpr std::size_t kAlertQueueSize = 100;
constexpr std::size_t kRequestLane = 0;
constexpr std::size_t kBulkLane = 1;
constexpr std::size_t kAlertLane = 0;

// Set once by Fini (the queues hold their own copy, tested under their locks).
std::atomic<std::uint64_t> g_shutdown{0};
bool g_debug = false;
std::string g_directory;

// The storage thread's queue (request and bulk lanes) and the alert history queue.
std::unique_ptr<WorkQueue> g_storageQueue;
std::unique_ptr<WorkQueue> g_alertQueue;
std::thread g_storageThread;
std::thread g_alertThread;

// Written while Start runs, then used only on the owner thread, closed by Fini.
std::unique_ptr<MainDB> g_mainDB;
std::unique_ptr<AlertDB> g_alertDB;

// Set by Start, cleared by Fini: the storage threads may be running.
bool g_leftRunning = false;

util::Error post(WorkQueue* q, std::size_t lane, processFunc fn) {
  if (q == nullptr) return ErrShutdown;
  // The one storage-wide flag refuses functions on every queue at once; each
  // queue's own shutdown (tested under its lock) settles posts racing Fini.
  if (fn && g_shutdown.load() == 1) return ErrShutdown;
  if (!q->Send(lane, std::move(fn))) return ErrShutdown;
  return {};
}

// Runs one posted function. A function reports its failures through the
// results it stores; an exception escaping one is a fault in that function,
// logged here so that the database thread survives it.
void runOne(const processFunc& fn, const char* thread) {
  try {
    fn();
  } catch (const std::exception& e) {
    util::Logf("dal: {}: posted function threw: {}", thread, e.what());
  } catch (...) {
    util::Logf("dal: {}: posted function threw", thread);
  }
}

void dalProcessor() {
  for (;;) {
    processFunc fn = g_storageQueue->Receive();
    if (!fn) break;
    runOne(fn, "storage thread");
  }
  util::Logf("dal processor thread exiting");
}

void dalAlertProcessor() {
  for (;;) {
    processFunc fn = g_alertQueue->Receive();
    if (!fn) break;
    runOne(fn, "alert-history thread");
  }
  util::Logf("dal: alert processor thread exiting");
}

// Creates the storage directory (and missing parents) with mode 0700 when it
// does not exist: the databases hold passwords and keys in the clear.
util::Error ensureDirectory(const std::string& dir) {
  std::string path;
  for (std::size_t pos = 0; pos != std::string::npos;) {
    std::size_t next = dir.find('/', pos + 1);
    path = dir.substr(0, next);
    pos = next;
    if (path.empty() || path == "/" || path.back() == '/') continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) continue;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return util::PathError("mkdir", path, errno);
  }
  return {};
}

void prepareForShutdown() {
  util::Logf("dal: disabling further requests");
  g_shutdown.exchange(1);
  if (g_storageQueue) g_storageQueue->Shutdown();
  if (g_alertQueue) g_alertQueue->Shutdown();
  Post(nullptr);
  PostToAlert(nullptr);
}

// Threads left running by an earlier Start that failed halfway (tests start
// storage many times in one process; korvane-server exits after a failed start).
void stopLeftoverThreads() {
  if (g_storageThread.joinable()) {
    g_storageQueue->Shutdown();
    g_storageQueue->Send(kRequestLane, nullptr);
    g_storageThread.join();
  }
  if (g_alertThread.joinable()) {
    g_alertQueue->Shutdown();
    g_alertQueue->Send(kAlertLane, nullptr);
    g_alertThread.join();
  }
  g_mainDB.reset();
  g_alertDB.reset();
}

// korvane-server returns from main after a failed start (and calls no Fini),
// leaving running the threads that start had begun. They are stopped when the
// process ends, so that no running std::thread is destroyed (a crash). Made
// on the first Start, during main, so it goes before the log and the other
// statics that the stopping threads use.
struct leftoverAtExit {
  ~leftoverAtExit() {
    if (!g_leftRunning) return;
    stopLeftoverThreads();
    finiTSDB();
  }
};

}  // namespace

util::Error Start(const std::string& directory, bool debug) {
  static leftoverAtExit atExit;
  g_debug = debug;
  stopLeftoverThreads();
  if (directory.empty()) {
    util::Logf("dal: path is empty");
    return ErrBadInput;
  }
  g_directory = directory;
  if (g_directory.back() != '/') g_directory += '/';
  g_shutdown.store(0);
  if (util::Error err = ensureDirectory(g_directory)) {
    util::Logf("dal: cannot create storage directory: {}", err);
    return ErrDatabase;
  }

  g_leftRunning = true;
  g_storageQueue = std::make_unique<WorkQueue>(std::vector<std::size_t>{kRequestQueueSize, kBulkQueueSize});
  g_storageThread = std::thread(dalProcessor);

  if (util::Error err = initTSDB()) return err;

  // The done signal outlives Start's frame: the database thread may still be
  // leaving its Send when Start has taken the value and returned.
  auto done = std::make_shared<util::BoundedQueue<util::Error>>(0);
  post(g_storageQueue.get(), kRequestLane, [done] {
    auto [db, err] = openMainDB(g_directory + "main.db");
    g_mainDB = std::move(db);
    done->Send(err);
  });
  if (util::Error err = *done->Receive()) return err;

  g_alertQueue = std::make_unique<WorkQueue>(std::vector<std::size_t>{kAlertQueueSize});
  g_alertThread = std::thread(dalAlertProcessor);
  post(g_alertQueue.get(), kAlertLane, [done] {
    auto [db, err] = openAlertDB({g_directory + "alert.db", g_debug});
    g_alertDB = std::move(db);
    done->Send(err);
  });
  if (util::Error err = *done->Receive()) return err;

  util::Logf("dal: started");
  return {};
}

void Fini() {
  util::Logf("dal: stop requested");
  prepareForShutdown();
  if (g_storageThread.joinable()) g_storageThread.join();
  if (g_alertThread.joinable()) g_alertThread.join();
  if (g_mainDB) g_mainDB->close();
  g_mainDB.reset();
  finiTSDB();
  if (g_alertDB) g_alertDB->close();
  g_alertDB.reset();
  // Functions still in the bulk lane never run. The queues themselves stay:
  // a late post finds them shut and is refused.
  if (g_storageQueue) g_storageQueue->DropAll();
  if (g_alertQueue) g_alertQueue->DropAll();
  g_leftRunning = false;
  util::Logf("dal: stopped sucessfully");
}

util::Error Post(processFunc fn) { return post(g_storageQueue.get(), kRequestLane, std::move(fn)); }
util::Error PostToBulk(processFunc fn) { return post(g_storageQueue.get(), kBulkLane, std::move(fn)); }
util::Error PostToAlert(processFunc fn) { return post(g_alertQueue.get(), kAlertLane, std::move(fn)); }

MainDB& MainHandle() { return *g_mainDB; }
AlertDB& AlertHandle() { return *g_alertDB; }
bool Debug() { return g_debug; }
const std::string& Directory() { return g_directory; }

}  // namespace dal
