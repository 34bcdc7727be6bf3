// models notify: the notifier settings records and the notification rule book
// that the web API stores as JSON text in storage's configuration table and the
// alerter reads again on every run, with their checks, the pruning of the rule
// book when a service's rooms, channels or webhooks change, and the conversion
// of the older e-mail recipient settings. Plain values, each holder owns its
// copy, any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "models/mail_address.h"
#include "models/secret.h"
#include "util/json.h"

namespace models {

// Configuration-table keys of the settings ("old" ones are read only by the
// upgrade of old main databases).
inline constexpr const char* kNotifyRuleBookKey = "notifyrulebook.config";
inline constexpr const char* kMailConfigDynamicKey = "email.dynconfig";  // old
inline constexpr const char* kHipChatConfigKey = "hipchat.config";       // old
inline constexpr const char* kHipChatConfigV2Key = "hipchat.config.v2";
inline constexpr const char* kSlackConfigKey = "slack.config";  // old
inline constexpr const char* kSlackConfigV2Key = "slack.config.v2";
inline constexpr const char* kPagerDutyConfigKey = "pagerduty.config";  // old
inline constexpr const char* kPagerDutyConfigV2Key = "pagerduty.config.v2";
inline constexpr const char* kPBConfigKey = "pushbullet.config";  // old
inline constexpr const char* kPBConfigV2Key = "pushbullet.config.v2";
inline constexpr const char* kOpsGenieConfigKey = "opsgenie.config";
inline constexpr const char* kVictorOpsConfigKey = "victorops.config";
inline constexpr const char* kWebhookConfigKey = "webhook.config";

// Every settings record and rule-book part has this one check.
template <class T>
concept Validatable = requires(const T& t) {
  { t.IsValid() } -> std::same_as<bool>;
};

// A stored settings record that decodes but fails its check.
inline const util::Error ErrInvalidConfigData = util::Error::New("invalid config data");

// The outcome of reading the record stored under key: decodeErr when it did
// not decode ("bad json in db for config key=[key]: ..." logged), else
// ErrInvalidConfigData when it failed its check ("invalid data in db for
// config key=[key]" logged), else no error.
util::Error StoredSettingsOutcome(std::string_view key, util::Error decodeErr, bool valid);

// Decodes the JSON text stored under key into *out and checks it (a record
// without IsValid passes), with the lines and errors of StoredSettingsOutcome:
// the one reading of a settings record for the web layer, the alerter and the
// upgrade of old databases.
template <class T>
util::Error DecodeStoredSettings(std::string_view key, std::string_view text, T* out) {
  util::Error e = util::json::Decode(text, out);
  bool valid = true;
  if constexpr (Validatable<T>) {
    if (!e) valid = out->IsValid();
  }
  return StoredSettingsOutcome(key, std::move(e), valid);
}

struct NotifyRuleBook;

// What the table of notifiers (NotifierSettingsRecords below) says of a
// notifier besides its settings record: where the settings are stored, the
// web API's path (POST) and log tag of a change (also the name of its route),
// whether a change is checked, the log tag of
// the rule-book prune that follows a change (nullptr when none), and the
// names the pages give the settings (system settings page), the destination
// names and whether the notifier is configured (notification rules page;
// nullptr when the page shows none).
struct NotifierKindInfo {
  const char* Key;
  const char* UpdatePath;
  const char* UpdateTag;
  bool CheckOnStore;
  const char* PruneTag;
  const char* SettingsPage;
  const char* NamesPage;
  const char* EnabledPage;
};

// Old e-mail recipients; its keys are its field names.
struct MailConfigDynamic {
  util::json::List<MailAddress> To;
  util::json::List<MailAddress> Cc;
  std::string Prefix;
  bool Enabled = false;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("To", s.To);
    v("Cc", s.Cc);
    v("Prefix", s.Prefix);
    v("Enabled", s.Enabled);
  }
  // To not empty; every address of To and Cc has a Name or an Address.
  bool IsValid() const;
};

struct HipChatConfig {
  std::string Room, Prefix, Token;
  bool Enabled = false;
  std::string Server;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("room", s.Room);
    v("prefix", s.Prefix);
    v("token", s.Token);
    v("enabled", s.Enabled);
    v("server", s.Server);
  }
  bool IsValid() const;
};

