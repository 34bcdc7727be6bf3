#include "apis/store/settings_store.h"

#include <fmt/format.h>

#include <set>
#include <string>

#include "apis/store/secrets.h"
#include "apis/store/settings.h"
#include "dal/config.h"
#include "dal/dal.h"
#include "dal/main_db.h"

namespace apis {

SettingsResult storeRuleBook(const dal::Queues& storage, const models::NotifyRuleBook& book) {
  return settings_detail::onStorage(storage, [&](dal::MainDB& db) -> SettingsResult {
    models::HipChatConfigV2 hipchat;
    if (DecodeStoredConfig(models::kHipChatConfigV2Key, db.Config().ConfigGet(models::kHipChatConfigV2Key), &hipchat)) {
      return {SettingsOutcome::kDatabaseError, {}};
    }
    models::SlackConfigV2 slack;
    if (DecodeStoredConfig(models::kSlackConfigV2Key, db.Config().ConfigGet(models::kSlackConfigV2Key), &slack)) {
      return {SettingsOutcome::kDatabaseError, {}};
    }
    std::set<std::string> rooms, channels;
    for (const auto& e : hipchat.Entries) rooms.insert(e.Room);
    for (const auto& e : slack.Entries) channels.insert(e.Channel);
    auto refuse = [&](std::size_t rule, std::size_t dest, std::string what) -> SettingsResult {
      return {SettingsOutcome::kBadInput, fmt::format("rule {}, destination {} {}", rule + 1, dest + 1, what)};
    };
    for (std::size_t i = 0; i < book.Rules.size(); ++i) {
      const auto& dests = book.Rules[i].Destinations;
      for (std::size_t j = 0; j < dests.size(); ++j) {
        const models::NotifyDestination& d = dests[j];
        if (d.HipChat && !rooms.count(d.HipChat->Name)) {
          return refuse(i, j, fmt::format("(HipChat): no room \"{}\" is set up", d.HipChat->Name));
        }
        if (d.Slack && !channels.count(d.Slack->Name)) {
          return refuse(i, j, fmt::format("(Slack): no channel \"{}\" is set up", d.Slack->Name));
        }
      }
    }
    auto [text, encErr] = MakeJson("hUpdateNotifConfig", book);
    if (encErr) return {SettingsOutcome::kJsonError, {}};
    if (db.Config().ConfigSet(models::kNotifyRuleBookKey, text)) return {SettingsOutcome::kDatabaseError, {}};
    return {};
  });
}

}  // namespace apis
