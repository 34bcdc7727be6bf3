// alerting alerter: the clock of alerting. One thread (util::Periodic) runs
// every 60 seconds, the first time 60 seconds after Start; runs never
// overlap. A run evaluates every graph, posts each graph's breach status,
// refreshes storage's down list and records the sources that went down or
// came back, keeps the run's alert snapshot for the REST status endpoint and
// hands it to routing. A stop during a run waits for the run to end, with
// its status posts, down list, history, snapshot and notifications, so that
// a breach first seen in it is notified; no run starts after the stop.
//
// A storage failure never looks like a recovery, nor like a new problem, to
// the notifiers, and stops nothing else: a graph whose samples cannot be
// read keeps the breaches it had in the previous snapshot (its stored status
// is left as it was), all graphs do when the graph list cannot be read, and
// the down list stays as it was when its refresh fails. Everything that
// could be read is evaluated and routed as usual; each failure is logged.
//
// A run evaluates its graphs on eight threads (the alerter thread and seven
// of the run's own, ended with the run): each evaluation has storage find its
// series and reads their files itself. Statuses are posted and breaches
// listed afterwards, in graph order, as one thread would.
//
// Start, Stop and Run are called by the owner's thread (Run: the alerter
// thread, or a test); GetState by any thread (web request threads).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "alerting/evaluator.h"
#include "alerting/routing.h"
#include "models/alert_snapshot.h"
#include "util/clock.h"
#include "util/periodic.h"

namespace alerting {

class Alerter {
 public:
  static constexpr std::chrono::seconds kRunInterval{60};

  // router may be null: runs then route nothing.
  Alerter(std::shared_ptr<Evaluator> evaluator, std::shared_ptr<Router> router, std::shared_ptr<util::Clock> clock,
          std::chrono::nanoseconds interval = kRunInterval);

  // Starts the thread and logs "alerter: started, will check for alerts every 1m0s".
  void Start();
  // Logs the stop lines around stopping the thread; a run in progress is
  // finished first.
  void Stop();

  // One run.
  void Run();

  // A copy of the latest run's snapshot (three empty lists before the first).
  models::EmailContentData GetState() const;

 private:
  // Refreshes the down list and posts the down and recovery entries; false
  // (logged) when the refresh failed.
  bool checkDown(std::vector<models::AlertDown>* down);
  // Appends the previous snapshot's breaches of the graph.
  static void keepPrevious(models::EmailContentData* snap, const models::EmailContentData& prev,
                           std::uint64_t graphId);
  // Adds the graph's breaches to the snapshot; knownName is its dashboard's
  // name when already read (else it is read at the first breach).
  void addToEmailBreach(models::EmailContentData* snap, const models::Graph& g, const models::GraphBreachInfo& e,
                        const std::optional<std::string>& knownName);
  // One graph's evaluation in a run.
  struct evaluated {
    std::optional<models::GraphBreachInfo> breach;
    util::Error err;
    std::optional<std::string> dashName;  // read when the graph breaches
  };
  // Evaluates the graphs on a few threads of the run's own (ended with it),
  // the results in graph order.
  std::vector<evaluated> evaluateAll(const std::vector<models::Graph>& graphs) const;
  static bool breaches(const models::GraphBreachInfo& e);

  const std::shared_ptr<Evaluator> evaluator_;
  const std::shared_ptr<Router> router_;
  const std::chrono::nanoseconds interval_;

  mutable std::mutex mu_;
  // Guarded by mu_: the kept snapshot, replaced whole and never changed in place.
  models::EmailContentData snapshot_;

  util::Periodic thread_;
};

}  // namespace alerting
