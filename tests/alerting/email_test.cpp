// The e-mail notifier: subject, encodings and message; the templates;
// delivery to a real SMTP server (aiosmtpd) in plain, STARTTLS and
// TLS-wrapper modes with PLAIN authentication; failures with their log lines
// and time limits; the MaxFreq schedule of one destination; the test mail.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>

#include "../common/wait.h"
#include "alerting/alerting.h"
#include "alerting/smtp.h"
#include "alerting_fixture.h"
#include "util/net.h"

namespace alerting_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using Mode = SmtpServer::Mode;

// Builds a picture with one problem of each kind. The source name holds angle brackets so the body
// must escape them. The source went down 3700 s ago (1 h 1 m 40 s), and the body shows this as "1h
// 1m". One critical breach (type 4, 97.5 over 90) and one warning (type 3, 81 over 80) are on
// dashboard 3.
models::EmailContentData Open(Clock::time_point now) {
  models::EmailContentData d;
  d.Downs = {{"db<1>", now - 3700s}};
  d.Crits = {{3, "Prod", 12, "CPU", "web1", "cpu.user", 97.5, 90, 4}};
  d.Warns = {{3, "Prod", 13, "Disk", "db2", "df:/", 81, 80, 3}};
  return d;
}

// Only non-zero counts appear in the subject, in the order down, criticals, warnings. The prefix
// is trimmed and joined with one space, so a blank prefix adds nothing. An empty picture gives
// "back to normal".
TEST(EmailMessage, Subjects) {
  models::EmailContentData two;
  two.Downs = {{"a", {}}, {"b", {}}};
  two.Warns = {{}};
  models::EmailContentData crit;
  crit.Crits = {{}};
  models::EmailContentData down;
  down.Downs = {{"a", {}}};
  struct Case {
    std::string prefix;
    models::EmailContentData d;
    const char* subject;
  } cases[] = {{"[prod]", two, "[prod] 2 down, 1 warnings"},
               {"", crit, "1 criticals"},
               {"  ", down, "1 down"},
               {" [x] ", {}, "[x] back to normal"},
               {"", {}, "back to normal"}};
  // The prefix is streamed so that a failing case can be told apart.
  for (const Case& c : cases) EXPECT_EQ(alerting::makeSubject(c.prefix, c.d), c.subject) << c.prefix;
  // The subject goes out as an RFC 2047 encoded word: "=?UTF-8?B?", then the Base64 of the text,
  // then "?=".
  EXPECT_EQ(alerting::encodeSubject("1 down"), "=?UTF-8?B?MSBkb3du?=");
}

// encodeBody turns the text into Base64 lines of at most 76 characters, each ending in CRLF, and
// gives an empty result for empty input.
TEST(EmailMessage, BodyLinesOf76) {
  EXPECT_EQ(alerting::encodeBody(""), "");
  // 57 bytes give 76 Base64 characters; 58 give 80: a line of 76 and one of 4.
  const std::string b76 = alerting::encodeBody(std::string(57, 'a'));
  // 57 bytes are 19 groups of 3, which give exactly 76 characters: one full line plus its CRLF
  // makes 78, and no second line starts.
  EXPECT_EQ(b76.size(), 78u);
  EXPECT_EQ(b76.substr(76), "\r\n");
  // 58 bytes are 20 groups, the last one padded, which give 80 characters: 76, then CRLF, then 4,
  // then CRLF, so 84 in all.
  const std::string b80 = alerting::encodeBody(std::string(58, 'a'));
  EXPECT_EQ(b80.find("\r\n"), 76u);
  EXPECT_EQ(b80.size(), 76u + 2 + 4 + 2);
  EXPECT_EQ(b80.substr(b80.size() - 2), "\r\n");
}

