#include "alerting/alerter.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <tuple>
#include <utility>

#include "dal/errors.h"
#include "util/duration.h"
#include "util/log.h"

namespace alerting {

Alerter::Alerter(std::shared_ptr<Evaluator> evaluator, std::shared_ptr<Router> router,
                 std::shared_ptr<util::Clock> clock, std::chrono::nanoseconds interval)
    : evaluator_(std::move(evaluator)),
      router_(std::move(router)),
      interval_(interval),
      thread_("alerter", {interval, interval, util::Periodic::Schedule::Anchor::kStart}, [this] { Run(); },
              std::move(clock)) {}

void Alerter::Start() {
  thread_.Start();
  util::Logf("alerter: started, will check for alerts every {}", util::FormatDuration(interval_));
}

void Alerter::Stop() {
  util::Logf("alerter: stop requested");
  thread_.Stop();
  util::Logf("alerter: stopped successfully");
}

models::EmailContentData Alerter::GetState() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

namespace {
// The graphs of a run are evaluated by this many threads at once: each
// evaluation waits for storage to find its series, then reads their files on
// its own thread, waiting for a series' writer when it holds samples of the
// series (under heavy intake, many do): the waits overlap.
constexpr std::size_t kReadThreads = 8;
}  // namespace

std::vector<Alerter::evaluated> Alerter::evaluateAll(const std::vector<models::Graph>& graphs) const {
  std::vector<evaluated> out(graphs.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < graphs.size(); i = next.fetch_add(1)) {
      evaluated& r = out[i];
      std::tie(r.breach, r.err) = evaluator_->Evaluate(graphs[i]);
      // The dashboard's name, needed for the snapshot when the graph breaches:
      // fetched here too; a failed lookup is tried again in the snapshot's making.
      if (!r.err && breaches(*r.breach)) {
        auto [name, nerr] = evaluator_->store().GetDashName(graphs[i].DashId);
        if (!nerr) r.dashName = std::move(name);
      }
    }
  };
  const std::size_t helpers = std::min(kReadThreads, graphs.size()) - (graphs.empty() ? 0 : 1);
  std::vector<std::jthread> threads;
  threads.reserve(helpers);
  for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back(work);
  work();
  threads.clear();  // joins
  return out;
}

bool Alerter::breaches(const models::GraphBreachInfo& e) {
  for (const models::MetricBreachInfo& m : e.Metrics) {
    if (m.Type == models::kBreachCritLB || m.Type == models::kBreachCritUB || m.Type == models::kBreachWarnLB ||
        m.Type == models::kBreachWarnUB) {
      return true;
    }
  }
  return false;
}

void Alerter::Run() {
  // Only this thread replaces the snapshot: the copy is the previous run's.
  const models::EmailContentData prev = GetState();
  Store& store = evaluator_->store();
  models::EmailContentData snap;
  auto [graphs, err] = store.GetGraphs();
  if (err) {
    util::Logf("alerter: can't get graphs, their previous alerts stay in this run");
    snap.Crits = prev.Crits;
    snap.Warns = prev.Warns;
  }
  // Evaluated in parallel; posted and listed in graph order, as read.
  std::vector<evaluated> results = evaluateAll(graphs);
  for (std::size_t i = 0; i < graphs.size(); ++i) {
    const models::Graph& g = graphs[i];
    const evaluated& r = results[i];
    if (r.err.Is(dal::ErrPatternRefused) || r.err.Is(dal::ErrPatternPending)) {
      // The error names the group, its pattern and why (the check's words, or
      // that its members are still being found).
      util::Logf("alerter: the thresholds of graph {} are not checked: {}; its previous alerts stay", g.Id, r.err);
      keepPrevious(&snap, prev, g.Id);
      continue;
    }
    if (r.err) {
      util::Logf("alerter: can't read the samples of graph {}: {}; its previous alerts stay", g.Id, r.err);
      keepPrevious(&snap, prev, g.Id);
      continue;
    }
    store.ReportStatus(g, *r.breach);
    addToEmailBreach(&snap, g, *r.breach, r.dashName);
  }
  std::vector<models::AlertDown> down;
  if (checkDown(&down)) {
    for (const models::AlertDown& d : down) {
      snap.Downs.push_back({d.Source, std::chrono::system_clock::time_point(std::chrono::seconds(d.Last))});
    }
  } else {
    snap.Downs = prev.Downs;
  }
  {
    std::lock_guard lock(mu_);
    snapshot_ = snap;
  }
  if (router_) router_->Route(snap);
}

void Alerter::keepPrevious(models::EmailContentData* snap, const models::EmailContentData& prev,
                           std::uint64_t graphId) {
  for (const models::EmailBreach& b : prev.Crits) {
    if (b.GraphId == graphId) snap->Crits.push_back(b);
  }
  for (const models::EmailBreach& b : prev.Warns) {
    if (b.GraphId == graphId) snap->Warns.push_back(b);
  }
}

void Alerter::addToEmailBreach(models::EmailContentData* snap, const models::Graph& g,
                               const models::GraphBreachInfo& e, const std::optional<std::string>& knownName) {
  std::string dashName = knownName.value_or("");
  bool haveName = knownName.has_value();
  for (std::size_t i = 0; i < e.Metrics.size() && i < g.Metrics.size(); i++) {
    const models::MetricBreachInfo& m = e.Metrics[i];
    const bool crit = m.Type == models::kBreachCritLB || m.Type == models::kBreachCritUB;
    const bool warn = m.Type == models::kBreachWarnLB || m.Type == models::kBreachWarnUB;
    if (!crit && !warn) continue;
    // Looked up once per graph; a failed lookup is tried again at the next breach.
    if (!haveName) {
      auto [name, nerr] = evaluator_->store().GetDashName(g.DashId);
      dashName = nerr ? "" : name;
      haveName = !nerr;
    }
    models::EmailBreach b{g.DashId, dashName, g.Id, g.Name, g.Metrics[i].Source, g.Metrics[i].Metric,
                          m.Value,  m.Threshold, m.Type};
    (crit ? snap->Crits : snap->Warns).push_back(std::move(b));
  }
}

bool Alerter::checkDown(std::vector<models::AlertDown>* down) {
  const auto now = evaluator_->clock().SystemNow();
  const auto cutoff = static_cast<std::uint64_t>(util::UnixSeconds(now - kLookBack));
  auto [lists, err] = evaluator_->store().UpdateAlertsDown(cutoff);
  if (err) {
    util::Logf("alerter: updating down alerts failed");
    return false;
  }
  auto holds = [](const std::vector<models::AlertDown>& list, const std::string& source) {
    for (const auto& d : list) {
      if (d.Source == source) return true;
    }
    return false;
  };
  const auto at = static_cast<std::uint64_t>(util::UnixSeconds(now));
  for (const auto& d : lists.before) {
    if (!holds(lists.after, d.Source)) evaluator_->store().ReportHistory({at, std::nullopt, {{d.Source, false}}});
  }
  for (const auto& d : lists.after) {
    if (!holds(lists.before, d.Source)) evaluator_->store().ReportHistory({cutoff, std::nullopt, {{d.Source, true}}});
  }
  *down = std::move(lists.after);
  return true;
}

}  // namespace alerting
