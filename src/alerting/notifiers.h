// alerting notifiers: what every notifier shares (its settings, clock,
// HTTP client, e-mail templates and the short-lived sender threads), the
// notifiers themselves, one file each: e-mail (email.cpp over smtp.cpp),
// HipChat, Slack, Pushbullet and webhooks (the change notifiers), PagerDuty,
// OpsGenie and VictorOps (the incident notifiers), and the table of notifier
// kinds (NotifierKinds, at the end), the one list that routing, the web API's
// settings and test-send routes and the rule book's store walk.
//
// A notifier kind is one struct, declared in its notifier's section below and
// defined in the notifier's own file, that says all the system needs of the
// notifier:
//   kName      the notifier's member of a rule book destination ("slack")
//   kDest      that member of models::NotifyDestination
//   Settings   its settings record (one of models::NotifierSettingsRecords,
//              whose kKind gives the key it is stored under, its check and
//              its settings route), NoSettings for e-mail
//   State      what a destination of it remembers from run to run
//   Route      serves one destination with the run's settings record and the
//              destination's state, logging a warning and sending nothing
//              when the settings lack what the destination names
// and, where the notifier has them:
//   kTestPath, kTestTag, TestRequest, Test
//              its test send: the web API route (POST, authenticated) and
//              its handler name, the request record, and the send itself,
//              which refuses a bad request with the text for the user and
//              reads the stored settings only for a secret sent back as
//              "****"
//   kUnknownInBook
//              its rule-book check: a rule book is stored only when every
//              destination of the kind names one of Settings::Names(); the
//              text names one that does not ("{}" is the name)
//
// Threads: the NotifyBy* operations and Route run on the alerter thread,
// called by routing with the destination's state, which only that thread
// touches. A notifier that sends starts a sender thread (Spawn) and returns
// at once; the thread holds the Notifiers (and whatever state it writes) by
// shared pointer, so it may outlive the alerter's stop safely. Nothing waits
// for sender threads except tests (WaitIdle). The Test* senders and each
// kind's Test run on the calling web request thread and send at once.
// Settings, the client and templates are fixed once StartEmail has run and
// only read afterwards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "alerting/dest_state.h"
#include "models/alert_snapshot.h"
#include "models/mail_address.h"
#include "models/mail_config_static.h"
#include "models/notifier_config_static.h"
#include "models/notify.h"
#include "models/secret.h"
#include "tmpl/tmpl.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/http_client.h"

namespace alerting {

struct NotifierOptions {
  bool debug = false;
  models::MailConfigStatic mail;
  models::NotifierConfigStatic addresses;
  // The e-mail templates: every file of this directory.
  std::string templateDir = "../share/korvane/templates-email/";
  // Time limit of each step of an SMTP exchange (connection, TLS, each command).
  std::chrono::milliseconds smtpStepLimit{30000};
};

class OpsGenieNotifier;
class VictorOpsNotifier;

class Notifiers : public std::enable_shared_from_this<Notifiers> {
 public:
  Notifiers(NotifierOptions opts, std::shared_ptr<util::Clock> clock);
  Notifiers(const Notifiers&) = delete;
  Notifiers& operator=(const Notifiers&) = delete;

  // Loads the e-mail templates ("email: unable to load templates: %v" and
  // the error when they cannot be loaded) and logs the SMTP settings in
  // debug mode. Called once, before any other use.
  util::Error StartEmail();
  // Loads the e-mail templates and says nothing: the error alone. For
  // notifiers that serve test sends before StartEmail's own have started.
  util::Error LoadTemplates();

  const NotifierOptions& options() const { return opts_; }
  bool debug() const { return opts_.debug; }
  util::Clock& clock() const { return *clock_; }
  std::chrono::system_clock::time_point now() const { return clock_->SystemNow(); }
  // Waits for d on the clock; sender threads only.
  void Sleep(std::chrono::nanoseconds d) const;
  const tmpl::Set& templates() const { return *templates_; }

  // The notifiers' HTTP client: 5 seconds per request.
  const util::http::Client& client() const { return client_; }
  // A client with the notifiers' settings and the given time limit.
  util::http::Client NewClient(std::chrono::milliseconds timeout, bool followRedirects = true) const;

