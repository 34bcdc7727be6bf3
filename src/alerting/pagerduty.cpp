// The PagerDuty notifier: one event of the generic events API for every
// source that newly went down and every graph that newly entered a breach or
// changed its worst breach type. An event that failed for a reason that can
// pass is triggered again at the next run while its condition lasts; one the
// service refused (a 4xx answer other than 429) is not.
#include "alerting/http_send.h"
#include "alerting/notifiers.h"
#include "alerting/text.h"
#include "util/json.h"
#include "util/log.h"

namespace alerting {
namespace {

// Appended by JoinUrl to the configured PagerDuty base URL in pdActual; CheckUrl then vets the
// joined URL before anything is sent.
constexpr const char* kEventPath = "/generic/2010-04-15/create_event.json";

// The JSON body of one event, keyed by the names in Fields; EventType and Client never change, so
// makeTriggerRequestJson sets only the key, description and incident key.
struct triggerRequest {
  std::string ServiceKey;
  std::string EventType = "trigger";
  std::string Description;
  std::string IncidentKey;
  std::string Client = "Korvane";

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("service_key", s.ServiceKey);
    v("event_type", s.EventType);
    v("description", s.Description);
    v("incident_key", s.IncidentKey);
    v("client", s.Client);
  }
};

// Breach types 2 and 3 read as warnings, any other as critical; 1 and 2 are lower-bound breaches,
// any other upper, so type 2 gives "dropped below the lower warning threshold".
bool isWarning(std::uint64_t t) { return t == 2 || t == 3; }
bool isLower(std::uint64_t t) { return t == 1 || t == 2; }

// Copies the key and texts into the sender thread, which outlives this call; the outcome gets
// pdActual's Delivery, which decides whether the incident is tried again.
void trigger(Notifiers& n, const std::string& serviceKey, std::string incidentKey, std::string description,
             TriggerOutcome outcome) {
  n.Spawn([&n, serviceKey, incidentKey = std::move(incidentKey), description = std::move(description),
           outcome = std::move(outcome)] {
    outcome.Report(pdActual(n, serviceKey, incidentKey, description));
  });
}

}  // namespace

std::string downDescription(const std::string& source, std::chrono::system_clock::time_point since) {
  return fmt::format("Source \"{}\" down since {}", source, FormatIncidentTime(since));
}

// FormatValue writes the value and threshold, so the text reads "currently at <value>, has
// exceeded the upper critical threshold of <threshold>" for an upper critical breach.
std::string breachDescription(const models::EmailBreach& b) {
  return fmt::format("Metric \"{}\" in graph \"{}\" of dashboard \"{}\", currently at {}, has {} {} threshold of {}",
                     b.Metric, b.GraphName, b.DashName, FormatValue(b.Value),
                     isLower(b.BreachType) ? "dropped below the lower" : "exceeded the upper",
                     isWarning(b.BreachType) ? "warning" : "critical", FormatValue(b.Threshold));
}

std::string makeTriggerRequestJson(const std::string& serviceKey, const std::string& incidentKey,
                                   const std::string& description) {
  triggerRequest r;
  r.ServiceKey = serviceKey;
  r.Description = description;
  r.IncidentKey = incidentKey;
  return util::json::ToJson(r);
}

// Runs on a sender thread with the shared 5-second client; a bad URL or a transport error yields
// kFailed without a retry here.
Delivery pdActual(const Notifiers& n, const std::string& serviceKey, const std::string& incidentKey,
                  const std::string& description) {
  if (n.debug()) util::Logf("pagerduty: trigger with key=[{}] desc=[{}]", incidentKey, description);
  util::http::Request req;
  req.method = "POST";
  req.url = JoinUrl(n.options().addresses.PagerDutyUrl, kEventPath);
  req.headers = {{"Content-Type", "application/json"}, {"Connection", "close"}};
  req.body = makeTriggerRequestJson(serviceKey, incidentKey, description);
  if (util::Error e = CheckUrl(req.url)) {
    util::Logf("pagerduty: error creating request: {}", e);
    return Delivery::kFailed;
  }
  util::http::Response resp;
  if (util::Error e = n.client().Do(req, &resp)) {
    // The client's error text may carry the request, so the service key is redacted before
    // logging.
    util::Logf("pagerduty: error performing request: {}", RedactSecrets(e.Message(), {serviceKey}));
    return Delivery::kFailed;
  }
  // Only a 200 answer counts as delivered; DeliveryOf turns any other status into the Delivery
  // that tells DecideIncidents whether to trigger again.
  const Delivery d = DeliveryOf(resp.status, resp.status == 200);
  if (d != Delivery::kDelivered) {
    util::Logf("pagerduty: request failed with HTTP code {}, response was:\n{}", resp.status, resp.body);
    return d;
  }
  if (n.debug()) util::Logf("pagerduty: incident triggered successfully");
  return d;
}

void notifyByPagerDuty(Notifiers& n, const models::EmailContentData& data, const std::string& serviceKey,
                       IncidentState& state) {
  // DecideIncidents chooses which sources and breaches need an event and hands each its outcome; a
  // breach's incident key is built from the dashboard and graph names.
  DecideIncidents(
      data, state,
      [&](const std::string& source, std::chrono::system_clock::time_point since, TriggerOutcome outcome) {
        trigger(n, serviceKey, "korvane/" + source, downDescription(source, since), std::move(outcome));
      },
      [&](const models::EmailBreach& b, TriggerOutcome outcome) {
        trigger(n, serviceKey, fmt::format("korvane/{}/{}", b.DashName, b.GraphName), breachDescription(b),
                std::move(outcome));
      });
}

void PagerDutyKind::Route(Notifiers& n, const models::EmailContentData& data, const models::NDPagerDuty&,
                         const Settings& settings, State& state) {
  // Unconfigured settings log a warning and send nothing; the service key comes from the settings,
  // not the destination.
  if (!settings.Configured()) return WarnNotConfigured("pagerduty");
  notifyByPagerDuty(n, data, settings.ServiceKey, state);
}

}  // namespace alerting
