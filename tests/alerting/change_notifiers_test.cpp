// The change notifiers (HipChat, Slack, Pushbullet, webhooks) and their test
// senders: the exact messages and bodies, the change decision, and each
// exchange with a local HTTPS receiver that trusts nothing but the test CA.
#include <cmath>
#include <limits>

#include "../common/wait.h"
#include "alerting/text.h"
#include "alerting_fixture.h"
#include "models/rest_requests.h"
#include "util/json_value.h"

namespace alerting_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Checks the texts and JSON bodies the change notifiers build from a fixed breach picture, the
// rule that sends only when a picture changes, and each notifier's exchange with a local HTTPS
// receiver. The pure tests build pictures with Picture() from three fixed records and compare
// exact strings rendered at kNow, a fixed instant, so every "since" duration is known in advance.
// ChangeNotifierTest starts log capture, and Serve() must be called before receiver_ or notifiers_
// are used, because it creates both and aims the notifiers at the receiver. TearDown waits for
// queued sends, so no sender thread is still working when the test ends.
const Clock::time_point kNow = Clock::time_point(1'700'000'000s);

// Dashboard 3, graph 12, value 97.456 over threshold 90 with breach type 4, which the webhook test
// shows as "critub". The value is rendered with two decimals as 97.46, and the quotes and
// ampersand in the names exercise each writer's escaping.
models::EmailBreach Crit() { return {3, "Prod \"EU\"", 12, "CPU & load", "web1", "cpu.user", 97.456, 90, 4}; }
// Breach type 3 is rendered "warnub"; the 81 over 80 shows as "81.00 > 80.00" in the texts.
models::EmailBreach Warn() { return {3, "Prod \"EU\"", 13, "Disk", "db1", "df:/", 81, 80, 3}; }
// Last seen 3661 s before kNow, which the messages show as "1h 1m", with the seconds dropped; the
// angle brackets test HTML and JSON escaping.
models::EmailDown Down() { return {"web<2>", kNow - 3661s}; }

// Each flag fills its list with exactly one fixed record, so two pictures differ only in which
// kinds they hold.
models::EmailContentData Picture(bool down, bool crit, bool warn) {
  models::EmailContentData d;
  if (down) d.Downs = {Down()};
  if (crit) d.Crits = {Crit()};
  if (warn) d.Warns = {Warn()};
  return d;
}

TEST(ChangeMessages, HipChatMessageSectionsColourAndBody) {
  // Going from down+crit to crit+warn makes the warning new, the critical ongoing and the down
  // resolved, giving the three sections in the expected string.
  models::EmailContentData prev = Picture(true, true, false);
  models::EmailContentData cur = Picture(false, true, true);
  auto diff = models::DiffEmailContentData(prev, cur);
  EXPECT_EQ(alerting::hipChatMessage("[prod] <x>", diff, kNow),
            "[prod] &lt;x&gt; Summary: <b>1 critical, 1 warning</b><br>"
            "<i>New Alerts:</i><br> \u2022 Warn: <i>df:/</i> in <i>Disk</i> of <i>Prod &#34;EU&#34;</i>: 81.00 > 80.00<br>"
            "<i>Ongoing Alerts:</i><br> \u2022 Crit: <i>cpu.user</i> in <i>CPU &amp; load</i> of <i>Prod &#34;EU&#34;</i>: 97.46 > 90.00<br>"
            "<i>Resolved Alerts:</i><br> \u2022 Down: <i>web&lt;2&gt;</i> since 1h 1m<br>");
  // With an empty prefix the leading space before "Summary" is still written.
  EXPECT_EQ(alerting::hipChatMessage("", models::DiffEmailContentData({}, Picture(true, false, false)), kNow),
            " Summary: <b>1 down</b><br><i>New Alerts:</i><br> \u2022 Down: <i>web&lt;2&gt;</i> since 1h 1m<br>");
  // A down with a warning is red, so a down outranks a warning; only warnings give yellow, and
  // nothing open gives green.
  EXPECT_EQ(alerting::hipChatColour(Picture(true, false, true)), "red");
  EXPECT_EQ(alerting::hipChatColour(Picture(false, true, false)), "red");
  EXPECT_EQ(alerting::hipChatColour(Picture(false, false, true)), "yellow");
  EXPECT_EQ(alerting::hipChatColour({}), "green");
  // The body escapes quotes, the backslash and the newline for JSON but leaves HTML tags as they
  // are.
  EXPECT_EQ(alerting::hipChatBody("red", "a \"b\" \\ <i>\n"),
            R"({"color":"red", "message_format":"html", "message":"a \"b\" \\ <i>\n"})");
}

