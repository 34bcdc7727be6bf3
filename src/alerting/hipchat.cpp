// The HipChat notifier: an HTML room notification for every change of a
// destination's picture.
#include "alerting/http_send.h"
#include "alerting/notifiers.h"
#include "alerting/text.h"
#include "util/log.h"

namespace alerting {
namespace {

constexpr const char* kTestMessage = "This is a test message from Korvane.";

// Sections with no down source, crit or warn are left out of the message.
bool anyOpen(const models::EmailContentData& d) { return !d.Downs.empty() || !d.Crits.empty() || !d.Warns.empty(); }

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const std::size_t b = s.find_first_not_of(ws);
  // A blank or whitespace-only server trims to empty, so doHttp falls back to the configured host.
  if (b == std::string_view::npos) return "";
  // b was found, so find_last_not_of also succeeds, and the length last-b+1 keeps both ends.
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace

// Lists downs first, then crits, then warns, one HTML line per entry; names are HTML-escaped and
// numbers go through FormatValue.
std::string hipChatFormatSection(const models::EmailContentData& d, std::chrono::system_clock::time_point now) {
  std::string out;
  for (const auto& x : d.Downs) {
    out += fmt::format(" \u2022 Down: <i>{}</i> since {}<br>", HtmlEscape(x.Source), FormatDuration(x.Since, now));
  }
  auto breach = [&](const char* kind, const models::EmailBreach& b) {
    out += fmt::format(" \u2022 {}: <i>{}</i> in <i>{}</i> of <i>{}</i>: {} {} {}<br>", kind,
                       HtmlEscape(b.Metric), HtmlEscape(b.GraphName), HtmlEscape(b.DashName), FormatValue(b.Value),
                       BreachSymbol(b.BreachType), FormatValue(b.Threshold));
  };
  for (const auto& b : d.Crits) breach("Crit", b);
  for (const auto& b : d.Warns) breach("Warn", b);
  return out;
}

std::string hipChatMessage(const std::string& prefix, const models::EmailContentDataDiff& diff,
                           std::chrono::system_clock::time_point now) {
  // Sections follow in the order new, ongoing, resolved; an empty section adds no heading.
  std::string msg = HtmlEscape(prefix) + " Summary: <b>" + diff.Summary + "</b><br>";
  if (anyOpen(diff.NewIssues)) msg += "<i>New Alerts:</i><br>" + hipChatFormatSection(diff.NewIssues, now);
  if (anyOpen(diff.OngoingIssues)) msg += "<i>Ongoing Alerts:</i><br>" + hipChatFormatSection(diff.OngoingIssues, now);
  if (anyOpen(diff.ResolvedIssues)) {
    msg += "<i>Resolved Alerts:</i><br>" + hipChatFormatSection(diff.ResolvedIssues, now);
  }
  return msg;
}

// The colour follows the full current data, not the diff. For example, a resolved crit with an
// ongoing warn gives yellow.
std::string hipChatColour(const models::EmailContentData& data) {
  if (!data.Downs.empty() || !data.Crits.empty()) return "red";
  if (!data.Warns.empty()) return "yellow";
  return "green";
}

std::string hipChatBody(const std::string& colour, const std::string& message) {
  // Colour and message go through JsonString, so quotes and control characters inside the HTML
  // cannot break the JSON body.
  return "{\"color\":" + JsonString(colour) + ", \"message_format\":\"html\", \"message\":" + JsonString(message) +
         "}";
}

// Sends one POST synchronously; it returns "" on success, otherwise the failure text, which is
// also logged.
std::string doHttp(const Notifiers& n, const std::string& server, const std::string& room, const std::string& token,
                   const std::string& colour, const std::string& message) {
  std::string host = trim(server);
  if (host.empty()) host = n.options().addresses.HipChatHost;
  if (n.debug()) util::Logf("hipchat: using server [{}]", host);
  // The URL carries the token, so the error texts below pass through RedactSecrets with it.
  const std::string url = fmt::format("https://{}/v2/room/{}/notification?auth_token={}", host, room, token);

  util::http::Request req;
  req.method = "POST";
  req.url = NormalizeUrl(url);
  req.headers = {{"Content-Type", "application/json"}, {"Connection", "close"}};
  req.body = hipChatBody(colour, message);
  util::http::Response resp;
  std::string failure;
  // The normalized URL is checked before any connection, so an unparsable URL or non-HTTP scheme
  // fails without a request.
  if (util::Error e = CheckUrl(req.url)) {
    failure = fmt::format("error creating HTTP request: {}", RedactSecrets(e.Message(), {token}));
  } else if (util::Error e = n.client().Do(req, &resp)) {
    failure = fmt::format("error performing HTTP request: {}", RedactSecrets(e.Message(), {token}));
  } else if (resp.status < 200 || resp.status > 299) {
    failure = fmt::format("HTTP request failed with code {}, response body was:\n{}", resp.status, resp.body);
  } else {
    if (n.debug()) util::Logf("hipchat: message sent successfully");
    return "";
  }
  util::Logf("hipchat: {}", failure);
  return failure;
}

void notifyByHipChat(Notifiers& n, const models::EmailContentData& data, const models::NDHipChat& dest,
                     models::HipChatConfigV2Entry entry, ChangeState& state) {
  auto diff = DecideChange(data, state);
  // Nothing is sent when DecideChange yields no diff.
  if (!diff) return;
  std::string message = hipChatMessage(dest.Prefix, *diff, n.now());
  std::string colour = hipChatColour(data);
  // Entry, colour and message are moved into the closure, so the sender thread does not depend on
  // data or dest after the call returns. Spawn keeps n alive, and failures are only logged inside
  // doHttp.
  n.Spawn([&n, entry = std::move(entry), colour = std::move(colour), message = std::move(message)] {
    (void)doHttp(n, entry.Server, entry.Room, entry.Token, colour, message);
  });
}

std::string TestHipChat(Notifiers& n, const std::string& room, const std::string& token, const std::string& server) {
  // The test always sends the fixed message in green and waits for the result.
  return doHttp(n, server, room, token, "green", kTestMessage);
}

void HipChatKind::Route(Notifiers& n, const models::EmailContentData& data, const models::NDHipChat& dest,
                        const Settings& settings, State& state) {
  // The entry is chosen by Room matching dest.Name; when no entry matches, nothing is sent.
  if (const auto* entry =
          NamedEntry(settings.Entries, &models::HipChatConfigV2Entry::Room, dest.Name, "HipChat room")) {
    notifyByHipChat(n, data, dest, *entry, state);
  }
}

std::string HipChatKind::Test(Notifiers& n, TestRequest req, const ReadStoredSettings<Settings>& stored) {
  if (!req.IsValid()) return "bad input";
  // When the client sends back the masked placeholder, the real token comes from the stored entry
  // with the same Room and Server; if none matches, the result is "bad input".
  if (req.Token == models::kSecretMask) {
    req.Token = StoredEntrySecret(stored, [&](const models::HipChatConfigV2Entry& e) -> std::optional<std::string> {
      return e.Room == req.Room && e.Server == req.Server ? std::optional(e.Token) : std::nullopt;
    });
    if (req.Token.empty()) return "bad input";
  }
  return TestHipChat(n, req.Room, req.Token, req.Server);
}

}  // namespace alerting
