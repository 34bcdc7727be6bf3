/*
 * Evaluates graphs against their metrics' thresholds. Evaluate reads the clock once, derives the
 * look-back window from it, queries the Store for each metric that has thresholds and passes each
 * sample list to EvaluateSamples. CheckGraph and UpdateOneGraph are the two entry points around
 * Evaluate: the first validates a graph being edited, and the second loads a saved graph by id and
 * reports the result back through the Store.
 */
#include "alerting/evaluator.h"

#include "dal/errors.h"
#include "util/log.h"

namespace alerting {

models::MetricBreachInfo EvaluateSamples(const std::map<std::string, double>& thresholds,
                                         const std::vector<dal::Datapoint>& samples) {
  // No samples in the window gives the no-data type, with value and threshold both 0.
  if (samples.empty()) return {models::kBreachNoData, 0, 0};
  // Only the newest sample counts; earlier samples in the window are ignored.
  const double v = samples.back().Value;
  models::MetricBreachInfo info{models::kBreachNone, v, 0};
  struct Bound {
    const char* key;
    bool lower;
    std::uint64_t type;
  };
  static constexpr Bound kBounds[] = {{"critlb", true, models::kBreachCritLB},
                                      {"warnlb", true, models::kBreachWarnLB},
                                      {"critub", false, models::kBreachCritUB},
                                      {"warnub", false, models::kBreachWarnUB}};
  // The first bound that is present and breached wins. For example, with critlb=10, warnlb=20 and
  // v=5, the test 10 > 5 sets kBreachCritLB with Threshold 10, and warnlb is never looked at.
  for (const Bound& b : kBounds) {
    auto it = thresholds.find(b.key);
    if (it == thresholds.end()) continue;
    const double t = it->second;
    if (b.lower ? t > v : v > t) {
      info.Type = b.type;
      info.Threshold = t;
      break;
    }
  }
  return info;
}

Evaluator::Evaluator(std::shared_ptr<Store> store, std::shared_ptr<util::Clock> clock)
    : store_(std::move(store)), clock_(std::move(clock)) {}

std::pair<std::optional<models::GraphBreachInfo>, util::Error> Evaluator::Evaluate(const models::Graph& g) const {
  // One clock reading serves both the window and e.At, so they agree.
  const auto now = clock_->SystemNow();
  const auto to = static_cast<std::uint64_t>(util::UnixSeconds(now));
  const auto from = static_cast<std::uint64_t>(util::UnixSeconds(now - kLookBack));
  models::GraphBreachInfo e;
  e.At = now;
  // Metric i's result sits at index i; skipped metrics keep the default value.
  e.Metrics.resize(g.Metrics.size());
  for (std::size_t i = 0; i < g.Metrics.size(); i++) {
    const models::GraphMetric& m = g.Metrics[i];
    // A metric without a threshold map is not read; a present but empty map
    // (possible in a graph being edited, storage never keeps one) is.
    if (!m.Thresholds.IsMade()) continue;
    auto [samples, err] = store_->QueryMetric(g, m, from, to);
    // A failed read discards the metrics already evaluated.
    if (err) return {std::nullopt, err};
    e.Metrics[i] = EvaluateSamples(m.Thresholds, samples);
  }
  return {std::move(e), {}};
}

std::pair<std::optional<models::GraphBreachInfo>, util::Error> Evaluator::CheckGraph(const models::Graph& g) const {
  if (!g.IsValid(false)) {
    util::Logf("alerter: CheckGraph: bad input");
    return {std::nullopt, dal::ErrBadInput};
  }
  return Evaluate(g);
}

util::Error Evaluator::UpdateOneGraph(std::uint64_t id) const {
  if (id == 0) {
    util::Logf("alerter: UpdateOneGraph: bad input");
    return dal::ErrBadInput;
  }
  auto [g, err] = store_->GetGraph(id);
  if (err) return err;
  if (!g) return dal::ErrNotFound;
  auto [e, eerr] = Evaluate(*g);
  if (eerr) return eerr;
  // The status is posted only after a successful evaluation; its outcome does not change the
  // returned error.
  store_->ReportStatus(*g, *e);
  return {};
}

}  // namespace alerting
