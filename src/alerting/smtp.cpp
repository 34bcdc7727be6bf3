// libcurl runs the SMTP exchange; its protocol trace (the debug callback)
// tells which command was last sent and what the server last answered, so a
// failure can be put down to its step, and whether the server offered AUTH,
// which libcurl would otherwise silently skip.
#include "alerting/smtp.h"

#include <cctype>
#include <cstring>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

namespace alerting {
namespace {

struct Exchange {
  std::string_view data;
  std::size_t pos = 0;
  bool authRequired = false;

  bool authOffered = false;
  std::string lastCommand;  // the verb of the last command sent ("MAIL", "RCPT", ...)
  std::string lastRcpt;
  std::string lastReply;    // the last reply line received
  bool replyToCommand = false;  // lastReply answers lastCommand (or is the greeting)
  bool quitting = false;        // QUIT went out: later replies say nothing about the failure
  bool uploadStarted = false;
  bool uploadEnded = false;
  bool noAuth = false;  // the upload was refused because the server offered no AUTH
};

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

void onReplyLine(Exchange* x, std::string_view line) {
  line = trimLine(line);
  if (line.empty() || x->quitting) return;
  x->lastReply = std::string(line);
  x->replyToCommand = true;
  // An EHLO answer line "250-AUTH PLAIN LOGIN" (or the older "250-AUTH=...").
  if (line.size() > 8 && line.substr(0, 3) == "250") {
    const std::string cap = upper(line.substr(4, 5));
    if (cap == "AUTH " || cap == "AUTH=") x->authOffered = true;
  }
}

void onCommand(Exchange* x, std::string_view line) {
  line = trimLine(line);
  const std::string verb = upper(line.substr(0, line.find(' ')));
  if (verb.empty()) return;
  // Credentials follow AUTH and continuation lines are base64: keep only verbs.
  static constexpr const char* kVerbs[] = {"EHLO", "HELO", "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA", "QUIT"};
  bool known = false;
  for (const char* v : kVerbs) known = known || verb == v;
  if (!known) return;
  if (verb == "QUIT") {
    x->quitting = true;
    return;
  }
  x->lastCommand = verb;
  x->replyToCommand = false;
  if (verb == "EHLO" || verb == "HELO") x->authOffered = false;  // capabilities are read again
  if (verb == "RCPT") {
    const std::size_t lt = line.find('<'), gt = line.rfind('>');
    x->lastRcpt = lt != std::string_view::npos && gt != std::string_view::npos && gt > lt
                      ? std::string(line.substr(lt + 1, gt - lt - 1))
                      : std::string();
  }
}

int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* x = static_cast<Exchange*>(user);
  if (type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return 0;
  std::string_view text(data, size);
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    if (type == CURLINFO_HEADER_IN) onReplyLine(x, line);
    else onCommand(x, line);
    text.remove_prefix(line.size());
  }
  return 0;
}

size_t onRead(char* buf, size_t size, size_t nitems, void* user) {
  auto* x = static_cast<Exchange*>(user);
  if (!x->uploadStarted) {
    x->uploadStarted = true;
    // The server accepted DATA without the authentication a user was given
    // for: end the exchange before any of the message goes out.
    if (x->authRequired && !x->authOffered) {
      x->noAuth = true;
      return CURL_READFUNC_ABORT;
    }
  }
  const std::size_t n = std::min(size * nitems, x->data.size() - x->pos);
  std::memcpy(buf, x->data.data() + x->pos, n);
  x->pos += n;
  if (x->pos == x->data.size()) x->uploadEnded = true;
  return n;
}

bool isLocalHost(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

long ceilSeconds(std::chrono::milliseconds d) { return static_cast<long>((d.count() + 999) / 1000); }

SmtpResult fail(SmtpResult::Step step, std::string text, std::string rcpt = "") {
  return {step, std::move(rcpt), util::Error::New(std::move(text))};
}

using EasyPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using ListPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

SmtpResult SendMail(const SmtpMessage& m) {
  using Step = SmtpResult::Step;
  if (hasLineBreak(m.from)) return fail(Step::kInput, "smtp: A line must not contain CR or LF");
  for (const std::string& r : m.recipients) {
    if (hasLineBreak(r)) return fail(Step::kInput, "smtp: A line must not contain CR or LF");
  }

  EasyPtr easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return fail(Step::kConnect, "cannot create a libcurl handle");
  CURL* c = easy.get();

  ListPtr rcpts(nullptr, curl_slist_free_all);
  for (const std::string& r : m.recipients) {
    curl_slist* next = curl_slist_append(rcpts.get(), ("<" + r + ">").c_str());
    if (!next) return fail(Step::kConnect, "out of memory");
    (void)rcpts.release();
    rcpts.reset(next);
  }

  Exchange x;
  x.data = m.data;
  x.authRequired = !m.username.empty();

  const std::string host = m.host.find(':') != std::string::npos ? "[" + m.host + "]" : m.host;
  const std::string url = fmt::format("{}://{}:{}", m.tlsWrapper ? "smtps" : "smtp", host, m.port);
  const std::string from = "<" + m.from + ">";
  char errbuf[CURL_ERROR_SIZE] = {0};
  const long stepSecs = ceilSeconds(m.stepLimit);

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m.stepLimit.count()));
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, stepSecs);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stepSecs);
  // A bound on the whole exchange as well: every step at its limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(m.stepLimit.count()) * static_cast<long>(10 + m.recipients.size()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!m.caFile.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, m.caFile.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  if (!m.tlsWrapper) {
    // The credentials may cross the network only inside TLS.
    const bool needTls = x.authRequired && !isLocalHost(m.host);
    curl_easy_setopt(c, CURLOPT_USE_SSL, needTls ? static_cast<long>(CURLUSESSL_ALL) : static_cast<long>(CURLUSESSL_TRY));
  }
  if (x.authRequired) {
    curl_easy_setopt(c, CURLOPT_USERNAME, m.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, m.password.c_str());
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpts.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(m.data.size()));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
  curl_easy_setopt(c, CURLOPT_READDATA, &x);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, onDebug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &x);

  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return {};

  std::string curlText = errbuf[0] ? std::string(trimLine(errbuf)) : std::string(curl_easy_strerror(rc));
  const bool serverRefused =
      x.replyToCommand && !x.lastReply.empty() && (x.lastReply[0] == '4' || x.lastReply[0] == '5');
  const std::string text = serverRefused ? x.lastReply : curlText;

  if (x.noAuth) return fail(Step::kAuth, "smtp: server doesn't support AUTH");
  if (rc == CURLE_USE_SSL_FAILED) return fail(Step::kAuth, "unencrypted connection");
  if (x.uploadEnded) return fail(Step::kEndOfData, text);
  if (x.uploadStarted) return fail(Step::kMessage, curlText);
  const std::string& cmd = x.lastCommand;
  if (cmd.empty()) return fail(x.lastReply.empty() ? Step::kConnect : Step::kGreeting, text);
  if (cmd == "STARTTLS") return fail(Step::kConnect, text);
  if (cmd == "EHLO" || cmd == "HELO" || cmd == "AUTH") return fail(Step::kAuth, text);
  if (cmd == "MAIL") return fail(Step::kMailFrom, text);
  if (cmd == "RCPT") return fail(Step::kRcptTo, text, x.lastRcpt);
  if (cmd == "DATA") return fail(Step::kData, text);
  return fail(Step::kMessage, text);
}

}  // namespace alerting
