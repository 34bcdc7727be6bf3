#include "alerting/routing.h"

#include "alerting/glob.h"
#include "alerting/notifiers.h"
#include "dal/errors.h"
#include "util/json.h"
#include "util/log.h"

namespace alerting {
namespace {

// Reads one settings key into rec: a key never stored leaves rec empty; a
// read error ends routing without a line of its own.
template <class T>
util::Error configGetCheck(Store& store, const char* key, T* rec) {
  auto [value, err] = store.ConfigGet(key);
  if (err == dal::ErrNotFound) return {};
  if (err) return err;
  return models::DecodeStoredSettings(key, value, rec);
}

template <class Entry, class Pred>
const Entry* findFirst(const std::vector<Entry>& entries, Pred pred) {
  for (const Entry& e : entries) {
    if (pred(e)) return &e;
  }
  return nullptr;
}

}  // namespace

bool DoesMatch(const std::string& name, const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) {
    bool matched = false;
    if (GlobMatch(p, name, &matched)) {
      util::Logf("bad pattern in notification rule: {}", p);
      continue;
    }
    if (matched) return true;
  }
  return false;
}

models::EmailContentData FilterOut(const models::EmailContentData& data, const std::vector<std::string>& patterns) {
  models::EmailContentData out;
  for (const auto& d : data.Downs) {
    if (DoesMatch(d.Source, patterns)) out.Downs.push_back(d);
  }
  for (const auto& b : data.Crits) {
    if (DoesMatch(b.Source, patterns)) out.Crits.push_back(b);
  }
  for (const auto& b : data.Warns) {
    if (DoesMatch(b.Source, patterns)) out.Warns.push_back(b);
  }
  return out;
}

std::string MakeKey(const std::string& ruleJson, std::size_t index) { return ruleJson + std::to_string(index); }

Router::Router(std::shared_ptr<Store> store, std::shared_ptr<Notifiers> notifiers)
    : store_(std::move(store)), notifiers_(std::move(notifiers)) {}

util::Error Router::readSettings(Settings* s) {
  Store& st = *store_;
  if (util::Error e = configGetCheck(st, models::kNotifyRuleBookKey, &s->rules)) return e;
  util::Error err;
  std::apply([&](auto&... rec) { ((err = err ? err : configGetCheck(st, rec.kKind.Key, &rec)), ...); }, s->notifiers);
  return err;
}

void Router::Route(const models::EmailContentData& snapshot) {
  Settings s;
  if (readSettings(&s)) return;
  for (const models::NotifyRule& rule : s.rules.Rules) {
    if (!rule.Enabled) continue;
    std::string ruleJson;
    if (util::Error e = util::json::Encode(rule, &ruleJson)) {
      util::Logf("warning: marshal of rule failed: {}", e);
      ruleJson.clear();
    }
    const models::EmailContentData data = FilterOut(snapshot, rule.Sources);
    for (std::size_t i = 0; i < rule.Destinations.size(); i++) {
      DestState& state = states_[MakeKey(ruleJson, i)];
      dispatch(rule.Destinations[i], s, data, state);
    }
  }
}

// Every kind set in the destination is served, in this order, each with its
// own state member; a valid destination holds exactly one.
void Router::dispatch(const models::NotifyDestination& dest, const Settings& s, const models::EmailContentData& data,
                      DestState& state) {
  Notifiers& n = *notifiers_;
  const auto& hipChat = std::get<models::HipChatConfigV2>(s.notifiers);
  const auto& slack = std::get<models::SlackConfigV2>(s.notifiers);
  const auto& pagerDuty = std::get<models::PagerDutyConfigV2>(s.notifiers);
  const auto& opsGenie = std::get<models::OpsGenieConfig>(s.notifiers);
  const auto& victorOps = std::get<models::VictorOpsConfig>(s.notifiers);
  const auto& pushbullet = std::get<models::PBConfigV2>(s.notifiers);
  const auto& webhook = std::get<models::WebhookConfig>(s.notifiers);
  if (dest.Email) notifyByEmail(n, data, *dest.Email, state.emailState);
  if (dest.HipChat) {
    const auto* entry = findFirst(hipChat.Entries, [&](const auto& e) { return e.Room == dest.HipChat->Name; });
    if (entry) {
      notifyByHipChat(n, data, *dest.HipChat, *entry, state.hipChatState);
    } else {
      util::Logf("warning: unknown HipChat room [{}] referred to in notification rule, ignoring", dest.HipChat->Name);
    }
  }
  if (dest.Slack) {
    const auto* entry = findFirst(slack.Entries, [&](const auto& e) { return e.Channel == dest.Slack->Name; });
    if (entry) {
      notifyBySlack(n, data, *dest.Slack, *entry, state.slackState);
    } else {
      util::Logf("warning: unknown Slack channel [{}] referred to in notification rule, ignoring", dest.Slack->Name);
    }
  }
  if (dest.PagerDuty) {
    if (!pagerDuty.ServiceKey.empty()) {
      notifyByPagerDuty(n, data, pagerDuty.ServiceKey, state.pagerDutyState);
    } else {
      util::Logf("warning: pagerduty referred to in notification rule but not configured, ignoring");
    }
  }
  if (dest.OpsGenie) {
    if (!opsGenie.APIKey.empty()) {
      notifyByOpsGenie(n, data, opsGenie.APIKey, state.opsGenieState);
    } else {
      util::Logf("warning: opsgenie referred to in notification rule but not configured, ignoring");
    }
  }
  if (dest.VictorOps) {
    if (!victorOps.URL.empty()) {
      notifyByVictorOps(n, data, victorOps.URL, state.victorOpsState);
    } else {
      util::Logf("warning: victorops referred to in notification rule but not configured, ignoring");
    }
  }
  if (dest.Pushbullet) {
    if (!pushbullet.Token.empty()) {
      notifyByPB(n, data, *dest.Pushbullet, pushbullet.Token, state.pbState);
    } else {
      util::Logf("warning: pushbullet referred to in notification rule but not configured, ignoring");
    }
  }
  if (dest.Webhook) {
    const auto* entry = findFirst(webhook.Entries, [&](const auto& e) { return e.Name == dest.Webhook->Name; });
    if (entry) {
      notifyByWebhook(n, data, entry->URL, state.whState);
    } else {
      util::Logf("warning: unknown webhook [{}] referred to in notification rule, ignoring", dest.Webhook->Name);
    }
  }
}

}  // namespace alerting
