// End to end: the korvane-server of this build with its alerter runs
// shortened to two seconds, a rule book that sends to every kind of
// notifier, samples sent over UDP, and local receivers in place of the
// services (HTTPS with the test CA, aiosmtpd with STARTTLS). A silent source
// and a breached threshold are notified once per change, recorded in the
// history, and no secret reaches the log.
#include <limits>
#include <filesystem>

#include "../common/datagram.h"
#include "../common/server_tree.h"
#include "alerting_fixture.h"
#include "dal/config.h"
#include "dal/cross_table_ops.h"
#include "dal/dashboards.h"
#include "dal/sqlite.h"
#include "util/http_client.h"
#include "util/json_value.h"

namespace alerting_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHipChatToken = "hc-token-0123456789abcdef";
constexpr const char* kOpsGenieKey = "og-key-0123456789abcdef";
constexpr const char* kPagerDutyKey = "pd-key-0123456789abcdef";
constexpr const char* kPushbulletToken = "pb-token-0123456789abcdef";
constexpr const char* kHookSecret = "hook-secret-0123456789";

using korvane_test::BuildDatagram;
using korvane_test::WaitUntil;

// Logged by every alerter run: the rule book names a webhook that does not exist.
constexpr const char* kRunMark = "warning: unknown webhook [ghost] referred to in notification rule, ignoring";

class AlertingServer : public korvane_test::ServerTree {
 protected:
  void SetUp() override {
    ServerTree::SetUp();
    receiver_ = std::make_unique<Receiver>([](const Request&) { return Reply{}; }, &SharedCA());
    std::string err;
    SmtpServer::Options o;
    o.mode = SmtpServer::Mode::kStartTls;
    ASSERT_TRUE(smtp_.Start(o, SharedCA(), tmp_.Path(), &err)) << err;
  }
  void TearDown() override {
    smtp_.Stop();
    ServerTree::TearDown();
  }

