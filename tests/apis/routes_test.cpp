// The route tables: every handler is routed, every route of the web API and
// the REST API stands at its method and path with its guard, every notifier
// kind of the table has its routes and rule-book parts wired, and the origin
// test that guards every POST.
#include "apis/routes.h"

#include <gtest/gtest.h>

#include <map>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <set>
#include <string>
#include <vector>

#include "alerting/notifiers.h"
#include "apis/handlers.h"
#include "apis/web/origin.h"
#include "models/notify.h"
#include "util/json.h"

namespace apis {
namespace {

std::string key(const RouteInfo& r) { return std::string(r.method) + " " + r.path; }

TEST(RoutesTest, EveryHandlerHasARouteAndEveryRouteItsHandler) {
  std::vector<RouteInfo> all = WebUiRouteTable(true);
  for (const RouteInfo& r : AgentDataRouteTable()) all.push_back(r);
  std::map<std::string, int> routed;  // handler name -> routes
  std::set<HandlerFunc> funcs;
  for (const RouteInfo& r : all) {
    EXPECT_NE(r.handler, nullptr) << key(r);
    ++routed[r.name];
    funcs.insert(r.handler);
  }
  struct declared {
    const char* name;
    HandlerFunc fn;
  };
#define KORVANE_DECLARED(h) declared{#h, h},
  std::vector<declared> handlers = {KORVANE_ALL_HANDLERS(KORVANE_DECLARED)};
#undef KORVANE_DECLARED
  for (const NotifierSettingsHandler& h : NotifierSettingsHandlers()) handlers.push_back({h.name, h.handler});
  for (const declared& h : handlers) {
    EXPECT_GE(routed[h.name], 1) << h.name << " has no route";
    EXPECT_TRUE(funcs.count(h.fn)) << h.name << " is routed to another function";
  }
  EXPECT_EQ(routed.size(), handlers.size()) << "a route names a handler outside the handler lists";
}

TEST(RoutesTest, ApiRoutesStandAtTheirPathsWithTheirGuards) {
  // method path -> authenticated
  const std::map<std::string, bool> want = {
      {"GET /api/v1/datapoints", false},          {"GET /api/v1/check", false},
      {"GET /api/v1/alertcheck", false},          {"GET /api/v1/getservices", false},
      {"GET /api/v1/getsourcegroups", false},     {"GET /api/v1/getdashboards", false},
      {"GET /api/v1/getgraphaddinfo", false},     {"GET /api/v1/getgraphs", false},
      {"GET /api/v1/getalertlevel", false},       {"GET /api/v1/getsrcnames", false},
      {"GET /api/v1/getsrcmetrics", false},       {"GET /api/v1/getsgnames", false},
      {"GET /api/v1/getsgmetrics", false},        {"POST /api/v1/save", true},
      {"POST /api/v1/alertupdate", true},         {"POST /api/v1/addtodash", true},
      {"POST /api/v1/createsg", true},            {"POST /api/v1/updatesg", true},
      {"POST /api/v1/deletesg", true},            {"POST /api/v1/reset/source", true},
      {"POST /api/v1/reset/sourcegroup", true},   {"POST /api/v1/renamedash", true},
      {"POST /api/v1/rmdash", true},              {"POST /api/v1/createservice", true},
      {"POST /api/v1/updateservice", true},       {"POST /api/v1/deleteservice", true},
      {"POST /api/v1/deleteserver", true},        {"POST /api/v1/deletegraph", true},
      {"POST /api/v1/reorder", true},             {"POST /api/v1/updateemail", true},
      {"POST /api/v1/testemail", true},           {"POST /api/v1/updatehc", true},
      {"POST /api/v1/testhc", true},              {"POST /api/v1/updateslack", true},
      {"POST /api/v1/testslack", true},           {"POST /api/v1/updatepb", true},
      {"POST /api/v1/testpb", true},              {"POST /api/v1/updatepd", true},
      {"POST /api/v1/updateog", true},            {"POST /api/v1/updatevo", true},
      {"POST /api/v1/updatewebhook", true},       {"POST /api/v1/testwebhook", true},
      {"POST /api/v1/createdash", true},          {"POST /api/v1/addgraph", true},
      {"POST /api/v1/updatenotifcfg", true},      {"POST /pubapi/v1/sourcegroup/create", true},
      {"POST /pubapi/v1/sourcegroup/update", true}, {"POST /pubapi/v1/sourcegroup/delete", true},
      {"GET /pubapi/v1/sourcegroup/list", false}, {"POST /pubapi/v1/service/create", true},
      {"POST /pubapi/v1/service/update", true},   {"POST /pubapi/v1/service/delete", true},
      {"GET /pubapi/v1/service/list", false},     {"POST /pubapi/v1/server/delete", true},
      {"GET /pubapi/v1/server/list", false},      {"POST /pubapi/v1/report", false},
      {"GET /pubapi/v1/status", false},           {"POST /pubapi/v1/metric/delete", true},
  };
  std::map<std::string, bool> got;
  for (const RouteInfo& r : WebUiRouteTable(true)) {
    if (std::string(r.path).rfind("/api/", 0) == 0 || std::string(r.path).rfind("/pubapi/", 0) == 0) {
      EXPECT_EQ(got.count(key(r)), 0u) << key(r) << " routed twice";
      got[key(r)] = r.guard == Guard::kAuth;
    }
  }
  EXPECT_EQ(got, want);
  for (const RouteInfo& r : WebUiRouteTable(false)) {
    EXPECT_NE(std::string(r.path).rfind("/pubapi/", 0), 0u) << key(r) << " routed with the REST API off";
  }
}

// The routes of a notifier kind and what its rule book needs come from its
// entry of the table: a kind whose name is not its destination member's key,
// a settings record outside the stored list (or twice in the table), or a
// settings change or test send missing from the route table fails here.
TEST(RoutesTest, EveryNotifierKindHasItsRoutesAndItsRuleBookParts) {
  const std::vector<RouteInfo> table = WebUiRouteTable(false);  // kept: routes points into it
  std::map<std::string, const RouteInfo*> routes;                 // "POST path" -> route
  for (const RouteInfo& r : table) routes[key(r)] = &r;
  auto expectRoute = [&](const std::string& kind, const char* path, const char* name) {
    const auto it = routes.find(std::string("POST ") + path);
    ASSERT_NE(it, routes.end()) << kind << ": no route POST " << path;
    EXPECT_STREQ(it->second->name, name) << kind << ": " << path;
    EXPECT_EQ(it->second->guard, Guard::kAuth) << kind << ": " << path;
  };
  std::set<std::string> names, records, tests;
  alerting::ForEachNotifierKind([&](auto, auto kind) {
    using Kind = decltype(kind);
    using Settings = typename Kind::Settings;
    const std::string name = Kind::kName;
    EXPECT_TRUE(names.insert(name).second) << name << " twice in the table";
    // The name is the key of the kind's member of a rule book destination.
    models::NotifyDestination dest;
    (dest.*Kind::kDest).emplace();
    EXPECT_EQ(util::json::ToJson(dest).rfind("{\"" + name + "\":", 0), 0u) << name << ": " << util::json::ToJson(dest);

    if constexpr (requires { Settings::kKind; }) {
      EXPECT_TRUE(records.insert(Settings::kKind.Key).second) << name << ": settings record of another kind";
      int stored = 0;
      models::ForEachNotifierSettings([&](auto rec) { stored += std::is_same_v<decltype(rec), Settings>; });
      EXPECT_EQ(stored, 1) << name << ": settings record not in models::NotifierSettingsRecords";
      expectRoute(name, Settings::kKind.UpdatePath, Settings::kKind.UpdateTag);
    }
    if constexpr (alerting::HasTestSend<Kind>) {
      tests.insert(std::string("POST ") + Kind::kTestPath);
      expectRoute(name, Kind::kTestPath, Kind::kTestTag);
    }
    // A destination that names an entry of the settings is pruned when the
    // settings drop the entry; a rule-book check compares the same names.
    using Dest = typename std::remove_reference_t<decltype(*(dest.*Kind::kDest))>;
    constexpr bool namesEntry = requires(Dest d) { d.Name; };
    constexpr bool pruned = requires(const Settings& s, models::NotifyRuleBook* b) { s.PruneRules(b); };
    EXPECT_EQ(namesEntry, pruned) << name;
    if constexpr (alerting::ChecksBookNames<Kind>) {
      EXPECT_TRUE(namesEntry) << name << ": rule-book check of a destination without a name";
      EXPECT_NE(std::string_view(Kind::kUnknownInBook).find("{}"), std::string_view::npos) << name;
    }
  });
  EXPECT_EQ(records.size(), std::tuple_size_v<models::NotifierSettingsRecords>);
  // Every test send of the web API belongs to a kind.
  for (const auto& [k, r] : routes) {
    if (k.rfind("POST /api/v1/test", 0) == 0) {
      EXPECT_TRUE(tests.count(k)) << k << " outside the table of kinds";
    }
  }
}

TEST(OriginTest, OnlyTheServersOwnOriginPasses) {
  struct {
    const char* origin;
    const char* host;
    bool same;
  } cases[] = {
      {"", "x:8080", true},
      {"http://x:8080", "x:8080", true},
      {"HTTP://X:8080", "x:8080", true},
      {"https://x:8080", "x:8080", true},
      {"http://x", "x", true},
      {"http://x:80", "x", true},
      {"http://x", "x:80", true},
      {"https://x", "x", true},
      {"https://x:443", "x", true},
      {"http://[::1]:8080", "[::1]:8080", true},
      {"http://evil.example", "x:8080", false},
      {"http://x:8081", "x:8080", false},
      {"http://x.evil.example:8080", "x:8080", false},
      {"http://x:8080.evil", "x:8080", false},
      {"null", "x:8080", false},
      {"file://", "x", false},
      {"http://x:8080/", "x:8080", false},
      {"http://user@x:8080", "x:8080", false},
      {"http://x:8080", "", false},
      {"http://[::1]", "[::1]:8080", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameOrigin(c.origin, c.host), c.same) << c.origin << " / " << c.host;
}

}  // namespace
}  // namespace apis
