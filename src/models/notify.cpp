/*
 * Checks and tidies the notifier settings and the notification rule book. IsValid methods answer
 * yes or no, Problem methods give the first fault as a sentence, and MaskProblem methods name the
 * first secret still holding the "****" mask. Problem texts nest: a destination's text starts with
 * ": " or " (kind): " so a rule can put "destination N" before it, and the book then puts "rule N,
 * " before that. The PruneRules methods hand a config's entries to the book, which drops
 * destinations naming a room, channel or webhook no longer listed, then drops rules left without
 * destinations.
 */
#include "models/notify.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "models/url.h"
#include "util/log.h"

namespace models {
namespace {

// Webhook names are 1 to 255 bytes, counted as bytes, not characters.
bool nameOfWebhookOk(const std::string& name) { return !name.empty() && name.size() <= 255; }

// Removes the destinations whose member (chosen by get) is present with a
// name outside names; true when one was removed.
template <class Get>
bool pruneDestinations(std::vector<NotifyDestination>* dests, const std::set<std::string>& names, Get get) {
  // Destinations of other notifier kinds have the member unset and are kept.
  std::size_t before = dests->size();
  std::erase_if(*dests, [&](const NotifyDestination& d) {
    const auto& member = get(d);
    return member.has_value() && names.count(member->Name) == 0;
  });
  return dests->size() != before;
}

// Collects key(e) of every entry into a set, so duplicate names collapse and lookups match exact
// strings.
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

// The words of the settings of the notifiers with entries: an entry named by
// its name (when it has one) and its place in the list, from 1.
std::string entryName(const char* kind, const char* noun, const std::string& name, std::size_t i) {
  // ("Slack", "channel", "ops", 2) gives Slack channel "ops" (entry 3); an empty name gives Slack
  // entry 3, and an empty noun drops the extra space, as in webhook "x" (entry 1).
  if (name.empty()) return fmt::format("{} entry {}", kind, i + 1);
  return fmt::format("{}{}{} \"{}\" (entry {})", kind, *noun ? " " : "", noun, name, i + 1);
}

// The first entry that still holds "****" for its secret: named, with the
// words of what that "****" stands for; "" when none does.
template <class Entries, class Name>
std::string entryMaskProblem(const Entries& entries, Name name, const char* kind, const char* noun,
                             const char* words) {
  for (std::size_t i = 0; i < entries.size(); i++) {
    // Only the first masked entry is named, with its 1-based place.
    if (HoldsSecretMask(entries[i])) return entryName(kind, noun, name(entries[i]), i) + ": " + words;
  }
  return "";
}

}  // namespace

util::Error StoredSettingsOutcome(std::string_view key, util::Error decodeErr, bool valid) {
  // A decode error wins over validity and is returned as it is; only a decoded but invalid value
  // gets ErrInvalidConfigData, and both are logged with the key.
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
  // At least one To address is needed, and an entry in To or Cc with neither name nor address
  // makes the whole config invalid.
  if (To.empty()) return false;
  for (const auto* list : {&To, &Cc}) {
    for (const MailAddress& a : *list) {
      if (a.Name.empty() && a.Address.empty()) return false;
    }
  }
  return true;
}

// These single-destination configs are valid when disabled, whatever their fields hold.
bool HipChatConfig::IsValid() const { return !Enabled || (!Room.empty() && !Token.empty()); }

bool HipChatConfigV2Entry::IsValid() const { return !Room.empty() && !Token.empty(); }

bool SlackConfig::IsValid() const { return !Enabled || !URL.empty(); }

bool SlackConfigV2Entry::IsValid() const { return !Channel.empty() && !URL.empty(); }

bool PagerDutyConfig::IsValid() const { return !Enabled || !ServiceKey.empty(); }

std::string VictorOpsConfig::Problem() const {
  Url u;
  // An empty URL is no problem, and a URL that ParseUrl accepts passes too, so only a nonempty URL
  // that fails to parse gets the message.
  if (URL.empty() || !ParseUrl(URL, &u)) return "";
  return "the REST endpoint URL does not parse as a URL";
}

bool PBConfig::IsValid() const { return !Enabled || !Token.empty(); }

bool WebhookConfigEntry::IsValid() const {
  Url u;
  // ParseUrl's error is truthy on failure.
  if (ParseUrl(URL, &u)) return false;
  if (u.Scheme != "http" && u.Scheme != "https") return false;
  return nameOfWebhookOk(Name);
}

std::string HipChatConfigV2::Problem() const {
  for (std::size_t i = 0; i < Entries.size(); i++) {
    const HipChatConfigV2Entry& e = Entries[i];
    // An entry without a room can only be named by its place.
    if (e.Room.empty()) return entryName("HipChat", "room", "", i) + ": a room is needed";
    if (e.Token.empty()) return entryName("HipChat", "room", e.Room, i) + ": a token is needed";
  }
  return "";
}

std::string HipChatConfigV2::MaskProblem() const {
  return entryMaskProblem(
      Entries, [](const HipChatConfigV2Entry& e) { return e.Room; }, "HipChat", "room",
      "the token \"****\" stands for no token stored for this room on this server: type the token");
}

std::string SlackConfigV2::Problem() const {
  for (std::size_t i = 0; i < Entries.size(); i++) {
    const SlackConfigV2Entry& e = Entries[i];
    if (e.Channel.empty()) return entryName("Slack", "channel", "", i) + ": a channel is needed";
    if (e.URL.empty()) return entryName("Slack", "channel", e.Channel, i) + ": an incoming webhook URL is needed";
  }
  return "";
}

std::string SlackConfigV2::MaskProblem() const {
  return entryMaskProblem(
      Entries, [](const SlackConfigV2Entry& e) { return e.Channel; }, "Slack", "channel",
      "the incoming webhook URL \"****\" stands for no URL stored for this channel: type the URL");
}

std::string WebhookConfig::Problem() const {
  for (std::size_t i = 0; i < Entries.size(); i++) {
    const WebhookConfigEntry& e = Entries[i];
    // The name is checked first so the second message can quote it; by then IsValid can fail only
    // on the URL.
    if (!nameOfWebhookOk(e.Name)) {
      return entryName("webhook", "", "", i) + ": a name of 1 to 255 bytes is needed";
    }
    // The URL is never quoted: it may hold a key.
    if (!e.IsValid()) return entryName("webhook", "", e.Name, i) + ": the URL must be an http or https URL";
  }
  return "";
}

std::string WebhookConfig::MaskProblem() const {
  return entryMaskProblem(
      Entries, [](const WebhookConfigEntry& e) { return e.Name; }, "webhook", "",
      "the URL \"****\" stands for no URL stored for this webhook: type the URL");
}

std::string PagerDutyConfigV2::MaskProblem() const {
  return HoldsSecretMask(*this) ? "the service key \"****\" stands for no stored service key: type the key" : "";
}
std::string OpsGenieConfig::MaskProblem() const {
  return HoldsSecretMask(*this) ? "the API key \"****\" stands for no stored API key: type the key" : "";
}
std::string VictorOpsConfig::MaskProblem() const {
  return HoldsSecretMask(*this) ? "the REST endpoint URL \"****\" stands for no stored URL: type the URL" : "";
}
std::string PBConfigV2::MaskProblem() const {
  return HoldsSecretMask(*this) ? "the access token \"****\" stands for no stored token: type the token" : "";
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

// Only the addresses are carried over, with names dropped, and they are appended to the lists
// rather than replacing them.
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
    // A member counts when it is set; problem keeps the text of the last set member, which is used
    // only when exactly one is set.
    if (!member) return;
    present++;
    problem = member->Problem();
  };
  Fields(*this, check);
  // The leading ": " joins onto "destination N" in NotifyRule::Problem.
  if (present == 0) return ": no notifier chosen";
  if (present > 1) return fmt::format(": {} notifiers in one destination, one is allowed", present);
  return problem;
}

