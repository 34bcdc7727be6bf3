// Storage wrappers of the notification settings: each change runs as one
// storage request (read the stored settings, keep the secrets sent back as
// "****", check, store, and prune the rule book where the change removed
// rooms, channels or webhooks), so no other request's change of the same
// keys can fall between the read and the write. Called on request threads.
#pragma once

#include <string>
#include <utility>

#include "apis/store/secrets.h"
#include "apis/store/settings.h"
#include "dal/config.h"
#include "dal/dal.h"
#include "dal/main_db.h"
#include "models/notify.h"
#include "util/error.h"

namespace apis {

enum class SettingsOutcome {
  kOK,
  kBadInput,       // the record failed its check, or a "****" stood for no stored secret
  kJsonError,      // the record could not be encoded
  kDatabaseError,  // a storage failure, also an unreadable stored rule book or channel list
};

// One notifier's settings (a record of models::NotifierSettingsRecords)
// under its key, checked first where its description says so, with the
// rule book pruned after the settings whose records prune it.
template <class T>
SettingsOutcome storeChannelSettings(T c);

// The rule book, after checking that every HipChat and Slack destination
// names a configured room or channel; kBadInput sets *problem (when given)
// to the destination that does not, as NotifyRuleBook::Problem names one.
SettingsOutcome storeRuleBook(const models::NotifyRuleBook& book, std::string* problem = nullptr);

namespace settings_detail {

template <class T>
SettingsOutcome storeOnStorage(dal::MainDB& db, T& c) {
  constexpr models::NotifierKindInfo kind = T::kKind;
  T stored;
  if (decodeStoredConfig(kind.Key, db.Config().ConfigGet(kind.Key), &stored)) stored = T{};
  if (!KeepStoredSecrets(&c, stored)) return SettingsOutcome::kBadInput;
  if (kind.CheckOnStore && !c.IsValid()) return SettingsOutcome::kBadInput;
  auto [text, encErr] = makeJson(kind.UpdateTag, c);
  if (encErr) return SettingsOutcome::kJsonError;
  if (db.Config().ConfigSet(kind.Key, text)) return SettingsOutcome::kDatabaseError;
  if constexpr (!requires(const T& t, models::NotifyRuleBook* b) { t.PruneRules(b); }) {
    return SettingsOutcome::kOK;
  } else {

  models::NotifyRuleBook book;
  if (decodeStoredConfig(models::kNotifyRuleBookKey, db.Config().ConfigGet(models::kNotifyRuleBookKey), &book)) {
    return SettingsOutcome::kDatabaseError;
  }
  c.PruneRules(&book);
  auto [bookText, bookErr] = makeJson(kind.PruneTag, book);
  if (bookErr) return SettingsOutcome::kDatabaseError;
  if (db.Config().ConfigSet(models::kNotifyRuleBookKey, bookText)) return SettingsOutcome::kDatabaseError;
  return SettingsOutcome::kOK;
  }
}

template <class T>
SettingsOutcome store(T c) {
  auto [outcome, err] = dal::PostAndWait([&](dal::MainDB& db) {
    return std::pair<SettingsOutcome, util::Error>{storeOnStorage(db, c), {}};
  });
  return err ? SettingsOutcome::kDatabaseError : outcome;
}

}  // namespace settings_detail

template <class T>
SettingsOutcome storeChannelSettings(T c) {
  return settings_detail::store(std::move(c));
}

}  // namespace apis
