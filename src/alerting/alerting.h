// alerting: thresholds, silent sources and notifications, as one object.
// korvane-server's main builds the Alerting, hands it to the web layer
// (apis::WebLayer) and starts and stops its alerter (alerter.h) with Start and
// Stop on the main thread. The web API and the REST API call the other
// operations on their request threads at any time, before Start and after
// Stop too (they then work with the configured settings, no alerter and an
// empty snapshot).
//
//   CheckGraph      evaluates a graph being edited, stores nothing
//   UpdateOneGraph  re-evaluates a saved graph and queues its breach status
//   GetState        the latest run's alert snapshot (a copy)
//   TestSend        sends one test notification of a kind of the table of
//                   notifier kinds at once and returns "" or the text for
//                   the user
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "alerting/notifiers.h"
#include "alerting/store.h"
#include "models/alert_snapshot.h"
#include "models/dashboards.h"
#include "models/notify.h"
#include "util/clock.h"
#include "util/error.h"

namespace dal {
class SeriesQueries;
}

namespace alerting {

struct AlertingOptions {
  // Debug mode, the SMTP settings, the services' addresses and the e-mail
  // templates' directory.
  NotifierOptions notifiers;
  // The storage's series queries, which the store of korvane-server
  // (DalStore) reads through.
  std::shared_ptr<const dal::SeriesQueries> series;
  // Other than zero: replaces the 60 seconds between runs (tests only).
  std::chrono::nanoseconds runInterval = std::chrono::nanoseconds::zero();
};

class Alerting {
 public:
  // Storage through the queues given (DalStore), the system clock.
  Alerting(AlertingOptions opts, dal::Queues storage);
  // Tests: their own store and clock.
  Alerting(AlertingOptions opts, std::shared_ptr<Store> store, std::shared_ptr<util::Clock> clock);
  Alerting(const Alerting&) = delete;
  Alerting& operator=(const Alerting&) = delete;
  ~Alerting();

  // Starts the alerter: loads the e-mail templates (their error is returned
  // and nothing is started), then the thread. Once only.
  util::Error Start();
  // Stops the thread; a run in progress is finished first, routing
  // included (Alerter::Stop). Sender threads are not waited for.
  void Stop();

  std::pair<std::optional<models::GraphBreachInfo>, util::Error> CheckGraph(const models::Graph& g) const;
  util::Error UpdateOneGraph(std::uint64_t id) const;
  models::EmailContentData GetState() const;

  // The kind's test send (Kind::Test, a kind of NotifierKinds with one) with
  // the notifiers in use; stored reads the kind's stored settings for a
  // secret sent back as "****".
  template <HasTestSend Kind>
  std::string TestSend(typename Kind::TestRequest req,
                       const ReadStoredSettings<typename Kind::Settings>& stored) const {
    return Kind::Test(*NotifiersInUse(), std::move(req), stored);
  }

 private:
  // What the operations use: before Start notifiers of the configured
  // settings and no alerter, from Start on the started ones with the alerter.
  struct Parts;
  std::shared_ptr<Parts> PartsInUse() const;
  std::shared_ptr<Notifiers> NotifiersInUse() const;

  const AlertingOptions opts_;
  const std::shared_ptr<Store> store_;
  const std::shared_ptr<util::Clock> clock_;

  mutable std::mutex mu_;
  // Guarded by mu_: the parts in use; replaced by Start, never reset, so the
  // web layer, which stops later, keeps working with them after Stop.
  std::shared_ptr<Parts> parts_;
};

}  // namespace alerting
