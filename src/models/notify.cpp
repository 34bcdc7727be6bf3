#include "models/notify.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "models/url.h"
#include "util/log.h"

namespace models {
namespace {

bool nameOfWebhookOk(const std::string& name) { return !name.empty() && name.size() <= 255; }

// Removes the destinations whose member (chosen by get) is present with a
// name outside names; true when one was removed.
template <class Get>
bool pruneDestinations(std::vector<NotifyDestination>* dests, const std::set<std::string>& names, Get get) {
  std::size_t before = dests->size();
  std::erase_if(*dests, [&](const NotifyDestination& d) {
    const auto& member = get(d);
    return member.has_value() && names.count(member->Name) == 0;
  });
  return dests->size() != before;
}

template <class Entries, class Key>
std::set<std::string> namesOf(const Entries& entries, Key key) {
  std::set<std::string> names;
  for (const auto& e : entries) names.insert(key(e));
  return names;
}

// The kept rules form a new list, so a book left without rules is written
// with "rules" null, as the empty book is.
void dropEmptyRules(util::json::List<NotifyRule>* rules) {
  std::erase_if(*rules, [](const NotifyRule& r) { return r.Destinations.empty(); });
  if (rules->empty()) rules->Reset();
}

}  // namespace

util::Error StoredSettingsOutcome(std::string_view key, util::Error decodeErr, bool valid) {
  if (decodeErr) {
    util::Logf("bad json in db for config key=[{}]: {}", key, decodeErr);
    return decodeErr;
  }
  if (!valid) {
    util::Logf("invalid data in db for config key=[{}]", key);
    return ErrInvalidConfigData;
  }
  return {};
}

bool MailConfigDynamic::IsValid() const {
  if (To.empty()) return false;
  for (const auto* list : {&To, &Cc}) {
    for (const MailAddress& a : *list) {
      if (a.Name.empty() && a.Address.empty()) return false;
    }
  }
  return true;
}

bool HipChatConfig::IsValid() const { return !Enabled || (!Room.empty() && !Token.empty()); }

bool HipChatConfigV2Entry::IsValid() const { return !Room.empty() && !Token.empty(); }

bool HipChatConfigV2::IsValid() const {
  return std::all_of(Entries.begin(), Entries.end(), [](const auto& e) { return e.IsValid(); });
}

bool SlackConfig::IsValid() const { return !Enabled || !URL.empty(); }

bool SlackConfigV2Entry::IsValid() const { return !Channel.empty() && !URL.empty(); }

bool SlackConfigV2::IsValid() const {
  return std::all_of(Entries.begin(), Entries.end(), [](const auto& e) { return e.IsValid(); });
}

bool PagerDutyConfig::IsValid() const { return !Enabled || !ServiceKey.empty(); }

bool VictorOpsConfig::IsValid() const {
  Url u;
  return URL.empty() || !ParseUrl(URL, &u);
}

bool PBConfig::IsValid() const { return !Enabled || !Token.empty(); }

bool WebhookConfigEntry::IsValid() const {
  Url u;
  if (ParseUrl(URL, &u)) return false;
  if (u.Scheme != "http" && u.Scheme != "https") return false;
  return nameOfWebhookOk(Name);
}

bool WebhookConfig::IsValid() const {
  return std::all_of(Entries.begin(), Entries.end(), [](const auto& e) { return e.IsValid(); });
}

std::vector<std::string> HipChatConfigV2::Names() const {
  std::vector<std::string> out;
  for (const auto& e : Entries) out.push_back(e.Room);
  return out;
}
std::vector<std::string> SlackConfigV2::Names() const {
  std::vector<std::string> out;
  for (const auto& e : Entries) out.push_back(e.Channel);
  return out;
}
std::vector<std::string> WebhookConfig::Names() const {
  std::vector<std::string> out;
  for (const auto& e : Entries) out.push_back(e.Name);
  return out;
}
void HipChatConfigV2::PruneRules(NotifyRuleBook* book) const { book->PruneHipChat(Entries); }
void SlackConfigV2::PruneRules(NotifyRuleBook* book) const { book->PruneSlack(Entries); }
void WebhookConfig::PruneRules(NotifyRuleBook* book) const { book->PruneWebhook(Entries); }


void NDEmail::FillFrom(const MailConfigDynamic& old) {
  for (const MailAddress& a : old.To) To.push_back(a.Address);
  for (const MailAddress& a : old.Cc) Cc.push_back(a.Address);
  Prefix = old.Prefix;
}

std::string NotifyDestination::Problem() const {
  int present = 0;
  std::string problem;
  // Every member, by the field list.
  auto check = [&](std::string_view, const auto& member, auto...) {
    if (!member) return;
    present++;
    problem = member->Problem();
  };
  Fields(*this, check);
  if (present == 0) return ": no notifier chosen";
  if (present > 1) return fmt::format(": {} notifiers in one destination, one is allowed", present);
  return problem;
}

std::string NDEmail::Problem() const {
  if (To.empty()) return " (e-mail): \"To\" needs at least one address";
  for (const auto& [list, name] : {std::pair{&To, "To"}, std::pair{&Cc, "Cc"}}) {
    for (const std::string& text : *list) {
      MailAddress a;
      if (util::Error e = ParseAddress(text, &a)) {
        return fmt::format(" (e-mail): \"{}\": \"{}\" is not an e-mail address", name, text);
      }
    }
  }
  return "";
}

std::string NDHipChat::Problem() const { return Name.empty() ? " (HipChat): no room chosen" : ""; }
std::string NDSlack::Problem() const { return Name.empty() ? " (Slack): no channel chosen" : ""; }
std::string NDWebhook::Problem() const {
  return nameOfWebhookOk(Name) ? "" : " (webhook): the webhook's name must have 1 to 255 bytes";
}

std::string NotifyRule::Problem() const {
  for (std::size_t i = 0; i < Sources.size(); ++i) {
    if (Sources[i].empty()) return fmt::format("source pattern {} is empty", i + 1);
  }
  for (std::size_t i = 0; i < Destinations.size(); ++i) {
    if (std::string p = Destinations[i].Problem(); !p.empty()) return fmt::format("destination {}{}", i + 1, p);
  }
  return "";
}

bool NotifyRule::PruneHipChat(const std::vector<HipChatConfigV2Entry>& entries) {
  auto names = namesOf(entries, [](const HipChatConfigV2Entry& e) { return e.Room; });
  return pruneDestinations(&Destinations, names, [](const NotifyDestination& d) -> const auto& { return d.HipChat; });
}

bool NotifyRule::PruneSlack(const std::vector<SlackConfigV2Entry>& entries) {
  auto names = namesOf(entries, [](const SlackConfigV2Entry& e) { return e.Channel; });
  return pruneDestinations(&Destinations, names, [](const NotifyDestination& d) -> const auto& { return d.Slack; });
}

bool NotifyRule::PruneWebhook(const std::vector<WebhookConfigEntry>& entries) {
  auto names = namesOf(entries, [](const WebhookConfigEntry& e) { return e.Name; });
  return pruneDestinations(&Destinations, names, [](const NotifyDestination& d) -> const auto& { return d.Webhook; });
}

std::string NotifyRuleBook::Problem() const {
  if (Version != 0) return "the version must be 0";
  for (std::size_t i = 0; i < Rules.size(); ++i) {
    if (std::string p = Rules[i].Problem(); !p.empty()) return fmt::format("rule {}, {}", i + 1, p);
  }
  return "";
}

void NotifyRuleBook::PruneHipChat(const std::vector<HipChatConfigV2Entry>& entries) {
  for (NotifyRule& r : Rules) r.PruneHipChat(entries);
  dropEmptyRules(&Rules);
}

void NotifyRuleBook::PruneSlack(const std::vector<SlackConfigV2Entry>& entries) {
  for (NotifyRule& r : Rules) r.PruneSlack(entries);
  dropEmptyRules(&Rules);
}

void NotifyRuleBook::PruneWebhook(const std::vector<WebhookConfigEntry>& entries) {
  for (NotifyRule& r : Rules) r.PruneWebhook(entries);
  dropEmptyRules(&Rules);
}

}  // namespace models