  // Storage as the server will find it: a dashboard with a thresholded graph
  // and a rule book that sends everything to every kind of notifier, and to
  // a webhook that does not exist, whose warning marks every run in the log.
  void prepareStorage(std::vector<models::Graph> graphs = {Graph("cpu", {Metric("web1", "cpu.user", {{"critub", 90}})})}) {
    util::log::StartCapture();
    dal::Storage storage(dal::StorageOptions{(root_ / "var/lib/korvane/db/").string(), false});
    ASSERT_FALSE(storage.Start());
    models::Dashboard d{0, "prod", models::kDashUser, std::move(graphs)};
    auto [id, ids, err] = storage.Queues().PostAndWait([d](dal::MainDB& db) { return db.CrossTable().CreateDash(d); });
    ASSERT_FALSE(err);
    const std::string hostPort = "127.0.0.1:" + std::to_string(receiver_->Port());
    const std::vector<std::pair<std::string, std::string>> config = {
        {models::kNotifyRuleBookKey, R"({"version":0,"rules":[{"enabled":true,"sources":["*"],"destinations":[
            {"email":{"to":["Ops <ops@example.com>"],"cc":[],"prefix":"[e2e]"}},{"hipchat":{"name":"ops","prefix":""}},
            {"slack":{"name":"#ops","prefix":""}},{"pagerduty":{}},{"opsgenie":{}},{"victorops":{}},
            {"pushbullet":{"prefix":""}},{"webhook":{"name":"hook"}}]},
            {"enabled":true,"sources":["*"],"destinations":[{"webhook":{"name":"ghost"}}]}]})"},
        {models::kHipChatConfigV2Key,
         std::string(R"({"entries":[{"room":"ops","token":")") + kHipChatToken + R"(","server":")" + hostPort + R"("}]})"},
        {models::kSlackConfigV2Key, R"({"entries":[{"channel":"#ops","url":")" + receiver_->Url("/slack") + R"("}]})"},
        {models::kPagerDutyConfigV2Key, std::string(R"({"servicekey":")") + kPagerDutyKey + "\"}"},
        {models::kOpsGenieConfigKey, std::string(R"({"apikey":")") + kOpsGenieKey + "\"}"},
        {models::kVictorOpsConfigKey, R"({"url":")" + receiver_->Url("/victorops/route") + R"("})"},
        {models::kPBConfigV2Key, std::string(R"({"token":")") + kPushbulletToken + "\"}"},
        {models::kWebhookConfigKey,
         R"({"entries":[{"name":"hook","url":")" + receiver_->Url(std::string("/hook/") + kHookSecret) + R"("}]})"},
    };
    for (const auto& [k, v] : config) {
      ASSERT_FALSE(storage.Queues().PostAndWait([&k = k, &v = v](dal::MainDB& db) { return db.Config().ConfigSet(k, v); }));
    }
    storage.Fini();
    util::log::StopCapture();
  }

  std::string serverConfig() {
    const std::string base = receiver_->Url();
    return "test.alerter-interval = 2\napi.enable = 1\n"
           "notify.cafile = " + SharedCA().caCert + "\n" +
           "notify.pagerduty.url = " + base + "\n" +
           "notify.opsgenie.url = " + base + "\n" +
           "notify.pushbullet.url = " + base + "\n" +
           "notify.slack.url = " + base + "/\n" +
           "email.smtpserver = 127.0.0.1:" + std::to_string(smtp_.Port()) + "\n" +
           "email.from = Korvane <korvane@example.com>\n" +
           "email.username = alerts\nemail.password = s3cret\nemail.maxfreq = 1\n";
  }

  std::size_t count(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& r : receiver_->Requests()) n += r.target.rfind(prefix, 0) == 0;
    return n;
  }

  // The breach entries of alert.db as stored.
  std::vector<std::string> breachHistory() {
    std::vector<std::string> out;
    dal::sqlite::SqlError err;
    dal::sqlite::Database db = dal::sqlite::Database::Open((root_ / "var/lib/korvane/db/alert.db").string(), &err);
    if (err) return out;
    dal::sqlite::Statement s = db.Prepare("SELECT val FROM history ORDER BY ts, rowid", &err);
    if (err) return out;
    while (s.Step(&err) == dal::sqlite::StepResult::kRow) {
      std::string val = s.ColumnText(0);
      if (val.find("\"breach\"") != std::string::npos) out.push_back(val);
    }
    return out;
  }

  std::string get(const std::string& path, int* status = nullptr) {
    util::http::Response resp;
    if (util::http::Client().Get("http://127.0.0.1:" + std::to_string(uiPort_) + path, &resp)) return "";
    if (status) *status = resp.status;
    return resp.body;
  }

  // The down entries of alert.db: "source:down".
  std::vector<std::string> downHistory() {
    std::vector<std::string> out;
    dal::sqlite::SqlError err;
    dal::sqlite::Database db = dal::sqlite::Database::Open((root_ / "var/lib/korvane/db/alert.db").string(), &err);
    if (err) return out;
    dal::sqlite::Statement s = db.Prepare("SELECT val FROM history ORDER BY ts, rowid", &err);
    if (err) return out;
    while (s.Step(&err) == dal::sqlite::StepResult::kRow) {
      models::AlertHistoryEntry e;
      if (!util::json::Decode(s.ColumnText(0), &e) && e.Down) out.push_back(e.Down->Source + ":" + (e.Down->Down ? "down" : "up"));
    }
    return out;
  }

  // The alerter runs so far, counted by the warning each one logs.
  std::size_t runs() {
    std::size_t n = 0;
    for (const auto& l : logLines()) n += l == kRunMark;
    return n;
  }

  TempDir tmp_;
  std::unique_ptr<Receiver> receiver_;
  SmtpServer smtp_;
};