// Captures log lines for each test and owns a temporary directory, a real SMTP server and the
// notifiers that send to it. TearDown waits for the notifiers to go idle before it stops the
// server, so sends still in flight end against a live server rather than a closed port.
class EmailTest : public ::testing::Test {
 protected:
  void SetUp() override { util::log::StartCapture(); }
  void TearDown() override {
    if (notifiers_) {
      // WaitIdle returns false if work is still running after 30 s, which fails the test instead
      // of hanging it.
      EXPECT_TRUE(notifiers_->WaitIdle(30s));
    }
    smtp_.Stop();
    util::log::StopCapture();
  }
  // Starts the SMTP server and notifiers sending to it.
  void Start(SmtpServer::Options o, std::shared_ptr<util::Clock> clock = util::SystemClock(),
             std::function<void(alerting::NotifierOptions&)> tweak = nullptr) {
    alerting::NotifierOptions n;
    ASSERT_NO_FATAL_FAILURE(StartSmtp(o, &n));
    // The tweak runs after the defaults are set, so a case can override the server name, the
    // credentials or the limits.
    if (tweak) tweak(n);
    notifiers_ = std::make_shared<alerting::Notifiers>(n, std::move(clock));
    // StartEmail returns true when it fails (see the template test below), so this asserts that
    // the templates loaded.
    ASSERT_FALSE(notifiers_->StartEmail());
  }
  // Starts the SMTP server; *n: notifier settings that send to it.
  void StartSmtp(SmtpServer::Options o, alerting::NotifierOptions* out) {
    std::string err;
    // The server trusts the shared CA and keeps its files in dir_. Later tests remove mails.jsonl
    // and smtp.ready from it between restarts.
    ASSERT_TRUE(smtp_.Start(o, SharedCA(), dir_.Path(), &err)) << err;
    alerting::NotifierOptions n = OptionsFor(SharedCA(), "https://127.0.0.1:1");
    n.mail.ServerName = "127.0.0.1";
    n.mail.ServerPort = static_cast<std::uint16_t>(smtp_.Port());
    n.mail.Username = "alerts";
    n.mail.Password = "s3cret";
    n.mail.From = {"Korvane Alerts", "korvane@example.com"};
    // The wrapper flag must match the server's mode: in that mode TLS starts as soon as the
    // connection is made.
    n.mail.TlsWrapperMode = o.mode == Mode::kTlsWrapper;
    // The period is five minutes, as the MaxFreq test below traces.
    n.mail.MaxFreq = 5;
    // Bounds each SMTP step. The time-limit test lowers it to 1 s.
    n.smtpStepLimit = 5s;
    n.debug = true;
    *out = std::move(n);
  }
  // Matches whole lines only. LoggedPrefix below uses rfind at position 0 as a starts-with test.
  static bool Logged(const std::string& line) {
    auto lines = util::log::Captured();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  static bool LoggedPrefix(const std::string& prefix) {
    auto lines = util::log::Captured();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

  TempDir dir_;
  SmtpServer smtp_;
  std::shared_ptr<alerting::Notifiers> notifiers_;
  // The destination has two To entries, one with a display name and one bare, one Cc entry and the
  // subject prefix "[prod]".
  models::NDEmail dest_{{"Ops Team <ops@example.com>", "oncall@example.com"}, {"boss@example.com"}, "[prod]"};
};

// makeMessage is run directly, without the SMTP exchange, to inspect the headers and the decoded
// HTML body.
TEST_F(EmailTest, MessageHeadersAndRenderedBody) {
  Start({});
  const auto now = notifiers_->now();
  std::string msg;
  models::NDEmail withBad = dest_;
  withBad.To.push_back("not an address");
  // A To entry that does not parse as an address is dropped from the header and does not fail the
  // message: makeMessage still returns false, which means success.
  ASSERT_FALSE(alerting::makeMessage(*notifiers_, withBad, Open(now), &msg));
  DecodedMail m = Decode(msg);
  EXPECT_EQ(m.headers["From"], "Korvane Alerts <korvane@example.com>");
  // Bare addresses are written inside angle brackets, and named ones keep their display name.
  EXPECT_EQ(m.headers["To"], "Ops Team <ops@example.com>, <oncall@example.com>");
  EXPECT_EQ(m.headers["Cc"], "<boss@example.com>");
  EXPECT_EQ(m.headers["MIME-Version"], "1.0");
  EXPECT_EQ(m.headers["Content-Type"], "text/html; charset=\"utf-8\"");
  EXPECT_EQ(m.headers["Content-Transfer-Encoding"], "base64");
  EXPECT_EQ(m.headers.count("Date"), 1u);
  EXPECT_EQ(m.headers.count("Message-ID"), 1u);
  EXPECT_EQ(m.subject, "[prod] 1 down, 1 criticals, 1 warnings");
  // The body HTML-escapes the source name and the breach's "value > threshold".
  for (const char* want : {"db&lt;1&gt;", "1h 1m", "cpu.user", "97.5 &gt; 90", "df:/", "Prod", "Disk"}) {
    EXPECT_NE(m.body.find(want), std::string::npos) << want << " in\n" << m.body;
  }
  models::NDEmail noCc = dest_;
  noCc.Cc.clear();
  // With no Cc entries there is no Cc header, and an empty picture renders the all-clear template.
  ASSERT_FALSE(alerting::makeMessage(*notifiers_, noCc, {}, &msg));
  m = Decode(msg);
  EXPECT_EQ(m.headers.count("Cc"), 0u);
  EXPECT_EQ(m.subject, "[prod] back to normal");
  EXPECT_NE(m.body.find("Back to normal"), std::string::npos) << m.body;
}

// With WebUrl set, dashboard names link to /dash/<dashboard id> and source names to
// /source/<name>. The name is percent-encoded in the link (%3C, %3E) but HTML-escaped in the text.
TEST_F(EmailTest, DashboardLinksWhenTheWebAddressIsKnown) {
  Start({}, util::SystemClock(), [](alerting::NotifierOptions& n) { n.addresses.WebUrl = "https://korvane.example.com"; });
  std::string msg;
  ASSERT_FALSE(alerting::makeMessage(*notifiers_, dest_, Open(notifiers_->now()), &msg));
  const std::string body = Decode(msg).body;
  EXPECT_NE(body.find("<a href=\"https://korvane.example.com/dash/3\">Prod</a>"), std::string::npos) << body;
  EXPECT_NE(body.find("<a href=\"https://korvane.example.com/source/db%3C1%3E\">db&lt;1&gt;</a>"), std::string::npos)
      << body;
}

TEST_F(EmailTest, DeliversInEveryModeWithBareRecipients) {
  // Each pass restarts the server and the notifiers through Start, so every mode gets its own
  // connection settings.
  for (Mode mode : {Mode::kPlain, Mode::kStartTls, Mode::kTlsWrapper}) {
    SmtpServer::Options o;
    o.mode = mode;
    Start(o);
    // TestEmail sends an all-clear message synchronously. It returns an empty string on success
    // and the error text otherwise.
    EXPECT_EQ(alerting::TestEmail(*notifiers_, dest_), "") << static_cast<int>(mode);
    auto mails = smtp_.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].from, "korvane@example.com");
    // The envelope lists the To addresses, then the Cc addresses, all bare.
    EXPECT_EQ(mails[0].rcpts, (std::vector<std::string>{"ops@example.com", "oncall@example.com", "boss@example.com"}));
    EXPECT_EQ(mails[0].login, "alerts");
    EXPECT_EQ(Decode(mails[0].data).subject, "[prod] back to normal");
    // The server is stopped and its files are removed before the next pass reuses the same
    // directory. This keeps the next pass's count of received mails at one.
    smtp_.Stop();
    std::filesystem::remove(dir_.File("mails.jsonl"));
    std::filesystem::remove(dir_.File("smtp.ready"));
  }
}

