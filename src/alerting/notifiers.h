// alerting notifiers: what every notifier shares (its settings, clock,
// HTTP client, e-mail templates and the short-lived sender threads), the
// notifiers themselves, one file each: e-mail (email.cpp over smtp.cpp),
// HipChat, Slack, Pushbullet and webhooks (the change notifiers), PagerDuty,
// OpsGenie and VictorOps (the incident notifiers), and the table of notifier
// kinds (NotifierKinds, at the end) through which routing serves them.
//
// A notifier kind is what routing needs of a notifier: its member of the
// rule book's destination (models::NotifyDestination) and its route, defined
// in the notifier's own file, which serves one destination with the run's
// settings record of the notifier (models::NotifierSettingsRecords;
// NoSettings for e-mail) and the destination's state of the notifier,
// logging a warning and sending nothing when the settings lack what the
// destination names. The route's parameters give the kind its settings
// record and state types.
//
// Threads: the NotifyBy* operations run on the alerter thread, called by
// routing with the destination's state, which only that thread touches. A
// notifier that sends starts a sender thread (Spawn) and returns at once;
// the thread holds the Notifiers (and whatever state it writes) by shared
// pointer, so it may outlive the alerter's stop safely. Nothing waits for
// sender threads except tests (WaitIdle). The Test* senders run on the
// calling web request thread and send at once. Settings, the client and
// templates are fixed once StartEmail has run and only read afterwards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "alerting/dest_state.h"
#include "models/alert_snapshot.h"
#include "models/mail_config_static.h"
#include "models/notifier_config_static.h"
#include "models/notify.h"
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
  // first use and kept for the process's life. Alerter thread only.
  std::shared_ptr<OpsGenieNotifier> getOGNotifier(const std::string& apiKey);
  std::shared_ptr<VictorOpsNotifier> getVONotifier(const std::string& url);

  // Runs fn on a new detached thread that holds these Notifiers.
  void Spawn(std::function<void()> fn);
  // Tests: waits until no sender thread runs; false when the time ran out.
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  void senderEnded();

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
void warnNotConfigured(std::string_view name);
// Logs "warning: unknown <what> [<name>] referred to in notification rule,
// ignoring".
void warnUnknown(std::string_view what, const std::string& name);

// The entry whose member name is the destination's name; null, after
// warnUnknown, when there is none.
template <class Entry>
const Entry* namedEntry(const std::vector<Entry>& entries, std::string Entry::*name, const std::string& wanted,
                        std::string_view what) {
  for (const Entry& e : entries) {
    if (e.*name == wanted) return &e;
  }
  warnUnknown(what, wanted);
  return nullptr;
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

void routeEmail(Notifiers& n, const models::EmailContentData& data, const models::NDEmail& dest,
                const NoSettings& settings, EmailDestState& state);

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

void routeHipChat(Notifiers& n, const models::EmailContentData& data, const models::NDHipChat& dest,
                  const models::HipChatConfigV2& settings, ChangeState& state);

// ---- Slack (slack.cpp) ----

void notifyBySlack(Notifiers& n, const models::EmailContentData& data, const models::NDSlack& dest,
                   models::SlackConfigV2Entry entry, ChangeState& state);
std::string TestSlack(Notifiers& n, const std::string& channel, const std::string& url);
std::string doSlackNotify(const Notifiers& n, const std::string& url, bool alert, const std::string& text);
std::string slackFormatSection(const models::EmailContentData& d, std::chrono::system_clock::time_point now);
std::string slackMessage(const std::string& prefix, const models::EmailContentDataDiff& diff,
                         std::chrono::system_clock::time_point now);

void routeSlack(Notifiers& n, const models::EmailContentData& data, const models::NDSlack& dest,
                const models::SlackConfigV2& settings, ChangeState& state);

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

void routePushbullet(Notifiers& n, const models::EmailContentData& data, const models::NDPushbullet& dest,
                     const models::PBConfigV2& settings, ChangeState& state);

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

void routeWebhook(Notifiers& n, const models::EmailContentData& data, const models::NDWebhook& dest,
                  const models::WebhookConfig& settings, ChangeState& state);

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

void routePagerDuty(Notifiers& n, const models::EmailContentData& data, const models::NDPagerDuty& dest,
                    const models::PagerDutyConfigV2& settings, IncidentState& state);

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

void routeOpsGenie(Notifiers& n, const models::EmailContentData& data, const models::NDOpsGenie& dest,
                   const models::OpsGenieConfig& settings, IncidentState& state);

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

void routeVictorOps(Notifiers& n, const models::EmailContentData& data, const models::NDVictorOps& dest,
                    const models::VictorOpsConfig& settings, IncidentState& state);

// ---- The table of notifier kinds ----

// A notifier kind: the destination member Dest, served by Route.
template <class RouteFn>
struct RouteTypes;
template <class Dest, class SettingsT, class StateT>
struct RouteTypes<void (*)(Notifiers&, const models::EmailContentData&, const Dest&, const SettingsT&, StateT&)> {
  using Settings = SettingsT;
  using State = StateT;
};
template <auto Dest, auto Route>
struct NotifierKind : RouteTypes<decltype(Route)> {
  static constexpr auto kDest = Dest;
  static constexpr auto kRoute = Route;
};

// Every notifier routing serves, in the order it serves a destination's
// members. Every settings record of models::NotifierSettingsRecords belongs
// to exactly one kind (checked where routing reads the table).
using NotifierKinds = std::tuple<NotifierKind<&models::NotifyDestination::Email, &routeEmail>,
                                 NotifierKind<&models::NotifyDestination::HipChat, &routeHipChat>,
                                 NotifierKind<&models::NotifyDestination::Slack, &routeSlack>,
                                 NotifierKind<&models::NotifyDestination::PagerDuty, &routePagerDuty>,
                                 NotifierKind<&models::NotifyDestination::OpsGenie, &routeOpsGenie>,
                                 NotifierKind<&models::NotifyDestination::VictorOps, &routeVictorOps>,
                                 NotifierKind<&models::NotifyDestination::Pushbullet, &routePushbullet>,
                                 NotifierKind<&models::NotifyDestination::Webhook, &routeWebhook>>;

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