TEST_F(AlertingServer, DownAndBreachAreNotifiedOncePerChangeEverywhere) {
  prepareStorage();
  writeConfig(serverConfig());
  start();
  ASSERT_TRUE(waitForLog("alerter: started, will check for alerts every 2s")) << log();
  const std::uint64_t now = UnixNow();
  sendUdp(BuildDatagram("db1", "sys.load", now - 400, 1));   // silent since long ago
  sendUdp(BuildDatagram("web1", "cpu.user", now - 5, 97));   // beyond its critical bound

  // The first runs: one down, one critical breach.
  ASSERT_TRUE(WaitUntil([&] { return count("/hook/") >= 1 && smtp_.Mails().size() >= 1; })) << log();
  ASSERT_TRUE(WaitUntil([&] {
    return count("/generic/") >= 2 && count("/v2/alerts") >= 2 && count("/victorops/") >= 2 && count("/slack") >= 1 &&
           count("/v2/room/") >= 1 && count("/v2/pushes") >= 1;
  })) << log();
  EXPECT_TRUE(WaitUntil([&] { return downHistory() == std::vector<std::string>{"db1:down"}; })) << log();
  // The REST status endpoint shows the kept snapshot.
  std::string status;
  EXPECT_TRUE(WaitUntil([&] {
    util::http::Response resp;
    if (util::http::Client().Get("http://127.0.0.1:" + std::to_string(uiPort_) + "/pubapi/v1/status", &resp)) return false;
    status = resp.body;
    return status.find("\"db1\"") != std::string::npos && status.find("\"cpu.user\"") != std::string::npos;
  })) << status;

  auto mails = smtp_.Mails();
  ASSERT_GE(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpts, std::vector<std::string>{"ops@example.com"});
  DecodedMail m = Decode(mails[0].data);
  // The UDP samples may land between two runs: the first mail shows what was open then.
  EXPECT_TRUE(m.subject == "[e2e] 1 down, 1 criticals" || m.subject == "[e2e] 1 down" || m.subject == "[e2e] 1 criticals")
      << m.subject;
  EXPECT_NE(m.body.find("db1"), std::string::npos);

  // Further runs change nothing: nothing more is sent. Two runs settle what
  // the first ones sent (the notifiers send from threads of their own), two
  // more must send nothing.
  std::size_t mark = runs();
  ASSERT_TRUE(WaitUntil([&] { return runs() >= mark + 2; })) << log();
  const std::size_t hooks = count("/hook/"), pd = count("/generic/"), og = count("/v2/alerts");
  mark = runs();
  ASSERT_TRUE(WaitUntil([&] { return runs() >= mark + 2; })) << log();
  EXPECT_EQ(count("/hook/"), hooks);
  EXPECT_EQ(count("/generic/"), 2u);
  EXPECT_EQ(count("/v2/alerts"), 2u);
  EXPECT_EQ(pd, 2u);
  EXPECT_EQ(og, 2u);
  EXPECT_EQ(smtp_.Mails().size(), 1u) << "the next mail waits for email.maxfreq";

  // db1 reports again: a recovery entry and a message with it resolved.
  sendUdp(BuildDatagram("db1", "sys.load", UnixNow(), 1));
  ASSERT_TRUE(WaitUntil([&] { return downHistory() == std::vector<std::string>{"db1:down", "db1:up"}; })) << log();
  ASSERT_TRUE(WaitUntil([&] { return count("/hook/") == hooks + 1; })) << log();
  auto reqs = receiver_->Requests();
  std::string last;
  for (const auto& r : reqs) {
    if (r.target.rfind("/hook/", 0) == 0) last = r.body;
  }
  EXPECT_NE(last.find(R"({"source":"db1","down":false})"), std::string::npos) << last;
  EXPECT_EQ(count("/generic/"), 2u) << "recoveries trigger nothing";

  stop();
  const std::string text = log();
  for (const char* secret : {kHipChatToken, kOpsGenieKey, kPagerDutyKey, kPushbulletToken, kHookSecret, "s3cret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in the log";
  }
}

// A sample of +Inf or -Inf on a thresholded metric is a breach like any
// other for every reader of alert records: the REST status, the webhook and
// the other notifiers, the alert history and its page. JSON carries the value
// as null, texts as "+Inf" and "-Inf".
TEST_F(AlertingServer, InfiniteSamplesAreReportedEverywhere) {
  prepareStorage({Graph("cpu", {Metric("web1", "cpu.user", {{"critub", 90}})}),
                  Graph("free", {Metric("web2", "df.free", {{"critlb", 5}})})});
  // The page templates of the source tree, for the history page.
  std::filesystem::copy(
      (std::filesystem::path(KORVANE_TEST_DATA) / "../../../share/korvane/templates").lexically_normal(),
      root_ / "usr/share/korvane/templates",
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  writeConfig(serverConfig());
  start();
  ASSERT_TRUE(waitForLog("alerter: started, will check for alerts every 2s")) << log();
  const std::uint64_t now = UnixNow();
  sendUdp(BuildDatagram("web1", "cpu.user", now - 5, std::numeric_limits<double>::infinity()));
  sendUdp(BuildDatagram("web2", "df.free", now - 5, -std::numeric_limits<double>::infinity()));

  // The REST status answers both breaches in JSON that parses.
  std::string status;
  ASSERT_TRUE(WaitUntil([&] {
    status = get("/pubapi/v1/status");
    util::json::Value j;
    return !util::json::Parse(status, &j) && j.contains("breach") && j["breach"].size() == 2;
  })) << status << log();
  util::json::Value j;
  ASSERT_FALSE(util::json::Parse(status, &j));
  for (const auto& b : j["breach"]) {
    EXPECT_TRUE(b["value"].is_null()) << status;
    EXPECT_TRUE(b["threshold"].is_number()) << status;
  }

  // A webhook message holds both.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& r : receiver_->Requests()) {
      util::json::Value m;
      if (r.target.rfind("/hook/", 0) == 0 && !util::json::Parse(r.body, &m) && m.contains("breach") &&
          m["breach"].size() == 2 && m["breach"][0]["value"].is_null() && m["breach"][1]["value"].is_null()) {
        return true;
      }
    }
    return false;
  })) << log();

  // PagerDuty, Slack and the mail say +Inf and -Inf.
  // Each notifier sends on its own thread: wait for all three.
  std::string pd, slack;
  ASSERT_TRUE(WaitUntil([&] {
    pd.clear();
    slack.clear();
    for (const auto& r : receiver_->Requests()) {
      if (r.target.rfind("/generic/", 0) == 0) pd += r.body;
      if (r.target.rfind("/slack", 0) == 0) slack += r.body;
    }
    return count("/generic/") >= 2 && slack.find("+Inf") != std::string::npos && smtp_.Mails().size() >= 1;
  })) << slack << log();
  EXPECT_NE(pd.find("currently at +Inf, has exceeded the upper critical threshold of 90.00"), std::string::npos) << pd;
  EXPECT_NE(pd.find("currently at -Inf, has dropped below the lower critical threshold of 5.00"), std::string::npos)
      << pd;
  EXPECT_NE(slack.find(R"(+Inf \u003e 90.00)"), std::string::npos) << slack;
  const std::string body = Decode(smtp_.Mails()[0].data).body;
  EXPECT_TRUE(body.find("+Inf &gt; 90") != std::string::npos || body.find("-Inf &lt; 5") != std::string::npos) << body;

  // The history keeps both entries, and its page shows them.
  ASSERT_TRUE(WaitUntil([&] { return breachHistory().size() == 2; })) << log();
  for (const auto& e : breachHistory()) EXPECT_NE(e.find(R"("value":null,"threshold":)"), std::string::npos) << e;
  int code = 0;
  const std::string page = get("/eventhistory", &code);
  EXPECT_EQ(code, 200) << page;
  EXPECT_NE(page.find(R"("value":null)"), std::string::npos) << page;
  EXPECT_NE(page.find("df.free"), std::string::npos) << page;

  stop();
  EXPECT_EQ(log().find("unsupported value"), std::string::npos) << log();
}

TEST_F(AlertingServer, MissingEmailTemplatesStopTheStart) {
  std::filesystem::remove_all(root_ / "usr/share/korvane/templates-email");
  writeConfig();
  launch({"-f"});
  EXPECT_EQ(wait(), 1);
  EXPECT_TRUE(log().find("email: unable to load templates: ") != std::string::npos) << log();
  EXPECT_FALSE(hasLine("alerter: started, will check for alerts every 1m0s"));
}

}  // namespace
}  // namespace alerting_test