TEST(ChangeMessages, SlackAndPushbulletTexts) {
  // Down to crit: the critical is new and the down is resolved; Slack text keeps the quotes,
  // ampersand and brackets unescaped.
  auto diff = models::DiffEmailContentData(Picture(true, false, false), Picture(false, true, false));
  EXPECT_EQ(alerting::slackMessage("", diff, kNow),
            "Summary: *1 critical*\n_New Alerts:_\n \u2022 Crit: _cpu.user_ in _CPU & load_ of _Prod \"EU\"_: 97.46 > 90.00\n"
            "_Resolved Alerts:_\n \u2022 Down: _web<2>_ since 1h 1m\n");
  EXPECT_EQ(alerting::slackMessage("[eu]", models::DiffEmailContentData({}, Picture(false, false, true)), kNow),
            "[eu] Summary: *1 warning*\n_New Alerts:_\n \u2022 Warn: _df:/_ in _Disk_ of _Prod \"EU\"_: 81.00 > 80.00\n");

  // The Pushbullet title carries only the summary; the body uses plain NEW/RESOLVED headings and "
  // * " bullets.
  auto note = alerting::pbNote("", diff, kNow);
  EXPECT_EQ(note.title, "Summary: 1 critical");
  EXPECT_EQ(note.body,
            "NEW:\n * Crit: cpu.user in CPU & load of Prod \"EU\": 97.46 > 90.00\n"
            "RESOLVED:\n * Down: web<2> since 1h 1m\n");
  // When everything resolves, the title's summary reads "no open alerts".
  note = alerting::pbNote("[eu]", models::DiffEmailContentData(Picture(false, false, true), {}), kNow);
  EXPECT_EQ(note.title, "[eu] Summary: no open alerts");
  EXPECT_EQ(note.body, "RESOLVED:\n * Warn: df:/ in Disk of Prod \"EU\": 81.00 > 80.00\n");
}

