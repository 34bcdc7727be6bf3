// The webhook notifier: a versioned JSON message with the whole current
// picture for every change of a destination's picture, delivered with up to
// five attempts. Every 2xx answer counts as delivered.
#include "alerting/http_send.h"
#include "alerting/notifiers.h"
#include "alerting/text.h"
#include "models/url.h"
#include "util/json.h"
#include "util/log.h"

namespace alerting {
namespace {

// Sent both in the body and in the X-Message-Version header, and part of the user agent
// "Korvane/1.0".
constexpr int kMessageVersion = 1;
constexpr int kAttempts = 5;
// Five attempts with a pause only between them: at most four pauses, 20 s, plus the requests' own
// time.
constexpr std::chrono::seconds kRetryPause{5};
// A test send's time limit.
constexpr std::chrono::milliseconds kTestTimeout{3000};

std::uint64_t unixSeconds(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Times before the epoch clamp to 0, since the field is unsigned.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

WebhookBreach toWebhookBreach(const models::EmailBreach& b) {
  // The breach type travels as its name; an unknown type gives "".
  return {b.DashId, b.DashName, b.GraphId, b.GraphName, b.Source, b.Metric, btToString(b.BreachType), b.Value,
          b.Threshold};
}

util::http::Request webhookRequest(const std::string& url, std::string body) {
  util::http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"},
                 {"Cache-Control", "no-store"},
                 {"X-Message-Version", std::to_string(kMessageVersion)},
                 {"User-Agent", kWebhookUserAgent},
                 {"Connection", "close"}};
  req.body = std::move(body);
  return req;
}

// Only statuses 200 to 299 count as delivered.
bool delivered(long status) { return status >= 200 && status <= 299; }

}  // namespace

const std::string kWebhookUserAgent = "Korvane/" + std::to_string(kMessageVersion) + ".0";

std::string btToString(std::uint64_t breachType) {
  switch (breachType) {
    case 1: return "critlb";
    case 2: return "warnlb";
    case 3: return "warnub";
    case 4: return "critub";
    default: return "";
  }
}

WebhookMessage webhookMessage(const models::EmailContentData& data, const models::EmailContentDataDiff& diff,
                              std::chrono::system_clock::time_point now) {
  WebhookMessage m;
  m.Version = kMessageVersion;
  m.At = unixSeconds(now);
  // Criticals come before warnings in one breaches list; current downs carry true and their start,
  // while downs the diff marks resolved carry false and 0.
  for (const auto& b : data.Crits) m.Breaches.push_back(toWebhookBreach(b));
  for (const auto& b : data.Warns) m.Breaches.push_back(toWebhookBreach(b));
  for (const auto& d : data.Downs) m.Downs.push_back({d.Source, true, unixSeconds(d.Since)});
  for (const auto& d : diff.ResolvedIssues.Downs) m.Downs.push_back({d.Source, false, 0});
  m.Status = diff.Summary;
  return m;
}

// Runs on a spawned task and returns nothing, so the outcome shows only in the log; an encoding or
// URL error ends it before any attempt.
void webhookNotify(const Notifiers& n, const std::string& url, const WebhookMessage& msg) {
  // Hook URLs may embed keys: logged masked.
  const std::string shown = MaskUrl(url);
  std::string body;
  if (util::Error e = util::json::Encode(msg, &body)) {
    util::Logf("webhook: url=[{}]: json: {}", shown, e);
    return;
  }
  if (util::Error e = CheckUrl(url)) {
    util::Logf("webhook: url=[{}]: request: {}", shown, RedactUrlIn(e.Message(), url));
    return;
  }
  const util::http::Request req = webhookRequest(url, body);
  for (int attempt = 1; attempt <= kAttempts; attempt++) {
    util::http::Response resp;
    // A transport error and a non-2xx answer both use up an attempt; a 2xx answer ends the loop at
    // once, with no log line.
    if (util::Error e = n.client().Do(req, &resp)) {
      util::Logf("webhook: request failed: url=[{}]: {}", shown, RedactUrlIn(e.Message(), url));
    } else if (delivered(resp.status)) {
      return;
    } else {
      util::Logf("webhook: failed: url=[{}] status=[{}]", shown, resp.status_text);
    }
    util::Logf("webhook: failed attempt {}/{}", attempt, kAttempts);
    if (attempt < kAttempts) n.Sleep(kRetryPause);
  }
}

void notifyByWebhook(Notifiers& n, const models::EmailContentData& data, const std::string& url,
                     ChangeState& state) {
  // With no change in the destination's picture nothing is sent; the message is built and timed
  // here, and the task gets its own copies of URL and message.
  auto diff = DecideChange(data, state);
  if (!diff) return;
  WebhookMessage msg = webhookMessage(data, *diff, n.now());
  n.Spawn([&n, url, msg = std::move(msg)] { webhookNotify(n, url, msg); });
}

// Returns "" when the hook answered 2xx, otherwise a text for the user; one attempt only, on a
// fresh client limited to 3 s, so the answer is not held up by retries.
std::string TestWebhook(Notifiers& n, const std::string& url) {
  const auto now = n.now();
  WebhookMessage m;
  m.Version = kMessageVersion;
  m.At = unixSeconds(now);
  // A fixed sample picture: one warning breach and a source down since three minutes before now.
  m.Breaches.push_back({2, "webhook-test-01", 42, "Load Average", "webhook-test-01", "sys.os.loadavg", "warnub", 2.4, 2.0});
  m.Downs.push_back({"webhook-test-02", true, unixSeconds(now - std::chrono::seconds(180))});
  m.Status = "1 down, 2 criticals, 3 warnings";

  const std::string shown = MaskUrl(url);
  std::string body;
  if (util::Error e = util::json::Encode(m, &body)) {
    util::Logf("webhook test json failed: url=[{}]: {}", shown, e);
    return fmt::format("internal error: {}", e);
  }
  // The hook URL may embed its key, and the answer may be testing a stored
  // hook the user was shown masked: the answer masks it as the log does.
  if (util::Error e = CheckUrl(url)) {
    const std::string why = RedactUrlIn(e.Message(), url);
    util::Logf("webhook test new request failed: url=[{}]: {}", shown, why);
    return fmt::format("internal error: {}", why);
  }
  util::http::Response resp;
  if (util::Error e = n.NewClient(kTestTimeout).Do(webhookRequest(url, body), &resp)) {
    const std::string why = RedactUrlIn(e.Message(), url);
    util::Logf("webhook test request failed: url=[{}]: {}", shown, why);
    return fmt::format("request failed: {}", why);
  }
  if (!delivered(resp.status)) {
    util::Logf("webhook test failed: url=[{}] status=[{}]", shown, resp.status_text);
    return fmt::format("webhook failed: {}", resp.status_text);
  }
  return "";
}

void WebhookKind::Route(Notifiers& n, const models::EmailContentData& data, const models::NDWebhook& dest,
                        const Settings& settings, State& state) {
  // Sends only when an entry with the destination's name exists in the settings.
  if (const auto* entry = NamedEntry(settings.Entries, &models::WebhookConfigEntry::Name, dest.Name, "webhook")) {
    notifyByWebhook(n, data, entry->URL, state);
  }
}

bool webhookTestRequest::IsValid() const {
  models::Url u;
  // Valid only when the URL parses and its scheme is http or https.
  if (models::ParseUrl(URL, &u)) return false;
  return u.Scheme == "http" || u.Scheme == "https";  // the parser lower-cases the scheme
}

std::string WebhookKind::Test(Notifiers& n, TestRequest req, const ReadStoredSettings<Settings>& stored) {
  // A form that echoes the mask in place of the URL means the saved entry of that name, so its
  // stored URL is tested and the user never sees it.
  if (req.URL == models::kSecretMask && !req.Name.empty()) {
    req.URL = StoredEntrySecret(stored, [&](const models::WebhookConfigEntry& e) -> std::optional<std::string> {
      return e.Name == req.Name ? std::optional(e.URL) : std::nullopt;
    });
  }
  if (!req.IsValid()) return "bad input";
  return TestWebhook(n, req.URL);
}

}  // namespace alerting
