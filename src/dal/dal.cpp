// Placeholder storage frame: start and stop with their log lines, a storage
// thread running posted functions. The databases arrive with the storage core.
#include "dal/dal.h"

#include <atomic>
#include <thread>

#include "dal/series_files.h"
#include "util/log.h"
#include "util/queue.h"

namespace dal {
namespace {

std::atomic<std::uint64_t> g_shutdown{0};
std::unique_ptr<util::BoundedQueue<processFunc>> g_requests;
std::thread g_storageThread;
std::unique_ptr<util::BoundedQueue<int>> g_deleterStop;
std::unique_ptr<util::BoundedQueue<int>> g_deleterDone;
std::thread g_deleterThread;

util::Error post(util::BoundedQueue<processFunc>* q, processFunc fn) {
  if (g_shutdown.load() == 1 && fn) return ErrShutdown;
  if (q == nullptr) return ErrShutdown;
  q->Send(std::move(fn));
  return {};
}

}  // namespace

util::Error Start(const std::string& directory, bool debug) {
  if (directory.empty()) {
    util::Logf("dal: path is empty");
    return ErrBadInput;
  }
  g_requests = std::make_unique<util::BoundedQueue<processFunc>>(20000);
  g_storageThread = std::thread([] {
    for (;;) {
      auto fn = g_requests->Receive();
      if (!fn || !*fn) break;
      (*fn)();
    }
    util::Logf("dal processor thread exiting");
  });
  initTSDB();
  util::Logf("dal: started");
  return {};
}

void Fini() {
  util::Logf("dal: stop requested");
  util::Logf("dal: disabling further requests");
  g_shutdown.exchange(1);
  post(g_requests.get(), nullptr);
  if (g_storageThread.joinable()) g_storageThread.join();
  finiTSDB();
  util::Logf("dal: stopped sucessfully");
}

util::Error Post(processFunc fn) { return post(g_requests.get(), std::move(fn)); }
util::Error PostToBulk(processFunc fn) { return post(g_requests.get(), std::move(fn)); }
util::Error PostToAlert(processFunc fn) { return post(g_requests.get(), std::move(fn)); }

util::Error StartDataDeleter(bool debug, std::uint64_t retentionDays) {
  g_deleterStop = std::make_unique<util::BoundedQueue<int>>(0);
  g_deleterDone = std::make_unique<util::BoundedQueue<int>>(1);
  g_deleterThread = std::thread([] {
    g_deleterStop->Receive();
    g_deleterDone->Send(1);
  });
  util::Logf("datadeleter: started, retain={} days, will clean every 10m0s after 5m0s", retentionDays);
  return {};
}

void StopDataDeleter() {
  util::Logf("datadeleter: stop requested");
  g_deleterStop->Send(1);
  g_deleterDone->Receive();
  if (g_deleterThread.joinable()) g_deleterThread.join();
  g_deleterStop->Close();
  g_deleterDone->Close();
  util::Logf("datadeleter: stopped successfully");
}

}  // namespace dal