// Every writer of alert records writes a value that is not a finite number
// in one form: null in JSON, "+Inf", "-Inf" or "NaN" in message texts.
TEST(ChangeMessages, NonFiniteValuesInEveryWriter) {
  // Each non-finite value paired with the text the message writers must show for it.
  struct Case {
    double value;
    const char* text;
  } cases[] = {{std::numeric_limits<double>::infinity(), "+Inf"},
               {-std::numeric_limits<double>::infinity(), "-Inf"},
               {std::numeric_limits<double>::quiet_NaN(), "NaN"}};
  for (const Case& c : cases) {
    models::EmailContentData d;
    d.Crits = {Crit()};
    d.Crits[0].Value = c.value;
    const std::string shown = std::string(": ") + c.text + " > 90.00";
    EXPECT_NE(alerting::hipChatFormatSection(d, kNow).find(shown), std::string::npos) << c.text;
    EXPECT_NE(alerting::slackFormatSection(d, kNow).find(shown), std::string::npos) << c.text;
    EXPECT_NE(alerting::pbFormatSection(d, kNow).find(shown), std::string::npos) << c.text;
    // The description puts the value after "currently at ", using the same text as the other
    // writers.
    EXPECT_NE(alerting::breachDescription(d.Crits[0]).find(std::string("currently at ") + c.text + ", "),
              std::string::npos)
        << c.text;

    std::string json;
    // The webhook message, the REST status and the history entry must all encode the value as null
    // next to the normal threshold.
    auto msg = alerting::webhookMessage(d, models::DiffEmailContentData({}, d), kNow);
    ASSERT_FALSE(util::json::Encode(msg, &json)) << c.text;
    EXPECT_NE(json.find(R"("value":null,"threshold":90)"), std::string::npos) << json;
    models::RestStatus status;
    status.Breach = d.Crits;
    ASSERT_FALSE(util::json::Encode(status, &json)) << c.text;
    EXPECT_NE(json.find(R"("value":null,"threshold":90)"), std::string::npos) << json;

    // A history entry holding only a breach, whose value is then set to the non-finite case.
    models::AlertHistoryEntry entry{1700000000, models::AlertHistoryEntry_Breach{}, std::nullopt};
    entry.Breach->Value = c.value;
    entry.Breach->Threshold = 90;
    ASSERT_FALSE(util::json::Encode(entry, &json)) << c.text;
    EXPECT_NE(json.find(R"("value":null,"threshold":90)"), std::string::npos) << json;
    models::AlertHistoryEntry back;
    ASSERT_FALSE(util::json::Decode(json, &back)) << json;
    ASSERT_TRUE(back.Breach);
    // Decoding the written null gives NaN for every case, +Inf and -Inf included, not zero.
    EXPECT_TRUE(std::isnan(back.Breach->Value)) << "read back as not a number, not as 0";
    EXPECT_EQ(back.Breach->Threshold, 90);
  }
}

TEST(ChangeMessages, WebhookMessageCarriesTheWholePictureAndWhatCameBack) {
  models::EmailContentData prev = Picture(true, true, false);
  models::EmailContentData cur = Picture(false, false, true);
  // Breach type 1 is rendered "critlb" in the JSON.
  cur.Crits = {{1, "d", 2, "g", "s", "m", 5, 2.0, 1}};
  // The breach list comes from the current picture, criticals before warnings; the down list comes
  // from the diff, so the resolved down appears with down false and no "last".
  auto msg = alerting::webhookMessage(cur, models::DiffEmailContentData(prev, cur), kNow);
  EXPECT_EQ(util::json::ToJson(msg),
            R"({"version":1,"at":1700000000,"breach":[)"
            R"({"dashid":1,"dashname":"d","graphid":2,"graphname":"g","source":"s","metric":"m","breachtype":"critlb","value":5,"threshold":2},)"
            R"({"dashid":3,"dashname":"Prod \"EU\"","graphid":13,"graphname":"Disk","source":"db1","metric":"df:/","breachtype":"warnub","value":81,"threshold":80}],)"
            R"("down":[{"source":"web\u003c2\u003e","down":false}],"status":"1 critical, 1 warning"})");
  // Only resolved breaches: neither list, the summary of an empty picture.
  auto clear = alerting::webhookMessage({}, models::DiffEmailContentData(Picture(false, true, false), {}), kNow);
  // A current picture that is empty leaves out the breach and down keys entirely.
  EXPECT_EQ(util::json::ToJson(clear), R"({"version":1,"at":1700000000,"status":"no open alerts"})");
  auto down = alerting::webhookMessage(Picture(true, false, false), models::DiffEmailContentData({}, Picture(true, false, false)), kNow);
  // A new down is true, and last is kNow minus 3661 s: 1700000000 - 3661 = 1699996339.
  EXPECT_EQ(util::json::ToJson(down.Downs), R"([{"source":"web\u003c2\u003e","down":true,"last":1699996339}])");
  // Types 1 to 4 map to names; 0, 5 and 6 give an empty string.
  const char* want[] = {"", "critlb", "warnlb", "warnub", "critub", "", ""};
  for (std::uint64_t t = 0; t < 7; t++) EXPECT_EQ(alerting::btToString(t), want[t]);
}

