// Web API: notification settings and test sends. Each channel's settings and
// the rule book are stored as JSON text under their keys (settings_store.h);
// the test endpoints hand the request's settings to alerting's test senders
// and reply their outcome. Each handler returns its reply and Respond writes
// it; a refused change is answered "bad input" and its reason (the rule and
// destination at fault) goes to the request's log line. Connection threads;
// a test send blocks its connection's thread for as long as the outside
// service takes, within the sender's own time limits.
#include <string>
#include <vector>

#include "alerting/alerting.h"
#include "apis/store/secrets.h"
#include "apis/store/settings.h"
#include "apis/store/settings_store.h"
#include "apis/store/storage_steps.h"
#include "apis/web/web_state.h"
#include "apis/webapi/handlers.h"
#include "apis/webapi/webapi.h"
#include "dal/config.h"
#include "dal/main_db.h"
#include "models/mail_address.h"
#include "models/notify.h"
#include "models/url.h"
#include "util/log.h"

namespace apis {
namespace {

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

struct slackTestRequest {
  std::string Channel, URL;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("channel", s.Channel);
    v("url", s.URL);
  }
  bool IsValid() const { return !Channel.empty() && !URL.empty(); }
};

// Name is optional: the settings form sends its webhook's name along, so a
// URL shown masked can be tested as stored.
struct webhookTestRequest {
  std::string Name, URL;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("url", s.URL);
  }
  bool IsValid() const {
    models::Url u;
    if (models::ParseUrl(URL, &u)) return false;
    return u.Scheme == "http" || u.Scheme == "https";  // the parser lower-cases the scheme
  }
};

// The reply to a settings change; handler: its name, for the log line.
ApiReply OutcomeReply(const char* handler, const SettingsResult& r) {
  switch (r.outcome) {
    case SettingsOutcome::kOK: return Ok();
    case SettingsOutcome::kBadInput:
      if (r.problem.empty()) return BadInput();
      return BadInput(Why("{}: bad input: {}", handler, r.problem));
    case SettingsOutcome::kJsonError: return JsonError();
    case SettingsOutcome::kDatabaseError: return DatabaseError();
  }
  return DatabaseError();
}

template <class T>
void UpdateChannel(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  T settings;
  if (std::optional<ApiError> e = getJson(r, Into(&settings))) return Respond(w, *e);
  Respond(w, OutcomeReply(T::kKind.UpdateTag, storeChannelSettings(web.storage, std::move(settings))));
}

// The parsed To and Cc lists of an e-mail request; a list left empty is not parsed.
struct parsedAddresses {
  std::vector<models::MailAddress> to, cc;
  util::Error toErr, ccErr;
};

parsedAddresses ParseAddresses(const updateEmailConfigRequest& req) {
  parsedAddresses p;
  if (!req.To.empty()) p.toErr = models::ParseAddressList(req.To, &p.to);
  if (!req.Cc.empty()) p.ccErr = models::ParseAddressList(req.Cc, &p.cc);
  return p;
}

// A secret sent back as "****" in a test request stands for the stored one of
// the same room (on the same server), channel or webhook.
template <class Config, class Match>
std::string StoredSecret(const WebContext& web, const char* key, Match match) {
  Config stored;
  if (ConfigGetCheck(web, key, &stored)) return "";
  for (const auto& e : stored.Entries) {
    if (auto secret = match(e)) return *secret;
  }
  return "";
}

ApiReply UpdateNotifConfigReply(const WebContext& web, const httpd::Request& r) {
  models::NotifyRuleBook book;
  if (std::optional<ApiError> e = getJson(r, Into(&book))) return *e;
  if (std::string problem = book.Problem(); !problem.empty()) {
    return BadInput(Why("hUpdateNotifConfig: bad input: {}", problem));
  }
  return OutcomeReply("hUpdateNotifConfig", storeRuleBook(web.storage, book));
}

// The e-mail recipients record kept under its older key. Alerts reach their
// e-mail recipients through the rule book's e-mail destinations
// (HandleUpdateNotifConfig), which the older record was turned into when the
// database was upgraded; this record is stored for callers of that older form
// and is not read by the alerter, so it changes nobody's mail.
ApiReply UpdateEmailConfigReply(const WebContext& web, const httpd::Request& r) {
  updateEmailConfigRequest req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  parsedAddresses p = ParseAddresses(req);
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
  if (code != 0) return Code(code);
  models::MailConfigDynamic cfg;
  cfg.To = p.to;
  cfg.Cc = p.cc;
  cfg.Prefix = req.Prefix;
  cfg.Enabled = req.Enabled;
  auto [text, err] = MakeJson("hUpdateEmailConfig", cfg);
  if (err) return DatabaseError();
  if (web.OnStorage([&](dal::MainDB& db) { return db.Config().ConfigSet(models::kMailConfigDynamicKey, text); }))
    return DatabaseError();
  return Ok();
}