  // The sender object of an OpsGenie API key or a VictorOps URL, made at
  // first use and kept for the process's life (defined in opsgenie.cpp and
  // victorops.cpp). Alerter thread only.
  std::shared_ptr<OpsGenieNotifier> getOGNotifier(const std::string& apiKey);
  std::shared_ptr<VictorOpsNotifier> getVONotifier(const std::string& url);

  // Runs fn on a new detached thread that holds these Notifiers.
  void Spawn(std::function<void()> fn);
  // Tests: waits until no sender thread runs; false when the time ran out.
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  void SenderEnded();

  const NotifierOptions opts_;
  const std::shared_ptr<util::Clock> clock_;
  std::shared_ptr<const tmpl::Set> templates_;
  const util::http::Client client_;

  // Alerter thread only: the sender objects by API key and by URL.
  std::map<std::string, std::shared_ptr<OpsGenieNotifier>> ogCache_;
  std::map<std::string, std::shared_ptr<VictorOpsNotifier>> voCache_;

  std::mutex mu_;
  // Guarded by mu_: the number of sender threads running.
  std::size_t senders_ = 0;
  std::condition_variable idle_;
};

// The settings of a notifier that has none of its own.
struct NoSettings {};

// Logs "warning: <name> referred to in notification rule but not configured,
// ignoring": a destination of a notifier whose settings are empty.
void WarnNotConfigured(std::string_view name);
// Logs "warning: unknown <what> [<name>] referred to in notification rule,
// ignoring".
void WarnUnknown(std::string_view what, const std::string& name);

// The entry whose member name is the destination's name; null, after
// WarnUnknown, when there is none.
template <class Entry>
const Entry* NamedEntry(const std::vector<Entry>& entries, std::string Entry::*name, const std::string& wanted,
                        std::string_view what) {
  for (const Entry& e : entries) {
    if (e.*name == wanted) return &e;
  }
  WarnUnknown(what, wanted);
  return nullptr;
}

// Reads a kind's stored settings record into *out; false when it cannot be
// read (the reader logs why). Given to a kind's test send, which calls it only
// for a secret sent back as "****".
template <class Settings>
using ReadStoredSettings = std::function<bool(Settings*)>;

// The secret of the first stored entry that match accepts (match returns it,
// or nullopt for an entry it does not stand for); "" when none does or the
// settings cannot be read.
template <class Settings, class Match>
std::string StoredEntrySecret(const ReadStoredSettings<Settings>& read, Match match) {
  Settings stored;
  if (!read(&stored)) return "";
  for (const auto& e : stored.Entries) {
    if (std::optional<std::string> secret = match(e)) return *secret;
  }
  return "";
}

// ---- E-mail (email.cpp) ----

// Alerter thread: mails the destination's share of the snapshot while
// problems last, at most once per MaxFreq minutes, and one all-clear mail.
void notifyByEmail(Notifiers& n, const models::EmailContentData& data, const models::NDEmail& dest,
                   const std::shared_ptr<EmailState>& state);
// Sends the all-clear mail to dest at once; "" or the failure text.
std::string TestEmail(Notifiers& n, const models::NDEmail& dest);

// The subject: the trimmed prefix and a blank, then "%d down, %d criticals,
// %d warnings" for what is open (trailing ", " removed) or "back to normal".
std::string makeSubject(const std::string& prefix, const models::EmailContentData& data);
// "=?UTF-8?B?" + Base64 of the subject + "?=".
std::string encodeSubject(const std::string& subject);
// Base64 in lines of 76 characters, each ended by CR LF.
std::string encodeBody(const std::string& body);
// The whole message (headers, empty line, encoded body); the template's
// error. The headers: Date (the notifiers' clock, local time), Message-ID
// (with this host's name), From, To, Cc when the destination has any,
// Subject, MIME-Version, Content-Type, Content-Transfer-Encoding.
util::Error makeMessage(const Notifiers& n, const models::NDEmail& dest, const models::EmailContentData& data,
                        std::string* out);

// The body of the e-mail recipients change and of the test e-mail: the
// address lists as text, addresses separated by commas.
struct updateEmailConfigRequest {
  bool Enabled = false;
  std::string To;
  std::string Cc;
  std::string Prefix;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("enabled", s.Enabled);
    v("to", s.To);
    v("cc", s.Cc);
    v("prefix", s.Prefix);
  }
};

