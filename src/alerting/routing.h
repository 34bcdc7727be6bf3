// alerting routing: the last step of every alerter run. Reads the
// notification rule book and every notifier's settings again from storage's
// configuration table, filters the run's alert snapshot by each enabled
// rule's source patterns and hands the rule's share to each of its
// destinations' notifiers through the table of notifier kinds
// (notifiers.h), with a state per rule and destination that lives as long as
// the process.
//
// Route runs on the alerter thread only, one run at a time; the state map
// and the notifiers' decisions need no lock for that reason. The notifiers
// send from threads of their own (notifiers.h).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "alerting/notifiers.h"
#include "alerting/store.h"
#include "models/alert_snapshot.h"
#include "models/notify.h"

namespace alerting {

// The snapshot's entries whose source matches one of the patterns (the
// downs by their source, the breaches by the breach's source), in order.
models::EmailContentData FilterOut(const models::EmailContentData& data, const std::vector<std::string>& patterns);
// Whether the name matches one of the patterns; a malformed pattern logs
// "bad pattern in notification rule: %s" and is skipped.
bool DoesMatch(const std::string& name, const std::vector<std::string>& patterns);
// The destination state key: the rule's JSON text and the destination's index.
std::string MakeKey(const std::string& ruleJson, std::size_t index);

class Router {
 public:
  Router(std::shared_ptr<Store> store, std::shared_ptr<Notifiers> notifiers);

  // Routes one run's snapshot. When a settings key cannot be read, does not
  // decode or fails its check, nothing is routed in this run.
  void Route(const models::EmailContentData& snapshot);

 private:
  // The settings of one run.
  struct Settings {
    models::NotifyRuleBook rules;
    models::NotifierSettingsRecords notifiers;  // each notifier's, by the table of notifiers
  };
  util::Error readSettings(Settings* s);
  void dispatch(const models::NotifyDestination& dest, const Settings& s, const models::EmailContentData& data,
                DestState& state);
  // Serves the destination's member of the kind, when set.
  template <class Kind>
  void serve(const models::NotifyDestination& dest, const Settings& s, const models::EmailContentData& data,
             typename Kind::State& state);

  const std::shared_ptr<Store> store_;
  const std::shared_ptr<Notifiers> notifiers_;
  // Destination state key -> state; entries are never removed.
  std::map<std::string, DestState> states_;
};

}  // namespace alerting
