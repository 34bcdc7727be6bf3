// alerting evaluator: the threshold test of graph metrics. A graph's
// evaluation reads, for every metric that has thresholds, its samples of the
// last 180 seconds through the Store and compares the newest one with the
// metric's bounds; it gives one breach type per metric (0 none, 1 below
// "critlb", 2 below "warnlb", 3 above "warnub", 4 above "critub", 5 no
// sample).
//
// The alerter thread evaluates every graph once a run; web API threads call
// CheckGraph and UpdateOneGraph at any time. An Evaluator holds nothing but
// its Store and clock, so any thread may use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alerting/store.h"
#include "dal/datapoint.h"
#include "models/dashboards.h"
#include "util/clock.h"
#include "util/error.h"

namespace alerting {

// The look-back window of the threshold test and of the down cutoff.
inline constexpr std::chrono::seconds kLookBack{180};

// The breach of a metric whose newest sample is the last of samples. The
// bounds are tested in the order critlb, warnlb, critub, warnub; every
// comparison is strict, so a value equal to its bound is no breach, and NaN
// (as value or bound) breaches nothing.
models::MetricBreachInfo EvaluateSamples(const std::map<std::string, double>& thresholds,
                                         const std::vector<dal::Datapoint>& samples);

class Evaluator {
 public:
  Evaluator(std::shared_ptr<Store> store, std::shared_ptr<util::Clock> clock);

  // The evaluation of g at the current time. A metric without thresholds
  // is not read and gets {0, 0, 0}; the first failed read fails the whole
  // evaluation with its error.
  std::pair<std::optional<models::GraphBreachInfo>, util::Error> Evaluate(const models::Graph& g) const;

  // The web API's check of a graph being edited: g must pass its validity
  // check with the ids exempt (else "alerter: CheckGraph: bad input" and
  // dal::ErrBadInput). Stores nothing.
  std::pair<std::optional<models::GraphBreachInfo>, util::Error> CheckGraph(const models::Graph& g) const;

  // Re-evaluates the saved graph and posts its breach status without
  // waiting. Id 0: dal::ErrBadInput; no such graph: dal::ErrNotFound, with
  // nothing evaluated or posted; read and evaluation errors unchanged.
  util::Error UpdateOneGraph(std::uint64_t id) const;

  Store& store() const { return *store_; }
  util::Clock& clock() const { return *clock_; }

 private:
  const std::shared_ptr<Store> store_;
  const std::shared_ptr<util::Clock> clock_;
};

}  // namespace alerting
