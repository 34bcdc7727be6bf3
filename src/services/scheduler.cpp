/*
 * Runs the service agent. The periodic scheduler calls Cycle, which fetches the service list,
 * prunes the graph-registration map and queues one job per service. Each worker pops a job,
 * decides whether graphs are due and calls processOne, which builds, collects with, reports
 * through and closes one monitor. busy_ counts a job from queuing to completion under idle_mu_, so
 * WaitIdle sees queued and running work alike. registered_ is guarded by reg_mu_; workers read and
 * write it and Cycle prunes it.
 */
#include <exception>

#include "services/client_libs.h"
#include "services/services.h"
#include "util/duration.h"
#include "util/log.h"

namespace services {

ServiceAgent::ServiceAgent(AgentOptions opts)
    : opts_(std::move(opts)),
      scheduler_("serviceAgent", {opts_.period, opts_.period, util::Periodic::Schedule::Anchor::kStart},
                 [this] { Cycle(); }, opts_.clock) {
  // Defaults fill only hooks left empty, so tests can replace list, connect or reporter. The
  // reporter is replaced whole when its metric hook is empty, even if status or graphs were set.
  if (!opts_.connect) {
    const bool debug = opts_.debug;
    opts_.connect = [debug](const models::Service& s) { return connect(s, debug); };
  }
  if (!opts_.list) opts_.list = [storage = opts_.storage] { return getServices(storage); };
  if (!opts_.reporter.metric) opts_.reporter = StorageReporter(opts_.storage);
}

ServiceAgent::~ServiceAgent() {
  // The scheduler stops first so no cycle queues more jobs. Closing the queue then ends each
  // worker's Receive loop once it is drained, and only after that can the joins return.
  scheduler_.Stop();
  jobs_.Close();
  for (auto& w : workers_) w.join();
}

void ServiceAgent::Start() {
  InitClientLibraries();
  for (int i = 0; i < kWorkers; i++) workers_.emplace_back([this] { worker(); });
  scheduler_.Start();
  util::Logf("serviceAgent: started");
}

void ServiceAgent::Stop() {
  util::Logf("serviceAgent: stop requested");
  scheduler_.Stop();
  util::Logf("serviceAgent: stopped successfully");
}

bool ServiceAgent::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(idle_mu_);
  return idle_cv_.wait_for(lock, limit, [&] { return busy_ == 0; });
}

void ServiceAgent::Cycle() {
  auto [list, err] = opts_.list();
  // A failed list skips the cycle without a log line, and the next tick tries again.
  if (err) return;
  const std::size_t pending = jobs_.Size();
  // The test is strictly greater, so with exactly 100 jobs waiting the cycle still runs and only
  // warns.
  if (pending > kMaxPending) {
    util::Logf("serviceagent: warning: too many pending jobs ({}>{}), skipping this collection cycle", pending,
               kMaxPending);
    return;
  }
  if (pending > 0) util::Logf("serviceagent: warning: {} pending jobs at start of collection cycle", pending);
  // Pruning drops the registrations of services no longer listed, so a service that is removed and
  // added again gets its graphs at once.
  removeOldKeys(list);
  for (const auto& svc : list) {
    {
      // busy_ rises before Send so a worker that finishes the job at once cannot drive it below
      // zero. A refused Send takes the count back and wakes any waiters.
      std::lock_guard lock(idle_mu_);
      busy_++;
    }
    if (!jobs_.Send(svc)) {
      std::lock_guard lock(idle_mu_);
      busy_--;
      idle_cv_.notify_all();
    }
  }
}

void ServiceAgent::worker() {
  ClientThread libraries;
  while (auto job = jobs_.Receive()) {
    const models::Service& svc = *job;
    auto [registered, found] = getService(svc.Name);
    // Graphs are due for a service never registered, or one registered at least 600 s ago by
    // system time. A registration 590 s old is not yet due, and one 600 s old is.
    const bool due = !found || opts_.clock->SystemNow() - registered >= kGraphsEvery;
    const auto start = opts_.clock->Now();
    const bool ok = processOne(svc, due);
    const auto elapsed = opts_.clock->Now() - start;
    // The time is stored only after a successful collection that included graphs, so a failed one
    // retries the graphs in the next cycle.
    if (due && ok) setService(svc.Name, opts_.clock->SystemNow());
    // A job over 6 seconds is only logged and still counts as done for busy_.
    if (elapsed > kTooLong) {
      util::Logf("serviceagent: warning: took too long ({}) to collect metrics for service {}",
                 util::FormatDuration(elapsed), svc.Name);
    }
    std::lock_guard lock(idle_mu_);
    busy_--;
    idle_cv_.notify_all();
  }
}

bool ServiceAgent::processOne(const models::Service& svc, bool graphsDue) {
  const Reporter& report = opts_.reporter;
  // Each step reads the time as it starts, so a failure's status carries the start time of the
  // step that failed.
  auto now = [&] { return static_cast<std::uint64_t>(util::UnixSeconds(opts_.clock->SystemNow())); };
  std::unique_ptr<serviceImpl> monitor;
  // Closes the monitor on every way out, also when a failure is thrown.
  struct Closer {
    std::unique_ptr<serviceImpl>& m;
    // An exception escaping a destructor ends the process, so anything thrown by Close is
    // swallowed.
    ~Closer() {
      if (!m) return;
      try {
        m->Close();
      } catch (...) {
      }
    }
  } closer{monitor};

  // A thrown failure is only logged and returns false, with no status reported for the service.
  auto recover = [&](const std::string& what) {
    util::Logf("serviceagent: failed for service [{}], recovering", svc.Name);
    util::Logf("error was: {}", what);
    return false;
  };
  try {
    std::uint64_t t = now();
    auto [built, err] = opts_.connect(svc);
    if (err) {
      report.status(svc.Name, t, err.Message());
      return false;
    }
    monitor = std::move(built);

    t = now();
    auto [samples, cerr] = monitor->CollectData();
    if (cerr) {
      report.status(svc.Name, t, cerr.Message());
      return false;
    }
    for (const auto& s : samples) report.metric(svc.Name, s.Metric, s.Datapoint.Timestamp, s.Datapoint.Value);

    if (graphsDue) {
      t = now();
      auto [graphs, gerr] = monitor->GetGraphs(svc.Name);
      if (gerr) {
        report.status(svc.Name, t, gerr.Message());
        return false;
      }
      report.graphs(svc.Name, graphs);
    }
    // An empty log marks success, and it is reported after the samples and any graphs.
    report.status(svc.Name, now(), "");
    return true;
  } catch (const std::exception& e) {
    return recover(e.what());
  } catch (...) {
    return recover("unknown failure");
  }
}

std::pair<util::Clock::SystemTimePoint, bool> ServiceAgent::getService(const std::string& name) {
  std::lock_guard lock(reg_mu_);
  auto it = registered_.find(name);
  if (it == registered_.end()) return {{}, false};
  return {it->second, true};
}

void ServiceAgent::setService(const std::string& name, util::Clock::SystemTimePoint t) {
  std::lock_guard lock(reg_mu_);
  registered_[name] = t;
}

// Builds a new map holding only listed names that are already registered. An empty list therefore
// empties the map.
void ServiceAgent::removeOldKeys(const std::vector<models::Service>& list) {
  std::lock_guard lock(reg_mu_);
  std::map<std::string, util::Clock::SystemTimePoint> kept;
  for (const auto& svc : list) {
    if (auto it = registered_.find(svc.Name); it != registered_.end()) kept.insert(*it);
  }
  registered_.swap(kept);
}

}  // namespace services
