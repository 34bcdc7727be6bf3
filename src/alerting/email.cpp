// The e-mail notifier: the templates, the decision when to mail (at most
// once per MaxFreq minutes, less a send window of 10 seconds), the message
// and its sender thread.
#include <atomic>
#include <filesystem>

#include "alerting/notifiers.h"
#include "alerting/smtp.h"
#include "alerting/text.h"
#include "models/mail_address.h"
#include "util/base64.h"
#include "util/log.h"
#include "util/net.h"

namespace alerting {
namespace {

// A send that is due within this window is still made: the sender thread sleeps until the period
// ends. For example, with MaxFreq 5 and the last mail 4m55s ago, the wait is 5s and the mail goes
// after it. At 4m40s ago the wait is 20s, so this run mails nothing.
constexpr std::chrono::seconds kSendWindow{10};

// Returns an owned copy with the ASCII white space removed at both ends. Empty or all-blank text
// gives "", so " [ops]\n" becomes "[ops]".
std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// The display forms of the texts that parse as one address, joined by ", ".
std::string addressHeader(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    models::MailAddress a;
    // A text that fails to parse is left out, so if every text fails the header value is empty.
    if (models::ParseAddress(t, &a)) continue;
    if (!out.empty()) out += ", ";
    out += a.String();
  }
  return out;
}

// The bare address of a recipient text; the text itself when it does not parse.
std::string bareAddress(const std::string& text) {
  models::MailAddress a;
  if (models::ParseAddress(text, &a)) return text;
  return a.Address;
}

// The template data: the snapshot's lists under their field names, times as
// Unix seconds, and the base of dashboard links.
tmpl::Value templateData(const models::EmailContentData& d, const std::string& webUrl) {
  std::vector<tmpl::Value> downs;
  for (const auto& x : d.Downs) {
    tmpl::Map m;
    m["Source"] = tmpl::Value::Text(x.Source);
    // Since is truncated to whole Unix seconds, the form that the fmtDuration template function
    // expects.
    m["Since"] = tmpl::Value::Int(std::chrono::duration_cast<std::chrono::seconds>(x.Since.time_since_epoch()).count());
    downs.push_back(tmpl::Value::MakeMap(std::move(m)));
  }
  auto breaches = [](const std::vector<models::EmailBreach>& list) {
    std::vector<tmpl::Value> out;
    for (const auto& b : list) {
      tmpl::Map m;
      m["DashId"] = tmpl::Value::Uint(b.DashId);
      m["DashName"] = tmpl::Value::Text(b.DashName);
      m["GraphId"] = tmpl::Value::Uint(b.GraphId);
      m["GraphName"] = tmpl::Value::Text(b.GraphName);
      m["Source"] = tmpl::Value::Text(b.Source);
      m["Metric"] = tmpl::Value::Text(b.Metric);
      m["Value"] = tmpl::Value::Double(b.Value);
      m["Threshold"] = tmpl::Value::Double(b.Threshold);
      m["BreachType"] = tmpl::Value::Uint(b.BreachType);
      out.push_back(tmpl::Value::MakeMap(std::move(m)));
    }
    return tmpl::Value::MakeList(std::move(out));
  };
  tmpl::Map data;
  data["Downs"] = tmpl::Value::MakeList(std::move(downs));
  data["Crits"] = breaches(d.Crits);
  data["Warns"] = breaches(d.Warns);
  data["WebURL"] = tmpl::Value::Text(webUrl);
  return tmpl::Value::MakeMap(std::move(data));
}

util::Error makeBody(const Notifiers& n, const models::EmailContentData& data, std::string* out) {
  // Any down source, critical or warning selects the "alert" template; a fully empty snapshot
  // selects "normal".
  const bool open = !data.Downs.empty() || !data.Crits.empty() || !data.Warns.empty();
  const char* name = open ? "alert" : "normal";
  std::string body;
  // The body is rendered into a local string, so *out is left untouched when rendering fails.
  if (util::Error e = n.templates().Render(name, templateData(data, n.options().addresses.WebUrl), &body)) {
    util::Logf("email: template error [{}]: {}", name, e);
    return e;
  }
  *out = std::move(body);
  return {};
}

// Sends the message; every failure is logged with its step and returned as
// that log line's text.
util::Error actualSend(const Notifiers& n, const models::NDEmail& dest, const std::string& message) {
  const models::MailConfigStatic& mail = n.options().mail;
  SmtpMessage m;
  m.host = mail.ServerName;
  m.port = mail.ServerPort;
  m.tlsWrapper = mail.TlsWrapperMode;
  m.username = mail.Username;
  m.password = mail.Password;
  m.caFile = n.options().addresses.CaFile;
  m.stepLimit = n.options().smtpStepLimit;
  m.from = mail.From.Address;
  for (const auto* list : {&dest.To, &dest.Cc}) {
    for (const std::string& r : *list) m.recipients.push_back(bareAddress(r));
  }
  m.data = message;
  const SmtpResult r = SendMail(m);
  // kNone marks a send in which no step failed.
  if (r.step == SmtpResult::Step::kNone) return {};

  using Step = SmtpResult::Step;
  std::string line;
  // Outside TLS wrapper mode, every failed step gets the same generic line; the step-by-step
  // wording below is only used in wrapper mode.
  if (!mail.TlsWrapperMode) {
    line = fmt::format("email: send failed: {}", r.error);
  } else {
    switch (r.step) {
      case Step::kInput:
      case Step::kConnect:
        line = fmt::format("email: tls connection failed: {}", r.error);
        break;
      case Step::kGreeting:
        line = fmt::format("email: smtp connect failed: {}", r.error);
        break;
      case Step::kAuth:
        line = fmt::format("email: smtp auth failed for user \"{}\"): {}", mail.Username, r.error);
        break;
      case Step::kMailFrom:
        line = fmt::format("email: smtp MAIL FROM ({}) failed: {}", mail.From.Address, r.error);
        break;
      case Step::kRcptTo:
        line = fmt::format("email: smtp RCPT TO ({}) failed: {}", r.recipient, r.error);
        break;
      case Step::kData:
        line = fmt::format("email: smtp DATA failed: {}", r.error);
        break;
      default:
        line = fmt::format("email: sending message failed: {}", r.error);
    }
  }
  util::Logf("{}", line);
  return util::Error::New(line);
}

void bgSend(const Notifiers& n, std::chrono::nanoseconds wait, const models::NDEmail& dest,
            const std::string& message, int newUserState, EmailState& state) {
  std::int64_t idle = 0;
  // Only one send per destination state can be under way. A send started while an earlier one is
  // still sleeping or talking to the server is dropped with a log line, not queued.
  if (!state.sendInProgress.compare_exchange_strong(idle, 1)) {
    util::Logf("email: failing to send email because last email send attempt is still ongoing");
    return;
  }
  // Release clears the flag on every way out, including the early return after a failed send.
  struct Release {
    EmailState& s;
    ~Release() { s.sendInProgress.store(0); }
  } release{state};
  n.Sleep(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
  // The start is taken after the sleep, so the next period is measured from when the mail actually
  // went out.
  const auto start = n.now();
  // A failed send leaves userState and lastSent as they were, so the next run still finds the mail
  // due and tries again.
  if (actualSend(n, dest, message)) return;
  {
    std::lock_guard lock(state.mu);
    state.userState = newUserState;
    state.lastSent = start;
  }
  if (n.debug()) util::Logf("email: send success, changed state to {}", newUserState);
}

}  // namespace

util::Error Notifiers::LoadTemplates() {
  std::shared_ptr<util::Clock> clock = clock_;
  tmpl::Builder b;
  // Takes Unix seconds as an int or uint and formats them relative to the clock's current time.
  // Any other kind is an error that the render reports.
  b.Func("fmtDuration", 1, [clock](std::span<const tmpl::Value> args, tmpl::Value* result) -> util::Error {
    const tmpl::Value& v = args[0];
    std::int64_t secs = 0;
    if (v.kind() == tmpl::Value::Kind::kInt) secs = v.AsInt();
    else if (v.kind() == tmpl::Value::Kind::kUint) secs = static_cast<std::int64_t>(v.AsUint());
    else return util::Error::New("fmtDuration: want a time");
    *result = tmpl::Value::Text(
        FormatDuration(std::chrono::system_clock::time_point(std::chrono::seconds(secs)), clock->SystemNow()));
    return {};
  });
  b.Func("fmtBreachType", 1, [](std::span<const tmpl::Value> args, tmpl::Value* result) -> util::Error {
    const tmpl::Value& v = args[0];
    std::uint64_t t = 0;
    if (v.kind() == tmpl::Value::Kind::kUint) t = v.AsUint();
    else if (v.kind() == tmpl::Value::Kind::kInt && v.AsInt() >= 0) t = static_cast<std::uint64_t>(v.AsInt());
    else t = 0;
    *result = tmpl::Value::Text(BreachSymbol(t));
    return {};
  });

  util::Error err;
  std::error_code ec;
  bool anyFile = false;
  // The error_code overload does not throw, so a missing or unreadable directory ends the loop
  // like an empty one and yields the "matches no files" error.
  for (const auto& entry : std::filesystem::directory_iterator(opts_.templateDir, ec)) {
    (void)entry;
    anyFile = true;
    break;
  }
  if (!anyFile) {
    err = util::Error::Format("pattern matches no files: `{}*`", opts_.templateDir);
  } else if (tmpl::LoadFailure f = b.ParseDir(opts_.templateDir)) {
    err = f.error;
  } else {
    // templates_ is only replaced when the directory had entries and parsed, so a failed reload
    // keeps whatever was loaded before.
    templates_ = b.Build(&err);
  }
  return err;
}

util::Error Notifiers::StartEmail() {
  // Start loads the templates again, so files changed since construction are used, and here a load
  // error stops the start.
  if (util::Error err = LoadTemplates()) {
    util::Logf("email: unable to load templates: {}", err);
    return err;
  }

  if (opts_.debug) {
    const models::MailConfigStatic& m = opts_.mail;
    if (!m.ServerName.empty()) {
      util::Logf("smtp: server={}:{}, user={}, from={}, tlswrapper={}, maxfreq={}", m.ServerName, m.ServerPort,
                 m.Username, m.From.String(), m.TlsWrapperMode ? "true" : "false", m.MaxFreq);
    } else {
      util::Logf("smtp: not enabled");
    }
  }
  return {};
}

// For prefix " [ops] " with 2 down, 0 criticals and 3 warnings the subject is "[ops] 2 down, 3
// warnings". With only 1 critical, "1 criticals, " loses its trailing ", ". With nothing open it
// is "[ops] back to normal". An empty prefix adds no leading space.
std::string makeSubject(const std::string& prefix, const models::EmailContentData& data) {
  std::string s = trim(prefix);
  if (!s.empty()) s += ' ';
  const std::size_t d = data.Downs.size(), c = data.Crits.size(), w = data.Warns.size();
  if (d + c + w == 0) return s + "back to normal";
  if (d > 0) s += fmt::format("{} down, ", d);
  if (c > 0) s += fmt::format("{} criticals, ", c);
  if (w > 0) s += fmt::format("{} warnings", w);
  if (s.size() >= 2 && s.compare(s.size() - 2, 2, ", ") == 0) s.resize(s.size() - 2);
  return s;
}

// The whole subject becomes one base64 encoded word declared as UTF-8, so non-ASCII text survives
// the header.
std::string encodeSubject(const std::string& subject) { return "=?UTF-8?B?" + util::Base64Encode(subject) + "?="; }

std::string encodeBody(const std::string& body) {
  const std::string b = util::Base64Encode(body);
  std::string out;
  // The base64 text is cut into lines of at most 76 characters, each ending in CRLF; an empty body
  // gives no lines.
  for (std::size_t i = 0; i < b.size(); i += 76) {
    out += b.substr(i, 76);
    out += "\r\n";
  }
  return out;
}

util::Error makeMessage(const Notifiers& n, const models::NDEmail& dest, const models::EmailContentData& data,
                        std::string* out) {
  std::string body;
  if (util::Error e = makeBody(n, data, &body)) return e;
  std::string msg;
  auto header = [&](std::string_view name, const std::string& value) { msg += fmt::format("{}: {}\r\n", name, value); };
  const auto now = n.now();
  header("Date", FormatMailDate(now));
  header("Message-ID", MakeMessageId(now, util::HostName()));
  header("From", n.options().mail.From.String());
  header("To", addressHeader(dest.To));
  if (!dest.Cc.empty()) header("Cc", addressHeader(dest.Cc));
  header("Subject", encodeSubject(makeSubject(dest.Prefix, data)));
  header("MIME-Version", "1.0");
  header("Content-Type", "text/html; charset=\"utf-8\"");
  header("Content-Transfer-Encoding", "base64");
  // The empty line ends the headers; the encoded body follows it.
  msg += "\r\n";
  msg += encodeBody(body);
  *out = std::move(msg);
  return {};
}

void notifyByEmail(Notifiers& n, const models::EmailContentData& data, const models::NDEmail& dest,
                   const std::shared_ptr<EmailState>& state) {
  const models::MailConfigStatic& mail = n.options().mail;
  // Without a server name nothing happens, and the state is not read or changed.
  if (mail.ServerName.empty()) return;
  const std::size_t open = data.Downs.size() + data.Crits.size() + data.Warns.size();
  int userState = 0;
  std::chrono::system_clock::time_point lastSent;
  {
    std::lock_guard lock(state->mu);
    userState = state->userState;
    lastSent = state->lastSent;
  }
  // Mail goes out while anything is open, once per period even when nothing changed, and then one
  // all-clear after it all ends. With nothing open and the last successful mail an all-clear (or
  // no mail yet), there is nothing to say.
  if (open == 0 && userState == 0) return;
  // lastSent starts at the zero time, so the first mail is never held back.
  const auto elapsed = n.now() - lastSent;
  const auto period = std::chrono::minutes(mail.MaxFreq);
  std::chrono::nanoseconds wait{0};
  if (elapsed < period) {
    wait = std::chrono::duration_cast<std::chrono::nanoseconds>(period - elapsed);
    if (wait > kSendWindow) return;
  }
  std::string message;
  // A template failure has already been logged by makeBody; the run simply sends nothing.
  if (makeMessage(n, dest, data, &message)) return;
  const int newUserState = open > 0 ? 1 : 0;
  // dest, message and the state pointer are copied into the thread, so they outlive this run. n is
  // captured by reference and must outlive the sender thread.
  n.Spawn([&n, wait, dest, message = std::move(message), newUserState, state] {
    bgSend(n, wait, dest, message, newUserState, *state);
  });
}

std::string TestEmail(Notifiers& n, const models::NDEmail& dest) {
  std::string message;
  // An empty snapshot renders the "normal" template under a "back to normal" subject; a template
  // error is returned as its message.
  if (util::Error e = makeMessage(n, dest, {}, &message)) return e.Message();
  util::Error e = actualSend(n, dest, message);
  if (!e) return "";
  std::string text = e.Message();
  // The "email: " prefix of the logged line is dropped from the text shown to the user.
  if (text.rfind("email: ", 0) == 0) text.erase(0, 7);
  return text;
}

void EmailKind::Route(Notifiers& n, const models::EmailContentData& data, const models::NDEmail& dest, const Settings&,
                      State& state) {
  notifyByEmail(n, data, dest, state.shared);
}

ParsedRecipients ParseRecipients(const updateEmailConfigRequest& req) {
  ParsedRecipients p;
  // An empty field is not parsed, so it has neither an error nor addresses.
  if (!req.To.empty()) p.toErr = models::ParseAddressList(req.To, &p.to);
  if (!req.Cc.empty()) p.ccErr = models::ParseAddressList(req.Cc, &p.cc);
  return p;
}

std::string EmailKind::Test(Notifiers& n, TestRequest req, const ReadStoredSettings<Settings>&) {
  const ParsedRecipients p = ParseRecipients(req);
  std::string result;
  // To and Cc problems are collected into one text, each ending in a line feed, and any of them
  // stops the test before a message is built.
  if (p.toErr) {
    result = fmt::format("bad \"To:\" address \"{}\": {}\n", req.To, p.toErr);
  } else if (p.to.empty()) {
    result = "need one or more valid email addresses\n";
  }
  if (p.ccErr) result += fmt::format("bad \"Cc:\" address \"{}\": {}\n", req.Cc, p.ccErr);
  if (!result.empty()) return result;
  models::NDEmail dest;
  for (const auto& a : p.to) dest.To.push_back(a.Address);
  for (const auto& a : p.cc) dest.Cc.push_back(a.Address);
  dest.Prefix = req.Prefix;
  std::string text = TestEmail(n, dest);
  // When mail is not enabled, a failure also logs kNoMailServer; the user still gets the send
  // error text.
  if (!text.empty() && !n.options().mail.IsEnabled()) util::Logf("email: test mail failed: {}", kNoMailServer);
  return text;
}

}  // namespace alerting