// The words of a test mail sent while server.cfg sets no mail server: the
// send fails with the mail client's own complaint, which stays the test's
// result; these words say why, in the log line EmailKind::Test writes and to
// the one who asked for the test.
inline constexpr const char* kNoMailServer =
    "no mail server is set in server.cfg (email.smtpserver): set email.smtpserver and email.from there and restart "
    "korvane-server";

// The parsed To and Cc lists of an e-mail request; a list left empty is not parsed.
struct ParsedRecipients {
  std::vector<models::MailAddress> to, cc;
  util::Error toErr, ccErr;
};
ParsedRecipients ParseRecipients(const updateEmailConfigRequest& req);

struct EmailKind {
  static constexpr const char* kName = "email";
  static constexpr auto kDest = &models::NotifyDestination::Email;
  using Settings = NoSettings;
  using State = EmailDestState;
  static void Route(Notifiers& n, const models::EmailContentData& data, const models::NDEmail& dest,
                    const Settings& settings, State& state);

  static constexpr const char* kTestPath = "/api/v1/testemail";
  static constexpr const char* kTestTag = "hTestEmail";
  using TestRequest = updateEmailConfigRequest;
  // The faults of To and Cc, one line each, or TestEmail's answer; a test
  // that fails with no mail server set also logs "email: test mail failed: "
  // and kNoMailServer.
  static std::string Test(Notifiers& n, TestRequest req, const ReadStoredSettings<Settings>& stored);
};

// ---- HipChat (hipchat.cpp) ----

void notifyByHipChat(Notifiers& n, const models::EmailContentData& data, const models::NDHipChat& dest,
                     models::HipChatConfigV2Entry entry, ChangeState& state);
std::string TestHipChat(Notifiers& n, const std::string& room, const std::string& token, const std::string& server);
// One room notification; "" or the error text (also logged "hipchat: %s").
std::string doHttp(const Notifiers& n, const std::string& server, const std::string& room, const std::string& token,
                   const std::string& colour, const std::string& message);
std::string hipChatFormatSection(const models::EmailContentData& d, std::chrono::system_clock::time_point now);
std::string hipChatMessage(const std::string& prefix, const models::EmailContentDataDiff& diff,
                           std::chrono::system_clock::time_point now);
std::string hipChatColour(const models::EmailContentData& data);
std::string hipChatBody(const std::string& colour, const std::string& message);

// Valid when Room and Token are set.
struct hipChatTestRequest {
  std::string Room, Token, Server;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("room", s.Room);
    v("token", s.Token);
    v("server", s.Server);
  }
  bool IsValid() const { return !Room.empty() && !Token.empty(); }
};

struct HipChatKind {
  static constexpr const char* kName = "hipchat";
  static constexpr auto kDest = &models::NotifyDestination::HipChat;
  using Settings = models::HipChatConfigV2;
  using State = ChangeState;
  static void Route(Notifiers& n, const models::EmailContentData& data, const models::NDHipChat& dest,
                    const Settings& settings, State& state);

  static constexpr const char* kTestPath = "/api/v1/testhc";
  static constexpr const char* kTestTag = "hTestHipChat";
  using TestRequest = hipChatTestRequest;
  // "bad input" for an invalid request or a "****" token that stands for
  // no token stored for the same room on the same server; else TestHipChat's answer.
  static std::string Test(Notifiers& n, TestRequest req, const ReadStoredSettings<Settings>& stored);

  static constexpr const char* kUnknownInBook = "(HipChat): no room \"{}\" is set up";
};

// ---- Slack (slack.cpp) ----

void notifyBySlack(Notifiers& n, const models::EmailContentData& data, const models::NDSlack& dest,
                   models::SlackConfigV2Entry entry, ChangeState& state);
