// The VictorOps notifier: the OpsGenie notifier's shape, posting to the
// configured URL (which embeds the account's keys, so log lines show it
// masked) with the full texts.
#include "alerting/http_send.h"
#include "alerting/notifiers.h"
#include "alerting/text.h"
#include "util/json.h"
#include "util/log.h"

namespace alerting {
namespace {

// The JSON body of a VictorOps alert; Fields pairs each member with its key for
// util::json::Encode.
struct voCreateAlertRequest {
  std::string MessageType, EntityId, EntityDisplayName, StateMessage;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("message_type", s.MessageType);
    v("entity_id", s.EntityId);
    v("entity_display_name", s.EntityDisplayName);
    v("state_message", s.StateMessage);
  }
};

}  // namespace

util::Error voCreateAlertRequestJson(const VoAlert& a, std::string* out) {
  // The alert's critical flag chooses the message type: CRITICAL when set, WARNING otherwise.
  voCreateAlertRequest r{a.critical ? "CRITICAL" : "WARNING", a.entityId, a.displayName, a.stateMessage};
  return util::json::Encode(r, out);
}

std::shared_ptr<VictorOpsNotifier> Notifiers::getVONotifier(const std::string& url) {
  // One notifier per distinct URL: operator[] adds an empty slot on first use, which is filled
  // once and reused for later alerts.
  auto& slot = voCache_[url];
  if (!slot) slot = std::make_shared<VictorOpsNotifier>(client_, url);
  return slot;
}

void VictorOpsNotifier::Notify(Notifiers& n, VoAlert alert, TriggerOutcome outcome) {
  // The shared pointer keeps this notifier alive while the spawned task runs, even if the cache
  // later drops it.
  std::shared_ptr<const VictorOpsNotifier> self = shared_from_this();
  n.Spawn([&n, self, alert = std::move(alert), outcome = std::move(outcome)] {
    outcome.Report(self->actualNotify(n, alert));
  });
}

// Encoding, then URL checking, then posting; a failure of either check logs with the masked URL
// and returns kFailed before any request is made.
Delivery VictorOpsNotifier::actualNotify(const Notifiers& n, const VoAlert& alert) const {
  const std::string shown = MaskUrl(url_);
  std::string body;
  if (util::Error e = voCreateAlertRequestJson(alert, &body)) {
    util::Logf("VictorOps: url=[{}]: json: {}", shown, e);
    return Delivery::kFailed;
  }
  if (util::Error e = CheckUrl(url_)) {
    util::Logf("VictorOps: url=[{}]: {}", shown, RedactUrlIn(e.Message(), url_));
    return Delivery::kFailed;
  }
  util::http::Request req;
  req.method = "POST";
  req.url = url_;
  req.headers = {{"Content-Type", "application/json"}, {"Connection", "close"}};
  req.body = std::move(body);
  return postIncidentAlert(n, client_, req, "VictorOps", "url=[" + shown + "]",
                           [&](std::string text) { return RedactUrlIn(std::move(text), url_); });
}

void notifyByVictorOps(Notifiers& n, const models::EmailContentData& data, const std::string& url,
                       IncidentState& state) {
  std::shared_ptr<VictorOpsNotifier> vo = n.getVONotifier(url);
  DecideIncidents(
      data, state,
      [&](const std::string& source, std::chrono::system_clock::time_point since, TriggerOutcome outcome) {
        const std::string text = downDescription(source, since);
        // A down source is always critical, with entity id "korvane/" and the source, and the down
        // description as both display name and state message.
        vo->Notify(n, {true, "korvane/" + source, text, text}, std::move(outcome));
      },
      [&](const models::EmailBreach& b, TriggerOutcome outcome) {
        // Breach types 2 and 3 (the warning kinds) send WARNING, every other type CRITICAL; dash 7
        // and graph 42 give entity id "korvane/7/42", the same for every alert of that graph.
        const bool critical = !(b.BreachType == 2 || b.BreachType == 3);
        vo->Notify(n, {critical, fmt::format("korvane/{}/{}", b.DashId, b.GraphId), breachShortText(b), breachDescription(b)},
                   std::move(outcome));
      });
}

void VictorOpsKind::Route(Notifiers& n, const models::EmailContentData& data, const models::NDVictorOps&,
                         const Settings& settings, State& state) {
  // Without settings only a warning is given and nothing is sent.
  if (!settings.Configured()) return WarnNotConfigured("victorops");
  notifyByVictorOps(n, data, settings.URL, state);
}

}  // namespace alerting
