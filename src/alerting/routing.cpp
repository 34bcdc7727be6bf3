/*
 * Routes one run's alert snapshot to the notifiers named by the stored rule book. It reads the
 * rule book and then each notifier's settings record, and it stops at the first failed read. For
 * each enabled rule it keeps only the entries whose source matches the rule's patterns and hands
 * that share to each destination of the rule. A destination is served by every kind of the
 * NotifierKinds table that it sets, using a state kept in states_. A compile-time check ties each
 * settings record type to exactly one kind.
 */
#include "alerting/routing.h"

#include <tuple>
#include <type_traits>
#include <utility>

#include "alerting/glob.h"
#include "alerting/notifiers.h"
#include "dal/errors.h"
#include "util/json.h"
#include "util/log.h"

namespace alerting {
namespace {

// Reads one settings key into rec: a key never stored leaves rec empty; a
// read error ends routing without a line of its own.
template <class T>
util::Error configGetCheck(Store& store, const char* key, T* rec) {
  auto [value, err] = store.ConfigGet(key);
  // A key that was never written is not an error: rec keeps its default value.
  if (err == dal::ErrNotFound) return {};
  if (err) return err;
  return models::DecodeStoredSettings(key, value, rec);
}

// The number of kinds of the table whose settings record is T.
template <class T, class... Kind>
constexpr int kindsWithSettings(std::tuple<Kind...>*) {
  // Adds one per kind whose Settings is T. With kinds using A, B and A, T = A gives 2, which fails
  // the check below.
  return (0 + ... + std::is_same_v<typename Kind::Settings, T>);
}

// Every notifier with settings is served by exactly one kind.
template <class... Record>
constexpr bool everyRecordHasOneKind(std::tuple<Record...>*) {
  return ((kindsWithSettings<Record>(static_cast<NotifierKinds*>(nullptr)) == 1) && ...);
}
static_assert(everyRecordHasOneKind(static_cast<models::NotifierSettingsRecords*>(nullptr)),
              "every settings record of models::NotifierSettingsRecords needs one kind in alerting::NotifierKinds");

// The run's settings of the kind.
template <class Kind>
const typename Kind::Settings& settingsOf(const models::NotifierSettingsRecords& records) {
  // Kinds with NoSettings get a shared empty static. The others are fetched from the tuple by
  // type, which compiles only when that type occurs once in the records tuple.
  if constexpr (std::is_same_v<typename Kind::Settings, NoSettings>) {
    static const NoSettings none;
    return none;
  } else {
    return std::get<typename Kind::Settings>(records);
  }
}

}  // namespace

bool DoesMatch(const std::string& name, const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) {
    bool matched = false;
    // A nonzero return from GlobMatch marks a malformed pattern, which is skipped. An empty
    // pattern list matches nothing.
    if (GlobMatch(p, name, &matched)) {
      util::Logf("bad pattern in notification rule: {}", p);
      continue;
    }
    if (matched) return true;
  }
  return false;
}

models::EmailContentData FilterOut(const models::EmailContentData& data, const std::vector<std::string>& patterns) {
  // Only the three lists are copied, so a rule with no source patterns gets an empty share.
  models::EmailContentData out;
  for (const auto& d : data.Downs) {
    if (DoesMatch(d.Source, patterns)) out.Downs.push_back(d);
  }
  for (const auto& b : data.Crits) {
    if (DoesMatch(b.Source, patterns)) out.Crits.push_back(b);
  }
  for (const auto& b : data.Warns) {
    if (DoesMatch(b.Source, patterns)) out.Warns.push_back(b);
  }
  return out;
}

// The parts are joined with no separator. When a rule's JSON text changes, its destinations get
// fresh state.
std::string MakeKey(const std::string& ruleJson, std::size_t index) { return ruleJson + std::to_string(index); }

template <class Kind>
void Router::serve(const models::NotifyDestination& dest, const Settings& s, const models::EmailContentData& data,
                   typename Kind::State& state) {
  const auto& member = dest.*Kind::kDest;
  if (member) Kind::Route(*notifiers_, data, *member, settingsOf<Kind>(s.notifiers), state);
}

Router::Router(std::shared_ptr<Store> store, std::shared_ptr<Notifiers> notifiers)
    : store_(std::move(store)), notifiers_(std::move(notifiers)) {}

util::Error Router::readSettings(Settings* s) {
  Store& st = *store_;
  if (util::Error e = configGetCheck(st, models::kNotifyRuleBookKey, &s->rules)) return e;
  util::Error err;
  // Once err is set, the later records are not read, so the first failure is the one returned.
  std::apply([&](auto&... rec) { ((err = err ? err : configGetCheck(st, rec.kKind.Key, &rec)), ...); }, s->notifiers);
  return err;
}

void Router::Route(const models::EmailContentData& snapshot) {
  Settings s;
  if (readSettings(&s)) return;
  for (const models::NotifyRule& rule : s.rules.Rules) {
    if (!rule.Enabled) continue;
    std::string ruleJson;
    if (util::Error e = util::json::Encode(rule, &ruleJson)) {
      util::Logf("warning: marshal of rule failed: {}", e);
      // With an empty text the key is the bare index, so every rule whose encoding failed shares
      // the same keys.
      ruleJson.clear();
    }
    const models::EmailContentData data = FilterOut(snapshot, rule.Sources);
    for (std::size_t i = 0; i < rule.Destinations.size(); i++) {
      // operator[] creates a default state the first time a key is seen.
      DestState& state = states_[MakeKey(ruleJson, i)];
      dispatch(rule.Destinations[i], s, data, state);
    }
  }
}

// Every kind set in the destination is served, in the table's order, each
// with its own state; a valid destination holds exactly one.
void Router::dispatch(const models::NotifyDestination& dest, const Settings& s, const models::EmailContentData& data,
                      DestState& state) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (serve<std::tuple_element_t<I, NotifierKinds>>(dest, s, data, std::get<I>(state)), ...);
  }(std::make_index_sequence<std::tuple_size_v<NotifierKinds>>());
}

}  // namespace alerting