struct HipChatConfigV2Entry {
  std::string Room;
  Secret Token;
  std::string Server;  // "" for the service's default host

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("room", s.Room);
    SecretField(v, "token", s.Token);
    v("server", s.Server);
  }
  bool IsValid() const;  // Room and Token set
  // A token goes only to the room and server it was stored for.
  std::pair<std::string, std::string> Key() const { return {Room, Server}; }
  friend bool operator==(const HipChatConfigV2Entry&, const HipChatConfigV2Entry&) = default;
};

struct HipChatConfigV2 {
  util::json::List<HipChatConfigV2Entry> Entries;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("entries", s.Entries);
  }
  bool IsValid() const { return Problem().empty(); }
  // The first entry that fails its check, named by its room and place, and
  // the field at fault ("HipChat room \"ops\" (entry 2): a token is needed");
  // "" when valid. MaskProblem: the first entry still holding "****" for its
  // token, in the same form. So for each settings record below.
  std::string Problem() const;
  std::string MaskProblem() const;
  static constexpr NotifierKindInfo kKind = {kHipChatConfigV2Key, "/api/v1/updatehc", "hUpdateHipChatConfig",
                                             true, "pruneHipChat", "hipChatConfig", "hipChatRooms", nullptr};
  std::vector<std::string> Names() const;  // the rooms
  void PruneRules(NotifyRuleBook* book) const;
};

struct SlackConfig {
  std::string URL, Prefix;
  bool Enabled = false;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("url", s.URL);
    v("prefix", s.Prefix);
    v("enabled", s.Enabled);
  }
  bool IsValid() const;
};

struct SlackConfigV2Entry {
  std::string Channel;
  Secret URL;  // the incoming-webhook URL

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("channel", s.Channel);
    SecretField(v, "url", s.URL);
  }
  bool IsValid() const;  // Channel and URL set
  const std::string& Key() const { return Channel; }
  friend bool operator==(const SlackConfigV2Entry&, const SlackConfigV2Entry&) = default;
};

struct SlackConfigV2 {
  util::json::List<SlackConfigV2Entry> Entries;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("entries", s.Entries);
  }
  bool IsValid() const { return Problem().empty(); }
  std::string Problem() const;
  std::string MaskProblem() const;
  static constexpr NotifierKindInfo kKind = {kSlackConfigV2Key, "/api/v1/updateslack", "hUpdateSlackConfig",
                                             true, "pruneSlack", "slackConfig", "slackChannels", nullptr};
  std::vector<std::string> Names() const;  // the channels
  void PruneRules(NotifyRuleBook* book) const;
};

struct PagerDutyConfig {
  std::string ServiceKey;
  bool Enabled = false;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("servicekey", s.ServiceKey);
    v("enabled", s.Enabled);
  }
  bool IsValid() const;
};

struct PagerDutyConfigV2 {
  Secret ServiceKey;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    SecretField(v, "servicekey", s.ServiceKey);
  }
  bool IsValid() const { return true; }
  std::string Problem() const { return ""; }
  std::string MaskProblem() const;
  static constexpr NotifierKindInfo kKind = {kPagerDutyConfigV2Key, "/api/v1/updatepd", "hUpdatePagerDutyConfig",
                                             false, nullptr, "pagerDutyConfig", nullptr, "pagerDutyEnabled"};
  bool Configured() const { return !ServiceKey.empty(); }
};

struct OpsGenieConfig {
  Secret APIKey;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    SecretField(v, "apikey", s.APIKey);
  }
  bool IsValid() const { return true; }
  std::string Problem() const { return ""; }
  std::string MaskProblem() const;
  static constexpr NotifierKindInfo kKind = {kOpsGenieConfigKey, "/api/v1/updateog", "hUpdateOpsGenieConfig",
                                             false, nullptr, "opsGenieConfig", nullptr, "opsGenieEnabled"};
  bool Configured() const { return !APIKey.empty(); }
};

struct VictorOpsConfig {
  Secret URL;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    SecretField(v, "url", s.URL);
  }
  bool IsValid() const { return Problem().empty(); }  // URL empty or parsable
  std::string Problem() const;
  std::string MaskProblem() const;
  static constexpr NotifierKindInfo kKind = {kVictorOpsConfigKey, "/api/v1/updatevo", "hUpdateVictorOpsConfig",
                                             true, nullptr, "victorOpsConfig", nullptr, "victorOpsEnabled"};
  bool Configured() const { return !URL.empty(); }
};