// DecideChange returns the diff only on a change and stores the new picture in the state as it
// does so.
TEST(ChangeDecision, SendsOnChangeOnlyAndRemembersBeforeSending) {
  alerting::ChangeState st;
  EXPECT_FALSE(alerting::DecideChange({}, st)) << "empty to empty is no change";
  auto first = alerting::DecideChange(Picture(true, true, false), st);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->NewIssues.Downs.size(), 1u);
  EXPECT_EQ(st.prevData, Picture(true, true, false));
  auto moved = Picture(true, true, false);
  // A new value with the same breach type counts as no change, so nothing is returned.
  moved.Crits[0].Value = 99;  // same breach type: no change
  EXPECT_FALSE(alerting::DecideChange(moved, st));
  auto resolved = alerting::DecideChange({}, st);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->ResolvedIssues.Crits.size(), 1u);
  EXPECT_FALSE(alerting::DecideChange({}, st));
}

// Exchanges with the receivers.
class ChangeNotifierTest : public ::testing::Test {
 protected:
  // Every test here checks log lines, so capture starts before any notifier exists.
  void SetUp() override { util::log::StartCapture(); }
  // Waits up to 30 s for queued sends to finish, so they end while the receiver still exists and
  // their log lines are still captured.
  void TearDown() override {
    if (notifiers_) {
      EXPECT_TRUE(notifiers_->WaitIdle(30s));
    }
    util::log::StopCapture();
  }
  // A receiver answering with reply (or the handler) and notifiers aimed at it.
  void Serve(Receiver::Handler h, std::shared_ptr<util::Clock> clock = util::SystemClock(),
             const TestCA* trusted = &SharedCA()) {
    // The receiver always presents a certificate from the shared test CA, whether or not the
    // notifiers trust it.
    receiver_ = std::make_unique<Receiver>(std::move(h), &SharedCA());
    auto opts = OptionsFor(SharedCA(), receiver_->Url());
    // Clearing the CA file leaves the test CA untrusted, which tests use to check that
    // certificates are verified.
    if (!trusted) opts.addresses.CaFile.clear();
    notifiers_ = std::make_shared<alerting::Notifiers>(opts, std::move(clock));
  }
  void Serve(Reply r) {
    Serve([r](const Request&) { return r; });
  }
  // rfind(prefix, 0) == 0 is true only when the line begins with prefix.
  static bool LoggedPrefix(const std::string& prefix) {
    auto lines = util::log::Captured();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  // Matches text anywhere in any line; tests use it to check that a token or key never reaches the
  // log.
  static bool LogHolds(const std::string& text) {
    for (const auto& l : util::log::Captured()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  static bool Logged(const std::string& line) {
    auto lines = util::log::Captured();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  std::unique_ptr<Receiver> receiver_;
  std::shared_ptr<alerting::Notifiers> notifiers_;
};

TEST_F(ChangeNotifierTest, HipChatPostsRoomNotificationsOncePerChange) {
  Serve(Reply{204, "No Content"});
  // The host keeps spaces at both ends, and the request still reaches the receiver.
  const std::string host = "  127.0.0.1:" + std::to_string(receiver_->Port()) + " ";
  alerting::ChangeState st;
  models::HipChatConfigV2Entry room{"ops room", "tok0123456789abcdef", host};
  alerting::notifyByHipChat(*notifiers_, Picture(false, true, false), {"ops room", "[p]"}, room, st);
  // The second call sees the same picture in st, so only the first one posts.
  alerting::notifyByHipChat(*notifiers_, Picture(false, true, false), {"ops room", "[p]"}, room, st);
  ASSERT_TRUE(notifiers_->WaitIdle(10s));
  auto reqs = receiver_->Requests();
  ASSERT_EQ(reqs.size(), 1u) << "an unchanged picture sends nothing";
  EXPECT_EQ(reqs[0].method, "POST");
  // The space in the room name is percent-encoded, and the token travels as a query parameter.
  EXPECT_EQ(reqs[0].target, "/v2/room/ops%20room/notification?auth_token=tok0123456789abcdef");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].Header("connection"), "close");
  // The expected body is rebuilt with the notifiers' own clock, so the durations match.
  EXPECT_EQ(reqs[0].body, alerting::hipChatBody("red", alerting::hipChatMessage("[p]", models::DiffEmailContentData(
                                                                                          {}, Picture(false, true, false)),
                                                                                      notifiers_->now())));
  // The last resolution: only the resolved section, green.
  alerting::notifyByHipChat(*notifiers_, {}, {"ops room", "[p]"}, room, st);
  ASSERT_TRUE(notifiers_->WaitIdle(10s));
  reqs = receiver_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Only resolved items remain, so the colour is green and the summary reads "no open alerts".
  EXPECT_EQ(reqs[1].body.rfind(R"({"color":"green", "message_format":"html", "message":"[p] Summary: <b>no open alerts</b><br><i>Resolved Alerts:</i>)", 0), 0u)
      << reqs[1].body;
}

TEST_F(ChangeNotifierTest, HipChatFailuresAreLoggedOnceAndNotRepeated) {
  Serve(Reply{401, "Unauthorized", "bad token"});
  alerting::ChangeState st;
  models::HipChatConfigV2Entry room{"ops", "tok0123456789abcdef", receiver_->Url().substr(8)};
  alerting::notifyByHipChat(*notifiers_, Picture(true, false, false), {"ops", ""}, room, st);
  ASSERT_TRUE(notifiers_->WaitIdle(10s));
  alerting::notifyByHipChat(*notifiers_, Picture(true, false, false), {"ops", ""}, room, st);
  ASSERT_TRUE(notifiers_->WaitIdle(10s));
  // The failed first send still updated st, so the same picture is not tried again.
  EXPECT_EQ(receiver_->Requests().size(), 1u);
  // The newline in the logged response is written as a literal backslash-n.
  EXPECT_TRUE(Logged("hipchat: HTTP request failed with code 401, response body was:\\nbad token"));
}

TEST_F(ChangeNotifierTest, HipChatVerifiesCertificatesLikeEveryNotifier) {
  // Passing nullptr as trusted makes the notifiers distrust the receiver's certificate.
  Serve([](const Request&) { return Reply{}; }, util::SystemClock(), nullptr);  // the test CA is not trusted
  const std::string text = alerting::TestHipChat(*notifiers_, "ops", "tok0123456789abcdef", receiver_->Url().substr(8));
  EXPECT_EQ(text.rfind("error performing HTTP request: ", 0), 0u) << text;
  EXPECT_NE(text.find("certificate"), std::string::npos) << text;
  // The error text and the log must show the token masked, and no request reaches the receiver.
  EXPECT_EQ(text.find("tok0123456789abcdef"), std::string::npos) << "the token is masked: " << text;
  EXPECT_FALSE(LogHolds("tok0123456789abcdef"));
  EXPECT_TRUE(receiver_->Requests().empty());
}

TEST_F(ChangeNotifierTest, TestSendersSendTheirFixedMessages) {
  Serve(Reply{});
  const std::string host = receiver_->Url().substr(8);
  // An empty string is how the test senders report success.
  EXPECT_EQ(alerting::TestHipChat(*notifiers_, "ops", "tok", host), "");
  EXPECT_EQ(alerting::TestSlack(*notifiers_, "#any", receiver_->Url("/hook/T0/B0/secret")), "");
  EXPECT_EQ(alerting::TestPB(*notifiers_, "o.pbtoken0123456789"), "");
  EXPECT_EQ(alerting::TestWebhook(*notifiers_, receiver_->Url("/wh")), "");
  auto r = receiver_->Requests();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].body, R"({"color":"green", "message_format":"html", "message":"This is a test message from Korvane."})");
  EXPECT_EQ(r[1].body,
            R"({"text":"This is a test message from Korvane.","icon_emoji":":white_check_mark:","username":"Korvane"})");
  EXPECT_EQ(r[2].target, "/v2/pushes");
  EXPECT_EQ(r[2].Header("access-token"), "o.pbtoken0123456789");
  EXPECT_EQ(r[2].body, R"({"title":"Test message from Korvane","body":"It works!","type":"note"})");
  util::json::Value wh;
  ASSERT_FALSE(util::json::Parse(r[3].body, &wh));
  // The webhook test message is stamped with the real time, so "at" is read back from the body
  // before the exact comparison.
  const auto at = wh["at"].get<std::uint64_t>();
  EXPECT_EQ(r[3].body,
            R"({"version":1,"at":)" + std::to_string(at) +
                R"(,"breach":[{"dashid":2,"dashname":"webhook-test-01","graphid":42,"graphname":"Load Average","source":"webhook-test-01","metric":"sys.os.loadavg","breachtype":"warnub","value":2.4,"threshold":2}],"down":[{"source":"webhook-test-02","down":true,"last":)" +
                std::to_string(at - 180) + R"(}],"status":"1 down, 2 criticals, 3 warnings"})");
  EXPECT_EQ(r[3].Header("user-agent"), "Korvane/1.0");
}

TEST_F(ChangeNotifierTest, SlackSuccessIsExactly200AndABadHookIsNamed) {
  // Atomic because the receiver's handler thread reads it while the test changes it.
  std::atomic<int> status{200};
  Serve([&](const Request& req) {
    // This hook redirects to a page that answers 200 with HTML.
    if (req.target == "/hooks/redirected") return Reply{302, "Found", "", {{"Location", "/"}}};
    if (req.target == "/") return Reply{200, "OK", "<html>api site</html>"};
    return Reply{status.load(), "X"};
  });
  alerting::ChangeState st;
  models::SlackConfigV2Entry ch{"#ops", receiver_->Url("/hooks/T0/B0/abcdefghijklmnop")};
  alerting::notifyBySlack(*notifiers_, Picture(false, false, true), {"#ops", ""}, ch, st);
  ASSERT_TRUE(notifiers_->WaitIdle(10s));
  auto r = receiver_->Requests();
  ASSERT_EQ(r.size(), 1u);
  util::json::Value j;
  ASSERT_FALSE(util::json::Parse(r[0].body, &j));
  EXPECT_EQ(j["text"], alerting::slackMessage("", models::DiffEmailContentData({}, Picture(false, false, true)), notifiers_->now()));
  EXPECT_EQ(j["icon_emoji"], ":warning:");
  EXPECT_EQ(j["username"], "Korvane");

  // Slack counts only 200 as success; 201 and 204 are reported as failures with their code.
  for (int s : {201, 204}) {
    status = s;
    EXPECT_EQ(alerting::TestSlack(*notifiers_, "", receiver_->Url("/hooks/x")), "HTTP request failed with code " + std::to_string(s));
  }
  const std::string bad = alerting::TestSlack(*notifiers_, "", receiver_->Url("/hooks/redirected"));
  // The failing hook URL appears masked in the error and in the log, and its secret part never
  // appears.
  EXPECT_EQ(bad, "bad hook url \"" + alerting::MaskUrl(receiver_->Url("/hooks/redirected")) + "\"");
  EXPECT_TRUE(Logged("slack: " + bad));
  EXPECT_FALSE(LogHolds("abcdefghijklmnop"));
}

TEST_F(ChangeNotifierTest, PushbulletNeeds200AndSendsTheTokenAsHeader) {
  Serve(Reply{201, "Created", "{}"});
  alerting::ChangeState st;
  alerting::notifyByPB(*notifiers_, Picture(false, true, false), {"[p]"}, "o.token0123456789", st);
  ASSERT_TRUE(notifiers_->WaitIdle(10s));
  auto r = receiver_->Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Header("access-token"), "o.token0123456789");
  EXPECT_EQ(r[0].Header("content-type"), "application/json");
  util::json::Value j;
  ASSERT_FALSE(util::json::Parse(r[0].body, &j));
  EXPECT_EQ(j["title"], "[p] Summary: 1 critical");
  EXPECT_EQ(j["type"], "note");
  // Pushbullet also treats 201 as a failure and logs the response body.
  EXPECT_TRUE(Logged("pushbullet: HTTP request failed with code 201, response was:\\n{}"));
}

