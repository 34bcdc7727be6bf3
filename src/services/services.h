// services: the service scheduler that polls every configured service once a
// minute through five workers, and the table that builds a service's
// monitor from its type code.
//
// ServiceAgent is the scheduler thread as an object on util::Periodic: one
// cycle every period (60 seconds; the first one period after Start; a cycle
// never overlaps the next and missed ticks count once). A cycle reads the
// service list from storage, skips itself when more than 100 jobs wait, and
// queues every service on the job queue (1000 jobs). Five worker threads
// take the jobs: each builds the service's monitor, collects, hands samples,
// fetch status and, every 10 minutes after a success, the system graphs to
// storage without waiting, and closes the monitor. Stop ends the scheduler
// thread only, after a cycle in progress; the workers finish every queued job
// and then wait for more. The destructor closes the job queue and joins the
// workers once they have drained it.
//
// Start, Stop and the destructor are called by the owner's thread
// (korvane-server's main thread, which builds one ServiceAgent and never
// destroys it: its workers wait on the job queue until the process ends);
// WaitIdle by tests from any thread. The graph-registration
// map is the only value the threads share, guarded by one mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dal/dal.h"
#include "models/dashboards.h"
#include "models/services.h"
#include "services/service_impl.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/periodic.h"
#include "util/queue.h"

namespace services {

// Where a collection's results go; by default storage (ReportMetric,
// ReportStatus, ReportGraphs on the queues given), none of which waits.
struct Reporter {
  std::function<void(const std::string& service, const std::string& metric, std::uint64_t ts, double value)> metric;
  std::function<void(const std::string& service, std::uint64_t ts, const std::string& log)> status;
  std::function<void(const std::string& service, const std::vector<models::Graph>& graphs)> graphs;
};
Reporter StorageReporter(dal::Queues storage);

using ConnectFunc = std::function<std::pair<std::unique_ptr<serviceImpl>, util::Error>(const models::Service&)>;
using ListFunc = std::function<std::pair<std::vector<models::Service>, util::Error>()>;

struct AgentOptions {
  bool debug = false;
  dal::Queues storage;   // what the default list and reporter reach
  std::shared_ptr<util::Clock> clock = util::SystemClock();
  std::chrono::nanoseconds period = std::chrono::seconds(60);
  ConnectFunc connect;   // default: connect
  ListFunc list;         // default: getServices on storage
  Reporter reporter;     // default: StorageReporter(storage)
};

class ServiceAgent {
 public:
  static constexpr int kWorkers = 5;
  static constexpr std::size_t kJobQueueCapacity = 1000;
  static constexpr std::size_t kMaxPending = 100;
  static constexpr std::chrono::seconds kGraphsEvery{600};
  static constexpr std::chrono::seconds kTooLong{6};

  explicit ServiceAgent(AgentOptions opts);
  ServiceAgent(const ServiceAgent&) = delete;
  ServiceAgent& operator=(const ServiceAgent&) = delete;
  ~ServiceAgent();

  // Initialises the client libraries (once per process), starts the five
  // workers, then the scheduler thread; logs "serviceAgent: started".
  void Start();
  // Stops the scheduler thread after a cycle in progress; the workers go on.
  void Stop();
  // Waits until no job is queued or running (tests); false after limit.
  bool WaitIdle(std::chrono::milliseconds limit);

  // One collection of one service; true when every step succeeded.
  bool processOne(const models::Service& svc, bool graphsDue);

  // The graph-registration map.
  std::pair<util::Clock::SystemTimePoint, bool> getService(const std::string& name);
  void setService(const std::string& name, util::Clock::SystemTimePoint t);
  void removeOldKeys(const std::vector<models::Service>& list);

 private:
  void Cycle();
  void worker();

  AgentOptions opts_;
  util::BoundedQueue<models::Service> jobs_{kJobQueueCapacity};
  std::vector<std::thread> workers_;
  util::Periodic scheduler_;

  std::mutex reg_mu_;
  // Guarded by reg_mu_: when each service's graphs were last handed to storage.
  std::map<std::string, util::Clock::SystemTimePoint> registered_;

  std::mutex idle_mu_;
  // Guarded by idle_mu_: jobs queued or running.
  std::size_t busy_ = 0;
  std::condition_variable idle_cv_;
};

// Builds the monitor of one service from its type code and configuration,
// with SetDebug already called. Bad configuration JSON: ErrInternal; a type
// without a monitor: ErrBadInput; a constructor's own error unchanged.
std::pair<std::unique_ptr<serviceImpl>, util::Error> connect(const models::Service& svc, bool debug);

// The service list from storage (ErrShutdown at once once storage stops).
std::pair<std::vector<models::Service>, util::Error> getServices(const dal::Queues& storage);

}  // namespace services
