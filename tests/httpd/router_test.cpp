/*
 * Tests CleanPath on a table, and the Router through a fixture whose named handlers record which
 * route ran and the variables it saw. serve builds a Request, runs the router and returns the
 * Recorder holding the status, headers and body. The cases cover method matching, prefix routes,
 * {name} variables, 404 replies and 301 redirects of unclean paths.
 */
#include "httpd/router.h"

#include <gtest/gtest.h>

#include "recorder.h"

namespace httpd {
namespace {

using testing::MakeRequest;
using testing::Recorder;

// Cleaning joins repeated slashes, drops . segments, never lets .. climb above the root, keeps a
// trailing slash and adds a leading one; for example /a/b/../../.. ends at /.
TEST(CleanPathTest, Table) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/sources", "/sources"},
      {"/sources/", "/sources/"},
      {"//sources", "/sources"},
      {"/js/../sources", "/sources"},
      {"/js/./app.js", "/js/app.js"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/b/../../..", "/"},
      {"/a/b/../", "/a/"},
      {"a/b", "/a/b"},
      {"/a//b///c", "/a/b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "path " << c.in;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each handler stores its name and the request's variables in the fixture, then writes its
    // name.
    auto named = [this](std::string name) {
      return [this, name](ResponseWriter& w, Request& r) {
        hit = name;
        vars = r.vars;
        w.Write(name);
      };
    };
    router.HandlePrefix("GET", "/js/", named("js"));
    router.Handle("GET", "/", named("root"));
    router.Handle("GET", "/sources", named("sources"));
    router.Handle("GET", "/source/{name}", named("source"));
    router.Handle("GET", "/dash/{id}/graph/{gid}", named("dashgraph"));
    router.Handle("POST", "/api/v1/save", named("save"));
    // An empty method accepts every method, as the /ping cases show.
    router.Handle("", "/ping", named("ping"));
  }

  Recorder serve(const std::string& method, const std::string& path, const std::string& query = "") {
    Recorder rec;
    Request r = MakeRequest(method, path, query);
    // Cleared before each request, so a 404 or a redirect leaves hit empty rather than the
    // previous name.
    hit.clear();
    router.Serve(rec, r);
    return rec;
  }

  Router router;
  std::string hit;
  std::map<std::string, std::string> vars;
};

TEST_F(RouterTest, MatchesInRegistrationOrderWithMethods) {
  struct {
    const char* method;
    const char* path;
    const char* want;  // "" means 404
  } cases[] = {
      {"GET", "/", "root"},
      {"GET", "/sources", "sources"},
      {"GET", "/sources/", ""},
      {"GET", "/source/web1", "source"},
      {"GET", "/source/", ""},
      {"GET", "/source/a/b", ""},
      {"GET", "/js/app.js", "js"},
      {"GET", "/js/", "js"},
      {"POST", "/js/app.js", ""},
      {"HEAD", "/sources", ""},
      {"GET", "/api/v1/save", ""},
      {"POST", "/api/v1/save", "save"},
      {"GET", "/ping", "ping"},
      {"POST", "/ping", "ping"},
      {"DELETE", "/ping", "ping"},
      {"GET", "/nothing", ""},
  };
  for (const auto& c : cases) {
    Recorder rec = serve(c.method, c.path);
    EXPECT_EQ(hit, c.want) << c.method << " " << c.path;
    // An unmatched method or path alike gets the router's plain 404 body.
    if (std::string(c.want).empty()) {
      EXPECT_EQ(rec.status, 404) << c.method << " " << c.path;
      EXPECT_EQ(rec.body, "404 page not found\n") << c.method << " " << c.path;
    }
  }
}

TEST_F(RouterTest, FillsPathVariables) {
  serve("GET", "/dash/12/graph/7");
  EXPECT_EQ(hit, "dashgraph");
  EXPECT_EQ(vars["id"], "12");
  EXPECT_EQ(vars["gid"], "7");
  serve("GET", "/source/a b");
  EXPECT_EQ(vars["name"], "a b");
}

TEST_F(RouterTest, RedirectsUncleanPathsKeepingTheQuery) {
  struct {
    const char* path;
    const char* query;
    const char* location;
  } cases[] = {
      {"/js/../sources", "", "/sources"},
      {"//sources", "a=1&b=2", "/sources?a=1&b=2"},
      {"/js/./x y", "", "/js/x%20y"},
      {"/js/../../..", "", "/"},
  };
  // Unclean paths are redirected, not served: no handler runs, and Location holds the cleaned path
  // with the query appended and a space escaped as %20.
  for (const auto& c : cases) {
    Recorder rec = serve("GET", c.path, c.query);
    EXPECT_EQ(rec.status, 301) << c.path;
    EXPECT_EQ(rec.headers.Get("Location"), c.location) << c.path;
    EXPECT_EQ(hit, "") << c.path;
  }
}

}  // namespace
}  // namespace httpd