TEST_F(ChangeNotifierTest, WebhookCountsEvery2xxAsDelivered) {
  for (int s : {200, 201, 204}) {
    // A fresh receiver and notifiers for each status, with a fresh state so each picture counts as
    // a change.
    Serve(Reply{s, "Fine"});
    alerting::ChangeState st;
    alerting::notifyByWebhook(*notifiers_, Picture(true, false, false), receiver_->Url("/hook"), st);
    ASSERT_TRUE(notifiers_->WaitIdle(10s));
    auto r = receiver_->Requests();
    ASSERT_EQ(r.size(), 1u) << s;
    EXPECT_EQ(r[0].Header("content-type"), "application/json");
    EXPECT_EQ(r[0].Header("cache-control"), "no-store");
    EXPECT_EQ(r[0].Header("x-message-version"), "1");
    EXPECT_EQ(r[0].Header("user-agent"), "Korvane/1.0");
    EXPECT_EQ(r[0].Header("connection"), "close");
    // 200, 201 and 204 all count as delivered, so no failure line is logged.
    EXPECT_FALSE(LoggedPrefix("webhook: failed"));
  }
}

TEST_F(ChangeNotifierTest, WebhookRetriesFiveTimesFiveSecondsApart) {
  auto clock = std::make_shared<util::ManualClock>(Clock::now());
  std::atomic<int> calls{0};
  // The first four attempts get 500 and the fifth succeeds; retry pauses sleep on the manual
  // clock.
  Serve([&](const Request&) { return ++calls <= 4 ? Reply{500, "Internal Server Error"} : Reply{}; }, clock);
  const std::string url = receiver_->Url("/hook/0123456789abcdef0123");
  alerting::ChangeState st;
  const auto start = clock->Now();
  alerting::notifyByWebhook(*notifiers_, Picture(false, true, false), url, st);
  // Each pause between attempts is 5 seconds on the clock.
  for (std::size_t attempt = 1; attempt <= 4; attempt++) {
    // Waits for attempt number attempt, then for the sender to sleep on the clock before moving
    // it, otherwise the advance could come before the sleep.
    ASSERT_TRUE(receiver_->WaitFor(attempt, 10s));
    ASSERT_TRUE(clock->AwaitSleepers(1, 10s));
    clock->Advance(5s);
  }
  ASSERT_TRUE(receiver_->WaitFor(5, 10s));
  ASSERT_TRUE(notifiers_->WaitIdle(10s));
  // Four pauses of 5 s make 20 s in total on the clock.
  EXPECT_EQ(clock->Now() - start, 20s);
  EXPECT_EQ(receiver_->Requests().size(), 5u);
  const std::string shown = alerting::MaskUrl(url);
  // The final failure line names the masked URL and the last error status.
  EXPECT_TRUE(Logged("webhook: failed: url=[" + shown + "] status=[500 Internal Server Error]"));
  for (int i = 1; i <= 4; i++) EXPECT_TRUE(Logged("webhook: failed attempt " + std::to_string(i) + "/5")) << i;
  // The fifth attempt succeeded, so no "5/5" line appears.
  EXPECT_FALSE(Logged("webhook: failed attempt 5/5"));
  EXPECT_FALSE(LogHolds("0123456789abcdef0123")) << "the hook URL's key is never logged";

  // A picture that does not change is not sent again, even after failures.
  alerting::notifyByWebhook(*notifiers_, Picture(false, true, false), url, st);
  ASSERT_TRUE(notifiers_->WaitIdle(10s));
  EXPECT_EQ(receiver_->Requests().size(), 5u);
}