std::string TestSlack(Notifiers& n, const std::string& channel, const std::string& url);
std::string doSlackNotify(const Notifiers& n, const std::string& url, bool alert, const std::string& text);
std::string slackFormatSection(const models::EmailContentData& d, std::chrono::system_clock::time_point now);
std::string slackMessage(const std::string& prefix, const models::EmailContentDataDiff& diff,
                         std::chrono::system_clock::time_point now);

// Valid when Channel and URL are set.
struct slackTestRequest {
  std::string Channel, URL;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("channel", s.Channel);
    v("url", s.URL);
  }
  bool IsValid() const { return !Channel.empty() && !URL.empty(); }
};

struct SlackKind {
  static constexpr const char* kName = "slack";
  static constexpr auto kDest = &models::NotifyDestination::Slack;
  using Settings = models::SlackConfigV2;
  using State = ChangeState;
  static void Route(Notifiers& n, const models::EmailContentData& data, const models::NDSlack& dest,
                    const Settings& settings, State& state);

  static constexpr const char* kTestPath = "/api/v1/testslack";
  static constexpr const char* kTestTag = "hTestSlack";
  using TestRequest = slackTestRequest;
  // "bad input" for an invalid request or a "****" URL that stands for no
  // URL stored for the channel; else TestSlack's answer.
  static std::string Test(Notifiers& n, TestRequest req, const ReadStoredSettings<Settings>& stored);

  static constexpr const char* kUnknownInBook = "(Slack): no channel \"{}\" is set up";
};

// ---- Pushbullet (pushbullet.cpp) ----

void notifyByPB(Notifiers& n, const models::EmailContentData& data, const models::NDPushbullet& dest,
                const std::string& token, ChangeState& state);
std::string TestPB(Notifiers& n, const std::string& token);
std::string doPBNotify(const Notifiers& n, const std::string& token, const std::string& title,
                       const std::string& body);
std::string pbFormatSection(const models::EmailContentData& d, std::chrono::system_clock::time_point now);
struct PBNote {
  std::string title, body;
};
PBNote pbNote(const std::string& prefix, const models::EmailContentDataDiff& diff,
              std::chrono::system_clock::time_point now);

struct PushbulletKind {
  static constexpr const char* kName = "pushbullet";
  static constexpr auto kDest = &models::NotifyDestination::Pushbullet;
  using Settings = models::PBConfigV2;
  using State = ChangeState;
  static void Route(Notifiers& n, const models::EmailContentData& data, const models::NDPushbullet& dest,
                    const Settings& settings, State& state);

  static constexpr const char* kTestPath = "/api/v1/testpb";
  static constexpr const char* kTestTag = "hTestPB";
  // The settings record itself; no check.
  using TestRequest = models::PBConfigV2;
  // TestPB's answer for the token, a "****" token standing for the stored
  // one; "bad input" when no token is stored (or it cannot be read): the
  // mask itself is never sent.
  static std::string Test(Notifiers& n, TestRequest req, const ReadStoredSettings<Settings>& stored);
};

// ---- Webhooks (webhook.cpp) ----

// One breach of a webhook message; a value or threshold that is not a finite
// number is written as null, as in every alert record.
struct WebhookBreach {
  std::uint64_t DashID = 0;
  std::string DashName;
  std::uint64_t GraphID = 0;
  std::string GraphName;
  std::string Source;
  std::string Metric;
  std::string BreachType;
  double Value = 0;
  double Threshold = 0;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("dashid", s.DashID);
    v("dashname", s.DashName);
    v("graphid", s.GraphID);
    v("graphname", s.GraphName);
    v("source", s.Source);
    v("metric", s.Metric);
    v("breachtype", s.BreachType);
    v("value", s.Value, util::json::kNullIfNotFinite);
    v("threshold", s.Threshold, util::json::kNullIfNotFinite);
  }
};

struct WebhookDown {
  std::string Source;
  bool Down = false;
  std::uint64_t LastSeen = 0;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("source", s.Source);
    v("down", s.Down);
    v("last", s.LastSeen, util::json::kOmitEmpty);
  }
};

