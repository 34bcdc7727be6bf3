// alerting destination state: the states a rule destination keeps from run
// to run (the e-mail state, the change state and the incident state; the
// table of notifier kinds, notifiers.h, gives each kind one), and the two
// decisions the change and incident notifiers share.
//
// Routing keeps one DestState per rule and destination index; the state and
// both decisions belong to the alerter thread. Two parts are shared with
// sender threads and carry their own guards: the e-mail state (written by
// the mail sender after a successful send) and the failed-trigger list of
// the incident notifiers (filled by their senders when an event failed in a
// way that can pass, drained by the next decision).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "models/alert_snapshot.h"

namespace alerting {

struct EmailState {
  std::mutex mu;
  // Guarded by mu: 1 after a successful alert mail, 0 after a successful
  // all-clear mail; the start of the last successful send (the zero time at first).
  int userState = 0;
  std::chrono::system_clock::time_point lastSent{};

  // 1 while a send is under way; changed only by compare-and-set 0 -> 1 and store 0.
  std::atomic<std::int64_t> sendInProgress{0};
};

// The state of a change notifier: the picture last notified.
struct ChangeState {
  models::EmailContentData prevData;
};

// Events an incident notifier's senders could not deliver for a reason that
// can pass, so that the next decision triggers them again while their
// condition lasts.
class FailedTriggers {
 public:
  struct Entry {
    bool down = false;
    std::string source;            // a down event
    std::uint64_t graphKey = 0;    // a breach event
    std::uint64_t breachType = 0;  // ... and the type it was sent with
  };
  void Add(Entry e);
  std::vector<Entry> Take();

 private:
  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
};

// The state of an incident notifier.
struct IncidentState {
  // The sources down in the previous picture; absent until the first call.
  std::optional<std::map<std::string, bool>> downSources;
  // Per graph key (dashboard id << 32 | graph id) the breach type last
  // triggered; absent until the first call.
  std::optional<std::map<std::uint64_t, std::uint64_t>> alertingGraphs;
  std::shared_ptr<FailedTriggers> failed = std::make_shared<FailedTriggers>();
};

// The e-mail state of a destination, shared with its mail sender.
struct EmailDestState {
  std::shared_ptr<EmailState> shared = std::make_shared<EmailState>();
};

// ---- The change decision (the change notifiers) ----

// The difference between the previous picture and data when it shows a
// change, after which data becomes the previous picture (before the send and
// whatever its outcome); nullopt, with the state untouched, when nothing changed.
std::optional<models::EmailContentDataDiff> DecideChange(const models::EmailContentData& data, ChangeState& state);

// ---- The incident decision (the incident notifiers) ----

// What became of one event.
enum class Delivery {
  kDelivered,
  // Not delivered for a reason that can pass (no connection, a time-out, an
  // answer of 5xx or 429, ...): triggered again while its condition lasts.
  kFailed,
  // Refused by the service (a 4xx answer other than 429): sending it again
  // would be refused again, so it counts as sent until its condition changes.
  kRefused,
};
// The delivery of an event the service answered with status, given the
// statuses that mean delivered.
Delivery DeliveryOf(long status, bool delivered);

// Handed to an event sender; the sender reports what became of the event,
// from any thread.
class TriggerOutcome {
 public:
  TriggerOutcome(std::shared_ptr<FailedTriggers> sink, FailedTriggers::Entry entry)
      : sink_(std::move(sink)), entry_(std::move(entry)) {}
  void Report(Delivery d) const {
    if (d == Delivery::kFailed) Failed();
  }
  void Failed() const { sink_->Add(entry_); }

 private:
  std::shared_ptr<FailedTriggers> sink_;
  FailedTriggers::Entry entry_;
};

using TriggerDown =
    std::function<void(const std::string& source, std::chrono::system_clock::time_point since, TriggerOutcome)>;
using TriggerBreach = std::function<void(const models::EmailBreach& breach, TriggerOutcome)>;

// The graph key of a breach.
std::uint64_t GraphKey(const models::EmailBreach& b);

// Triggers every source newly down and every graph that newly entered a
// breach or whose worst breach type changed (critical before warning, then
// list order), with one event for each of the graph's breaches of that type,
// and records the picture. Events reported failed since the
// previous call are forgotten first, so they are triggered again when their
// condition lasts. Nothing is ever resolved.
void DecideIncidents(const models::EmailContentData& data, IncidentState& state, const TriggerDown& down,
                     const TriggerBreach& breach);

}  // namespace alerting
