// The OpsGenie notifier: one alert for every source that newly went down and
// every graph that newly entered a breach or changed its worst breach type,
// sent by the API key's sender object with up to three attempts. An alert
// that failed for a reason that can pass is triggered again at the next run
// while its condition lasts; one the service refused (a 4xx answer other than
// 429) is not. Log lines show the API key masked.
#include "alerting/http_send.h"
#include "alerting/notifiers.h"
#include "alerting/text.h"
#include "util/json.h"
#include "util/log.h"

namespace alerting {
namespace {

struct ogCreateAlertRequest {
  std::string Message, Alias, Description, Source = "Korvane", Entity;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("message", s.Message);
    v("alias", s.Alias);
    v("description", s.Description);
    v("source", s.Source);
    v("entity", s.Entity);
  }
};

std::string cut(const std::string& s, std::size_t limit) { return s.size() > limit ? s.substr(0, limit) : s; }

bool isWarning(std::uint64_t t) { return t == 2 || t == 3; }

}  // namespace

std::string breachShortText(const models::EmailBreach& b) {
  const bool lower = b.BreachType == 1 || b.BreachType == 2;
  return fmt::format("Metric \"{}\" in graph \"{}\" of dash \"{}\" {} {} threshold", b.Metric, b.GraphName, b.DashName,
                     lower ? "below" : "above", isWarning(b.BreachType) ? "warning" : "critical");
}

util::Error ogCreateAlertRequestJson(const OgAlert& a, std::string* out) {
  ogCreateAlertRequest r;
  r.Message = cut(a.message, 130);
  r.Alias = cut(a.alias, 512);
  r.Description = cut(a.description, 15000);
  r.Entity = cut(a.entity, 512);
  return util::json::Encode(r, out);
}

std::shared_ptr<OpsGenieNotifier> Notifiers::getOGNotifier(const std::string& apiKey) {
  auto& slot = ogCache_[apiKey];
  if (!slot) slot = std::make_shared<OpsGenieNotifier>(client_, apiKey);
  return slot;
}

void OpsGenieNotifier::Notify(Notifiers& n, OgAlert alert, TriggerOutcome outcome) {
  std::shared_ptr<const OpsGenieNotifier> self = shared_from_this();
  n.Spawn([&n, self, alert = std::move(alert), outcome = std::move(outcome)] {
    outcome.Report(self->actualNotify(n, alert));
  });
}

Delivery OpsGenieNotifier::actualNotify(const Notifiers& n, const OgAlert& alert) const {
  const std::string key = MaskSecret(apiKey_);
  std::string body;
  if (util::Error e = ogCreateAlertRequestJson(alert, &body)) {
    util::Logf("OpsGenie: key=[{}]: json: {}", key, e);
    return Delivery::kFailed;
  }
  util::http::Request req;
  req.method = "POST";
  req.url = JoinUrl(n.options().addresses.OpsGenieUrl, "/v2/alerts");
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "GenieKey " + apiKey_}, {"Connection", "close"}};
  req.body = std::move(body);
  if (util::Error e = CheckUrl(req.url)) {
    util::Logf("OpsGenie: apikey=[{}]: {}", key, e);
    return Delivery::kFailed;
  }
  return postIncidentAlert(n, client_, req, "OpsGenie", "apikey=[" + key + "]",
                           [&](std::string text) { return RedactSecrets(std::move(text), {apiKey_}); });
}

void notifyByOpsGenie(Notifiers& n, const models::EmailContentData& data, const std::string& apiKey,
                      IncidentState& state) {
  std::shared_ptr<OpsGenieNotifier> og = n.getOGNotifier(apiKey);
  DecideIncidents(
      data, state,
      [&](const std::string& source, std::chrono::system_clock::time_point since, TriggerOutcome outcome) {
        const std::string text = downDescription(source, since);
        og->Notify(n, {"korvane/" + source, text, text, source}, std::move(outcome));
      },
      [&](const models::EmailBreach& b, TriggerOutcome outcome) {
        og->Notify(n, {fmt::format("korvane/{}/{}", b.DashId, b.GraphId), breachShortText(b), breachDescription(b), b.Source},
                   std::move(outcome));
      });
}

void OpsGenieKind::Route(Notifiers& n, const models::EmailContentData& data, const models::NDOpsGenie&,
                        const Settings& settings, State& state) {
  if (!settings.Configured()) return WarnNotConfigured("opsgenie");
  notifyByOpsGenie(n, data, settings.APIKey, state);
}

}  // namespace alerting