struct WebhookMessage {
  std::int64_t Version = 1;
  std::uint64_t At = 0;
  std::vector<WebhookBreach> Breaches;
  std::vector<WebhookDown> Downs;
  std::string Status;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("version", s.Version);
    v("at", s.At);
    v("breach", s.Breaches, util::json::kOmitEmpty);
    v("down", s.Downs, util::json::kOmitEmpty);
    v("status", s.Status);
  }
};

// "Korvane/1.0".
extern const std::string kWebhookUserAgent;

void notifyByWebhook(Notifiers& n, const models::EmailContentData& data, const std::string& url,
                     ChangeState& state);
std::string TestWebhook(Notifiers& n, const std::string& url);
// Delivers with up to 5 attempts, 5 seconds apart; sender thread.
void webhookNotify(const Notifiers& n, const std::string& url, const WebhookMessage& msg);
WebhookMessage webhookMessage(const models::EmailContentData& data, const models::EmailContentDataDiff& diff,
                              std::chrono::system_clock::time_point now);
std::string btToString(std::uint64_t breachType);

// Valid when URL parses with the scheme http or https. Name is optional: the
// settings form sends its webhook's name along, so a URL shown masked can be
// tested as stored.
struct webhookTestRequest {
  std::string Name, URL;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("url", s.URL);
  }
  bool IsValid() const;
};

// No rule-book check: a destination may name a webhook not (yet) set up.
struct WebhookKind {
  static constexpr const char* kName = "webhook";
  static constexpr auto kDest = &models::NotifyDestination::Webhook;
  using Settings = models::WebhookConfig;
  using State = ChangeState;
  static void Route(Notifiers& n, const models::EmailContentData& data, const models::NDWebhook& dest,
                    const Settings& settings, State& state);

  static constexpr const char* kTestPath = "/api/v1/testwebhook";
  static constexpr const char* kTestTag = "hTestWebhook";
  using TestRequest = webhookTestRequest;
  // A "****" URL with a name stands for the URL stored under the name; then
  // "bad input" for an invalid request, else TestWebhook's answer.
  static std::string Test(Notifiers& n, TestRequest req, const ReadStoredSettings<Settings>& stored);
};

// ---- PagerDuty (pagerduty.cpp) ----

void notifyByPagerDuty(Notifiers& n, const models::EmailContentData& data, const std::string& serviceKey,
                       IncidentState& state);
std::string makeTriggerRequestJson(const std::string& serviceKey, const std::string& incidentKey,
                                   const std::string& description);
// "Source \"%s\" down since %s".
std::string downDescription(const std::string& source, std::chrono::system_clock::time_point since);
// "Metric \"%s\" in graph \"%s\" of dashboard \"%s\", currently at %.2f, has %s %s threshold of %.2f".
std::string breachDescription(const models::EmailBreach& b);
// One POST of an event; sender thread. What became of it.
Delivery pdActual(const Notifiers& n, const std::string& serviceKey, const std::string& incidentKey,
                  const std::string& description);

// No test send.
struct PagerDutyKind {
  static constexpr const char* kName = "pagerduty";
  static constexpr auto kDest = &models::NotifyDestination::PagerDuty;
  using Settings = models::PagerDutyConfigV2;
  using State = IncidentState;
  static void Route(Notifiers& n, const models::EmailContentData& data, const models::NDPagerDuty& dest,
                    const Settings& settings, State& state);
};

// ---- OpsGenie and VictorOps (opsgenie.cpp, victorops.cpp) ----

// Sends req (an incident notifier's alert) on the calling sender thread: up
// to kIncidentAttempts tries, kIncidentRetryPause apart, while the request
// itself fails; the first answer ends the tries. What became of the alert.
// Lines, with who naming the receiver ("apikey=[...]", "url=[...]") and
// redact removing its secrets from the client's error text:
// "<name>: <who>: request: <error>", "<name>: failed attempt <i>/<n>",
// "<name>: <who>: failed HTTP code <status>, response was:\n<body>".
inline constexpr int kIncidentAttempts = 3;
inline constexpr std::chrono::seconds kIncidentRetryPause{2};
Delivery postIncidentAlert(const Notifiers& n, const util::http::Client& client, const util::http::Request& req,
                           std::string_view name, std::string_view who,
                           const std::function<std::string(std::string)>& redact);

