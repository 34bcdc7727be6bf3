// Web API: notification settings and test sends. Each notifier's settings
// and the rule book are stored as JSON text under their keys
// (settings_store.h); the settings changes and test sends of the notifiers
// come from the table of notifier kinds (alerting/notifiers.h), each test
// send handing the request to its kind's Test through the alerting object
// and replying its outcome. Each handler returns its reply and Respond writes
// it; a refused change is answered "bad input" and its reason (the rule and
// destination at fault) goes to the request's log line and, in plain words,
// to the page that sent it; a refused test send or e-mail change keeps its
// reply and says why in words of its own (never a token or hook URL: the
// words of a masked secret name the field, not its value), and so does a
// test mail sent with no mail server set in server.cfg, whose reply is the
// mail client's complaint. Connection threads;
// a test send blocks its connection's thread for as long as the outside
// service takes, within the sender's own time limits.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "alerting/alerting.h"
#include "alerting/notifiers.h"
#include "apis/store/settings.h"
#include "apis/store/settings_store.h"
#include "apis/web/web_state.h"
#include "apis/webapi/handlers.h"
#include "apis/webapi/webapi.h"
#include "dal/config.h"
#include "dal/main_db.h"
#include "models/mail_address.h"
#include "models/notify.h"
#include "models/secret.h"
#include "util/log.h"