// Unix seconds of an RFC 5322 date ("Thu, 21 Feb 2019 05:30:00 +0000"); -1 when it is not one.
std::int64_t parseMailDate(const std::string& text) {
  // strptime with %z fills tm_gmtoff. timegm reads the fields as UTC, so subtracting the offset
  // gives the instant: the same wall time with +0100 comes out 3600 seconds earlier than with
  // +0000.
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S %z", &tm);
  // Text left over after the date, or text that does not parse at all, gives -1.
  if (end == nullptr || *end != '\0') return -1;
  return static_cast<std::int64_t>(::timegm(&tm)) - tm.tm_gmtoff;
}

// Alert mails and test mails carry a Date and a Message-ID with this host's
// name, as the SMTP server receives them.
TEST_F(EmailTest, AlertAndTestMailsCarryDateAndMessageId) {
  Start({});
  auto state = std::make_shared<alerting::EmailState>();
  // The alert mail is sent asynchronously and awaited before the test mail, so mails[0] is the
  // alert and mails[1] is the test mail.
  alerting::notifyByEmail(*notifiers_, Open(notifiers_->now()), dest_, state);
  ASSERT_TRUE(notifiers_->WaitIdle(30s));
  ASSERT_EQ(alerting::TestEmail(*notifiers_, dest_), "");
  ASSERT_TRUE(smtp_.WaitForMails(2, 30s));
  const auto mails = smtp_.Mails();
  ASSERT_EQ(mails.size(), 2u);
  // When the host name is empty or holds characters other than letters, digits, '-' and '.', the
  // expected Message-ID domain is "localhost".
  std::string host = util::HostName();
  if (host.empty() || host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") !=
                          std::string::npos) {
    host = "localhost";
  }
  std::set<std::string> ids;
  for (const Mail& mail : mails) {
    DecodedMail m = Decode(mail.data);
    const std::string& date = m.headers["Date"];
    const std::int64_t at = parseMailDate(date);
    ASSERT_GE(at, 0) << "not an RFC 5322 date: \"" << date << "\"";
    // The Date must lie within 120 s of the current time.
    EXPECT_LE(std::llabs(at - static_cast<std::int64_t>(UnixNow())), 120) << date;
    const std::string& id = m.headers["Message-ID"];
    // The shortest valid ID is '<', one character, '@', the host and '>', which is the host's size
    // plus 4.
    ASSERT_GE(id.size(), host.size() + 4) << id;
    EXPECT_EQ(id.front(), '<') << id;
    EXPECT_EQ(id.substr(id.size() - host.size() - 2), "@" + host + ">") << id;
    EXPECT_EQ(id.find(' '), std::string::npos) << id;
    ids.insert(id);
  }
  // The set removes duplicates, so a size of 2 proves that the two IDs differ.
  EXPECT_EQ(ids.size(), 2u) << "each mail has its own Message-ID";
  EXPECT_EQ(Decode(mails[0].data).subject, "[prod] 1 down, 1 criticals, 1 warnings");
  EXPECT_EQ(Decode(mails[1].data).subject, "[prod] back to normal");
}