// A sample of +Inf or -Inf reaches the receiver like any other: the value
// is written as null, in a message that parses.
TEST_F(ChangeNotifierTest, WebhookMessageWithInfiniteValuesIsDelivered) {
  Serve(Reply{});
  models::EmailContentData d = Picture(false, true, true);
  d.Crits[0].Value = std::numeric_limits<double>::infinity();
  d.Warns[0].Value = -std::numeric_limits<double>::infinity();
  alerting::ChangeState st;
  alerting::notifyByWebhook(*notifiers_, d, receiver_->Url("/hook"), st);
  ASSERT_TRUE(receiver_->WaitFor(1, 10s));
  ASSERT_TRUE(notifiers_->WaitIdle(10s));
  auto r = receiver_->Requests();
  ASSERT_EQ(r.size(), 1u);
  util::json::Value j;
  ASSERT_FALSE(util::json::Parse(r[0].body, &j)) << r[0].body;
  // Both the infinite critical and the infinite warning are in the breach list.
  ASSERT_EQ(j["breach"].size(), 2u) << r[0].body;
  EXPECT_TRUE(j["breach"][0]["value"].is_null()) << r[0].body;
  EXPECT_TRUE(j["breach"][1]["value"].is_null()) << r[0].body;
  EXPECT_EQ(j["breach"][0]["threshold"], 90) << r[0].body;
  // No failure line is logged for the delivery.
  EXPECT_FALSE(LoggedPrefix("webhook: url=[")) << "no failure line";
}