struct OgAlert {
  std::string alias, message, description, entity;
};
// "Metric \"%s\" in graph \"%s\" of dash \"%s\" %s %s threshold".
std::string breachShortText(const models::EmailBreach& b);
// The request body, texts cut to their limits.
util::Error ogCreateAlertRequestJson(const OgAlert& a, std::string* out);

class OpsGenieNotifier : public std::enable_shared_from_this<OpsGenieNotifier> {
 public:
  OpsGenieNotifier(util::http::Client client, std::string apiKey)
      : client_(std::move(client)), apiKey_(std::move(apiKey)) {}
  // Starts one sender thread for the alert.
  void Notify(Notifiers& n, OgAlert alert, TriggerOutcome outcome);
  // Sends with retries on the calling thread; what became of the alert.
  Delivery actualNotify(const Notifiers& n, const OgAlert& alert) const;

 private:
  const util::http::Client client_;
  const std::string apiKey_;
};

void notifyByOpsGenie(Notifiers& n, const models::EmailContentData& data, const std::string& apiKey,
                      IncidentState& state);

// No test send.
struct OpsGenieKind {
  static constexpr const char* kName = "opsgenie";
  static constexpr auto kDest = &models::NotifyDestination::OpsGenie;
  using Settings = models::OpsGenieConfig;
  using State = IncidentState;
  static void Route(Notifiers& n, const models::EmailContentData& data, const models::NDOpsGenie& dest,
                    const Settings& settings, State& state);
};

struct VoAlert {
  bool critical = true;
  std::string entityId, displayName, stateMessage;
};
util::Error voCreateAlertRequestJson(const VoAlert& a, std::string* out);

class VictorOpsNotifier : public std::enable_shared_from_this<VictorOpsNotifier> {
 public:
  VictorOpsNotifier(util::http::Client client, std::string url) : client_(std::move(client)), url_(std::move(url)) {}
  void Notify(Notifiers& n, VoAlert alert, TriggerOutcome outcome);
  Delivery actualNotify(const Notifiers& n, const VoAlert& alert) const;

 private:
  const util::http::Client client_;
  const std::string url_;
};

void notifyByVictorOps(Notifiers& n, const models::EmailContentData& data, const std::string& url,
                       IncidentState& state);

// No test send.
struct VictorOpsKind {
  static constexpr const char* kName = "victorops";
  static constexpr auto kDest = &models::NotifyDestination::VictorOps;
  using Settings = models::VictorOpsConfig;
  using State = IncidentState;
  static void Route(Notifiers& n, const models::EmailContentData& data, const models::NDVictorOps& dest,
                    const Settings& settings, State& state);
};

// ---- The table of notifier kinds ----

// Every notifier kind, in the order routing serves a destination's members
// and the web API adds their routes. Adding a notifier: its file, its kind
// struct (above) and one entry here; its records in models/notify.h are its
// stored form. Every settings record of models::NotifierSettingsRecords
// belongs to exactly one kind (checked where routing reads the table).
using NotifierKinds = std::tuple<EmailKind, HipChatKind, SlackKind, PagerDutyKind, OpsGenieKind, VictorOpsKind,
                                 PushbulletKind, WebhookKind>;

// A kind with a test send.
template <class Kind>
concept HasTestSend = requires { typename Kind::TestRequest; };
// A kind whose rule-book destinations must name a configured entry.
template <class Kind>
concept ChecksBookNames = requires { Kind::kUnknownInBook; };

// Calls f(index, Kind{}) for every kind of the table, in its order; index is
// a std::integral_constant, the kind's place in the table.
template <class F>
void ForEachNotifierKind(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}, std::tuple_element_t<I, NotifierKinds>{}), ...);
  }(std::make_index_sequence<std::tuple_size_v<NotifierKinds>>());
}

template <class Kinds>
struct KindStates;
template <class... Kind>
struct KindStates<std::tuple<Kind...>> {
  using type = std::tuple<typename Kind::State...>;
};
// What one rule destination remembers from run to run: each kind's State,
// in the table's order.
using DestState = KindStates<NotifierKinds>::type;

}  // namespace alerting