// The web servers start before the alerter: a test mail sent meanwhile goes
// to the configured server with the templates, never "no template named".
TEST_F(EmailTest, ATestMailBeforeTheAlerterStartsGoesWithTheConfiguredServerAndTemplates) {
  // Alerting is built but its alerter is never started. TestSend must still use the configured
  // SMTP server and the loaded templates.
  alerting::AlertingOptions o;
  ASSERT_NO_FATAL_FAILURE(StartSmtp({}, &o.notifiers));
  alerting::Alerting alerts(o, nullptr, util::SystemClock());
  alerting::EmailKind::TestRequest req;
  req.To = "ops@example.com";
  req.Prefix = "[prod]";
  // An empty answer means the test mail was handed over. The mail itself is awaited separately.
  EXPECT_EQ(alerts.TestSend<alerting::EmailKind>(req, {}), "");
  ASSERT_TRUE(smtp_.WaitForMails(1, 30s));
  const DecodedMail m = Decode(smtp_.Mails().at(0).data);
  EXPECT_EQ(m.subject, "[prod] back to normal");
  EXPECT_NE(m.body.find("Back to normal"), std::string::npos) << m.body;
}

TEST_F(EmailTest, RecipientsAreOfferedAsBareAddresses) {
  Start({});
  // The quoted display name contains a comma, which must not split the entry into two recipients.
  models::NDEmail d{{"Ops Team <ops@example.com>", "\"Doe, J\" <jd@example.com>"}, {"Boss <boss@example.com>"}, ""};
  EXPECT_EQ(alerting::TestEmail(*notifiers_, d), "");
  auto mails = smtp_.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpts, (std::vector<std::string>{"ops@example.com", "jd@example.com", "boss@example.com"}));
}

