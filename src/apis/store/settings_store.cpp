#include "apis/store/settings_store.h"

#include <set>

#include "apis/store/secrets.h"
#include "apis/store/settings.h"
#include "dal/config.h"
#include "dal/dal.h"
#include "dal/main_db.h"

namespace apis {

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
