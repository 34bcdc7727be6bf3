// The scheduler thread and its five workers. Workers take jobs from the job
// queue and live as long as the process; the scheduler stops through a
// hand-off queue so that a pass in progress finishes first.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "services/services.h"
#include "util/log.h"
#include "util/queue.h"

namespace services {
namespace {

constexpr int kWorkers = 5;
constexpr std::size_t kJobQueueCapacity = 1000;
constexpr auto kPassInterval = std::chrono::seconds(60);

using Job = std::function<void()>;

std::atomic<bool> g_debug{false};
// Never freed: the workers wait on it until the process ends.
util::BoundedQueue<Job>* g_jobs = nullptr;
std::unique_ptr<util::BoundedQueue<int>> g_stop;
std::unique_ptr<util::BoundedQueue<int>> g_done;
std::thread g_scheduler;

void workerLoop(util::BoundedQueue<Job>* jobs) {
  while (auto job = jobs->Receive()) {
    if (*job) (*job)();
  }
}

void schedulerLoop() {
  auto next = std::chrono::steady_clock::now() + kPassInterval;
  for (;;) {
    int v = 0;
    if (g_stop->ReceiveUntil(next, &v) != util::RecvStatus::kTimeout) break;
    next += kPassInterval;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
  }
  g_done->Send(1);
}

}  // namespace

util::Error StartServiceAgent(bool debug) {
  g_debug = debug;
  g_jobs = new util::BoundedQueue<Job>(kJobQueueCapacity);
  for (int i = 0; i < kWorkers; i++) std::thread(workerLoop, g_jobs).detach();
  g_stop = std::make_unique<util::BoundedQueue<int>>(0);
  g_done = std::make_unique<util::BoundedQueue<int>>(1);
  g_scheduler = std::thread(schedulerLoop);
  util::Logf("serviceAgent: started");
  return {};
}

void StopServiceAgent() {
  util::Logf("serviceAgent: stop requested");
  g_stop->Send(1);
  g_done->Receive();
  if (g_scheduler.joinable()) g_scheduler.join();
  g_stop->Close();
  g_done->Close();
  util::Logf("serviceAgent: stopped successfully");
}

}  // namespace services