// The server refuses the message after DATA. The error text depends on the mode ("sending message
// failed:" in wrapper mode, "send failed:" with STARTTLS), and the log line is that text prefixed
// with "email: ".
TEST_F(EmailTest, ARefusalAfterTheDataIsAFailedSendInBothModes) {
  for (Mode mode : {Mode::kStartTls, Mode::kTlsWrapper}) {
    SmtpServer::Options o;
    o.mode = mode;
    o.rejectData = "554 5.6.0 message refused";
    Start(o);
    const std::string text = alerting::TestEmail(*notifiers_, {{"ops@example.com"}, {}, ""});
    if (mode == Mode::kTlsWrapper) {
      EXPECT_EQ(text, "sending message failed: 554 5.6.0 message refused");
      EXPECT_TRUE(Logged("email: sending message failed: 554 5.6.0 message refused"));
    } else {
      EXPECT_EQ(text, "send failed: 554 5.6.0 message refused");
      EXPECT_TRUE(Logged("email: send failed: 554 5.6.0 message refused"));
    }
    smtp_.Stop();
    std::filesystem::remove(dir_.File("smtp.ready"));
  }
}

TEST_F(EmailTest, WrapperModeLogsTheFailedStep) {
  struct Case {
    const char* name;
    SmtpServer::Options o;
    std::string password;
    std::string linePrefix;
  } cases[] = {
      {"wrong password", {Mode::kTlsWrapper, "alerts", "s3cret", true, "", ""}, "wrong", "email: smtp auth failed for user \"alerts\"): 535 "},
      {"no AUTH offered", {Mode::kTlsWrapper, "alerts", "s3cret", false, "", ""}, "s3cret",
       "email: smtp auth failed for user \"alerts\"): smtp: server doesn't support AUTH"},
  };
  for (const Case& c : cases) {
    // Capture restarts for each case, so LoggedPrefix sees only that case's lines.
    util::log::StartCapture();
    // Only the password varies: a wrong one meets a 535 refusal, and the right one meets a server
    // that offers no AUTH.
    Start(c.o, util::SystemClock(), [&](alerting::NotifierOptions& n) { n.mail.Password = c.password; });
    const std::string text = alerting::TestEmail(*notifiers_, {{"ops@example.com"}, {}, ""});
    EXPECT_TRUE(LoggedPrefix(c.linePrefix)) << c.name << ": " << text;
    // Neither failure may let a mail through.
    EXPECT_TRUE(smtp_.Mails().empty()) << c.name;
    smtp_.Stop();
    std::filesystem::remove(dir_.File("smtp.ready"));
  }
}

// A configured user must be able to log in: a server without AUTH fails the
// send in both modes, and in plain mode the credentials cross only TLS unless
// the server is named as this host ("127.1" reaches 127.0.0.1 without being
// one of its names). Without a user the mail goes out unauthenticated.
TEST_F(EmailTest, AuthenticationFollowsTheSettings) {
  struct Case {
    const char* name;
    Mode mode;
    bool offerAuth;
    std::string host;
    std::string user;
    std::string want;  // TestEmail's answer
  } cases[] = {
      {"plain, no AUTH offered", Mode::kStartTls, false, "127.0.0.1", "alerts",
       "send failed: smtp: server doesn't support AUTH"},
      {"wrapper, no AUTH offered", Mode::kTlsWrapper, false, "127.0.0.1", "alerts",
       "smtp auth failed for user \"alerts\"): smtp: server doesn't support AUTH"},
      {"plain, no TLS to a host not named local", Mode::kPlain, true, "127.1", "alerts",
       "send failed: unencrypted connection"},
      {"plain, no TLS to this host", Mode::kPlain, true, "127.0.0.1", "alerts", ""},
      {"plain, no user", Mode::kStartTls, false, "127.0.0.1", "", ""},
      {"wrapper, no user", Mode::kTlsWrapper, false, "127.0.0.1", "", ""},
  };
  for (const Case& c : cases) {
    SmtpServer::Options o;
    o.mode = c.mode;
    o.offerAuth = c.offerAuth;
    // Without a user the password is cleared too, so no credentials are configured at all.
    Start(o, util::SystemClock(), [&](alerting::NotifierOptions& n) {
      n.mail.ServerName = c.host;
      n.mail.Username = c.user;
      if (c.user.empty()) n.mail.Password.clear();
    });
    EXPECT_EQ(alerting::TestEmail(*notifiers_, {{"ops@example.com"}, {}, ""}), c.want) << c.name;
    auto mails = smtp_.Mails();
    // A case succeeds exactly when its expected answer is empty, and only then is one mail
    // received.
    ASSERT_EQ(mails.size(), c.want.empty() ? 1u : 0u) << c.name;
    // The server records the AUTH user, which is empty for an unauthenticated send.
    if (!mails.empty()) { EXPECT_EQ(mails[0].login, c.user) << c.name; }
    smtp_.Stop();
    std::filesystem::remove(dir_.File("mails.jsonl"));
    std::filesystem::remove(dir_.File("smtp.ready"));
  }
}

