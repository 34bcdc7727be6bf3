/*
 * Stores the notification rule book in one storage request. It reads the stored settings of each
 * notifier kind whose destinations must name a configured entry. It then checks every destination
 * of every rule against those names, and only then encodes the book and writes it under its key.
 * The read, the check and the write share one storage call, so no other change of those settings
 * can fall between them.
 */
#include "apis/store/settings_store.h"

#include <fmt/format.h>

#include <array>
#include <set>
#include <string>

#include "alerting/notifiers.h"
#include "apis/store/secrets.h"
#include "apis/store/settings.h"
#include "dal/config.h"
#include "dal/dal.h"
#include "dal/main_db.h"

namespace apis {

SettingsResult storeRuleBook(const dal::Queues& storage, const models::NotifyRuleBook& book) {
  return settings_detail::onStorage(storage, [&](dal::MainDB& db) -> SettingsResult {
    // The configured names of each kind whose destinations must name one,
    // read in the table's order; a kind without the check keeps none.
    std::array<std::set<std::string>, std::tuple_size_v<alerting::NotifierKinds>> names;
    // Set false by the first kind whose stored settings fail to decode, and later kinds are then
    // skipped. The book is then refused as a database error rather than checked against part of
    // the names.
    bool readable = true;
    alerting::ForEachNotifierKind([&](auto index, auto kind) {
      using Kind = decltype(kind);
      if constexpr (alerting::ChecksBookNames<Kind>) {
        constexpr models::NotifierKindInfo info = Kind::Settings::kKind;
        typename Kind::Settings settings;
        if (!readable || DecodeStoredConfig(info.Key, db.Config().ConfigGet(info.Key), &settings)) {
          readable = false;
          return;
        }
        for (std::string& name : settings.Names()) names[index].insert(std::move(name));
      }
    });
    if (!readable) {
      return {SettingsOutcome::kDatabaseError,
              "the stored settings of HipChat rooms, Slack channels or webhooks, which the rules' destinations must "
              "name, could not be read (the server log names them)"};
    }
    for (std::size_t i = 0; i < book.Rules.size(); ++i) {
      const auto& dests = book.Rules[i].Destinations;
      for (std::size_t j = 0; j < dests.size(); ++j) {
        std::string unknown;
        alerting::ForEachNotifierKind([&](auto index, auto kind) {
          using Kind = decltype(kind);
          if constexpr (alerting::ChecksBookNames<Kind>) {
            const auto& member = dests[j].*Kind::kDest;
            // Only the first unknown name of a destination is kept: once unknown is set, later
            // kinds are not looked at. A destination that leaves a kind's member empty is not
            // checked for that kind.
            if (unknown.empty() && member && !names[index].count(member->Name)) {
              unknown = fmt::format(fmt::runtime(Kind::kUnknownInBook), member->Name);
            }
          }
        });
        if (!unknown.empty()) {
          // Rules and destinations count from 1: the third destination of the first rule gives
          // "rule 1, destination 3 " followed by the kind's words.
          return {SettingsOutcome::kBadInput, fmt::format("rule {}, destination {} {}", i + 1, j + 1, unknown)};
        }
      }
    }
    auto [text, encErr] = MakeJson("hUpdateNotifConfig", book);
    if (encErr) return {SettingsOutcome::kJsonError, "the rules could not be encoded as JSON"};
    if (util::Error e = db.Config().ConfigSet(models::kNotifyRuleBookKey, text)) {
      return {SettingsOutcome::kDatabaseError, "the rules could not be stored: " + StorageFaultWords(e)};
    }
    return {};
  });
}

}  // namespace apis