// A sender thread keeps what it uses: the notifiers and the state may be
// dropped by everyone else (as at a stop) while it sends.
TEST_F(ChangeNotifierTest, SendersHoldWhatTheyUse) {
  // Each reply is delayed 300 ms, so sends are still in flight when the states and n are dropped.
  receiver_ = std::make_unique<Receiver>(
      [](const Request&) {
        Reply r;
        r.delay = 300ms;
        return r;
      },
      &SharedCA());
  auto n = std::make_shared<alerting::Notifiers>(OptionsFor(SharedCA(), receiver_->Url()), util::SystemClock());
  // Watches the notifiers without keeping them alive.
  std::weak_ptr<alerting::Notifiers> watch = n;
  {
    alerting::ChangeState st;
    alerting::IncidentState pd, og;
    alerting::notifyByWebhook(*n, Picture(true, false, false), receiver_->Url("/hook"), st);
    alerting::notifyByPagerDuty(*n, Picture(true, false, false), "pd-key-0123456789ab", pd);
    alerting::notifyByOpsGenie(*n, Picture(true, false, false), "og-key-0123456789ab", og);
  }
  // Drops the test's last reference; only the sender threads can keep the notifiers alive now.
  n.reset();
  ASSERT_TRUE(receiver_->WaitFor(3, 10s));
  // The notifiers expire once the last sender finishes and releases them.
  EXPECT_TRUE(korvane_test::WaitUntil([&] { return watch.expired(); })) << "the last sender released the notifiers";
}

TEST_F(ChangeNotifierTest, WebhookTestAnswers) {
  Serve(Reply{503, "Service Unavailable"});
  // A non-2xx reply is reported with its status code and text.
  EXPECT_EQ(alerting::TestWebhook(*notifiers_, receiver_->Url("/x")), "webhook failed: 503 Service Unavailable");
  // A file URL fails with "internal error" and sends nothing to the receiver.
  EXPECT_EQ(alerting::TestWebhook(*notifiers_, "file:///etc/passwd").rfind("internal error: ", 0), 0u);
  // Port 1 refuses the connection, giving "request failed"; only the first call of the three
  // reached the receiver.
  EXPECT_EQ(alerting::TestWebhook(*notifiers_, "https://127.0.0.1:1/x").rfind("request failed: ", 0), 0u);
  EXPECT_EQ(receiver_->Requests().size(), 1u);
}

}  // namespace
}  // namespace alerting_test