namespace apis {
namespace {

// The reply to a settings change; handler: its name, for the log line.
ApiReply OutcomeReply(const char* handler, const SettingsResult& r) {
  switch (r.outcome) {
    case SettingsOutcome::kOK: return Ok();
    case SettingsOutcome::kBadInput: return BadInput(Why("{}: bad input: {}", handler, r.problem).Told(r.problem));
    case SettingsOutcome::kJsonError: return JsonError(Told(r.problem));
    case SettingsOutcome::kDatabaseError: return DatabaseError(Told(r.problem));
  }
  return DatabaseError(Told(r.problem));
}

template <class T>
void UpdateChannel(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  T settings;
  if (std::optional<ApiError> e = getJson(r, Into(&settings))) return Respond(w, *e);
  Respond(w, OutcomeReply(T::kKind.UpdateTag, storeChannelSettings(web.storage, std::move(settings))));
}

ApiReply UpdateNotifConfigReply(const WebContext& web, const httpd::Request& r) {
  models::NotifyRuleBook book;
  if (std::optional<ApiError> e = getJson(r, Into(&book))) return *e;
  if (std::string problem = book.Problem(); !problem.empty()) {
    return BadInput(Why("hUpdateNotifConfig: bad input: {}", problem).Told(problem));
  }
  return OutcomeReply("hUpdateNotifConfig", storeRuleBook(web.storage, book));
}

// Why the To and Cc texts of an e-mail request are refused, in plain words
// (needTo: an empty To list is refused too); "" when they are not.
std::string RecipientWords(const alerting::updateEmailConfigRequest& req, const alerting::ParsedRecipients& p,
                           bool needTo) {
  std::string words;
  if (p.toErr) {
    words = "the To address " + models::AddressListProblem(req.To);
  } else if (needTo && p.to.empty()) {
    words = "a To address is needed";
  }
  if (p.ccErr) words += (words.empty() ? "the Cc address " : "; the Cc address ") + models::AddressListProblem(req.Cc);
  return words;
}

// The e-mail recipients record kept under its older key. Alerts reach their
// e-mail recipients through the rule book's e-mail destinations
// (hUpdateNotifConfig), which the older record was turned into when the
// database was upgraded; this record is stored for callers of that older form
// and is not read by the alerter, so it changes nobody's mail.
ApiReply UpdateEmailConfigReply(const WebContext& web, const httpd::Request& r) {
  alerting::updateEmailConfigRequest req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  const alerting::ParsedRecipients p = alerting::ParseRecipients(req);
  int code = 0;
  if (p.toErr) {
    util::Logf("email: bad to address [{}]: {}", req.To, p.toErr);
    code = 1;
  } else if (req.Enabled && p.to.empty()) {
    util::Logf("email: empty to address: need 1+ valid emails");
    code = 1;
  }
  if (p.ccErr) {
    util::Logf("email: bad cc address [{}]: {}", req.Cc, p.ccErr);
    code += 2;
  }
  if (code != 0) return Code(code, RecipientWords(req, p, req.Enabled));
  models::MailConfigDynamic cfg;
  cfg.To = p.to;
  cfg.Cc = p.cc;
  cfg.Prefix = req.Prefix;
  cfg.Enabled = req.Enabled;
  auto [text, err] = MakeJson("hUpdateEmailConfig", cfg);
  if (err) return DatabaseError(Told("the recipients could not be encoded as JSON"));
  auto store = [&text = text](dal::MainDB& db) { return db.Config().ConfigSet(models::kMailConfigDynamicKey, text); };
  if (util::Error e = web.OnStorage(store)) {
    return DatabaseError(FailedInStorage("the recipients could not be stored", e));
  }
  return Ok();
}

// Why a test send of the request was refused (not sent) or failed for a
// reason of this server's own, in plain words for its sender, given its
// result; "" for one that was sent, whose result is the outside service's
// answer. The words fit both pages that send tests: the rule book's, which
// sends a channel's stored secret as "****", and the settings page, where
// the fields are.
std::string RefusedTestWords(const WebContext& web, const alerting::updateEmailConfigRequest& req,
                             const std::string& result) {
  if (std::string words = RecipientWords(req, alerting::ParseRecipients(req), true); !words.empty()) return words;
  // Sent without a mail server: the mail client's own complaint is the result.
  if (!result.empty() && !web.mail.IsEnabled()) return alerting::kNoMailServer;
  return "";
}
std::string RefusedTestWords(const WebContext&, const alerting::hipChatTestRequest& req, const std::string& result) {
  if (result != "bad input") return "";
  if (req.Room.empty()) return "a room is needed";
  if (req.Token.empty()) return "a token is needed";
  return fmt::format("no token is stored for the HipChat room \"{}\" on that server: type its token, or set it up "
                     "under System Settings \u2192 HipChat",
                     req.Room);
}
std::string RefusedTestWords(const WebContext&, const alerting::slackTestRequest& req, const std::string& result) {
  if (result != "bad input") return "";
  if (req.Channel.empty()) return "a channel is needed";
  if (req.URL.empty()) return "an incoming webhook URL is needed";
  return fmt::format("no incoming webhook URL is stored for the Slack channel \"{}\": set it up under System "
                     "Settings \u2192 Slack and save it there",
                     req.Channel);
}
std::string RefusedTestWords(const WebContext&, const alerting::webhookTestRequest& req, const std::string& result) {
  if (result != "bad input") return "";
  if (req.URL == models::kSecretMask) {
    if (req.Name.empty()) return "the URL \"****\" stands for no stored URL: type the URL";
    return fmt::format("no URL is stored for the webhook \"{}\": type its URL, or set it up under System "
                       "Settings \u2192 Webhooks",
                       req.Name);
  }
  return "the URL must be an http or https URL";
}
std::string RefusedTestWords(const WebContext&, const models::PBConfigV2&, const std::string& result) {
  if (result != "bad input") return "";
  return "no Pushbullet access token is stored: set it up under System Settings \u2192 Pushbullet";
}
template <class Request>
std::string RefusedTestWords(const WebContext&, const Request&, const std::string&) {
  return "";
}

// The kind's test send: the request decoded, then the kind's Test with the
// notifiers of the alerting object; the reply is always its text, and a
// refused one says why in words of its own.
template <class Kind>
ApiReply TestSendReply(const WebContext& web, const httpd::Request& r) {
  typename Kind::TestRequest req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  const typename Kind::TestRequest sent = req;
  using Settings = typename Kind::Settings;
  alerting::ReadStoredSettings<Settings> stored = [&](Settings* out) {
    if constexpr (requires { Settings::kKind; }) {
      return !ConfigGetCheck(web, Settings::kKind.Key, out);
    } else {
      return false;
    }
  };
  const std::string result = web.alerting->TestSend<Kind>(std::move(req), stored);
  return Result(result, RefusedTestWords(web, sent, result));
}

template <class Kind>
void TestSend(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, TestSendReply<Kind>(web, r));
}

}  // namespace

void HandleUpdateNotifConfig(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, UpdateNotifConfigReply(web, r));
}

std::vector<NotifierSettingsHandler> NotifierSettingsHandlers() {
  std::vector<NotifierSettingsHandler> out;
  alerting::ForEachNotifierKind([&](auto, auto kind) {
    using Kind = decltype(kind);
    using Settings = typename Kind::Settings;
    if constexpr (requires { Settings::kKind; }) {
      out.push_back({Settings::kKind.UpdatePath, Settings::kKind.UpdateTag, &UpdateChannel<Settings>});
    }
    if constexpr (alerting::HasTestSend<Kind>) out.push_back({Kind::kTestPath, Kind::kTestTag, &TestSend<Kind>});
  });
  return out;
}

void HandleUpdateEmailConfig(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, UpdateEmailConfigReply(web, r));
}

}  // namespace apis