TEST_F(EmailTest, TheServerCertificateIsVerified) {
  SmtpServer::Options o;
  o.mode = Mode::kTlsWrapper;
  // Clearing CaFile leaves the test CA untrusted, so the wrapper-mode handshake must fail and
  // nothing is delivered.
  Start(o, util::SystemClock(), [](alerting::NotifierOptions& n) { n.addresses.CaFile.clear(); });
  const std::string text = alerting::TestEmail(*notifiers_, {{"ops@example.com"}, {}, ""});
  EXPECT_EQ(text.rfind("tls connection failed: ", 0), 0u) << text;
  EXPECT_TRUE(smtp_.Mails().empty());
}

TEST_F(EmailTest, EveryStepHasATimeLimit) {
  for (const char* step : {"MAIL", "DATA"}) {
    SmtpServer::Options o;
    o.mode = Mode::kStartTls;
    // The server stops answering at the named command. With a 1 s step limit, the send must fail
    // well within 5 s instead of hanging.
    o.hangAt = step;
    Start(o, util::SystemClock(), [](alerting::NotifierOptions& n) { n.smtpStepLimit = 1s; });
    const auto t0 = std::chrono::steady_clock::now();
    const std::string text = alerting::TestEmail(*notifiers_, {{"ops@example.com"}, {}, ""});
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(text.rfind("send failed: ", 0), 0u) << step << ": " << text;
    EXPECT_LT(took, 5s) << step;
    smtp_.Stop();
    std::filesystem::remove(dir_.File("smtp.ready"));
  }
}

// MaxFreq 5: an open problem is mailed at once and then every 5 minutes; the
// all-clear mail waits for the period too. Runs are driven by hand.
TEST_F(EmailTest, MaxFreqSchedulesAlertAndAllClearMails) {
  // The manual clock moves only through Advance, so every wait in the sender is driven by the
  // test.
  auto clock = std::make_shared<util::ManualClock>(Clock::now());
  Start({}, clock);
  auto state = std::make_shared<alerting::EmailState>();
  const auto t0 = clock->SystemNow();
  // One run at t0 + at: notify, let the sender wait out its remainder, wait for it.
  auto runAt = [&](std::chrono::seconds at, const models::EmailContentData& d) {
    // Moves the clock to the absolute instant t0 + at, whatever it reached in the runs before.
    clock->Advance(t0 + at - clock->SystemNow());
    alerting::notifyByEmail(*notifiers_, d, dest_, state);
    // While the send is pending, each poll that finds a sleeper advances the clock by 1 s. After
    // the 295 s run this takes 5 steps and ends at t0 + 300 s.
    while (!notifiers_->WaitIdle(10ms)) {
      if (clock->Sleepers() > 0) clock->Advance(1s);
    }
  };
  auto open = Open(t0);
  // The first problem picture is mailed at once, with no wait.
  runAt(0s, open);
  ASSERT_EQ(smtp_.Mails().size(), 1u);
  EXPECT_EQ(Decode(smtp_.Mails()[0].data).subject, "[prod] 1 down, 1 criticals, 1 warnings");
  // Runs with 240 s and 60 s of the period left send nothing.
  runAt(60s, open);
  runAt(240s, open);
  EXPECT_EQ(smtp_.Mails().size(), 1u) << "within the period";
  runAt(295s, open);  // 5 seconds left: sent after them
  ASSERT_EQ(smtp_.Mails().size(), 2u);
  EXPECT_EQ(clock->SystemNow(), t0 + 300s);
  {
    std::lock_guard lock(state->mu);
    EXPECT_EQ(state->lastSent, t0 + 300s);
    // userState 1 means the problem mail went out, and the all-clear is logged as a change to
    // state 0.
    EXPECT_EQ(state->userState, 1);
  }
  // The picture cleared at 420 s, but the last send was at 300 s, so the all-clear waits until 600
  // s.
  runAt(420s, {});  // closed two minutes later: the all-clear waits
  EXPECT_EQ(smtp_.Mails().size(), 2u);
  runAt(600s, {});
  ASSERT_EQ(smtp_.Mails().size(), 3u);
  EXPECT_EQ(Decode(smtp_.Mails()[2].data).subject, "[prod] back to normal");
  // The state is 0 now, so a further empty picture sends nothing.
  runAt(1000s, {});
  EXPECT_EQ(smtp_.Mails().size(), 3u) << "one all-clear mail only";
  EXPECT_TRUE(Logged("email: send success, changed state to 0"));
}

