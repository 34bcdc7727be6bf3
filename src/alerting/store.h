// alerting store: everything alerting reads from or writes to storage, as one
// interface. Nothing in alerting touches a database itself: DalStore posts
// each request as a function object to one of storage's queues, waiting for
// the answer where the operation returns one (the alerter's run, the web
// API's graph checks) and only posting where it does not (breach status,
// history entries). A metric's samples are the exception: storage finds the
// series, and the calling thread reads their files itself, so that several
// threads read at once. Tests wrap DalStore to inject storage failures.
//
// Any thread may call a Store except the storage threads themselves; a
// waiting call whose post is refused (storage shutting down) returns
// dal::ErrShutdown at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dal/dal.h"
#include "dal/datapoint.h"
#include "models/dashboards.h"
#include "util/error.h"

namespace dal {
class SeriesQueries;
}

namespace alerting {

// The down list before and after one refresh.
struct DownLists {
  std::vector<models::AlertDown> before;
  std::vector<models::AlertDown> after;
};

class Store {
 public:
  virtual ~Store() = default;

  // Every graph, in ascending id order.
  virtual std::pair<std::vector<models::Graph>, util::Error> GetGraphs() = 0;
  // The graph with the id; no graph and no error when none has it.
  virtual std::pair<std::optional<models::Graph>, util::Error> GetGraph(std::uint64_t id) = 0;
  // The samples of metric m of graph g in the window [from, to]: of one
  // source, or combined over a source group when m's source type is 1. A
  // series or group that storage does not have reads as no samples.
  virtual std::pair<std::vector<dal::Datapoint>, util::Error> QueryMetric(const models::Graph& g,
                                                                          const models::GraphMetric& m,
                                                                          std::uint64_t from, std::uint64_t to) = 0;
  // Reads the down list, refreshes it with the cutoff and reads it again, in
  // one storage request with nothing in between.
  virtual std::pair<DownLists, util::Error> UpdateAlertsDown(std::uint64_t cutoff) = 0;
  // The name of the dashboard ("" with the error when it cannot be read).
  virtual std::pair<std::string, util::Error> GetDashName(std::uint64_t id) = 0;
  // The value stored under a configuration key; dal::ErrNotFound when none.
  virtual std::pair<std::string, util::Error> ConfigGet(const std::string& key) = 0;

  // Posted without waiting; the outcome is storage's to log.
  virtual void ReportStatus(const models::Graph& g, const models::GraphBreachInfo& e) = 0;
  virtual void ReportHistory(const models::AlertHistoryEntry& entry) = 0;
};

// The Store of korvane-server: storage's queues (Post, PostAndWait, PostToAlert).
class DalStore final : public Store {
 public:
  // series: the storage's series queries (QueryMetric); without them
  // QueryMetric reads nothing and returns dal::ErrShutdown.
  DalStore(dal::Queues storage, std::shared_ptr<const dal::SeriesQueries> series)
      : storage_(std::move(storage)), series_(std::move(series)) {}

  std::pair<std::vector<models::Graph>, util::Error> GetGraphs() override;
  std::pair<std::optional<models::Graph>, util::Error> GetGraph(std::uint64_t id) override;
  std::pair<std::vector<dal::Datapoint>, util::Error> QueryMetric(const models::Graph& g, const models::GraphMetric& m,
                                                                  std::uint64_t from, std::uint64_t to) override;
  std::pair<DownLists, util::Error> UpdateAlertsDown(std::uint64_t cutoff) override;
  std::pair<std::string, util::Error> GetDashName(std::uint64_t id) override;
  std::pair<std::string, util::Error> ConfigGet(const std::string& key) override;
  void ReportStatus(const models::Graph& g, const models::GraphBreachInfo& e) override;
  void ReportHistory(const models::AlertHistoryEntry& entry) override;

 private:
  const dal::Queues storage_;
  const std::shared_ptr<const dal::SeriesQueries> series_;
  std::atomic<std::uint64_t> statuses_{0};  // posted so far
};

}  // namespace alerting
