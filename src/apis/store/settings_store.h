// Storage wrappers of the notification settings: each change runs as one
// storage request (read the stored settings, keep the secrets sent back as
// "****", check, store, and prune the rule book where the change removed
// entries its destinations name), so no other request's change of the same
// keys can fall between the read and the write. A change that fails says
// why in words for its sender (and, refused as bad input, for the request's
// log line): the entry and field at fault, or what could not be read or
// stored; the storage request's own lines go through the caller's log scope.
// Called on request threads.
#pragma once

#include <string>
#include <utility>

#include "apis/store/secrets.h"
#include "apis/store/settings.h"
#include "apis/store/storage_steps.h"
#include "dal/config.h"
#include "dal/dal.h"
#include "dal/main_db.h"
#include "models/notify.h"
#include "util/error.h"
#include "util/log.h"

namespace apis {

enum class SettingsOutcome {
  kOK,
  kBadInput,       // the record failed its check, or a "****" stood for no stored secret
  kJsonError,      // the record could not be encoded
  kDatabaseError,  // a storage failure, also an unreadable stored rule book or channel list
};

struct SettingsResult {
  SettingsOutcome outcome = SettingsOutcome::kOK;
  std::string problem;  // every outcome but kOK: what went wrong, in words
};

// One notifier's settings (a record of models::NotifierSettingsRecords)
// under its key, checked first where its description says so, with the
// rule book pruned after the settings whose records prune it.
template <class T>
SettingsResult storeChannelSettings(const dal::Queues& storage, T c);

// The rule book, after the rule-book check of the table of notifier kinds:
// every destination of a kind that has one (kUnknownInBook) names one of its
// configured entries. A destination that does not is named in the problem as
// NotifyRuleBook::Problem names one: "rule 1, destination 2 " and the kind's
// text with the name.
SettingsResult storeRuleBook(const dal::Queues& storage, const models::NotifyRuleBook& book);

namespace settings_detail {

template <class T>
SettingsResult storeOnStorage(dal::MainDB& db, T& c) {
  constexpr models::NotifierKindInfo kind = T::kKind;
  T stored;
  if (DecodeStoredConfig(kind.Key, db.Config().ConfigGet(kind.Key), &stored)) stored = T{};
  if (!KeepStoredSecrets(&c, stored)) {
    std::string where = c.MaskProblem();
    return {SettingsOutcome::kBadInput,
            where.empty() ? "a \"****\" stands for no stored secret of the same entry" : std::move(where)};
  }
  if (kind.CheckOnStore) {
    if (std::string p = c.Problem(); !p.empty()) return {SettingsOutcome::kBadInput, std::move(p)};
  }
  auto [text, encErr] = MakeJson(kind.UpdateTag, c);
  if (encErr) return {SettingsOutcome::kJsonError, "the settings could not be encoded as JSON"};
  if (util::Error e = db.Config().ConfigSet(kind.Key, text)) {
    return {SettingsOutcome::kDatabaseError, "the settings could not be stored: " + StorageFaultWords(e)};
  }
  if constexpr (!requires(const T& t, models::NotifyRuleBook* b) { t.PruneRules(b); }) {
    return {};
  } else {
    // The settings are stored by now: the words say so.
    constexpr const char* kStoredBut =
        "the settings were stored, but the notification rules that name removed entries were not updated: ";
    models::NotifyRuleBook book;
    if (DecodeStoredConfig(models::kNotifyRuleBookKey, db.Config().ConfigGet(models::kNotifyRuleBookKey), &book)) {
      return {SettingsOutcome::kDatabaseError,
              std::string(kStoredBut) + "the stored rules could not be read (the server log says why)"};
    }
    c.PruneRules(&book);
    auto [bookText, bookErr] = MakeJson(kind.PruneTag, book);
    if (bookErr) {
      return {SettingsOutcome::kDatabaseError, std::string(kStoredBut) + "they could not be encoded as JSON"};
    }
    if (util::Error e = db.Config().ConfigSet(models::kNotifyRuleBookKey, bookText)) {
      return {SettingsOutcome::kDatabaseError, std::string(kStoredBut) + StorageFaultWords(e)};
    }
    return {};
  }
}

// Runs fn on the storage thread, its lines in the caller's log scope; a
// refused post (storage shutting down) is a database error.
template <class F>
SettingsResult onStorage(const dal::Queues& storage, F fn) {
  auto [result, err] = storage.PostAndWait([&fn, scope = util::log::LimitScope::Current()](dal::MainDB& db) {
    util::log::LimitScope limit(scope);
    return std::pair<SettingsResult, util::Error>{fn(db), {}};
  });
  if (err) return {SettingsOutcome::kDatabaseError, "the settings could not be stored: " + StorageFaultWords(err)};
  return result;
}

}  // namespace settings_detail

template <class T>
SettingsResult storeChannelSettings(const dal::Queues& storage, T c) {
  return settings_detail::onStorage(storage, [&](dal::MainDB& db) { return settings_detail::storeOnStorage(db, c); });
}

}  // namespace apis