TEST_F(EmailTest, OneSendAtATimePerDestination) {
  auto clock = std::make_shared<util::ManualClock>(Clock::now());
  Start({}, clock);
  auto state = std::make_shared<alerting::EmailState>();
  {
    std::lock_guard lock(state->mu);
    state->userState = 1;
    // With 5 s left, the first send sleeps on the clock. AwaitSleepers waits until it does.
    state->lastSent = clock->SystemNow() - 295s;  // 5 seconds left: the sender waits
  }
  alerting::notifyByEmail(*notifiers_, Open(clock->SystemNow()), dest_, state);
  ASSERT_TRUE(clock->AwaitSleepers(1, 10s));
  // A second notify while the first send is pending is refused and logged, not queued. After the
  // clock advances by 5 s, exactly one mail arrives.
  alerting::notifyByEmail(*notifiers_, Open(clock->SystemNow()), dest_, state);
  EXPECT_TRUE(korvane_test::WaitUntil(
      [&] { return Logged("email: failing to send email because last email send attempt is still ongoing"); }));
  clock->Advance(5s);
  ASSERT_TRUE(notifiers_->WaitIdle(10s));
  EXPECT_EQ(smtp_.Mails().size(), 1u);
}

TEST_F(EmailTest, NoServerNoMailAndFailedSendsKeepTheState) {
  // With no server name, the notify sends nothing and the state stays as it was.
  Start({}, util::SystemClock(), [](alerting::NotifierOptions& n) { n.mail.ServerName.clear(); });
  auto state = std::make_shared<alerting::EmailState>();
  alerting::notifyByEmail(*notifiers_, Open(notifiers_->now()), dest_, state);
  ASSERT_TRUE(notifiers_->WaitIdle(10s));
  EXPECT_TRUE(smtp_.Mails().empty());

  smtp_.Stop();
  SmtpServer::Options refusing;
  // The server refuses every message after DATA.
  refusing.rejectData = "554 no";
  Start(refusing);
  alerting::notifyByEmail(*notifiers_, Open(notifiers_->now()), dest_, state);
  ASSERT_TRUE(notifiers_->WaitIdle(10s));
  // A refused send leaves userState at 0 and lastSent at the zero time point. The lock is held to
  // the end of the test while both are read.
  std::lock_guard lock(state->mu);
  EXPECT_EQ(state->userState, 0);
  EXPECT_EQ(state->lastSent, Clock::time_point{});
}

TEST(EmailTemplates, LoadFailuresStopTheStart) {
  TempDir empty;
  TempDir broken;
  WriteFile(broken.File("bad.html"), "{{define \"alert\"}}{{.Downs");
  // An empty directory, a directory holding one unterminated template, and a directory that does
  // not exist must each make StartEmail return true and log the load failure.
  for (const std::string& dir : {empty.Path() + "/", broken.Path() + "/", empty.Path() + "/missing/"}) {
    util::log::StartCapture();
    alerting::NotifierOptions o;
    o.templateDir = dir;
    auto n = std::make_shared<alerting::Notifiers>(o, util::SystemClock());
    EXPECT_TRUE(n->StartEmail()) << dir;
    auto lines = util::log::Captured();
    // Capture is stopped for each directory before the check, so each pass sees only its own
    // lines.
    util::log::StopCapture();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("email: unable to load templates: ", 0) == 0; }))
        << dir;
  }
}

}  // namespace
}  // namespace alerting_test