struct PBConfig {
  std::string Token, Prefix;
  bool Enabled = false;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("token", s.Token);
    v("prefix", s.Prefix);
    v("enabled", s.Enabled);
  }
  bool IsValid() const;
};

struct PBConfigV2 {
  Secret Token;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    SecretField(v, "token", s.Token);
  }
  bool IsValid() const { return true; }
  std::string Problem() const { return ""; }
  std::string MaskProblem() const;
  static constexpr NotifierKindInfo kKind = {kPBConfigV2Key, "/api/v1/updatepb", "hUpdatePBConfig",
                                             false, nullptr, "pbConfig", nullptr, "pushbulletEnabled"};
  bool Configured() const { return !Token.empty(); }
};

struct WebhookConfigEntry {
  std::string Name;
  Secret URL;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    SecretField(v, "url", s.URL);
  }
  // URL parses with the scheme http or https; Name 1 to 255 bytes.
  bool IsValid() const;
  const std::string& Key() const { return Name; }
  friend bool operator==(const WebhookConfigEntry&, const WebhookConfigEntry&) = default;
};

struct WebhookConfig {
  util::json::List<WebhookConfigEntry> Entries;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("entries", s.Entries);
  }
  bool IsValid() const { return Problem().empty(); }
  std::string Problem() const;
  std::string MaskProblem() const;
  static constexpr NotifierKindInfo kKind = {kWebhookConfigKey, "/api/v1/updatewebhook", "hUpdateWebhookConfig",
                                             true, "pruneWebhook", "webhookConfig", "webhookNames", "webhookEnabled"};
  std::vector<std::string> Names() const;  // the webhooks
  bool Configured() const { return !Entries.empty(); }
  void PruneRules(NotifyRuleBook* book) const;
};

// The table of notifiers that have settings of their own: every settings
// record, each describing its notifier (kKind and the members above). The
// web API's stores, the pages and the alerter's routing read the settings
// through it; in this order.
using NotifierSettingsRecords = std::tuple<HipChatConfigV2, SlackConfigV2, PagerDutyConfigV2, OpsGenieConfig,
                                           VictorOpsConfig, PBConfigV2, WebhookConfig>;

// Calls f(record) for a default record of each notifier, in the table's order.
template <class F>
void ForEachNotifierSettings(F&& f) {
  std::apply([&](auto... records) { (f(records), ...); }, NotifierSettingsRecords{});
}

// ---- rule book ----

struct NDEmail {
  util::json::List<std::string> To;
  util::json::List<std::string> Cc;
  std::string Prefix;  // put before the mail subject

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("to", s.To);
    v("cc", s.Cc);
    v("prefix", s.Prefix);
  }
  // To not empty; every entry of To and Cc is one RFC 5322 address.
  bool IsValid() const { return Problem().empty(); }
  // " (e-mail): " and the field at fault with the fault; "" when valid.
  std::string Problem() const;
  // Appends the bare addresses of old's To and Cc and takes its Prefix.
  void FillFrom(const MailConfigDynamic& old);
  friend bool operator==(const NDEmail&, const NDEmail&) = default;
};

struct NDHipChat {
  std::string Name;  // a room of HipChatConfigV2
  std::string Prefix;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("prefix", s.Prefix);
  }
  bool IsValid() const { return Problem().empty(); }
  std::string Problem() const;  // Name empty
  friend bool operator==(const NDHipChat&, const NDHipChat&) = default;
};

struct NDSlack {
  std::string Name;  // a channel of SlackConfigV2
  std::string Prefix;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("prefix", s.Prefix);
  }
  bool IsValid() const { return Problem().empty(); }
  std::string Problem() const;  // Name empty
  friend bool operator==(const NDSlack&, const NDSlack&) = default;
};

