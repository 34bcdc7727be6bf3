// The Slack notifier: a message to a channel's incoming webhook for every
// change of a destination's picture.
#include "alerting/http_send.h"
#include "alerting/notifiers.h"
#include "alerting/text.h"
#include "util/json.h"
#include "util/log.h"

namespace alerting {
namespace {

constexpr const char* kTestMessage = "This is a test message from Korvane.";

// Webhook body. Fields gives the JSON key of each member for the encoder.
struct slackPayload {
  std::string Text;
  std::string Emoji;
  std::string Username;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("text", s.Text);
    v("icon_emoji", s.Emoji);
    v("username", s.Username);
  }
};

bool anyOpen(const models::EmailContentData& d) { return !d.Downs.empty() || !d.Crits.empty() || !d.Warns.empty(); }

// The same URL up to the case of scheme and host and a missing root path.
bool sameUrl(const std::string& a, const std::string& b) {
  auto canon = [](const std::string& s) {
    std::string out = s;
    // Without "://", the search for the end of the host starts at the beginning of the string.
    const std::size_t hostEnd = out.find('/', out.find("://") == std::string::npos ? 0 : out.find("://") + 3);
    for (std::size_t i = 0; i < out.size() && i < hostEnd; i++) {
      out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
    }
    if (hostEnd == std::string::npos) out += '/';
    return out;
  };
  return canon(a) == canon(b);
}

}  // namespace

std::string slackFormatSection(const models::EmailContentData& d, std::chrono::system_clock::time_point now) {
  std::string out;
  // Underscores set the names in italics in Slack's markup, and each line starts with a bullet
  // character.
  for (const auto& x : d.Downs) out += fmt::format(" \u2022 Down: _{}_ since {}\n", x.Source, FormatDuration(x.Since, now));
  auto breach = [&](const char* kind, const models::EmailBreach& b) {
    out += fmt::format(" \u2022 {}: _{}_ in _{}_ of _{}_: {} {} {}\n", kind, b.Metric, b.GraphName, b.DashName,
                       FormatValue(b.Value), BreachSymbol(b.BreachType), FormatValue(b.Threshold));
  };
  for (const auto& b : d.Crits) breach("Crit", b);
  for (const auto& b : d.Warns) breach("Warn", b);
  return out;
}

std::string slackMessage(const std::string& prefix, const models::EmailContentDataDiff& diff,
                         std::chrono::system_clock::time_point now) {
  std::string msg = prefix.empty() ? "" : prefix + " ";
  // The summary is set in bold between asterisks. With prefix "prod" and summary "1 down" this
  // gives "prod Summary: *1 down*".
  msg += "Summary: *" + diff.Summary + "*\n";
  if (anyOpen(diff.NewIssues)) msg += "_New Alerts:_\n" + slackFormatSection(diff.NewIssues, now);
  if (anyOpen(diff.OngoingIssues)) msg += "_Ongoing Alerts:_\n" + slackFormatSection(diff.OngoingIssues, now);
  if (anyOpen(diff.ResolvedIssues)) msg += "_Resolved Alerts:_\n" + slackFormatSection(diff.ResolvedIssues, now);
  return msg;
}

std::string doSlackNotify(const Notifiers& n, const std::string& url, bool alert, const std::string& text) {
  // The hook URL embeds its key: the log and the answer show it masked.
  auto failed = [&](std::string failure) {
    failure = RedactUrlIn(std::move(failure), url);
    util::Logf("slack: {}", failure);
    return failure;
  };
  // The icon shows a warning when alert is set and a check mark otherwise.
  slackPayload p{text, alert ? ":warning:" : ":white_check_mark:", "Korvane"};
  std::string body;
  if (util::Error e = util::json::Encode(p, &body)) return failed(fmt::format("error forming Slack data: {}", e));
  // The URL is checked before the request is built, so a rejected hook sends nothing.
  if (util::Error e = CheckUrl(url)) return failed(fmt::format("error creating HTTP request: {}", e));

  util::http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"Connection", "close"}};
  req.body = std::move(body);
  util::http::Response resp;
  if (util::Error e = n.client().Do(req, &resp)) {
    return failed(fmt::format("error performing HTTP request: {}", e));
  }
  // A request whose final URL is the configured Slack API address is reported as a bad hook URL,
  // even when its status is 200.
  if (sameUrl(resp.final_url, n.options().addresses.SlackApiUrl)) {
    return failed(fmt::format("bad hook url \"{}\"", url));
  }
  // Only 200 counts as success, and the response body is not included in the text.
  if (resp.status != 200) return failed(fmt::format("HTTP request failed with code {}", resp.status));
  return "";
}

void notifyBySlack(Notifiers& n, const models::EmailContentData& data, const models::NDSlack& dest,
                   models::SlackConfigV2Entry entry, ChangeState& state) {
  auto diff = DecideChange(data, state);
  if (!diff) return;
  std::string text = slackMessage(dest.Prefix, *diff, n.now());
  // The icon follows the whole filtered share, not the diff. A message that lists only resolved
  // issues still gets the warning icon while other issues stay open.
  const bool alert = anyOpen(data);
  // The URL and the text move into the task. Its result is dropped, so failures show only in the
  // log.
  n.Spawn([&n, url = std::move(entry.URL), alert, text = std::move(text)] { (void)doSlackNotify(n, url, alert, text); });
}

std::string TestSlack(Notifiers& n, const std::string& channel, const std::string& url) {
  (void)channel;
  // The channel is not used. The test goes to the URL alone and always carries the check-mark
  // icon.
  return doSlackNotify(n, url, false, kTestMessage);
}

void SlackKind::Route(Notifiers& n, const models::EmailContentData& data, const models::NDSlack& dest,
                      const Settings& settings, State& state) {
  // Sends only when an entry's Channel equals the destination's Name. With no such entry, nothing
  // is sent here.
  if (const auto* entry =
          NamedEntry(settings.Entries, &models::SlackConfigV2Entry::Channel, dest.Name, "Slack channel")) {
    notifyBySlack(n, data, dest, *entry, state);
  }
}

std::string SlackKind::Test(Notifiers& n, TestRequest req, const ReadStoredSettings<Settings>& stored) {
  if (!req.IsValid()) return "bad input";
  // A masked URL asks for the stored one: the URL of the stored entry with the same channel is
  // used, and an empty result answers "bad input".
  if (req.URL == models::kSecretMask) {
    req.URL = StoredEntrySecret(stored, [&](const models::SlackConfigV2Entry& e) -> std::optional<std::string> {
      return e.Channel == req.Channel ? std::optional(e.URL) : std::nullopt;
    });
    if (req.URL.empty()) return "bad input";
  }
  return TestSlack(n, req.Channel, req.URL);
}

}  // namespace alerting
