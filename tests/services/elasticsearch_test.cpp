// The Elasticsearch monitor against a fake cluster that answers like 2.x and
// 7.x clusters: cluster, index and node modes, the older and newer node
// counts, error answers, the node choice, basic authentication, time limits,
// certificate checks against a real nginx with a test CA, and two scheduler
// cycles through storage.
#include <gtest/gtest.h>

#include <map>

#include "models/services.h"
#include "scheduled_services.h"
#include "servers.h"
#include "services/elasticsearch/elasticsearch.h"
#include "services/services.h"
#include "util/json.h"

namespace {

using namespace std::chrono_literals;
using services_test::FakeHttpServer;
using services_test::FakeReply;
using services_test::FakeRequest;

const char* kStats7 = R"({"_nodes":{"total":3},"cluster_name":"c","status":"green",
  "indices":{"count":2,"docs":{"count":1000,"deleted":7},"store":{"size_in_bytes":123456},"segments":{"count":12}},
  "nodes":{"count":{"total":3,"coordinating_only":1,"data":2,"ingest":2,"master":1,"ml":0},
           "jvm":{"mem":{"heap_used_in_bytes":500,"heap_max_in_bytes":2000}},
           "fs":{"total_in_bytes":9,"available_in_bytes":4000}}})";
const char* kStats2 = R"({"cluster_name":"old","status":"yellow",
  "indices":{"docs":{"count":5,"deleted":1},"store":{"size_in_bytes":99},"segments":{"count":3}},
  "nodes":{"count":{"total":4,"master_only":1,"data_only":2,"master_data":1,"client":0},
           "jvm":{"mem":{"heap_used_in_bytes":10,"heap_max_in_bytes":20}},"fs":{"available_in_bytes":30}}})";
const char* kHealth = R"({"cluster_name":"c","status":"green","active_primary_shards":4,"active_shards":10,
  "relocating_shards":1,"initializing_shards":2,"unassigned_shards":3,"delayed_unassigned_shards":0})";

std::string primaries(int docs) {
  return fmt::format(R"({{"primaries":{{"docs":{{"count":{},"deleted":2}},"store":{{"size_in_bytes":3}},
    "indexing":{{"index_total":4}},"search":{{"query_total":5}},"merges":{{"total":6}},
    "query_cache":{{"memory_size_in_bytes":7,"hit_count":8,"miss_count":9}},"fielddata":{{"memory_size_in_bytes":10}},
    "segments":{{"count":11}},"request_cache":{{"memory_size_in_bytes":12,"hit_count":13,"miss_count":14}}}}}})",
                     docs);
}

std::string node(const std::string& name, const std::string& host, int docs) {
  return fmt::format(R"({{"name":"{}","host":"{}","indices":{{"docs":{{"count":{},"deleted":2}},
    "store":{{"size_in_bytes":3}},"indexing":{{"index_total":4}},"search":{{"query_total":5}},"merges":{{"total":6}},
    "query_cache":{{"memory_size_in_bytes":7,"hit_count":8,"miss_count":9}},
    "fielddata":{{"memory_size_in_bytes":10}},"segments":{{"count":11}},
    "request_cache":{{"memory_size_in_bytes":12,"hit_count":13,"miss_count":14}}}},
    "process":{{"mem":{{"total_virtual_in_bytes":15}}}},
    "jvm":{{"mem":{{"heap_used_in_bytes":16,"heap_used_percent":17.5,"heap_committed_in_bytes":18,"heap_max_in_bytes":19}}}},
    "fs":{{"total":{{"available_in_bytes":20}}}},"http":{{"current_open":21}}}})",
                     name, host, docs);
}

const std::string kNodes = R"({"cluster_name":"c","nodes":{"ZzTop99":)" + node("node-1", "10.0.0.1", 300) +
                           R"(,"AbCd12":)" + node("data-7", "10.0.0.7", 100) + R"(,"AbXy34":)" +
                           node("data-8", "10.0.0.8", 200) + "}}";

