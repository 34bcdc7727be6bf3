#include "alerting/dest_state.h"

namespace alerting {

void FailedTriggers::Add(Entry e) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(e));
}

std::vector<FailedTriggers::Entry> FailedTriggers::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(entries_, {});
}

std::optional<models::EmailContentDataDiff> DecideChange(const models::EmailContentData& data, ChangeState& state) {
  models::EmailContentDataDiff diff = models::DiffEmailContentData(state.prevData, data);
  if (diff.NoChange) return std::nullopt;
  state.prevData = data;
  return diff;
}

Delivery DeliveryOf(long status, bool delivered) {
  if (delivered) return Delivery::kDelivered;
  if (status >= 400 && status <= 499 && status != 429) return Delivery::kRefused;
  return Delivery::kFailed;
}

std::uint64_t GraphKey(const models::EmailBreach& b) { return (b.DashId << 32) | b.GraphId; }

void DecideIncidents(const models::EmailContentData& data, IncidentState& state, const TriggerDown& down,
                     const TriggerBreach& breach) {
  if (!state.downSources) state.downSources.emplace();
  if (!state.alertingGraphs) state.alertingGraphs.emplace();

  for (const FailedTriggers::Entry& f : state.failed->Take()) {
    if (f.down) {
      state.downSources->erase(f.source);
      continue;
    }
    auto it = state.alertingGraphs->find(f.graphKey);
    if (it != state.alertingGraphs->end() && it->second == f.breachType) state.alertingGraphs->erase(it);
  }

  std::map<std::string, bool> downs;
  for (const models::EmailDown& d : data.Downs) {
    if (!state.downSources->count(d.Source)) {
      down(d.Source, d.Since, TriggerOutcome(state.failed, {true, d.Source, 0, 0}));
    }
    downs[d.Source] = true;
  }
  state.downSources = std::move(downs);

  // A graph's worst type is the type of its first breach met, since the
  // criticals come first. When it differs from the one recorded in the
  // previous run, every breach of that type is triggered (two metrics of one
  // graph in the same type both are); breaches of a milder type are not, so
  // a graph with breaches of two types is not triggered again on every run.
  std::map<std::uint64_t, std::uint64_t> graphs;
  for (const auto* list : {&data.Crits, &data.Warns}) {
    for (const models::EmailBreach& b : *list) {
      const std::uint64_t key = GraphKey(b);
      const std::uint64_t worst = graphs.emplace(key, b.BreachType).first->second;
      if (b.BreachType != worst) continue;
      auto prev = state.alertingGraphs->find(key);
      if (prev == state.alertingGraphs->end() || prev->second != b.BreachType) {
        breach(b, TriggerOutcome(state.failed, {false, "", key, b.BreachType}));
      }
    }
  }
  state.alertingGraphs = std::move(graphs);
}

}  // namespace alerting
