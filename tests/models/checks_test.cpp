// Validity checks of the stored records: sources, groups, services,
// dashboards, graphs, agent reports, and the name patterns they share.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/agent_reports.h"
#include "models/dashboards.h"
#include "models/patterns.h"
#include "models/services.h"
#include "models/sources.h"

namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

const std::string kDegree = "\xC2\xB0";  // a two-byte character

TEST(NamePatterns, Table) {
  struct Case {
    std::string in;
    bool name, metric, title;
  } cases[] = {
      {"web-01.example_2", true, true, true},
      {"", false, false, false},
      {"a b", false, false, true},
      {"a/b", false, true, true},
      {"a<b", false, false, false},
      {"a>b", false, false, false},
      {"caf\xC3\xA9", false, true, true},
      {"line\nfeed", false, true, true},
      {repeat("a", 64), true, true, true},
      {repeat("a", 65), true, true, false},
      {repeat(kDegree, 64), false, true, true},
      {repeat(kDegree, 65), false, true, false},
      {repeat("m", 128), true, true, false},
      {repeat("m", 129), true, false, false},
      {repeat(kDegree, 128), false, true, false},
      {repeat(kDegree, 129), false, false, false},
      {repeat("n", 255), true, false, false},
      {repeat("n", 256), false, false, false},
      {"bad\xff", false, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(models::MatchesNamePattern(c.in), c.name) << c.in;
    EXPECT_EQ(models::MatchesMetricNamePattern(c.in), c.metric) << c.in;
    EXPECT_EQ(models::MatchesGraphTitlePattern(c.in), c.title) << c.in;
  }
}

TEST(NamePatterns, GraphTitleFitsAnyTextToTheTitlePattern) {
  const std::string kEllipsis = "\u2026";
  struct Case {
    const char* what;
    std::string in, want;
  } cases[] = {
      {"short", "FE web - Sessions", "FE web - Sessions"},
      {"64 characters", repeat("a", 64), repeat("a", 64)},
      {"65 characters", repeat("a", 65), repeat("a", 63) + kEllipsis},
      {"a proxy name that overflows", "BE " + repeat("p", 50) + " - Network Usage",
       "BE " + repeat("p", 50) + " - Network" + kEllipsis},
      {"64 two-byte characters", repeat(kDegree, 64), repeat(kDegree, 64)},
      {"65 two-byte characters", repeat(kDegree, 65), repeat(kDegree, 63) + kEllipsis},
      {"angle brackets", "Replication Lag (<standby>)", "Replication Lag (\u2039standby\u203A)"},
      {"invalid bytes count as one each", repeat("\xff", 70), repeat("\xff", 63) + kEllipsis},
      {"line feed kept", "a\nb", "a\nb"},
  };
  for (const Case& c : cases) {
    const std::string got = models::GraphTitle(c.in);
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_TRUE(models::MatchesGraphTitlePattern(got)) << c.what;
  }
  EXPECT_EQ(models::GraphTitle(""), "");
}

TEST(SourceChecks, Source) {
  models::Source s{.Name = "web-01.example_2", .SubType = 0};
  EXPECT_TRUE(s.IsValid(false));
  EXPECT_FALSE(s.IsValid(true));  // DashId 0
  s.DashId = 3;
  EXPECT_TRUE(s.IsValid(true));
  s.SubType = 1;
  EXPECT_TRUE(s.IsValid(true));
  s.SubType = 2;
  EXPECT_FALSE(s.IsValid(false));
  for (const std::string& bad : std::vector<std::string>{"web 1", "web/1", repeat("a", 256), ""}) {
    models::Source b{.Name = bad};
    EXPECT_FALSE(b.IsValid(false)) << bad;
  }
}

TEST(SourceChecks, Groups) {
  models::SourceGroupList l;
  l.Name = "g";
  l.Type = 0;
  EXPECT_FALSE(l.IsValid());  // no sources
  l.Sources = {""};
  EXPECT_TRUE(l.IsValid());  // member names are not checked
  l.Type = 2;
  EXPECT_TRUE(l.IsValid());  // the variant does not compare its Type
  l.Type = 4;
  EXPECT_FALSE(l.IsValid());
  l.Type = 0;
  l.Name = "g g";
  EXPECT_FALSE(l.IsValid());

  models::SourceGroupShellRx sh;
  sh.Name = "s";
  sh.Type = 1;
  EXPECT_FALSE(sh.IsValid());
  sh.Regex = "web*";
  EXPECT_TRUE(sh.IsValid());

  models::SourceGroupPosixRx px;
  px.Name = "p";
  px.Type = 2;
  EXPECT_FALSE(px.IsValid());
  px.Regex = "^web";
  EXPECT_TRUE(px.IsValid());
}

TEST(SourceChecks, Aws) {
  models::SourceGroupAws g;
  g.Name = "aws";
  g.Type = 3;
  g.AccessKeyId = "AK";
  g.SecretAccessKey = "SK";
  g.Region = 9;
  EXPECT_TRUE(g.IsValid());  // no tags is fine
  g.Tags = {{"env", ""}};
  EXPECT_TRUE(g.IsValid());  // empty tag value is fine
  g.Tags.push_back({"", "x"});
  EXPECT_FALSE(g.IsValid());
  g.Tags.clear();
  g.Region = 10;
  EXPECT_FALSE(g.IsValid());
  g.Region = 0;
  g.SecretAccessKey = "";
  EXPECT_FALSE(g.IsValid());
  g.SecretAccessKey = "SK";
  g.AccessKeyId = "";
  EXPECT_FALSE(g.IsValid());
  g.AccessKeyId = "AK";
  g.Name = "";
  EXPECT_FALSE(g.IsValid());
}

// What a group's check refuses, in words for the one who sent it: the
// field at fault, the AWS region named with the range the server knows.
TEST(SourceChecks, ProblemsInWords) {
  models::SourceGroupAws aws;
  aws.Name = "aws";
  aws.Type = 3;
  aws.AccessKeyId = "AK";
  aws.SecretAccessKey = "SK";
  aws.Region = 999;
  EXPECT_EQ(aws.Problem(),
            "the region 999 is not one the server knows: a region is a number from 0 (us-east-1) to 9 (us-gov-west-1)");
  aws.Region = 10;
  EXPECT_EQ(aws.Problem(),
            "the region 10 is not one the server knows: a region is a number from 0 (us-east-1) to 9 (us-gov-west-1)");
  aws.Region = 9;
  EXPECT_EQ(aws.Problem(), "");
  aws.AccessKeyId = "";
  EXPECT_EQ(aws.Problem(), "an AWS group needs its access key id");
  aws.AccessKeyId = "AK";
  aws.SecretAccessKey = "";
  EXPECT_EQ(aws.Problem(), "an AWS group needs its secret access key");
  aws.SecretAccessKey = "SK";
  aws.Tags = {{"env", ""}, {"", "x"}};
  EXPECT_EQ(aws.Problem(), "tag 2 needs a key");
  aws.Tags.clear();
  aws.Name = "a b";
  EXPECT_EQ(aws.Problem(),
            R"(the name "a b" does not follow the rule: 1 to 255 letters a-z and A-Z, digits, "_", "." and "-")");

  models::SourceGroupList l;
  l.Name = "g";
  EXPECT_EQ(l.Problem(), "a list group needs at least one member source");
  l.Type = 7;
  EXPECT_EQ(l.Problem(), "there is no kind of group 7");
  models::SourceGroupShellRx sh;
  sh.Name = "s";
  EXPECT_EQ(sh.Problem(), "a pattern is needed");
  sh.Name = "";
  EXPECT_EQ(sh.Problem(), "a group needs a name");
  models::SourceGroupPosixRx px;
  px.Name = "p";
  EXPECT_EQ(px.Problem(), "a regular expression is needed");
}

TEST(SourceChecks, Regions) {
  EXPECT_EQ(models::GetRegionEnum("us-east-1"), 0);
  EXPECT_EQ(models::GetRegionEnum("us-gov-west-1"), 9);
  EXPECT_EQ(models::GetRegionEnum("US-EAST-1"), -1);
  EXPECT_EQ(models::GetRegionEnum(""), -1);
  EXPECT_EQ(models::GetRegionId(0), "us-east-1");
  EXPECT_EQ(models::GetRegionId(7), "ap-northeast-1");
  EXPECT_EQ(models::GetRegionId(10), "");
  for (std::uint64_t i = 0; i < 10; i++) EXPECT_EQ(models::GetRegionEnum(models::GetRegionId(i)), static_cast<int>(i));
}

TEST(ServiceChecks, Table) {
  struct Case {
    std::uint64_t type;
    std::string name, config;
    bool want;
  } cases[] = {
      {0, "db", R"({"address":"h:3306"})", true},
      {0, "db", "{}", false},
      {0, "db", "not json", false},
      {0, "db", "null", false},
      {0, "db", "", false},
      {0, "d b", R"({"address":"h"})", false},
      {0, "db", R"({"address":5})", false},
      {1, "mc", R"({"address":"h"})", true},
      {2, "u", R"({"url":"http://x/","method":"GET"})", true},
      {2, "u", R"({"url":"http://x/","method":"get"})", false},
      {2, "u", R"({"url":"","method":"GET"})", false},
      {2, "u", R"({"url":"x","method":"PUT","header":[{"key":"","value":"v"}]})", false},
      {2, "u", R"({"url":"x","method":"HEAD","header":[{"key":"A","value":""}]})", true},
      {3, "pg", R"({"address":"h","ssl":true})", true},
      {3, "pg", R"({"user":"u"})", false},
      {4, "r", R"({"address":"h"})", true},
      {5, "m", R"({"address":"h"})", true},
      {6, "es", R"({"address":"h","index":"i","node":"n"})", true},
      {6, "es", R"({"index":"i"})", false},
      {7, "es", R"({"address":"h","index":"i"})", true},
      {7, "es", R"({"address":"h","index":"i","node":"n"})", false},
      {7, "es", R"({"address":"h"})", false},
      {8, "es", R"({"address":"h","node":"n"})", true},
      {8, "es", R"({"address":"h","index":"i","node":"n"})", false},
      {9, "dk", R"({"url":"unix:///var/run/docker.sock"})", true},
      {9, "dk", R"({"url":"HTTPS://docker:2376"})", true},
      {9, "dk", R"({"url":"ftp://docker"})", false},
      {9, "dk", R"({"url":""})", false},
      {10, "fpm", R"({"url":"unix:///var/run/docker.sock"})", false},
      {10, "fpm", R"({"url":"HTTP://host/status"})", true},
      {10, "fpm", R"({"url":"http://host:port/"})", false},
      {11, "ha", R"({"url":"https://u:p@host/;csv"})", true},
      {11, "ha", R"({"url":"host/stats"})", false},
      {11, "ha", R"({"url":":nothing"})", false},
      {12, "x", R"({"address":"h"})", false},
  };
  for (const Case& c : cases) {
    models::Service s{.Name = c.name, .Type = c.type, .Config = c.config};
    EXPECT_EQ(s.IsValid(), c.want) << c.type << " " << c.config;
  }
}

// Each kind takes every address its monitor can poll: the dialled kinds
// (MySQL, memcached, Redis) host:port, no host for this machine, the port a
// number or a known TCP service name; MongoDB host or host:port; the
// Elasticsearch kinds host, host: or host:port; PostgreSQL anything (its
// monitor takes 5432 for a missing, empty, bad or zero port, and a socket
// directory as the host).
TEST(ServiceChecks, AddressesTheMonitorsCanPoll) {
  struct Case {
    std::uint64_t type;
    std::string address;
    bool good;
  } cases[] = {
      // dialled over TCP
      {4, "h:6379", true},
      {4, "127.0.0.1:1", true},
      {4, "db.example:65535", true},
      {4, "[::1]:6379", true},
      {4, ":6379", true},  // this machine
      {1, ":11211", true},
      {0, "db1:mysql", true},  // a service name the resolver knows
      {0, "db1:03306", true},
      {4, "h", false},
      {4, "h:", false},
      {4, "h:0", false},
      {4, "h:65536", false},
      {4, "h:63a9", false},
      {4, "h:no-such-service-name", false},
      {4, "::1:6379", false},
      {4, "::1", false},
      {4, "[::1]", false},
      {4, "[::1:6379", false},
      {4, "a b:6379", false},
      {1, "http://h:80", false},
      {0, "h:3306:1", false},
      // PostgreSQL: whatever its monitor makes of it
      {3, "db1", true},
      {3, "db1:", true},
      {3, "db1:0", true},
      {3, "db1:x", true},
      {3, "db1:5433", true},
      {3, "[::1]:5433", true},
      {3, "/run/postgresql", true},
      {3, "/run/postgresql:5433", true},
      {3, ":5432", true},
      // MongoDB
      {5, "m1", true},
      {5, "m1:27018", true},
      {5, "[::1]", true},
      {5, "[::1]:27017", true},
      {5, "m1:", false},
      {5, "m1:0", false},
      {5, "m1:x", false},
      {5, ":27017", false},
      {5, "::1", false},
      {5, "u@m1", false},
      {5, "m1/db", false},
      {5, "m1,m2", false},
      {5, "a b", false},
      // Elasticsearch
      {6, "es", true},
      {6, "es:", true},
      {7, "es:9200", true},
      {8, "[::1]:9200", true},
      {6, ":9200", false},
      {6, "es:0", false},
      {6, "es:x", false},
      {6, "es/prefix", false},
      {6, "u:p@es", false},
      {6, "a b", false},
  };
  for (const Case& c : cases) {
    const std::string config = c.type == 7   ? R"({"address":")" + c.address + R"(","index":"i"})"
                               : c.type == 8 ? R"({"address":")" + c.address + R"(","node":"n"})"
                                             : R"({"address":")" + c.address + R"("})";
    models::Service s{.Name = "svc", .Type = c.type, .Config = config};
    ASSERT_TRUE(s.IsValid()) << c.type << " " << c.address;
    const std::string problem = models::ServiceAddressProblem(s);
    EXPECT_EQ(problem.empty(), c.good) << c.type << " " << c.address << ": " << problem;
    if (!c.good) {
      EXPECT_NE(problem.find("\"" + c.address + "\""), std::string::npos) << problem;
    }
  }
  // No address, or a configuration that does not decode, is the check's business.
  for (const char* config : {"{}", "not json"}) {
    EXPECT_EQ(models::ServiceAddressProblem(models::Service{.Name = "r", .Type = 4, .Config = config}), "") << config;
  }
  EXPECT_EQ(models::ServiceAddressProblem(models::Service{.Name = "d", .Type = 9, .Config = R"({"url":"h"})"}), "");
}

// A change that keeps the stored address is never refused for it, even when
// a new service with that address would be; a new address, or the same text
// read another way (a kind of another form), is checked.
TEST(ServiceChecks, AChangeKeepingTheStoredAddressIsNotRefusedForIt) {
  const models::Service redis{.Name = "r", .Type = 4, .Config = R"({"address":"h","pass":"p"})"};
  const models::Service es{.Name = "e", .Type = 6, .Config = R"({"address":"es:"})"};
  struct Case {
    const char* name;
    const models::Service& stored;
    models::Service change;
    bool refused;
  } cases[] = {
      {"renamed, the address kept", redis, {.Name = "r2", .Type = 4, .Config = R"({"address":"h","pass":"****"})"},
       false},
      {"another kind of the same form", redis, {.Name = "r", .Type = 1, .Config = R"({"address":"h"})"}, false},
      {"a new address", redis, {.Name = "r", .Type = 4, .Config = R"({"address":"h2","pass":"x"})"}, true},
      {"another Elasticsearch kind", es, {.Name = "e", .Type = 7, .Config = R"({"address":"es:","index":"i"})"},
       false},
      {"a kind that reads it another way", es, {.Name = "e", .Type = 5, .Config = R"({"address":"es:"})"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!models::ServiceAddressProblem(c.change, &c.stored).empty(), c.refused) << c.name;
  }
  EXPECT_FALSE(models::ServiceAddressProblem(cases[0].change).empty());  // as a new service
}

// Why a service fails its check, in words for a log line.
TEST(ServiceChecks, ProblemsInWords) {
  struct Case {
    models::Service s;
    std::string problem;
  } cases[] = {
      {{.Name = "db", .Type = 0, .Config = R"({"address":"h:3306"})"}, ""},
      {{.Name = "db", .Type = 12, .Config = R"({"address":"h"})"}, "type 12 is no kind of service"},
      {{.Name = "d b", .Type = 0, .Config = R"({"address":"h"})"}, "the name \"d b\" does not match the name pattern"},
      {{.Name = "db", .Type = 0, .Config = ""}, "no configuration"},
      {{.Name = "db", .Type = 0, .Config = "{}"}, "address must be specified"},
      {{.Name = "es", .Type = 7, .Config = R"({"address":"h"})"}, "index must be specified"},
      {{.Name = "u", .Type = 2, .Config = R"({"url":"http://x/","method":"get"})"}, "invalid method"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(models::ServiceProblem(c.s), c.problem) << c.s.Config;
    EXPECT_EQ(c.s.IsValid(), c.problem.empty()) << c.s.Config;
  }
  EXPECT_FALSE(models::ServiceProblem({.Name = "db", .Type = 0, .Config = "not json"}).empty());
}

models::Graph validGraph() {
  models::Graph g;
  g.Name = "CPU";
  g.GraphType = 0;
  g.Metrics = {{.SourceType = 0, .Source = "web1", .Metric = "sys.cpu.util"}};
  return g;
}

TEST(GraphChecks, Graph) {
  struct Case {
    const char* what;
    void (*change)(models::Graph&);
    bool want;
  } cases[] = {
      {"valid raw", [](models::Graph&) {}, true},
      {"raw with interval 0", [](models::Graph& g) { g.Interval = 0; }, true},
      {"change with interval 0", [](models::Graph& g) { g.GraphType = 1; }, false},
      {"change with interval 86401", [](models::Graph& g) { g.GraphType = 1, g.Interval = 86401; }, false},
      {"change with interval 86400", [](models::Graph& g) { g.GraphType = 1, g.Interval = 86400; }, true},
      {"type 5 interval 1", [](models::Graph& g) { g.GraphType = 5, g.Interval = 1; }, true},
      {"type 6", [](models::Graph& g) { g.GraphType = 6, g.Interval = 60; }, false},
      {"plot type 2", [](models::Graph& g) { g.PlotType = 2; }, false},
      {"title 64", [](models::Graph& g) { g.Name = repeat("t", 64); }, true},
      {"title 65", [](models::Graph& g) { g.Name = repeat("t", 65); }, false},
      {"title 64 two-byte", [](models::Graph& g) { g.Name = repeat(kDegree, 64); }, true},
      {"title with <", [](models::Graph& g) { g.Name = "a<b"; }, false},
      {"empty title", [](models::Graph& g) { g.Name = ""; }, false},
      {"no metrics", [](models::Graph& g) { g.Metrics.clear(); }, true},
      {"bad metric", [](models::Graph& g) { g.Metrics.push_back({}); }, false},
  };
  for (const Case& c : cases) {
    models::Graph g = validGraph();
    c.change(g);
    EXPECT_EQ(g.IsValid(false), c.want) << c.what;
  }
  models::Graph g = validGraph();
  EXPECT_FALSE(g.IsValid(true));
  g.Id = 1;
  EXPECT_FALSE(g.IsValid(true));
  g.DashId = 2;
  EXPECT_TRUE(g.IsValid(true));
}

TEST(GraphChecks, Metric) {
  struct Case {
    models::GraphMetric m;
    bool want;
  } cases[] = {
      {{.SourceType = 0, .Source = "s", .Metric = "m"}, true},
      {{.SourceType = 0, .Source = "s", .Metric = "m", .CombineType = 7}, true},
      {{.SourceType = 1, .Source = "g", .Metric = "m", .CombineType = 0}, false},
      {{.SourceType = 1, .Source = "g", .Metric = "m", .CombineType = 1}, true},
      {{.SourceType = 1, .Source = "g", .Metric = "m", .CombineType = 2}, true},
      {{.SourceType = 1, .Source = "g", .Metric = "m", .CombineType = 3}, false},
      {{.SourceType = 2, .Source = "s", .Metric = "m"}, false},
      {{.SourceType = 0, .Source = "", .Metric = "m"}, false},
      {{.SourceType = 0, .Source = "s", .Metric = ""}, false},
      {{.SourceType = 0, .Source = "a b<", .Metric = "m m"}, true},  // no pattern on either
      {{.Source = "s", .Metric = "m", .Thresholds = {{"warn", 1}}}, false},
      {{.Source = "s", .Metric = "m", .Thresholds = {{"CRITUB", 1}}}, false},
      {{.Source = "s", .Metric = "m", .Thresholds = {{"warnlb", 100}, {"critlb", 200}}}, true},
      {{.Source = "s", .Metric = "m", .Thresholds = {{"critub", 1}, {"warnub", 1}, {"warnlb", 1}, {"critlb", 1}}},
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.m.IsValid(false), c.want) << util::json::ToJson(c.m);
    EXPECT_EQ(c.m.IsValid(true), c.want) << util::json::ToJson(c.m);
  }
}

TEST(GraphChecks, Dashboard) {
  models::Dashboard d{.Id = 7, .Name = "web1", .DashType = 0};
  EXPECT_TRUE(d.IsValid(true));
  models::Graph g = validGraph();
  g.Id = 1;
  g.DashId = 8;
  d.Graphs = {g};
  EXPECT_FALSE(d.IsValid(true));
  EXPECT_TRUE(d.IsValid(false));
  d.Graphs[0].DashId = 7;
  EXPECT_TRUE(d.IsValid(true));
  d.Graphs[0].Name = "";
  EXPECT_FALSE(d.IsValid(false));
  d.Graphs.clear();
  d.Id = 0;
  EXPECT_FALSE(d.IsValid(true));
  EXPECT_TRUE(d.IsValid(false));
  d.DashType = 3;
  EXPECT_FALSE(d.IsValid(false));
  d.DashType = 2;
  d.Name = "my dash";
  EXPECT_FALSE(d.IsValid(false));
}

TEST(GraphCompare, Equals) {
  models::Graph a = validGraph();
  models::Graph b = a;
  b.Id = 5;
  b.DashId = 9;
  EXPECT_TRUE(a.Equals(b));
  models::Graph c = a;
  c.Name = "Other";
  EXPECT_FALSE(a.Equals(c));
  c = a;
  c.NoNeg = true;
  EXPECT_FALSE(a.Equals(c));
  c = a;
  c.Interval = 60;
  EXPECT_FALSE(a.Equals(c));
  c = a;
  c.Metrics.push_back(a.Metrics[0]);
  EXPECT_FALSE(a.Equals(c));

  EXPECT_TRUE(models::Equals({a, c}, {b, c}));
  EXPECT_FALSE(models::Equals({a, c}, {c, a}));  // order matters
  EXPECT_FALSE(models::Equals({a}, {a, a}));
  EXPECT_TRUE(models::Equals({}, {}));
}

TEST(GraphCompare, MetricEquals) {
  models::GraphMetric m{.Source = "s", .Metric = "m"};
  models::GraphMetric n = m;
  n.Thresholds = {};
  EXPECT_TRUE(m.Equals(n));
  m.Thresholds = {{"critub", 5}};
  n.Thresholds = {{"critub", 5}, {"warnub", 3}};
  EXPECT_FALSE(m.Equals(n));
  EXPECT_FALSE(n.Equals(m));
  n.Thresholds = {{"critub", 5}};
  EXPECT_TRUE(m.Equals(n));
  n.Thresholds = {{"critub", 6}};
  EXPECT_FALSE(m.Equals(n));
  n.Thresholds = {{"warnub", 5}};
  EXPECT_FALSE(m.Equals(n));
  m.Thresholds = {{"critub", std::nan("")}};
  EXPECT_FALSE(m.Equals(m));  // NaN equals nothing
  n = {.Source = "s", .Metric = "m", .CombineType = 1};
  EXPECT_FALSE(n.Equals({.Source = "s", .Metric = "m"}));
}

TEST(GraphBreach, ToStatusArray) {
  models::GraphBreachInfo info;
  EXPECT_TRUE(info.ToStatusArray().empty());
  info.Metrics = {{4, 95, 90}, {0, 1, 0}, {5, 0, 0}};
  EXPECT_EQ(info.ToStatusArray(), (std::vector<std::uint64_t>{4, 0, 5}));
}

TEST(AgentReportChecks, Reports) {
  models::AgentReport r{.Source = "web1"};
  EXPECT_FALSE(r.IsValid(false));  // no graphs
  r.Graphs = {validGraph()};
  EXPECT_TRUE(r.IsValid(false));
  EXPECT_FALSE(r.IsValid(true));  // ids 0
  models::Graph bad = validGraph();
  bad.Name = "a<b";
  r.Graphs.push_back(bad);
  EXPECT_FALSE(r.IsValid(false));
  r.Graphs.pop_back();
  r.Source = "";
  EXPECT_FALSE(r.IsValid(false));
  r.Source = "not a name!";  // no name pattern for reports
  EXPECT_TRUE(r.IsValid(false));

  EXPECT_TRUE((models::AgentInstanceReport{"w", "i-1"}.IsValid()));
  EXPECT_FALSE((models::AgentInstanceReport{"w", ""}.IsValid()));
  EXPECT_FALSE((models::AgentInstanceReport{"", "i-1"}.IsValid()));

  models::AgentSourceInfoReport info;
  ASSERT_FALSE(util::json::Decode(R"({"source":"w","info":{"av":"1"}})", &info));
  EXPECT_FALSE(info.IsValid());  // version missing
  ASSERT_FALSE(util::json::Decode(R"({"source":"w","info":{"version":2}})", &info));
  EXPECT_FALSE(info.IsValid());
  ASSERT_FALSE(util::json::Decode(R"({"source":"w","info":{"version":1}})", &info));
  EXPECT_TRUE(info.IsValid());
  info.Source = "";
  EXPECT_FALSE(info.IsValid());
}

TEST(AgentReportChecks, ProblemsInWords) {
  models::AgentReport r;
  EXPECT_EQ(r.Problem(false), "the report names no source");
  r.Source = "web1";
  EXPECT_EQ(r.Problem(false), "the report holds no graph");
  models::Graph bad = validGraph();
  bad.Name = "a<b";
  r.Graphs = {validGraph(), bad};
  EXPECT_EQ(r.Problem(false),
            "graph 2 of the report is not complete or holds a value the server does not take: a title of 1 to 64 "
            "characters without \"<\" or \">\", a kind, an interval for a graph of rates, and each metric its source "
            "and metric");
  r.Graphs.pop_back();
  EXPECT_EQ(r.Problem(false), "");
  EXPECT_EQ((models::AgentInstanceReport{"w", ""}.Problem()), "the report holds no instance id");
  EXPECT_EQ((models::AgentInstanceReport{"", "i-1"}.Problem()), "the report names no source");
  models::AgentSourceInfoReport info;
  info.Source = "w";
  EXPECT_EQ(info.Problem(), "the host description is of version 0; the server reads version 1");
}

}  // namespace