// A fake cluster: path -> body (200); everything else 404 with an error answer.
class ESTest : public services_test::ScheduledServices {
 protected:
  void Serve(std::map<std::string, std::string> bodies) {
    fake_ = std::make_unique<FakeHttpServer>([bodies](const FakeRequest& r) {
      auto it = bodies.find(r.target);
      if (it == bodies.end()) {
        return FakeReply::Status(404, R"({"error":{"root_cause":[],"type":"index_not_found_exception",)"
                                      R"("reason":"no such index"},"status":404})");
      }
      return FakeReply::Status(200, it->second, "Content-Type: application/json\r\n");
    });
    ASSERT_TRUE(fake_->StartTcp());
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(fake_->Port()); }

  std::pair<services::Samples, util::Error> Collect(const std::string& index, const std::string& node,
                                                    services::Graphs* graphs = nullptr, const std::string& user = "",
                                                    const std::string& pass = "") {
    auto m = elasticsearch::Connect(Addr(), index, node, false, user, pass);
    auto out = m->CollectData();
    if (graphs) *graphs = m->GetGraphs("es").first;
    return out;
  }
  static std::vector<std::pair<std::string, double>> pairs(const services::Samples& s) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& x : s) out.emplace_back(x.Metric, x.Datapoint.Value);
    return out;
  }
  static std::vector<std::string> titles(const services::Graphs& g) {
    std::vector<std::string> out;
    for (const auto& x : g) out.push_back(x.Name);
    return out;
  }

  std::unique_ptr<FakeHttpServer> fake_;
};

TEST_F(ESTest, ClusterNewAndOldNodeCounts) {
  struct Case {
    const char* stats;
    std::vector<std::pair<std::string, double>> nodes;
    std::uint64_t nodes_plot;
    std::vector<std::string> nodes_metrics;
  };
  const Case cases[] = {
      {kStats7,
       {{"es.nodes.master", 1}, {"es.nodes.data", 2}, {"es.nodes.ingest", 2}, {"es.nodes.coordinating-only", 1}},
       0,
       {"es.nodes.master", "es.nodes.data", "es.nodes.ingest", "es.nodes.coordinating-only"}},
      {kStats2,
       {{"es.nodes.master", 1}, {"es.nodes.data", 2}, {"es.nodes.master-data", 1}, {"es.nodes.client", 0}},
       1,
       {"es.nodes.master", "es.nodes.data", "es.nodes.master-data", "es.nodes.client"}},
  };
  for (const auto& c : cases) {
    Serve({{"/_cluster/stats", c.stats}, {"/_cluster/health", kHealth}});
    services::Graphs graphs;
    auto [samples, err] = Collect("", "", &graphs);
    ASSERT_FALSE(err) << err.Message();
    auto got = pairs(samples);
    ASSERT_EQ(got.size(), 17u);
    for (std::size_t i = 0; i < 4; i++) EXPECT_EQ(got[4 + i], c.nodes[i]);
    EXPECT_EQ(got[12], (std::pair<std::string, double>{"es.shards.active-replica", 6}));
    EXPECT_EQ(got[11], (std::pair<std::string, double>{"es.shards.active-primary", 4}));
    EXPECT_EQ(got[16].first, "es.shards.unassigned-delayed");
    EXPECT_EQ(titles(graphs), (std::vector<std::string>{"Documents", "Store Size", "Nodes", "Shards", "JVM",
                                                        "Segments", "Available Store Size"}));
    EXPECT_EQ(graphs[2].PlotType, c.nodes_plot);
    ASSERT_EQ(graphs[2].Metrics.size(), 4u);
    for (std::size_t i = 0; i < 4; i++) EXPECT_EQ(graphs[2].Metrics[i].Metric, c.nodes_metrics[i]);
  }
  auto first = pairs(Collect("", "").first);
  EXPECT_EQ(first[0], (std::pair<std::string, double>{"es.docs", 5}));
}

