// Storage wrappers of the notification settings: each change runs as one
// storage request (read the stored settings, keep the secrets sent back as
// "****", check, store, and prune the rule book where the change removed
// rooms, channels or webhooks), so no other request's change of the same
// keys can fall between the read and the write. Called on request threads.
#pragma once

#include <string>

#include "models/notify.h"
#include "util/error.h"

namespace apis {

enum class SettingsOutcome {
  kOK,
  kBadInput,       // the record failed its check, or a "****" stood for no stored secret
  kJsonError,      // the record could not be encoded
  kDatabaseError,  // a storage failure, also an unreadable stored rule book or channel list
};

// One channel's settings under its key (models/notify.h), with the rule book pruned
// after the HipChat, Slack and webhook settings. check: run the record's check.
SettingsOutcome storeChannelSettings(models::HipChatConfigV2 c);
SettingsOutcome storeChannelSettings(models::SlackConfigV2 c);
SettingsOutcome storeChannelSettings(models::WebhookConfig c);
SettingsOutcome storeChannelSettings(models::VictorOpsConfig c);
SettingsOutcome storeChannelSettings(models::PagerDutyConfigV2 c);
SettingsOutcome storeChannelSettings(models::OpsGenieConfig c);
SettingsOutcome storeChannelSettings(models::PBConfigV2 c);

// The rule book, after checking that every HipChat and Slack destination
// names a configured room or channel.
SettingsOutcome storeRuleBook(const models::NotifyRuleBook& book);

}  // namespace apis