std::string NDEmail::Problem() const {
  if (To.empty()) return " (e-mail): \"To\" needs at least one address";
  // To is checked before Cc, and the first bad address stops the check, giving e.g.  (e-mail):
  // "To": "x" is not an e-mail address: it has no "@".
  for (const auto& [list, name] : {std::pair{&To, "To"}, std::pair{&Cc, "Cc"}}) {
    for (const std::string& text : *list) {
      if (std::string p = AddressProblem(text); !p.empty()) return fmt::format(" (e-mail): \"{}\": {}", name, p);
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
  // Places are 1-based; sources are checked before destinations, so an empty pattern is reported
  // even when a destination is also wrong.
  for (std::size_t i = 0; i < Sources.size(); ++i) {
    if (Sources[i].empty()) return fmt::format("source pattern {} is empty", i + 1);
  }
  for (std::size_t i = 0; i < Destinations.size(); ++i) {
    // This gives e.g. "destination 2 (Slack): no channel chosen", which the book then prefixes as
    // "rule 1, ...".
    if (std::string p = Destinations[i].Problem(); !p.empty()) return fmt::format("destination {}{}", i + 1, p);
  }
  return "";
}

bool NotifyRule::PruneHipChat(const std::vector<HipChatConfigV2Entry>& entries) {
  auto names = namesOf(entries, [](const HipChatConfigV2Entry& e) { return e.Room; });
  // The getter returns a reference to the destination's own member, so the set check and the name
  // lookup read that field.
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
  // Version 0 is the only one accepted.
  if (Version != 0) return "the version must be 0";
  for (std::size_t i = 0; i < Rules.size(); ++i) {
    if (std::string p = Rules[i].Problem(); !p.empty()) return fmt::format("rule {}, {}", i + 1, p);
  }
  return "";
}

void NotifyRuleBook::PruneHipChat(const std::vector<HipChatConfigV2Entry>& entries) {
  // Each rule is pruned first; dropEmptyRules then removes rules without destinations, including
  // any that had none before pruning.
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