TEST_F(ESTest, ErrorAnswers) {
  struct Case {
    std::string body;
    std::string error;  // "" = success
  };
  const Case cases[] = {
      {R"({"error":{"reason":"no such index"},"status":404})", "no such index"},
      {R"({"status":500})", "error, status code 500"},
      {R"({"error":{"reason":""},"status":503})", "error, status code 503"},
      {kStats7, ""},  // a top-level "status" that is text is no error answer
      {"<html><body>Bad Gateway</body></html>", "json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(elasticsearch::checkESError(c.body).Message(), c.error == "json" ? "" : c.error) << c.body;
    Serve({{"/_cluster/stats", c.body}, {"/_cluster/health", kHealth}});
    auto [samples, err] = Collect("", "");
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.body << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.body;
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
      EXPECT_TRUE(samples.empty());
    }
  }
  // A failing health request discards the cluster samples.
  Serve({{"/_cluster/stats", kStats7}});
  auto [samples, err] = Collect("", "");
  EXPECT_EQ(err.Message(), "no such index");
  EXPECT_TRUE(samples.empty());
}

TEST_F(ESTest, IndexMode) {
  Serve({{"/logs+2019%2F01/_stats",
          R"({"_shards":{"total":10,"successful":5},"indices":{"logs 2019/01":)" + primaries(42) + "}}"},
         {"/many/_stats", R"({"_shards":{"total":4},"indices":{"b":)" + primaries(2) + R"(,"a":)" + primaries(1) + "}}"},
         {"/empty/_stats", R"({"_shards":{"total":3},"indices":{}})"}});
  services::Graphs graphs;
  auto [samples, err] = Collect("logs 2019/01", "", &graphs);
  ASSERT_FALSE(err) << err.Message();
  auto got = pairs(samples);
  ASSERT_EQ(got.size(), 15u);
  EXPECT_EQ(got[0], (std::pair<std::string, double>{"esix.shards", 10}));
  EXPECT_EQ(got[1], (std::pair<std::string, double>{"esix.docs", 42}));
  EXPECT_EQ(got[14], (std::pair<std::string, double>{"esix.request-cache.misses", 14}));
  EXPECT_EQ(titles(graphs),
            (std::vector<std::string>{"Documents", "Store Size", "Shards", "Index Rate", "Query Rate", "Segments",
                                      "Merge Rate", "Query Cache Efficiency", "Query Cache Size",
                                      "Request Cache Efficiency", "Request Cache Size", "FieldData Cache Size"}));
  EXPECT_EQ(graphs[3].GraphType, 1u);
  EXPECT_EQ(graphs[7].PlotType, 1u);

  got = pairs(Collect("many", "").first);
  ASSERT_EQ(got.size(), 15u);
  EXPECT_EQ(got[1].second, 1) << "the first index by name";
  got = pairs(Collect("empty", "").first);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{{"esix.shards", 3}}));
  EXPECT_EQ(Collect("missing", "").second.Message(), "no such index");
}

TEST_F(ESTest, NodeModeChoosesDeterministically) {
  Serve({{"/_nodes/stats", kNodes}});
  struct Case {
    std::string node;
    double docs;  // -1: not found
  };
  const Case cases[] = {
      {"Node-1", 300},    // by name, any case
      {"10.0.0.8", 200},  // by host
      {"abc", 100},       // id prefix AbCd12
      {"ab", 100},        // AbCd12 and AbXy34 both match: the lower id
      {"nope", -1},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 3; round++) {
      services::Graphs graphs;
      auto [samples, err] = Collect("", c.node, &graphs);
      if (c.docs < 0) {
        EXPECT_EQ(err.Message(), "node not found");
        continue;
      }
      ASSERT_FALSE(err) << c.node << ": " << err.Message();
      auto got = pairs(samples);
      ASSERT_EQ(got.size(), 21u);
      EXPECT_EQ(got[0], (std::pair<std::string, double>{"esn.docs", c.docs})) << c.node;
      EXPECT_EQ(got[18], (std::pair<std::string, double>{"esn.jvm.mem.heap-used.percent", 17.5}));
      EXPECT_EQ(got[20], (std::pair<std::string, double>{"esn.http.open", 21}));
      ASSERT_EQ(graphs.size(), 15u);
      EXPECT_EQ(graphs[4].Name, "JVM");
      EXPECT_EQ(graphs[14].Name, "Available Store Size");
    }
  }
}

