// Secrets on their way to and from a browser or REST client. Every read path
// sends service passwords, URL user-info passwords and query values,
// credential headers of HTTP URL checks, the AWS secret access key and the
// notifier tokens, keys and hook URLs as "****" (Mask*); settings that do not
// decode by their service's type go as "****" whole. A change that sends
// "****" back keeps the secret that is stored (Keep*): matched by position
// in the record (a query value by its key), or, for
// the entries of notifier settings, by room, channel or webhook name, and
// only while it would still go where it went before (the same service
// address, URL scheme and host, HipChat server); otherwise the "****" stays
// as sent and no stored secret leaves for a new destination. Pure
// functions over values; any thread (storage's thread runs the Keep* steps
// inside the request that stores the change).
#pragma once

#include <string_view>

#include "apis/store/wrappers.h"
#include "models/notify.h"
#include "models/services.h"
#include "models/sources.h"

namespace apis {

inline constexpr std::string_view kSecretMask = "****";

// Read paths. A fetch log sent along has the secrets of its service or
// group masked as well, in case it quotes a URL or an answer holding them.
models::Service MaskService(const models::Service& s);
SourceGroupRecord MaskGroup(const SourceGroupRecord& g);
models::HipChatConfigV2 MaskSettings(const models::HipChatConfigV2& c);
models::SlackConfigV2 MaskSettings(const models::SlackConfigV2& c);
models::PagerDutyConfigV2 MaskSettings(const models::PagerDutyConfigV2& c);
models::OpsGenieConfig MaskSettings(const models::OpsGenieConfig& c);
models::VictorOpsConfig MaskSettings(const models::VictorOpsConfig& c);
models::PBConfigV2 MaskSettings(const models::PBConfigV2& c);
models::WebhookConfig MaskSettings(const models::WebhookConfig& c);

// Write paths: every "****" of incoming that stands for a stored secret is
// replaced by it. The service's configuration is decoded by its type and,
// when something was kept, encoded again.
void KeepStoredSecrets(models::Service* incoming, const models::Service& stored);
void KeepStoredSecrets(models::SourceGroupAws* incoming, const models::SourceGroupAws& stored);
// For the notifier settings: false when a "****" has no stored secret to
// stand for (a new room, channel or webhook, or nothing stored).
bool KeepStoredSecrets(models::HipChatConfigV2* incoming, const models::HipChatConfigV2& stored);
bool KeepStoredSecrets(models::SlackConfigV2* incoming, const models::SlackConfigV2& stored);
bool KeepStoredSecrets(models::PagerDutyConfigV2* incoming, const models::PagerDutyConfigV2& stored);
bool KeepStoredSecrets(models::OpsGenieConfig* incoming, const models::OpsGenieConfig& stored);
bool KeepStoredSecrets(models::VictorOpsConfig* incoming, const models::VictorOpsConfig& stored);
bool KeepStoredSecrets(models::PBConfigV2* incoming, const models::PBConfigV2& stored);
bool KeepStoredSecrets(models::WebhookConfig* incoming, const models::WebhookConfig& stored);

}  // namespace apis