// PagerDuty, OpsGenie and VictorOps destinations: the service's settings supply everything.
struct NDPagerDuty {
  template <class S, class V>
  static void Fields(S&, V&) {}
  bool IsValid() const { return true; }
  std::string Problem() const { return ""; }
  friend bool operator==(const NDPagerDuty&, const NDPagerDuty&) = default;
};
struct NDOpsGenie {
  template <class S, class V>
  static void Fields(S&, V&) {}
  bool IsValid() const { return true; }
  std::string Problem() const { return ""; }
  friend bool operator==(const NDOpsGenie&, const NDOpsGenie&) = default;
};
struct NDVictorOps {
  template <class S, class V>
  static void Fields(S&, V&) {}
  bool IsValid() const { return true; }
  std::string Problem() const { return ""; }
  friend bool operator==(const NDVictorOps&, const NDVictorOps&) = default;
};

struct NDPushbullet {
  std::string Prefix;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("prefix", s.Prefix);
  }
  bool IsValid() const { return true; }
  std::string Problem() const { return ""; }
  friend bool operator==(const NDPushbullet&, const NDPushbullet&) = default;
};

struct NDWebhook {
  std::string Name;  // a webhook of WebhookConfig

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
  }
  bool IsValid() const { return Problem().empty(); }
  std::string Problem() const;  // Name 1 to 255 bytes
  friend bool operator==(const NDWebhook&, const NDWebhook&) = default;
};

// One destination; a valid one has exactly one member.
struct NotifyDestination {
  std::optional<NDEmail> Email;
  std::optional<NDHipChat> HipChat;
  std::optional<NDSlack> Slack;
  std::optional<NDPagerDuty> PagerDuty;
  std::optional<NDOpsGenie> OpsGenie;
  std::optional<NDVictorOps> VictorOps;
  std::optional<NDPushbullet> Pushbullet;
  std::optional<NDWebhook> Webhook;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    using util::json::kOmitEmpty;
    v("email", s.Email, kOmitEmpty);
    v("hipchat", s.HipChat, kOmitEmpty);
    v("slack", s.Slack, kOmitEmpty);
    v("pagerduty", s.PagerDuty, kOmitEmpty);
    v("opsgenie", s.OpsGenie, kOmitEmpty);
    v("victorops", s.VictorOps, kOmitEmpty);
    v("pushbullet", s.Pushbullet, kOmitEmpty);
    v("webhook", s.Webhook, kOmitEmpty);
  }
  bool IsValid() const { return Problem().empty(); }
  // What is wrong with it, to follow "destination 2": " (e-mail): " and the
  // field with its fault, or ": no notifier chosen"; "" when it is valid.
  std::string Problem() const;
  friend bool operator==(const NotifyDestination&, const NotifyDestination&) = default;
};

struct NotifyRule {
  bool Enabled = false;
  util::json::List<std::string> Sources;  // patterns on source names
  util::json::List<NotifyDestination> Destinations;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("enabled", s.Enabled);
    v("sources", s.Sources);
    v("destinations", s.Destinations);
  }
  // Every source pattern non-empty and every destination valid.
  bool IsValid() const { return Problem().empty(); }
  // The first fault, naming the pattern or destination by its place (from
  // 1): "source pattern 2 is empty", "destination 1 (e-mail): ..."; "" when valid.
  std::string Problem() const;
  // Drop the destinations of that kind whose name is not among entries; true
  // when one was dropped.
  bool PruneHipChat(const std::vector<HipChatConfigV2Entry>& entries);
  bool PruneSlack(const std::vector<SlackConfigV2Entry>& entries);
  bool PruneWebhook(const std::vector<WebhookConfigEntry>& entries);
  friend bool operator==(const NotifyRule&, const NotifyRule&) = default;
};

struct NotifyRuleBook {
  std::int64_t Version = 0;  // always 0
  util::json::List<NotifyRule> Rules;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("version", s.Version);
    v("rules", s.Rules);
  }
  // Version 0 and every rule valid.
  bool IsValid() const { return Problem().empty(); }
  // The first fault, naming the rule by its place (from 1) and then what
  // NotifyRule::Problem names: "rule 2, destination 1 (e-mail): ..."; "" when valid.
  std::string Problem() const;
  // Prune every rule, then remove the rules left without destinations.
  void PruneHipChat(const std::vector<HipChatConfigV2Entry>& entries);
  void PruneSlack(const std::vector<SlackConfigV2Entry>& entries);
  void PruneWebhook(const std::vector<WebhookConfigEntry>& entries);
  friend bool operator==(const NotifyRuleBook&, const NotifyRuleBook&) = default;
};

}  // namespace models