TEST_F(ESTest, BasicAuthentication) {
  Serve({{"/_cluster/stats", kStats7}, {"/_cluster/health", kHealth}});
  ASSERT_FALSE(Collect("", "", nullptr, "user", "").second);
  ASSERT_FALSE(Collect("", "", nullptr, "", "ignored").second);
  ASSERT_FALSE(Collect("", "", nullptr, "elastic", "pa:ss").second);
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].Header("authorization"), "Basic dXNlcjo=");  // user:
  EXPECT_EQ(reqs[2].Header("authorization"), "");
  EXPECT_EQ(reqs[4].Header("authorization"), "Basic ZWxhc3RpYzpwYTpzcw==");  // elastic:pa:ss
}

TEST_F(ESTest, ModeComesFromTheConfigurationNotTheCode) {
  for (std::uint64_t code : {models::kServiceElasticSearch, models::kServiceElasticSearchIndex,
                             models::kServiceElasticSearchNode}) {
    models::Service s;
    s.Name = "es";
    s.Type = code;
    s.Config = R"({"address":"127.0.0.1:9200","index":"i","node":"n"})";
    auto [m, err] = services::connect(s, false);
    ASSERT_FALSE(err);
    EXPECT_EQ(dynamic_cast<elasticsearch::Connection&>(*m).What(), elasticsearch::kCluster) << code;
    s.Config = R"({"address":"127.0.0.1:9200","index":"i"})";
    EXPECT_EQ(dynamic_cast<elasticsearch::Connection&>(*services::connect(s, false).first).What(),
              elasticsearch::kIndex);
    s.Config = R"({"address":"127.0.0.1:9200","node":"n"})";
    EXPECT_EQ(dynamic_cast<elasticsearch::Connection&>(*services::connect(s, false).first).What(),
              elasticsearch::kNode);
  }
}

TEST_F(ESTest, AServerThatNeverAnswersEndsAtTheLimit) {
  fake_ = std::make_unique<FakeHttpServer>([](const FakeRequest&) { return FakeReply::Hang(); });
  ASSERT_TRUE(fake_->StartTcp());
  const auto start = std::chrono::steady_clock::now();
  auto [samples, err] = Collect("", "", nullptr, "u", "secret-pw");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("timed out"), std::string::npos) << err.Message();
  EXPECT_EQ(err.Message().find("secret-pw"), std::string::npos);
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 7s);
}

TEST_F(ESTest, CertificatesAreVerified) {
  services_test::TestCA ca;
  ASSERT_TRUE(ca.Make(dir_.Path()));
  services_test::Nginx nginx;
  ASSERT_TRUE(nginx.StartTls(ca, "location / { return 200 '{}'; }")) << nginx.Error();
  const int port = nginx.Port();
  auto m = elasticsearch::Connect("127.0.0.1:" + std::to_string(port), "", "", true, "", "");
  auto [samples, err] = m->CollectData();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("certificate"), std::string::npos) << err.Message();
}

TEST_F(ESTest, TwoCyclesThroughTheScheduler) {
  Serve({{"/_cluster/stats", kStats2}, {"/_cluster/health", kHealth}, {"/_nodes/stats", kNodes},
         {"/logs/_stats", R"({"_shards":{"total":2},"indices":{"logs":)" + primaries(5) + "}}"}});
  const std::string a = Addr();
  Add("es-cluster", models::kServiceElasticSearch, R"({"address":")" + a + R"("})");
  Add("es-index", models::kServiceElasticSearchIndex, R"({"address":")" + a + R"(","index":"logs"})");
  Add("es-node", models::kServiceElasticSearchNode, R"({"address":")" + a + R"(","node":"data-7"})");
  Add("es-missing", models::kServiceElasticSearchIndex, R"({"address":")" + a + R"(","index":"gone"})");
  Cycles(2);
  auto list = Services();
  for (const char* ok : {"es-cluster", "es-index", "es-node"}) EXPECT_EQ(list[ok].LastFetchLog, "") << ok;
  EXPECT_EQ(list["es-missing"].LastFetchLog, "no such index");
  EXPECT_EQ(DashGraphs("es-cluster").size(), 7u);
  EXPECT_EQ(DashGraphs("es-index").size(), 12u);
  EXPECT_EQ(DashGraphs("es-node").size(), 15u);
  EXPECT_EQ(Metrics("es-cluster").size(), 17u);
  EXPECT_EQ(Metrics("es-node").size(), 21u);
}

}  // namespace