ApiReply TestEmailReply(const WebContext& web, const httpd::Request& r) {
  updateEmailConfigRequest req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  parsedAddresses p = ParseAddresses(req);
  std::string result;
  if (p.toErr) {
    result = fmt::format("bad \"To:\" address \"{}\": {}\n", req.To, p.toErr);
  } else if (p.to.empty()) {
    result = "need one or more valid email addresses\n";
  }
  if (p.ccErr) result += fmt::format("bad \"Cc:\" address \"{}\": {}\n", req.Cc, p.ccErr);
  if (!result.empty()) return Result(result);
  models::NDEmail dest;
  for (const auto& a : p.to) dest.To.push_back(a.Address);
  for (const auto& a : p.cc) dest.Cc.push_back(a.Address);
  dest.Prefix = req.Prefix;
  return Result(web.alerting->TestEmail(dest));
}

ApiReply TestHipChatReply(const WebContext& web, const httpd::Request& r) {
  hipChatTestRequest req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  if (!req.IsValid()) return Result("bad input");
  if (req.Token == kSecretMask) {
    req.Token = StoredSecret<models::HipChatConfigV2>(
        web, models::kHipChatConfigV2Key, [&](const models::HipChatConfigV2Entry& e) -> std::optional<std::string> {
          return e.Room == req.Room && e.Server == req.Server ? std::optional(e.Token) : std::nullopt;
        });
    if (req.Token.empty()) return Result("bad input");
  }
  return Result(web.alerting->TestHipChat(req.Room, req.Token, req.Server));
}

ApiReply TestSlackReply(const WebContext& web, const httpd::Request& r) {
  slackTestRequest req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  if (!req.IsValid()) return Result("bad input");
  if (req.URL == kSecretMask) {
    req.URL = StoredSecret<models::SlackConfigV2>(
        web, models::kSlackConfigV2Key, [&](const models::SlackConfigV2Entry& e) -> std::optional<std::string> {
          return e.Channel == req.Channel ? std::optional(e.URL) : std::nullopt;
        });
    if (req.URL.empty()) return Result("bad input");
  }
  return Result(web.alerting->TestSlack(req.Channel, req.URL));
}

ApiReply TestPBReply(const WebContext& web, const httpd::Request& r) {
  models::PBConfigV2 req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  if (req.Token == kSecretMask) {
    models::PBConfigV2 stored;
    if (!ConfigGetCheck(web, models::kPBConfigV2Key, &stored)) req.Token = stored.Token;
  }
  return Result(web.alerting->TestPB(req.Token));
}

ApiReply TestWebhookReply(const WebContext& web, const httpd::Request& r) {
  webhookTestRequest req;
  if (std::optional<ApiError> e = getJson(r, Into(&req))) return *e;
  if (req.URL == kSecretMask && !req.Name.empty()) {
    req.URL = StoredSecret<models::WebhookConfig>(
        web, models::kWebhookConfigKey, [&](const models::WebhookConfigEntry& e) -> std::optional<std::string> {
          return e.Name == req.Name ? std::optional(e.URL) : std::nullopt;
        });
  }
  if (!req.IsValid()) return Result("bad input");
  return Result(web.alerting->TestWebhook(req.URL));
}

}  // namespace

void HandleUpdateNotifConfig(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, UpdateNotifConfigReply(web, r));
}

std::vector<NotifierSettingsHandler> NotifierSettingsHandlers() {
  std::vector<NotifierSettingsHandler> out;
  models::ForEachNotifierSettings([&](auto rec) {
    using T = decltype(rec);
    out.push_back({T::kKind.UpdatePath, T::kKind.UpdateTag, &UpdateChannel<T>});
  });
  return out;
}

void HandleUpdateEmailConfig(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, UpdateEmailConfigReply(web, r));
}
void HandleTestEmail(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, TestEmailReply(web, r));
}
void HandleTestHipChat(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, TestHipChatReply(web, r));
}
void HandleTestSlack(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, TestSlackReply(web, r));
}
void HandleTestPB(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, TestPBReply(web, r));
}
void HandleTestWebhook(const WebContext& web, httpd::ResponseWriter& w, httpd::Request& r) {
  Respond(w, TestWebhookReply(web, r));
}

}  // namespace apis
