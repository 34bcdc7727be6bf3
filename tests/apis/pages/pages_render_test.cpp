// Page rendering: loading the template directory at start, the debug-mode
// rebuild before every page, the error page, the template functions, and the
// common page data (alert counters and the sidebar badges).
#include "../pages_fixture.h"

namespace korvane_test {
namespace {

class PagesRenderTest : public PagesTest {
 protected:
  // Replaces the page templates by a few of the test's own.
  void ownTemplates() {
    fs::remove_all(root_ / "usr/share/korvane/templates");
    writeFile("usr/share/korvane/templates/500.html", "error page");
    writeFile("usr/share/korvane/templates/oss-licenses.html",
              "{{template \"inc/common.html\" .}}|{{.pageTitle}}|{{.headTitle}}|{{len .sidebar}}");
    writeFile("usr/share/korvane/templates/inc/common.html",
              "v={{.version}} b={{.build_ts}} n={{.alertCount}} w={{.warnCount}} c={{.critCount}} d={{.downCount}}");
    writeFile("usr/share/korvane/templates/sources.html",
              "{{range .sidebar}}[{{.title}}|{{.link}}|{{.selected}}|{{.badge}}]{{end}}|{{.pageTitle}}");
    writeFile("usr/share/korvane/templates/notifications.html",
              "{{joinbr .webhookNames}}|{{join .webhookNames \", \"}}|{{.webhookEnabled}}");
    writeFile("usr/share/korvane/templates/notes.txt", "plain {{\"text\"}}");
  }
};

TEST_F(PagesRenderTest, CommonDataAndSidebar) {
  ownTemplates();
  startApi();
  EXPECT_EQ(page("/oss-licenses.html"),
            "v=1.12.1 b=201902210530 n= w=0 c=0 d=0|OSS Licenses|OSS Licenses|11");

  // Sources selected, its titles set; the muted bell while no rule is enabled.
  std::string sidebar = page("/sources");
  EXPECT_TRUE(has(sidebar, "[Dashboards||false|]")) << sidebar;
  EXPECT_TRUE(has(sidebar, "[Sources|/sources|true|]")) << sidebar;
  EXPECT_TRUE(has(sidebar, "[Open Alerts|/alerts|false|]")) << sidebar;
  EXPECT_TRUE(has(sidebar, "[Notifications|/notifications|false|<em class=\"cf-lineicon icon-volume-off\"></em>]"))
      << sidebar;
  EXPECT_TRUE(has(sidebar, "|Sources")) << sidebar;

  // 2 warnings, 1 critical and 3 down sources: 6 on the badge; one enabled rule removes the bell.
  report("a", "m");
  agentGraphs("a", {"m"});
  sqlExec("INSERT INTO alerts_graph (graphid, nwarn, ncrit, status) SELECT id, 2, 1, '[]' FROM graph LIMIT 1;");
  for (const char* s : {"d1", "d2", "d3"}) {
    sqlExec(std::string("INSERT INTO source (name, last) VALUES ('") + s + "', 5);"
            "INSERT INTO alerts_down (source, last) VALUES ('" + s + "', 5);");
  }
  ASSERT_EQ(apiPost("/api/v1/updatenotifcfg",
                    R"({"version":0,"rules":[{"enabled":true,"sources":["*"],"destinations":[{"pushbullet":{"prefix":""}}]}]})"),
            "{}");
  EXPECT_EQ(page("/oss-licenses.html"), "v=1.12.1 b=201902210530 n=6 w=2 c=1 d=3|OSS Licenses|OSS Licenses|11");
  sidebar = page("/sources");
  EXPECT_TRUE(has(sidebar, "[Open Alerts|/alerts|false|6]")) << sidebar;
  EXPECT_TRUE(has(sidebar, "[Notifications|/notifications|false|]")) << sidebar;
}

TEST_F(PagesRenderTest, TemplateFunctionsEscapeAsTheirKindSays) {
  ownTemplates();
  startApi();
  EXPECT_EQ(page("/notifications"), "||false");
  ASSERT_EQ(apiPost("/api/v1/updatewebhook", R"({"entries":[{"name":"a<b","url":"https://h.invalid/1"},)"
                                              R"({"name":"c","url":"https://h.invalid/2"}]})"),
            "{}");
  // join gives text, escaped where it stands; joinbr joins with raw <br>, and
  // escapes plain-text items, so a name never brings markup into the page.
  EXPECT_EQ(page("/notifications"), "a&lt;b<br>c|a&lt;b, c|true");
}

TEST_F(PagesRenderTest, ErrorPageAndMissingTemplates) {
  ownTemplates();
  fs::remove(root_ / "usr/share/korvane/templates/sources.html");
  startApi();
  // The error page gets no data at all.
  EXPECT_EQ(page("/dash/abc"), "error page");
  // A page whose template is missing: logged, empty reply with status 200.
  EXPECT_EQ(page("/sources"), "");
  EXPECT_TRUE(hasLine("template [sources.html] failed: no template named \"sources.html\"")) << log();
}

TEST_F(PagesRenderTest, MissingTemplateDirectoryStopsTheStart) {
  fs::remove_all(root_ / "usr/share/korvane/templates");
  writeConfig();
  launch({"-f"});
  wait();  // the start fails and the process ends
  EXPECT_TRUE(has(log(), "web: cannot read template dir [../../usr/share/korvane/templates]: ")) << log();
  EXPECT_FALSE(has(log(), "web: started")) << log();
}

TEST_F(PagesRenderTest, BrokenTemplateStopsTheStart) {
  ownTemplates();
  writeFile("usr/share/korvane/templates/alerts.html", "{{if}}");
  writeConfig();
  launch({"-f"});
  wait();  // the start fails and the process ends
  EXPECT_TRUE(has(log(), "web: error parsing [../../usr/share/korvane/templates/alerts.html]: ")) << log();
}

TEST_F(PagesRenderTest, DebugModeRebuildsTheSetBeforeEveryPage) {
  ownTemplates();
  startApi("debug = 1\n");
  EXPECT_EQ(page("/dash/abc"), "error page");
  writeFile("usr/share/korvane/templates/500.html", "edited error page");
  EXPECT_EQ(page("/dash/abc"), "edited error page");

  // A syntax error stops the rebuild at that file: templates loaded before it
  // still render, the later ones are missing.
  writeFile("usr/share/korvane/templates/inc/common.html", "{{end}}");
  EXPECT_EQ(page("/dash/abc"), "edited error page");
  EXPECT_EQ(page("/sources"), "");
  EXPECT_TRUE(has(log(), "web: error parsing [../../usr/share/korvane/templates/inc/common.html]: ")) << log();
  EXPECT_TRUE(has(log(), "template [sources.html] failed: ")) << log();
  // Mended, the next page renders again.
  writeFile("usr/share/korvane/templates/inc/common.html", "fixed");
  EXPECT_TRUE(has(page("/oss-licenses.html"), "fixed|OSS Licenses")) << log();
}

TEST_F(PagesRenderTest, WithoutDebugEditedTemplatesWaitForARestart) {
  ownTemplates();
  startApi();
  writeFile("usr/share/korvane/templates/500.html", "edited error page");
  EXPECT_EQ(page("/dash/abc"), "error page");
}

}  // namespace
}  // namespace korvane_test
