// Web API against the real server: notifier settings, the rule book with its
// pruning, the e-mail recipients record and the input checks of the test
// sends; secrets sent back as "****" keep the stored ones.
#include <gtest/gtest.h>

#include "../../common/fake_peer.h"
#include "../api_fixture.h"

namespace {

using namespace korvane_test;

class WebApiNotifyTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The test sends stay on this host.
    startApi("notify.pushbullet.url = https://127.0.0.1:1\n");
  }
  // Returns the value column of the config row with that key, as text; a key with no row reads as
  // "", which the rule book check in the e-mail test relies on. The key is pasted into the SQL
  // text, and every caller passes a fixed literal.
  std::string stored(const std::string& key) { return sql("SELECT value FROM config WHERE key='" + key + "'"); }
};

// Each update endpoint checks its body and, when it takes it, stores the JSON under its own config
// key. The reply is "{}" when taken, {"error":"bad input"} for a value that fails a check, and
// {"error":"bad json"} when a field has the wrong JSON type, as the PagerDuty row with a number
// shows.
TEST_F(WebApiNotifyTest, ChannelSettingsAreCheckedAndStored) {
  // The first Slack settings store the empty rule book as well.
  EXPECT_EQ(apiPost("/api/v1/updateslack", R"({"entries":[{"channel":"#ops","url":"https://hooks.example/S1"}]})"),
            "{}");
  // The stored book is version 0 with "rules" null, the same text later sent to updatenotifcfg as
  // the smallest book it takes.
  EXPECT_EQ(stored("notifyrulebook.config"), R"({"version":0,"rules":null})");
  // One step per row: path and body are posted, the reply must match exactly, and key and value
  // name the config row expected afterwards; an empty key marks a refusal, after which nothing is
  // read back.
  struct {
    std::string path, body, reply, key, value;
  } cases[] = {
      {"/api/v1/updatehc", R"({"entries":[{"room":"ops","token":"HC1","server":""},{"room":"dev","token":"HC2"}]})",
       "{}", "hipchat.config.v2",
       R"({"entries":[{"room":"ops","token":"HC1","server":""},{"room":"dev","token":"HC2","server":""}]})"},
      {"/api/v1/updatehc", R"({"entries":[{"room":"","token":"x"}]})", R"({"error":"bad input"})", "", ""},
      {"/api/v1/updateslack", R"({"entries":[{"channel":"#x"}]})", R"({"error":"bad input"})", "", ""},
      {"/api/v1/updatewebhook", R"({"entries":[{"name":"ci","url":"https://ci.example/hook"}]})", "{}",
       "webhook.config", R"({"entries":[{"name":"ci","url":"https://ci.example/hook"}]})"},
      {"/api/v1/updatewebhook", R"({"entries":[{"name":"ci","url":"ftp://ci.example/"}]})",
       R"({"error":"bad input"})", "", ""},
      {"/api/v1/updatevo", R"({"url":"https://alert.example/key/route"})", "{}", "victorops.config",
       R"({"url":"https://alert.example/key/route"})"},
      {"/api/v1/updatevo", R"({"url":"http://bad host/"})", R"({"error":"bad input"})", "", ""},
      {"/api/v1/updatepd", R"({"servicekey":"PD1"})", "{}", "pagerduty.config.v2", R"({"servicekey":"PD1"})"},
      {"/api/v1/updateog", R"({"apikey":"OG1"})", "{}", "opsgenie.config", R"({"apikey":"OG1"})"},
      {"/api/v1/updatepb", R"({"token":""})", "{}", "pushbullet.config.v2", R"({"token":""})"},
      {"/api/v1/updatepd", R"({"servicekey":5})", R"({"error":"bad json"})", "", ""},
  };
  // Rows run in order and the mask checks below depend on them: the tokens HC1 and HC2, PD1, OG1
  // and the webhook and alert URLs stored here are what each "****" must bring back.
  for (const auto& c : cases) {
    EXPECT_EQ(apiPost(c.path, c.body), c.reply) << c.path << " " << c.body;
    // A refused row stores nothing, so the previous value stays; after the refused HipChat row the
    // two entries of the first row are still stored. The first row also shows an entry without
    // "server" stored with "server":"".
    if (!c.key.empty()) { EXPECT_EQ(stored(c.key), c.value) << c.key; }
  }

  // "****" sent back keeps each stored secret; a mask for a new entry is refused.
  EXPECT_EQ(apiPost("/api/v1/updatehc", R"({"entries":[{"room":"dev","token":"****"}]})"), "{}");
  // Only room dev was sent, so room ops is dropped from the stored entries, and dev's "****"
  // became HC2, the token stored for dev on the same empty server.
  EXPECT_EQ(stored("hipchat.config.v2"), R"({"entries":[{"room":"dev","token":"HC2","server":""}]})");
  // Room "new" has no stored token, so its mask stands for nothing and the whole update is
  // refused.
  EXPECT_EQ(apiPost("/api/v1/updatehc", R"({"entries":[{"room":"new","token":"****"}]})"), R"({"error":"bad input"})");
  // The Slack mask resolves by channel: #ops gets back the URL from the first request of this
  // test, since the later Slack row was refused.
  EXPECT_EQ(apiPost("/api/v1/updateslack", R"({"entries":[{"channel":"#ops","url":"****"}]})"), "{}");
  EXPECT_EQ(stored("slack.config.v2"), R"({"entries":[{"channel":"#ops","url":"https://hooks.example/S1"}]})");
  // The webhook mask resolves by the entry's name "ci" to the URL stored from the cases table.
  EXPECT_EQ(apiPost("/api/v1/updatewebhook", R"({"entries":[{"name":"ci","url":"****"}]})"), "{}");
  EXPECT_EQ(stored("webhook.config"), R"({"entries":[{"name":"ci","url":"https://ci.example/hook"}]})");
  // Channels with a single secret: each mask is replaced by the value stored from the cases table,
  // so PD1, OG1 and the alert URL come back unchanged.
  for (const auto& [path, body, key, value] :
       std::vector<std::array<std::string, 4>>{{"/api/v1/updatepd", R"({"servicekey":"****"})", "pagerduty.config.v2",
                                                R"({"servicekey":"PD1"})"},
                                               {"/api/v1/updateog", R"({"apikey":"****"})", "opsgenie.config",
                                                R"({"apikey":"OG1"})"},
                                               {"/api/v1/updatevo", R"({"url":"****"})", "victorops.config",
                                                R"({"url":"https://alert.example/key/route"})"}}) {
    EXPECT_EQ(apiPost(path, body), "{}") << path;
    EXPECT_EQ(stored(key), value) << path;
  }
  // The stored Pushbullet token is the empty one from the cases table; an empty stored secret does
  // not stand behind a mask, so the update is refused.
  EXPECT_EQ(apiPost("/api/v1/updatepb", R"({"token":"****"})"), R"({"error":"bad input"})");  // nothing stored to keep
}

// Destinations that name a HipChat room or Slack channel must name one that is set up; later
// changes to those settings prune destinations that lost their target and rules left with none.
TEST_F(WebApiNotifyTest, RuleBookNamesConfiguredRoomsAndIsPruned) {
  // Rooms ops and dev and channel #ops exist before the book is sent, so its destinations can name
  // them.
  EXPECT_EQ(apiPost("/api/v1/updatehc", R"({"entries":[{"room":"ops","token":"a"},{"room":"dev","token":"b"}]})"), "{}");
  EXPECT_EQ(apiPost("/api/v1/updateslack", R"({"entries":[{"channel":"#ops","url":"https://h/1"}]})"), "{}");
  // Three rules: web* goes to room ops and an e-mail list, db* only to room ops, and a disabled
  // catch-all to channel #ops and webhook "nosuch", which is not set up; the update below still
  // takes the whole book.
  const std::string book =
      R"({"version":0,"rules":[)"
      R"({"enabled":true,"sources":["web*"],"destinations":[{"hipchat":{"name":"ops","prefix":""}},{"email":{"to":["a@b.example"],"cc":null,"prefix":""}}]},)"
      R"({"enabled":true,"sources":["db*"],"destinations":[{"hipchat":{"name":"ops","prefix":"x"}}]},)"
      R"({"enabled":false,"sources":["*"],"destinations":[{"slack":{"name":"#ops","prefix":""}},{"webhook":{"name":"nosuch"}}]}]})";
  EXPECT_EQ(apiPost("/api/v1/updatenotifcfg", book), "{}");
  // Rules, patterns and destinations are counted from 1 in the log lines. In the third body rule 1
  // and the PagerDuty destination of rule 2 pass, so the failure named is rule 2, destination 2.
  struct {
    std::string body, line;
  } bad[] = {
      // The reply is the fixed one; the log line names the rule and the field.
      {R"({"version":1,"rules":null})", "hUpdateNotifConfig: bad input: the version must be 0"},
      {R"({"version":0,"rules":[{"enabled":true,"sources":[""],"destinations":[]}]})",
       "hUpdateNotifConfig: bad input: rule 1, source pattern 1 is empty"},
      {R"({"version":0,"rules":[{"enabled":true,"sources":["a"],"destinations":[{"slack":{"name":"#ops"}}]},)"
       R"({"enabled":true,"sources":["a"],"destinations":[{"pagerduty":{}},{"slack":{"name":"#nope"}}]}]})",
       R"(hUpdateNotifConfig: bad input: rule 2, destination 2 (Slack): no channel "#nope" is set up)"},
      {R"({"version":0,"rules":[{"enabled":true,"sources":["a"],"destinations":[{"hipchat":{"name":"gone"}}]}]})",
       R"(hUpdateNotifConfig: bad input: rule 1, destination 1 (HipChat): no room "gone" is set up)"},
      {R"({"version":0,"rules":[{"enabled":true,"sources":["a"],"destinations":[{"pagerduty":{},"opsgenie":{}}]}]})",
       "hUpdateNotifConfig: bad input: rule 1, destination 1: 2 notifiers in one destination, one is allowed"},
      {R"({"version":0,"rules":[{"enabled":true,"sources":["a"],"destinations":[{"email":{"to":[]}}]}]})",
       R"(hUpdateNotifConfig: bad input: rule 1, destination 1 (e-mail): "To" needs at least one address)"},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(apiPost("/api/v1/updatenotifcfg", c.body), R"({"error":"bad input"})") << c.body;
    // hasLine looks for the exact line in the server log; on failure the whole log is printed.
    EXPECT_TRUE(hasLine(c.line)) << c.line << "\n" << log();
  }
  // A JSON array is not the rule book record at all, so it fails the JSON read (bad json) before
  // any field is checked.
  EXPECT_EQ(apiPost("/api/v1/updatenotifcfg", "[]"), R"({"error":"bad json"})");

  // Dropping room "ops" removes its destinations and the rule left without any.
  EXPECT_EQ(apiPost("/api/v1/updatehc", R"({"entries":[{"room":"dev","token":"****"}]})"), "{}");
  // With room ops gone, rule 1 keeps only its e-mail destination, rule 2 had only room ops and is
  // removed, and the disabled rule is untouched since it names no HipChat room.
  EXPECT_EQ(stored("notifyrulebook.config"),
            R"({"version":0,"rules":[)"
            R"({"enabled":true,"sources":["web*"],"destinations":[{"email":{"to":["a@b.example"],"cc":null,"prefix":""}}]},)"
            R"({"enabled":false,"sources":["*"],"destinations":[{"slack":{"name":"#ops","prefix":""}},{"webhook":{"name":"nosuch"}}]}]})");
  // With no webhooks and then no Slack channels the disabled rule loses both its destinations, and
  // with them the rule itself.
  EXPECT_EQ(apiPost("/api/v1/updatewebhook", R"({"entries":[]})"), "{}");
  EXPECT_EQ(apiPost("/api/v1/updateslack", R"({"entries":[]})"), "{}");
  // Only rule 1 with its e-mail destination is left; none of the settings changes above prunes an
  // e-mail destination.
  EXPECT_EQ(stored("notifyrulebook.config"),
            R"({"version":0,"rules":[)"
            R"({"enabled":true,"sources":["web*"],"destinations":[{"email":{"to":["a@b.example"],"cc":null,"prefix":""}}]}]})");

  // A stored rule book that does not read: the settings are stored, the reply is a database error.
  sqlExec("UPDATE config SET value='{broken' WHERE key='notifyrulebook.config'");
  // The HipChat update reads the rule book to prune it; when that read fails the reply is a
  // database error, yet the new entry was already stored, as the next check shows.
  EXPECT_EQ(apiPost("/api/v1/updatehc", R"({"entries":[{"room":"qa","token":"q"}]})"), R"({"error":"database error"})");
  EXPECT_EQ(stored("hipchat.config.v2"), R"({"entries":[{"room":"qa","token":"q","server":""}]})");
  // waitForLog waits for the line naming the config key whose stored JSON did not parse.
  EXPECT_TRUE(waitForLog("bad json in db for config key=[notifyrulebook.config]"));
  // Broken Slack settings: updatenotifcfg reads the channel settings to check destinations even
  // for a book with no rules, so that read fails too.
  sqlExec("UPDATE config SET value='{broken' WHERE key='slack.config.v2'");
  EXPECT_EQ(apiPost("/api/v1/updatenotifcfg", R"({"version":0,"rules":null})"), R"({"error":"database error"})");

  // Without the config table every settings read and write fails; updatepd and updateemail both
  // answer with the database error.
  sqlExec("DROP TABLE config");
  EXPECT_EQ(apiPost("/api/v1/updatepd", R"({"servicekey":"k"})"), R"({"error":"database error"})");
  EXPECT_EQ(apiPost("/api/v1/updateemail", R"({"enabled":false,"to":"","cc":"","prefix":""})"),
            R"({"error":"database error"})");
}

// The recipients update answers {"code":n} for address problems and stores only what it takes;
// each test send checks its input and answers inside "result".
TEST_F(WebApiNotifyTest, EmailRecipientsAndTestSendChecks) {
  // Per row, the reply and, when not null, a log line that must show up. Empty To gives code 1,
  // both To and Cc bad gives 3, only Cc bad gives 2.
  struct {
    std::string body, reply;
    const char* logLine;
  } emails[] = {
      {R"({"enabled":false,"to":"","cc":"","prefix":"p"})", "{}", nullptr},
      {R"({"enabled":true,"to":"","cc":""})", R"({"code":1})", "email: empty to address: need 1+ valid emails"},
      {R"({"enabled":true,"to":"not an address","cc":"also not"})", R"({"code":3})", "email: bad cc address [also not]"},
      {R"({"enabled":true,"to":"a@b.example","cc":"bad cc"})", R"({"code":2})", nullptr},
  };
  for (const auto& c : emails) {
    EXPECT_EQ(apiPost("/api/v1/updateemail", c.body), c.reply) << c.body;
    // waitForLog waits for the line to appear in the server log.
    if (c.logLine) { EXPECT_TRUE(waitForLog(c.logLine)) << c.logLine; }
  }
  // The To complaint of the third row is checked here, after the loop.
  EXPECT_TRUE(waitForLog("email: bad to address [not an address]"));
  // Only the first row was taken: disabled, no addresses, prefix "p"; each refused row left it as
  // it was.
  EXPECT_EQ(sql("SELECT value FROM config WHERE key='email.dynconfig'"),
            R"({"To":null,"Cc":null,"Prefix":"p","Enabled":false})");
  // To is a comma-separated list: a display name before <...> becomes Name, a bare address gets an
  // empty Name, and each list is stored as an array of Name/Address objects.
  EXPECT_EQ(apiPost("/api/v1/updateemail",
                    R"({"enabled":true,"to":"Ops Team <ops@x.example>, b@x.example","cc":"c@x.example","prefix":"[k]"})"),
            "{}");
  EXPECT_EQ(sql("SELECT value FROM config WHERE key='email.dynconfig'"),
            R"({"To":[{"Name":"Ops Team","Address":"ops@x.example"},{"Name":"","Address":"b@x.example"}],)"
            R"("Cc":[{"Name":"","Address":"c@x.example"}],"Prefix":"[k]","Enabled":true})");
  // The older recipients record is only kept: the rule book, which the alerter reads, is untouched.
  EXPECT_EQ(stored("notifyrulebook.config"), "");

  // A failed input check gives {"result":"bad input"}; a field of the wrong JSON type gives the
  // error record instead. The two testemail rows show that "enabled" does not skip the address
  // check, and masks with no name, an unknown name or a never-stored room are refused.
  struct {
    std::string path, body, reply;
  } tests[] = {
      {"/api/v1/testemail", R"({"enabled":true,"to":""})", R"({"result":"need one or more valid email addresses\n"})"},
      {"/api/v1/testemail", R"({"enabled":false,"to":""})", R"({"result":"need one or more valid email addresses\n"})"},
      {"/api/v1/testhc", R"({"room":"ops"})", R"({"result":"bad input"})"},
      {"/api/v1/testslack", R"({"channel":"#ops"})", R"({"result":"bad input"})"},
      {"/api/v1/testwebhook", R"({"url":"ftp://h/"})", R"({"result":"bad input"})"},
      {"/api/v1/testwebhook", R"({"url":"****"})", R"({"result":"bad input"})"},
      {"/api/v1/testwebhook", R"({"name":"never-stored","url":"****"})", R"({"result":"bad input"})"},
      {"/api/v1/testhc", R"({"room":"never-stored","token":"****"})", R"({"result":"bad input"})"},
      {"/api/v1/testpb", R"({"token":5})", R"({"error":"bad json"})"},
      // The rules page sends the stored token as "****": with none stored the
      // mask is not sent out as the token.
      {"/api/v1/testpb", R"({"token":"****"})", R"({"result":"bad input"})"},
  };
  for (const auto& c : tests) EXPECT_EQ(apiPost(c.path, c.body), c.reply) << c.path << " " << c.body;
  // The same refused Pushbullet test again, through post, which keeps the headers so the reason
  // can be read.
  const Reply pb = post("/api/v1/testpb", R"({"token":"****"})");
  // count guards at; the header value is compared in its percent-encoded form.
  EXPECT_EQ(pb.headers.count("x-korvane-reason") ? pb.headers.at("x-korvane-reason") : "",
            "no Pushbullet access token is stored: set it up under System Settings %E2%86%92 Pushbullet");
  // Both addresses bad: the result starts with the To complaint, and the Cc complaint follows
  // after a newline, escaped as \n in the JSON.
  std::string bad = apiPost("/api/v1/testemail", R"({"to":"x","cc":"y"})");
  EXPECT_EQ(bad.rfind(R"({"result":"bad \"To:\" address \"x\": )", 0), 0u) << bad;
  EXPECT_NE(bad.find(R"(\nbad \"Cc:\" address \"y\": )"), std::string::npos) << bad;
  // Valid requests reach the sender, whose outcome is the result (only
  // loopback and the unconfigured mail server: no traffic leaves the machine).
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/v1/testwebhook", R"({"url":"HTTP://127.0.0.1:1/hook"})"},
           {"/api/v1/testpb", R"({"token":""})"},
           {"/api/v1/testemail", R"({"to":"a@b.example"})"}}) {
    // Each reply must be a "result" other than the input refusal, whatever the send reports: the
    // upper-case scheme passes the http/https check, and the empty Pushbullet token goes to the
    // loopback URL set in SetUp.
    std::string got = apiPost(path, body);
    EXPECT_EQ(got.rfind(R"({"result":)", 0), 0u) << path << " " << got;
    EXPECT_NE(got, R"({"result":"bad input"})") << path;
  }
}

// A webhook receiver on loopback: answers requests with 200 and keeps the first.
class hookReceiver {
 public:
  // Starts the peer with a handler that gets each connection's descriptor; the handler reads one
  // request, records it if none is recorded yet, and answers 200.
  hookReceiver() {
    peer_.StartTcp([this](int fd) {
      std::string buf;
      // Reads until ReadMore returns false or the request is whole: headers ended and as many body
      // bytes as Content-Length names. Headers ending at offset 120 with "Content-Length: 30" need
      // 120 + 4 + 30 = 154 bytes.
      while (httpd::testing::ReadMore(fd, &buf, 5000)) {
        std::size_t end = buf.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        // The header name is matched exactly; without it the body counts as empty. cl + 16 skips
        // "Content-Length: ", and stoul stops at the "\r" after the digits.
        std::size_t cl = buf.find("Content-Length: ");
        std::size_t want = cl == std::string::npos ? 0 : std::stoul(buf.substr(cl + 16));
        if (buf.size() >= end + 4 + want) break;
      }
      {
        // Only the first request is kept; later connections are still read and answered.
        std::lock_guard lock(mu_);
        if (request_.empty()) request_ = buf;
      }
      // The answer has no body and closes the connection.
      httpd::testing::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
  }
  int port() const { return peer_.Port(); }
  // The request received; call after the send returned.
  std::string request() const {
    // request_ is written by the connection handler, so reads take the same mutex.
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  // mutable so that the const request() can lock it.
  mutable std::mutex mu_;
  std::string request_;  // guarded by mu_
  // Members are destroyed in reverse order, so peer_ stops while mu_ and request_, which its
  // handler uses, still exist.
  korvane_test::FakePeer peer_;  // last: stopped before the rest goes
};

// An empty "result" means the send succeeded; the receiver then holds a request starting with POST
// and the path from the URL.
TEST_F(WebApiNotifyTest, TestSendsReachTheirHooks) {
  hookReceiver hook;
  EXPECT_EQ(apiPost("/api/v1/testwebhook", R"({"url":"http://127.0.0.1:)" + std::to_string(hook.port()) + R"(/hook"})"),
            R"({"result":""})");
  EXPECT_EQ(hook.request().rfind("POST /hook HTTP/1.1\r\n", 0), 0u) << hook.request();
}

// A masked secret in a test send is resolved from the stored settings by the entry's channel,
// name, or room and server, and is sent nowhere else.
TEST_F(WebApiNotifyTest, MaskedSecretsOfTestSendsGoOnlyWhereTheyWereStoredFor) {
  // The Slack hook URL shown as "****" is the stored one when the test is sent.
  hookReceiver slack;
  const std::string slackUrl = "http://127.0.0.1:" + std::to_string(slack.port()) + "/services/T1";
  EXPECT_EQ(apiPost("/api/v1/updateslack", R"({"entries":[{"channel":"#ops","url":")" + slackUrl + R"("}]})"), "{}");
  // The mask resolves through channel #ops to the stored URL, so the receiver gets the POST to
  // /services/T1.
  EXPECT_EQ(apiPost("/api/v1/testslack", R"({"channel":"#ops","url":"****"})"), R"({"result":""})");
  EXPECT_EQ(slack.request().rfind("POST /services/T1 HTTP/1.1\r\n", 0), 0u) << slack.request();
  // #other has no stored URL, so its mask is refused.
  EXPECT_EQ(apiPost("/api/v1/testslack", R"({"channel":"#other","url":"****"})"), R"({"result":"bad input"})");

  // So is a webhook's URL, found by the webhook's name; a failing test does
  // not send the stored URL back either.
  hookReceiver hook;
  const std::string hookUrl = "http://127.0.0.1:" + std::to_string(hook.port()) + "/hooks/K3Y-0F-CI";
  // Two webhooks: ci points at the receiver, gone at port 1 of the loopback address, where the
  // send below is expected to fail.
  EXPECT_EQ(apiPost("/api/v1/updatewebhook", R"({"entries":[{"name":"ci","url":")" + hookUrl +
                                                 R"("},{"name":"gone","url":"http://127.0.0.1:1/hooks/S3CRET-G0NE"}]})"),
            "{}");
  EXPECT_EQ(apiPost("/api/v1/testwebhook", R"({"name":"ci","url":"****"})"), R"({"result":""})");
  EXPECT_EQ(hook.request().rfind("POST /hooks/K3Y-0F-CI HTTP/1.1\r\n", 0), 0u) << hook.request();
  // The failed result starts with "request failed: " and must not contain the stored URL's path,
  // so the error text does not reveal what the mask stood for.
  const std::string failed = apiPost("/api/v1/testwebhook", R"({"name":"gone","url":"****"})");
  EXPECT_EQ(failed.rfind(R"({"result":"request failed: )", 0), 0u) << failed;
  EXPECT_EQ(failed.find("S3CRET-G0NE"), std::string::npos) << failed;
  // A name with nothing stored gives the input refusal.
  EXPECT_EQ(apiPost("/api/v1/testwebhook", R"({"name":"other","url":"****"})"), R"({"result":"bad input"})");

  // A stored HipChat token is sent only to the server it was stored for.
  EXPECT_EQ(apiPost("/api/v1/updatehc", R"({"entries":[{"room":"ops","token":"HC-TOKEN","server":"127.0.0.1:1"}]})"),
            "{}");
  EXPECT_EQ(apiPost("/api/v1/testhc", R"({"room":"ops","token":"****","server":"evil.example"})"),
            R"({"result":"bad input"})");
  // With the stored server the checks pass and the send is attempted; its result is whatever port
  // 1 gives, only not the refusal.
  const std::string sent = apiPost("/api/v1/testhc", R"({"room":"ops","token":"****","server":"127.0.0.1:1"})");
  EXPECT_EQ(sent.rfind(R"({"result":")", 0), 0u) << sent;
  EXPECT_NE(sent, R"({"result":"bad input"})");
  // Nor does a settings change carry it to another server.
  EXPECT_EQ(apiPost("/api/v1/updatehc", R"({"entries":[{"room":"ops","token":"****","server":"evil.example"}]})"),
            R"({"error":"bad input"})");
  // The refused change left the stored token in place.
  EXPECT_NE(sql("SELECT value FROM config WHERE key='hipchat.config.v2'").find("HC-TOKEN"), std::string::npos);
}

}  // namespace
