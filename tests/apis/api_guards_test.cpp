// What guards the changes of the web API and the REST API on the real server:
// basic authentication on every guarded route (the REST deletes included,
// the REST report open), and the refusal of cross-site POSTs, with and
// without credentials.
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "apis/routes.h"

namespace {

using namespace korvane_test;

const char* kHtpasswd = "shauser:{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=\n";  // password "secret"

class ApiGuardsTest : public ApiTest {};

TEST_F(ApiGuardsTest, EveryGuardedRouteAsksForCredentials) {
  writeFile("etc/korvane/htpasswd", kHtpasswd);
  // The config line names the user file written just above, so credentials are asked for
  // throughout. Without it, the last test shows a POST is let through without them.
  startApi("htpasswd = " + (root_ / "etc/korvane/htpasswd").string() + "\n");
  int guarded = 0;
  // Walks the route table itself, so a route later marked kAuth is checked too. Each guarded route
  // must refuse a bare POST with 401 and the fixed body. The same POST with the right credentials
  // must pass both guards: any status but 401 or 403 will do, since the body "{}" may still be
  // refused as bad input.
  for (const apis::RouteInfo& route : apis::WebUiRouteTable(true)) {
    if (route.guard != apis::Guard::kAuth) continue;
    ++guarded;
    Reply r = post(route.path, "{}");
    EXPECT_EQ(r.status, 401) << route.path;
    EXPECT_EQ(r.body, "401 Unauthorized\n") << route.path;
    Reply ok = post(route.path, "{}", BasicAuth("shauser:secret"));
    EXPECT_NE(ok.status, 401) << route.path;
    EXPECT_NE(ok.status, 403) << route.path;
  }
  // A route that gains or loses its kAuth guard changes this count of 40.
  EXPECT_EQ(guarded, 32 + 8);  // every web API change and every REST change but the report
  // The deletes are also asked for by path, so they must stay guarded whatever their table entries
  // say.
  EXPECT_EQ(post("/pubapi/v1/metric/delete", R"({"source":"a","metric":"m"})").status, 401);
  EXPECT_EQ(post("/pubapi/v1/server/delete", R"({"name":"a"})").status, 401);
  // The report carries no credentials and is still taken in.
  Reply reportOpen = post("/pubapi/v1/report", R"({"source":"a","metric":"m","at":1,"value":1})");
  EXPECT_EQ(reportOpen.status, 200);
  EXPECT_EQ(reportOpen.body, "{\n  \"message\": \"enqueued\"\n}");
  for (const char* read : {"/pubapi/v1/status", "/pubapi/v1/server/list", "/api/v1/getdashboards"}) {
    EXPECT_EQ(get(read).status, 200) << read;
  }
}

// A foreign origin gets 403 whatever the credentials. The server's own origin still needs
// credentials. A POST with no Origin header and credentials is let in.
TEST_F(ApiGuardsTest, CrossSitePostsAreRefusedWithOrWithoutCredentials) {
  writeFile("etc/korvane/htpasswd", kHtpasswd);
  startApi("htpasswd = " + (root_ / "etc/korvane/htpasswd").string() + "\n");
  const std::string creds = BasicAuth("shauser:secret");
  struct {
    std::string path, headers;
    int status;
  } cases[] = {
      {"/api/v1/createdash", "Origin: http://evil.example\r\n" + creds, 403},
      {"/api/v1/createdash", "Origin: http://evil.example\r\n", 403},
      {"/api/v1/createdash", "Origin: null\r\n" + creds, 403},
      {"/pubapi/v1/report", "Origin: http://127.0.0.1.evil.example\r\n", 403},
      {"/pubapi/v1/server/delete", "Origin: https://evil.example\r\n" + creds, 403},
      {"/api/v1/createdash", "Origin: http://127.0.0.1\r\n" + creds, 200},
      {"/api/v1/createdash", "Origin: http://127.0.0.1\r\n", 401},
      {"/api/v1/createdash", creds, 200},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each POST names a new dashboard, d0 to d7, so every row counted below comes from a case that
    // was let through.
    Reply r = post(c.path, R"({"name":"d)" + std::to_string(n++) + "\"}", c.headers);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.headers;
    if (c.status == 403) { EXPECT_EQ(r.body, "403 Forbidden\n"); }
  }
  // Only the two cases expecting 200 created a dashboard.
  EXPECT_EQ(sql("SELECT count(*) FROM dash"), "2");
  EXPECT_TRUE(hasLine("web: refused cross-origin POST to [/api/v1/createdash] from origin [http://evil.example]"));
  // Reads are not changes: a cross-site GET is answered.
  EXPECT_EQ(get("/api/v1/getdashboards", "Origin: http://evil.example\r\n").status, 200);
}

// With no htpasswd line no credentials are asked for, but a foreign Origin is still refused.
TEST_F(ApiGuardsTest, WithoutUsersOnlyTheOriginIsChecked) {
  startApi();
  EXPECT_EQ(post("/api/v1/createdash", R"({"name":"a"})", "Origin: http://evil.example\r\n").status, 403);
  Reply same = post("/api/v1/createdash", R"({"name":"b"})", "Origin: http://127.0.0.1\r\n");
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.body, R"({"dashid":1})");
  EXPECT_EQ(post("/api/v1/createdash", R"({"name":"c"})").body, R"({"dashid":2})");
}

}  // namespace
