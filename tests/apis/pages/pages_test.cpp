// Every page of the web UI server against the real server and the real
// templates: status and key content of each page, names that carry markup,
// quotes or "/" shown as text and reached through their percent-encoded
// links, and secrets masked on every page that shows settings.
#include "../pages_fixture.h"
#include "models/sources.h"

namespace korvane_test {
namespace {

class PagesContentTest : public PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    startApi("email.smtpserver = 127.0.0.1:25\nemail.from = korvane@example.invalid\n");
  }
};

TEST_F(PagesContentTest, EveryPageRendersItsKeyContent) {
  report("web-1", "cpu.user");
  agentGraphs("web-1", {"cpu.user"});
  std::string dashId = sql("SELECT dashid FROM source WHERE name='web-1'");
  std::string graphId = sql("SELECT id FROM graph WHERE name='cpu.user'");
  ASSERT_FALSE(graphId.empty());
  ASSERT_EQ(apiPost("/api/v1/createdash", R"({"name":"team"})").find("error"), std::string::npos);
  std::string userDash = sql("SELECT id FROM dash WHERE name='team'");
  ASSERT_EQ(apiPost("/api/v1/createsg", R"({"name":"empty-group","type":1,"regex":"nomatch-*"})"), "{}");

  struct Case {
    std::string path;
    std::vector<std::string> parts;
  } cases[] = {
      {"/", {"data-page=\"alerts\"", "<title>Korvane</title>", "id=\"k-data-alerts\"", "Open Alerts"}},
      {"/index.html", {"data-page=\"alerts\""}},
      {"/alerts", {"data-page=\"alerts\"", "id=\"k-data-downs\"", "aria-current=\"page\""}},
      {"/sources", {"data-page=\"sources\"", "id=\"k-sources-customs\"", "href=\"/source/web-1\">web-1</a>"}},
      {"/source/web-1",
       {"data-page=\"dashboard\"", "id=\"k-data-dashConfig\"", "\"name\":\"cpu.user\"", "id=\"k-graphs\"",
        "<a href=\"/sources\" class=\"cf-hl\">Sources</a>", "/js/vendor/uPlot.iife.min.js", "id=\"k-range\""}},
      {"/dash/" + dashId, {"data-page=\"dashboard\"", "\"name\":\"web-1\""}},
      {"/dash/" + userDash, {"data-page=\"dashboard\"", "<a href=\"/dashes\" class=\"cf-hl\">Dashboards</a>"}},
      {"/graph/" + graphId,
       {"data-page=\"graph\"", "id=\"k-data-request\"", "\"graphId\":" + graphId, "id=\"k-graph-editor\"",
        "<a href=\"/source/web-1\" class=\"cf-hl\">web-1</a>"}},
      {"/dashes", {"data-page=\"user-dashes\"", "\"name\":\"team\"", "data-api=\"/api/v1/createdash\""}},
      {"/sourcegroups", {"data-page=\"sourcegroups\"", "\"name\":\"empty-group\""}},
      {"/sourcegroup/empty-group", {"data-page=\"nosources\"", "aria-current=\"page\"><span class=\"k-icon icon-grid\""}},
      {"/eventhistory", {"data-page=\"alerthistory\"", "id=\"k-data-alerts\""}},
      {"/thresholds", {"data-page=\"thresholds\"", "No graph has thresholds yet."}},
      {"/notifications",
       {"data-page=\"notifications\"", "\"emailEnabled\": true", "\"pagerDutyEnabled\": false",
        "id=\"k-rulebook-editor\"", "\"web-1\""}},
      {"/settings",
       {"data-page=\"settings\"", "data-api=\"/api/v1/updateslack\"", "href=\"/manage/services\"",
        "Alert e-mail is set up: it goes out through 127.0.0.1:25.", "<dd>Korvane &lt;korvane@example.invalid&gt;</dd>"}},
      {"/oss-licenses.html", {"data-page=\"oss-licenses\"", "OSS Licenses", "uPlot"}},
      {"/manage/services",
       {"data-page=\"manage-services\"", "<title>Manage Services · Korvane</title>", "id=\"k-data-serviceTypes\"",
        R"j({"type":4,"name":"Redis","settings":[{"key":"address",)j", "id=\"k-svc-new\""}},
      {"/manage/sourcegroups",
       {"data-page=\"manage-sourcegroups\"", "Manage Source Groups", "data-sourcegroup=\"empty-group\"",
        "id=\"k-data-sourceNames\">[\"web-1\"]</script>", "data-check=\"sourcegroup\"",
        "<script src=\"/js/manage-sourcegroups.js\"></script>"}},
  };
  for (const Case& c : cases) {
    Reply r = get(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8") << c.path;
    EXPECT_TRUE(has(r.body, "<!DOCTYPE html>")) << c.path;
    EXPECT_TRUE(has(r.body, "</html>")) << c.path << " ends early:\n" << r.body;
    EXPECT_TRUE(has(r.body, "href=\"/css/korvane.css\"")) << c.path;
    for (const std::string& part : c.parts) EXPECT_TRUE(has(r.body, part)) << c.path << " lacks " << part << "\n" << r.body;
  }
  EXPECT_FALSE(has(log(), "template [")) << log();
}

// The settings page shows the e-mail settings server.cfg gave, under their
// keys, with the password masked; without an SMTP server it says how to set one.
TEST_F(PagesTest, SettingsShowTheMailSettingsOfServerCfg) {
  startApi("email.smtpserver = mail.example.invalid:587\nemail.from = Ops <ops@example.invalid>\n"
           "email.username = korvane\nemail.password = SECRETMAIL\nemail.maxfreq = 15\n");
  std::string body = page("/settings");
  for (const std::string part :
       {"Alert e-mail is set up: it goes out through mail.example.invalid:587.",
        "<dt><code>email.smtpserver</code></dt><dd>mail.example.invalid:587</dd>",
        "<dt><code>email.from</code></dt><dd>Ops &lt;ops@example.invalid&gt;</dd>",
        "<dt><code>email.username</code></dt><dd>korvane</dd>", "<dt><code>email.password</code></dt><dd>****</dd>",
        "<dt><code>email.tlswrapper</code></dt><dd>no</dd>", "<dt><code>email.maxfreq</code></dt><dd>15 "}) {
    EXPECT_TRUE(has(body, part)) << part << "\n" << body;
  }
  EXPECT_FALSE(has(body, "SECRETMAIL")) << body;
}

TEST_F(PagesTest, SettingsSayWhereMailIsSetUpWhenItIsOff) {
  startApi();
  std::string body = page("/settings");
  EXPECT_TRUE(has(body, "Alert e-mail is off: server.cfg sets no <code>email.smtpserver</code>.")) << body;
  EXPECT_FALSE(has(body, "<dt><code>email.from</code></dt>")) << body;
}

TEST_F(PagesContentTest, ThingsThatDoNotExistAnswerNotFoundOtherFailuresTheErrorPage) {
  struct Case {
    std::string path;
    int status;
    std::string part;
  } cases[] = {
      {"/source/nobody", 404, "404 page not found"},
      {"/dash/424242", 404, "404 page not found"},
      {"/sourcegroup/nogroup", 404, "404 page not found"},
      {"/graph/0", 404, "404 page not found"},
      {"/graph/abc", 404, "404 page not found"},
      {"/graph/999999", 404, "404 page not found"},
      {"/dash/abc", 200, "Something went wrong"},
      {"/dash/99999999999999999999999", 200, "Something went wrong"},
  };
  for (const Case& c : cases) {
    Reply r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_TRUE(has(r.body, c.part)) << c.path << "\n" << r.body;
  }
  EXPECT_TRUE(hasLine("hDash: bad dash id [abc]: invalid syntax")) << log();
  EXPECT_TRUE(hasLine("hDash: bad dash id [99999999999999999999999]: value out of range")) << log();
  EXPECT_TRUE(hasLine("web: bad graph id [0]")) << log();
}

TEST_F(PagesContentTest, HostileNamesShowAsTextAndTheirLinksLeadToTheirPages) {
  const std::string markup = "<img src=x onerror=alert(1)>";
  const std::string slashQuote = "a/b \"q\" 'r' & ?x#y";
  addSource(markup, 1700000000);
  addSource(slashQuote, 1700000000);

  std::string body = page("/sources");
  EXPECT_FALSE(has(body, "<img")) << body;
  EXPECT_TRUE(has(body, ">&lt;img src=x onerror=alert(1)&gt;</a>")) << body;
  EXPECT_TRUE(has(body, "data-source=\"&lt;img src=x onerror=alert(1)&gt;\"")) << body;
  EXPECT_TRUE(has(body, "href=\"/source/%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E\"")) << body;
  EXPECT_TRUE(has(body, ">a/b &#34;q&#34; &#39;r&#39; &amp; ?x#y</a>")) << body;
  EXPECT_TRUE(has(body, "href=\"/source/a%2Fb%20%22q%22%20%27r%27%20%26%20%3Fx%23y\"")) << body;

  // The links open the dashboards of exactly these sources.
  struct Case {
    std::string link, name;
  } cases[] = {
      {"/source/%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E", markup},
      {"/source/a%2Fb%20%22q%22%20%27r%27%20%26%20%3Fx%23y", slashQuote},
      // The scripts' encodeURIComponent leaves ( ) ' as they are: the same page.
      {"/source/%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E", markup},
      {"/source/a%2Fb%20%22q%22%20'r'%20%26%20%3Fx%23y", slashQuote},
  };
  for (const Case& c : cases) {
    std::string dash = page(c.link);
    EXPECT_TRUE(has(dash, "data-page=\"dashboard\"")) << c.link;
    EXPECT_FALSE(has(dash, "<img")) << dash;
    // In the title as escaped text, in the script data as JSON with < > & escaped.
    EXPECT_TRUE(has(dash, "<title>" + std::string(c.name == markup ? "&lt;img src=x onerror=alert(1)&gt;"
                                                                    : "a/b &#34;q&#34; &#39;r&#39; &amp; ?x#y") +
                              " · Korvane</title>"))
        << dash;
  }
  std::string dash = page(cases[0].link);
  EXPECT_TRUE(has(dash, "\"name\":\"\\u003cimg src=x onerror=alert(1)\\u003e\"")) << dash;
  EXPECT_TRUE(has(dash, "class=\"cf-hl\">Sources</a>")) << dash;
  EXPECT_TRUE(has(dash, "&lt;img src=x onerror=alert(1)&gt;</h1>")) << dash;
  // The unencoded form of a name with "/" is another path, not this source.
  page("/source/a/b", 404);
}

TEST_F(PagesContentTest, GraphPageTitleLinksTheEncodedSourceName) {
  const std::string name = "x/<y>";
  addSource(name, 1700000000);
  ASSERT_EQ(Fetch(dataPort_, httpd::testing::Post("/api/v1/agent/graphs",
                                                  R"({"source":"x/\u003cy\u003e","graphs":[{"id":0,"dashid":0,"gtype":0,)"
                                                  R"("interval":0,"ptype":0,"name":"load","metrics":[{"stype":0,)"
                                                  R"("source":"x/\u003cy\u003e","metric":"load.1","ctype":0}]}]})"))
                .body,
            "{}");
  std::string graphId = sql("SELECT id FROM graph WHERE name='load'");
  ASSERT_FALSE(graphId.empty());
  std::string body = page("/graph/" + graphId);
  EXPECT_TRUE(has(body, "<a href=\"/source/x%2F%3Cy%3E\" class=\"cf-hl\">x/&lt;y&gt;</a>")) << body;
  EXPECT_TRUE(has(body, "<title>x/&lt;y&gt; - load · Korvane</title>")) << body;
}

TEST_F(PagesContentTest, SourcesAreListedByKindWithTheirStatus) {
  addSource("db-1", 1700000000);
  addSource("api-check", 1700000000, false, 1);
  addSource("pushed", 1700000000, true);
  sqlExec("INSERT INTO alerts_down (source, last) VALUES ('db-1', 1700000000);");
  std::string body = page("/sources");
  auto section = [&](const std::string& id) {
    std::size_t at = body.find("id=\"" + id + "\"");
    if (at == std::string::npos) return std::string();
    return body.substr(at, body.find("</table>", at) - at);
  };
  EXPECT_TRUE(has(section("k-sources-servers"), "data-source=\"db-1\"")) << body;
  EXPECT_TRUE(has(section("k-sources-servers"), "k-st-down\">not reporting")) << body;
  EXPECT_TRUE(has(section("k-sources-services"), "data-source=\"api-check\"")) << body;
  EXPECT_TRUE(has(section("k-sources-customs"), "data-source=\"pushed\"")) << body;
  EXPECT_FALSE(has(section("k-sources-servers"), "pushed")) << body;
  EXPECT_TRUE(has(body, "2023-11-14 22:13 UTC")) << body;
  // The down source's dashboard carries its last sample time.
  EXPECT_TRUE(has(page("/source/db-1"), "data-down-at=\"1700000000\"")) ;
  EXPECT_TRUE(has(page("/source/pushed"), "data-down-at=\"0\""));
}

// The AWS form's region field lists the numbers of the regions the server
// knows, each with its name, as the server's table has them: a region added
// there and not here (or the other way round) fails this.
TEST_F(PagesContentTest, TheRegionHintListsEveryRegionOfTheServersTable) {
  std::string hint = "A number:";
  std::uint64_t n = 0;
  for (; !models::GetRegionId(n).empty(); ++n) hint += (n ? ", " : " ") + std::to_string(n) + " " + models::GetRegionId(n);
  ASSERT_EQ(n, 10u);
  ASSERT_EQ(apiPost("/api/v1/createsg", R"({"name":"aws-group","type":3,"accessKeyId":"AKID","secretAccessKey":"K",)"
                                        R"("region":9})"),
            "{}");
  const std::string body = page("/manage/sourcegroups");
  // The new group's form and the stored group's.
  std::size_t found = 0;
  for (std::size_t at = body.find("data-hint=\"" + hint + "\""); at != std::string::npos;
       at = body.find("data-hint=\"" + hint + "\"", at + 1)) {
    ++found;
  }
  EXPECT_EQ(found, 2u) << hint << "\n" << body;
}

TEST_F(PagesContentTest, SettingsPagesNeverShowAStoredSecret) {
  const std::string hook = "https://hooks.example.invalid/services/T0/B0/SECRETSLACK";
  ASSERT_EQ(apiPost("/api/v1/updateslack", R"({"entries":[{"channel":"ops","url":")" + hook + R"("}]})"), "{}");
  ASSERT_EQ(apiPost("/api/v1/updatepd", R"({"servicekey":"SECRETPD"})"), "{}");
  ASSERT_EQ(apiPost("/api/v1/updatewebhook", R"({"entries":[{"name":"w","url":"https://u:SECRETPW@h.invalid/x"}]})"),
            "{}");
  ASSERT_EQ(apiPost("/api/v1/createservice",
                    R"({"name":"cache","type":4,"config":"{\"address\":\"127.0.0.1:6379\",\"pass\":\"SECRETREDIS\"}"})"),
            "{}");
  ASSERT_EQ(apiPost("/api/v1/createsg", R"({"name":"aws-group","type":3,"accessKeyId":"AKID","secretAccessKey":"SECRETAWS",)"
                                        R"("region":0,"tags":[{"key":"role","value":"web"}]})"),
            "{}");

  for (const std::string path : {"/settings", "/notifications", "/manage/services", "/manage/sourcegroups"}) {
    std::string body = page(path);
    EXPECT_FALSE(has(body, "SECRET")) << path << "\n" << body;
  }
  std::string settings = page("/settings");
  EXPECT_TRUE(has(settings, "value=\"ops\"")) << settings;
  EXPECT_TRUE(has(settings, "value=\"****\"")) << settings;
  EXPECT_TRUE(has(page("/manage/services"), "\\\"pass\\\":\\\"****\\\"")) << page("/manage/services");

  // The settings form sends the masked values back: the stored secrets stay.
  ASSERT_EQ(apiPost("/api/v1/updateslack", R"({"entries":[{"channel":"ops","url":"****"}]})"), "{}");
  ASSERT_EQ(apiPost("/api/v1/updatepd", R"({"servicekey":"****"})"), "{}");
  EXPECT_TRUE(has(sql("SELECT value FROM config WHERE key='slack.config.v2'"), hook));
  EXPECT_TRUE(has(sql("SELECT value FROM config WHERE key='pagerduty.config.v2'"), "SECRETPD"));
}

// The service page shows every password as "****", one stored empty (or
// never given) too, as the web API does: nobody reading the page (it needs
// no credentials) learns which service runs without one.
TEST_F(PagesContentTest, EveryServicePasswordShowsMaskedAnEmptyOneToo) {
  struct {
    const char *name, *config, *shown;
  } cases[] = {
      {"cache-pw", R"({\"address\":\"127.0.0.1:6379\",\"pass\":\"SECRETREDIS\"})",
       R"({\"address\":\"127.0.0.1:6379\",\"pass\":\"****\"})"},
      {"cache-nopw", R"({\"address\":\"127.0.0.1:6380\",\"pass\":\"\"})",
       R"({\"address\":\"127.0.0.1:6380\",\"pass\":\"****\"})"},
      {"db-nopw", R"({\"address\":\"127.0.0.1:3306\",\"user\":\"u\"})",
       R"({\"address\":\"127.0.0.1:3306\",\"user\":\"u\",\"pass\":\"****\"})"},
  };
  for (const auto& c : cases) {
    const int type = std::string(c.name).starts_with("db") ? 0 : 4;
    ASSERT_EQ(apiPost("/api/v1/createservice", std::string(R"({"name":")") + c.name + R"(","type":)" +
                                                    std::to_string(type) + R"(,"config":")" + c.config + "\"}"),
              "{}")
        << c.name;
  }
  const std::string body = page("/manage/services");
  for (const auto& c : cases) {
    EXPECT_TRUE(has(body, std::string(R"("name":")") + c.name + R"(","type":)" +
                              (std::string(c.name).starts_with("db") ? "0" : "4") + R"(,"config":")" + c.shown + "\""))
        << c.name << "\n" << body;
  }
  EXPECT_FALSE(has(body, R"(\"pass\":\"\")")) << body;
  EXPECT_FALSE(has(body, "SECRET")) << body;
  std::string list = api(get("/api/v1/getservices"));
  EXPECT_TRUE(has(list, R"(\"address\":\"127.0.0.1:6380\",\"pass\":\"****\")")) << list;
  // Sent back as shown, "****" keeps the empty password empty.
  ASSERT_EQ(apiPost("/api/v1/updateservice",
                    R"({"name":"cache-nopw","defn":{"name":"cache-nopw","type":4,)"
                    R"("config":"{\"address\":\"127.0.0.1:6380\",\"pass\":\"****\"}"}})"),
            "{}");
  EXPECT_EQ(sql("SELECT config FROM service WHERE name='cache-nopw'"), R"({"address":"127.0.0.1:6380","pass":""})");
}

}  // namespace
}  // namespace korvane_test
