#include "apis/store/settings_store.h"

#include <set>

#include "apis/store/secrets.h"
#include "apis/store/settings.h"
#include "dal/config.h"
#include "dal/dal.h"
#include "dal/main_db.h"

namespace apis {
namespace {

// How one channel's settings are stored: key, log tag, whether the record's
// check runs first, and the rule-book prune that follows.
template <class T>
struct channel;

template <>
struct channel<models::HipChatConfigV2> {
  static constexpr const char* key = models::kHipChatConfigV2Key;
  static constexpr const char* tag = "hUpdateHipChatConfig";
  static constexpr bool check = true;
  static constexpr const char* pruneTag = "pruneHipChat";
  static void prune(models::NotifyRuleBook& b, const models::HipChatConfigV2& c) { b.PruneHipChat(c.Entries); }
};
template <>
struct channel<models::SlackConfigV2> {
  static constexpr const char* key = models::kSlackConfigV2Key;
  static constexpr const char* tag = "hUpdateSlackConfig";
  static constexpr bool check = true;
  static constexpr const char* pruneTag = "pruneSlack";
  static void prune(models::NotifyRuleBook& b, const models::SlackConfigV2& c) { b.PruneSlack(c.Entries); }
};
template <>
struct channel<models::WebhookConfig> {
  static constexpr const char* key = models::kWebhookConfigKey;
  static constexpr const char* tag = "hUpdateWebhookConfig";
  static constexpr bool check = true;
  static constexpr const char* pruneTag = "pruneWebhook";
  static void prune(models::NotifyRuleBook& b, const models::WebhookConfig& c) { b.PruneWebhook(c.Entries); }
};
template <>
struct channel<models::VictorOpsConfig> {
  static constexpr const char* key = models::kVictorOpsConfigKey;
  static constexpr const char* tag = "hUpdateVictorOpsConfig";
  static constexpr bool check = true;
  static constexpr const char* pruneTag = nullptr;
  static void prune(models::NotifyRuleBook&, const models::VictorOpsConfig&) {}
};
template <>
struct channel<models::PagerDutyConfigV2> {
  static constexpr const char* key = models::kPagerDutyConfigV2Key;
  static constexpr const char* tag = "hUpdatePagerDutyConfig";
  static constexpr bool check = false;
  static constexpr const char* pruneTag = nullptr;
  static void prune(models::NotifyRuleBook&, const models::PagerDutyConfigV2&) {}
};
template <>
struct channel<models::OpsGenieConfig> {
  static constexpr const char* key = models::kOpsGenieConfigKey;
  static constexpr const char* tag = "hUpdateOpsGenieConfig";
  static constexpr bool check = false;
  static constexpr const char* pruneTag = nullptr;
  static void prune(models::NotifyRuleBook&, const models::OpsGenieConfig&) {}
};
template <>
struct channel<models::PBConfigV2> {
  static constexpr const char* key = models::kPBConfigV2Key;
  static constexpr const char* tag = "hUpdatePBConfig";
  static constexpr bool check = false;
  static constexpr const char* pruneTag = nullptr;
  static void prune(models::NotifyRuleBook&, const models::PBConfigV2&) {}
};

template <class T>
SettingsOutcome storeOnStorage(dal::MainDB& db, T& c) {
  using C = channel<T>;
  T stored;
  if (decodeStoredConfig(C::key, db.Config().ConfigGet(C::key), &stored)) stored = T{};
  if (!KeepStoredSecrets(&c, stored)) return SettingsOutcome::kBadInput;
  if (C::check && !c.IsValid()) return SettingsOutcome::kBadInput;
  auto [text, encErr] = makeJson(C::tag, c);
  if (encErr) return SettingsOutcome::kJsonError;
  if (db.Config().ConfigSet(C::key, text)) return SettingsOutcome::kDatabaseError;
  if (C::pruneTag == nullptr) return SettingsOutcome::kOK;

  models::NotifyRuleBook book;
  if (decodeStoredConfig(models::kNotifyRuleBookKey, db.Config().ConfigGet(models::kNotifyRuleBookKey), &book)) {
    return SettingsOutcome::kDatabaseError;
  }
  C::prune(book, c);
  auto [bookText, bookErr] = makeJson(C::pruneTag, book);
  if (bookErr) return SettingsOutcome::kDatabaseError;
  if (db.Config().ConfigSet(models::kNotifyRuleBookKey, bookText)) return SettingsOutcome::kDatabaseError;
  return SettingsOutcome::kOK;
}

template <class T>
SettingsOutcome store(T c) {
  auto [outcome, err] = dal::PostAndWait([&](dal::MainDB& db) {
    return std::pair<SettingsOutcome, util::Error>{storeOnStorage(db, c), {}};
  });
  return err ? SettingsOutcome::kDatabaseError : outcome;
}

}  // namespace

SettingsOutcome storeChannelSettings(models::HipChatConfigV2 c) { return store(std::move(c)); }
SettingsOutcome storeChannelSettings(models::SlackConfigV2 c) { return store(std::move(c)); }
SettingsOutcome storeChannelSettings(models::WebhookConfig c) { return store(std::move(c)); }
SettingsOutcome storeChannelSettings(models::VictorOpsConfig c) { return store(std::move(c)); }
SettingsOutcome storeChannelSettings(models::PagerDutyConfigV2 c) { return store(std::move(c)); }
SettingsOutcome storeChannelSettings(models::OpsGenieConfig c) { return store(std::move(c)); }
SettingsOutcome storeChannelSettings(models::PBConfigV2 c) { return store(std::move(c)); }

SettingsOutcome storeRuleBook(const models::NotifyRuleBook& book) {
  auto [outcome, err] = dal::PostAndWait([&](dal::MainDB& db) {
    auto result = [](SettingsOutcome o) { return std::pair<SettingsOutcome, util::Error>{o, {}}; };
    models::HipChatConfigV2 hipchat;
    if (decodeStoredConfig(models::kHipChatConfigV2Key, db.Config().ConfigGet(models::kHipChatConfigV2Key), &hipchat)) {
      return result(SettingsOutcome::kDatabaseError);
    }
    models::SlackConfigV2 slack;
    if (decodeStoredConfig(models::kSlackConfigV2Key, db.Config().ConfigGet(models::kSlackConfigV2Key), &slack)) {
      return result(SettingsOutcome::kDatabaseError);
    }
    std::set<std::string> rooms, channels;
    for (const auto& e : hipchat.Entries) rooms.insert(e.Room);
    for (const auto& e : slack.Entries) channels.insert(e.Channel);
    for (const models::NotifyRule& rule : book.Rules) {
      for (const models::NotifyDestination& d : rule.Destinations) {
        if (d.HipChat && !rooms.count(d.HipChat->Name)) return result(SettingsOutcome::kBadInput);
        if (d.Slack && !channels.count(d.Slack->Name)) return result(SettingsOutcome::kBadInput);
      }
    }
    auto [text, encErr] = makeJson("hUpdateNotifConfig", book);
    if (encErr) return result(SettingsOutcome::kJsonError);
    if (db.Config().ConfigSet(models::kNotifyRuleBookKey, text)) return result(SettingsOutcome::kDatabaseError);
    return result(SettingsOutcome::kOK);
  });
  return err ? SettingsOutcome::kDatabaseError : outcome;
}

}  // namespace apis
