// The Pushbullet notifier: a note to the token's account for every change of
// a destination's picture.
#include "alerting/http_send.h"
#include "alerting/notifiers.h"
#include "alerting/text.h"
#include "util/json.h"
#include "util/log.h"

namespace alerting {
namespace {

// Request body of one push. Fields names each JSON key for the encoder, and Type stays "note"
// unless it is set.
struct pbPush {
  std::string Title, Body, Type = "note";

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("title", s.Title);
    v("body", s.Body);
    v("type", s.Type);
  }
};

bool anyOpen(const models::EmailContentData& d) { return !d.Downs.empty() || !d.Crits.empty() || !d.Warns.empty(); }

}  // namespace

// Writes one line per down source, then per critical breach, then per warning. A breach line gives
// the kind, metric, graph and dashboard, then the value, the comparison symbol and the threshold.
std::string pbFormatSection(const models::EmailContentData& d, std::chrono::system_clock::time_point now) {
  std::string out;
  for (const auto& x : d.Downs) out += fmt::format(" * Down: {} since {}\n", x.Source, FormatDuration(x.Since, now));
  auto breach = [&](const char* kind, const models::EmailBreach& b) {
    out += fmt::format(" * {}: {} in {} of {}: {} {} {}\n", kind, b.Metric, b.GraphName, b.DashName,
                       FormatValue(b.Value), BreachSymbol(b.BreachType), FormatValue(b.Threshold));
  };
  for (const auto& b : d.Crits) breach("Crit", b);
  for (const auto& b : d.Warns) breach("Warn", b);
  return out;
}

PBNote pbNote(const std::string& prefix, const models::EmailContentDataDiff& diff,
              std::chrono::system_clock::time_point now) {
  PBNote note;
  // With prefix "prod" and summary "2 down" the title is "prod Summary: 2 down". An empty prefix
  // gives "Summary: 2 down".
  note.title = (prefix.empty() ? "Summary: " : prefix + " Summary: ") + diff.Summary;
  // Each heading is written only when its section has entries, so a diff with nothing in it gives
  // an empty body.
  if (anyOpen(diff.NewIssues)) note.body += "NEW:\n" + pbFormatSection(diff.NewIssues, now);
  if (anyOpen(diff.OngoingIssues)) note.body += "ONGOING:\n" + pbFormatSection(diff.OngoingIssues, now);
  if (anyOpen(diff.ResolvedIssues)) note.body += "RESOLVED:\n" + pbFormatSection(diff.ResolvedIssues, now);
  return note;
}

std::string doPBNotify(const Notifiers& n, const std::string& token, const std::string& title,
                       const std::string& body) {
  auto failed = [&](std::string failure) {
    // The token is masked in the failure text before that text is logged or returned.
    failure = RedactSecrets(std::move(failure), {token});
    util::Logf("pushbullet: {}", failure);
    return failure;
  };
  std::string json;
  if (util::Error e = util::json::Encode(pbPush{title, body}, &json)) {
    return failed(fmt::format("error forming request: {}", e));
  }
  util::http::Request req;
  req.method = "POST";
  req.url = JoinUrl(n.options().addresses.PushbulletUrl, "/v2/pushes");
  // The token is carried in the Access-Token header. The URL and the body do not include it.
  req.headers = {{"Content-Type", "application/json"}, {"Access-Token", token}, {"Connection", "close"}};
  req.body = std::move(json);
  if (util::Error e = CheckUrl(req.url)) return failed(fmt::format("error creating HTTP request: {}", e));
  util::http::Response resp;
  if (util::Error e = n.client().Do(req, &resp)) {
    // A token the header cannot carry is refused before anything is sent.
    return failed(fmt::format("error performing HTTP request: {}", e));
  }
  // Any status other than 200 counts as failure, and the server's body is kept in the text.
  if (resp.status != 200) {
    return failed(fmt::format("HTTP request failed with code {}, response was:\n{}", resp.status, resp.body));
  }
  // An empty string means success, and TestPB passes it straight back to its caller.
  return "";
}

void notifyByPB(Notifiers& n, const models::EmailContentData& data, const models::NDPushbullet& dest,
                const std::string& token, ChangeState& state) {
  auto diff = DecideChange(data, state);
  if (!diff) return;
  // The time is read here, so durations in the note are measured when the change is decided, not
  // when the send runs.
  PBNote note = pbNote(dest.Prefix, *diff, n.now());
  // The token and the note are copied into the task. Its result is dropped, so a failed send
  // leaves only the log line.
  n.Spawn([&n, token, note = std::move(note)] { (void)doPBNotify(n, token, note.title, note.body); });
}

std::string TestPB(Notifiers& n, const std::string& token) {
  return doPBNotify(n, token, "Test message from Korvane", "It works!");
}

void PushbulletKind::Route(Notifiers& n, const models::EmailContentData& data, const models::NDPushbullet& dest,
                           const Settings& settings, State& state) {
  if (!settings.Configured()) return WarnNotConfigured("pushbullet");
  notifyByPB(n, data, dest, settings.Token, state);
}

std::string PushbulletKind::Test(Notifiers& n, TestRequest req, const ReadStoredSettings<Settings>& stored) {
  // The mask stands for the stored token. The test uses the saved token instead and answers "bad
  // input" when that token cannot be read, is empty or is itself the mask.
  if (req.Token == models::kSecretMask) {
    Settings settings;
    if (!stored(&settings) || settings.Token.empty() || settings.Token == models::kSecretMask) return "bad input";
    req.Token = settings.Token;
  }
  return TestPB(n, req.Token);
}

}  // namespace alerting
