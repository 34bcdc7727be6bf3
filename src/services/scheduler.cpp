// The scheduler thread and its five workers. Workers take jobs from the job
// queue and live as long as the process; the scheduler runs on util::Periodic.
#include <memory>
#include <thread>
#include <utility>

#include "services/services.h"
#include "util/log.h"

namespace services {
namespace {

// Never freed: the workers wait on it until the process ends.
util::BoundedQueue<ServiceAgent::Job>* jobQueue() {
  static auto* jobs = new util::BoundedQueue<ServiceAgent::Job>(ServiceAgent::kJobQueueCapacity);
  return jobs;
}

void workerLoop(util::BoundedQueue<ServiceAgent::Job>* jobs) {
  while (auto job = jobs->Receive()) {
    if (*job) (*job)();
  }
}

}  // namespace

ServiceAgent::ServiceAgent(bool debug, std::shared_ptr<util::Clock> clock)
    : debug_(debug),
      scheduler_("serviceAgent", {kPassInterval, kPassInterval, util::Periodic::Schedule::Anchor::kStart},
                 [this] { cycle(); }, std::move(clock)) {}

void ServiceAgent::Start() {
  for (int i = 0; i < kWorkers; i++) std::thread(workerLoop, jobQueue()).detach();
  scheduler_.Start();
  util::Logf("serviceAgent: started");
}

void ServiceAgent::Stop() {
  util::Logf("serviceAgent: stop requested");
  scheduler_.Stop();
  util::Logf("serviceAgent: stopped successfully");
}

void ServiceAgent::cycle() {}

namespace {
// korvane-server's scheduler, between StartServiceAgent and StopServiceAgent.
std::unique_ptr<ServiceAgent> g_agent;
}  // namespace

util::Error StartServiceAgent(bool debug) {
  g_agent = std::make_unique<ServiceAgent>(debug);
  g_agent->Start();
  return {};
}

void StopServiceAgent() {
  if (!g_agent) return;
  g_agent->Stop();
  g_agent.reset();
}

}  // namespace services
