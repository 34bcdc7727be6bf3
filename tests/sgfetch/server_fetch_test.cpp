// Cloud discovery inside the real korvane-server, its EC2 endpoint set in
// server.cfg to moto's server on loopback: a change of an AWS group through
// the REST API or the web API has its fetch stored at once, long before the
// first scheduled fetch (a minute after the start; the time taken is
// printed, not judged, as a loaded machine may take seconds); members
// are the tagged instances whose agent posted its instance report to the
// agent data server; a wrong secret stores the HTTP-code error and keeps the
// members; the secret never reaches the server's log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "../apis/api_fixture.h"
#include "ec2_peer.h"

namespace {

using namespace std::chrono_literals;
using korvane_test::Fetch;
using sgfetch_test::Ec2Peer;

class ServerFetchTest : public korvane_test::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    std::string err;
    ASSERT_TRUE(peer_.Start({{"web1", {{"env", "prod"}}}, {"web2", {{"env", "prod"}}}, {"db1", {{"env", "dev"}}}},
                            &err))
        << err;
    startApi("aws.ec2.endpoint = " + peer_.Endpoint() + "/\n");
    // The fetcher starts after this, and fetches on its own a minute after its start.
    scheduled_ = std::chrono::steady_clock::now() + 1min;
  }

  void instanceReport(const std::string& source, const std::string& id) {
    auto r = Fetch(dataPort_, httpd::testing::Post("/api/v1/agent/instance",
                                                   R"({"source":")" + source + R"(","instanceid":")" + id + "\"}"));
    ASSERT_EQ(r.body, "{}");
  }
  std::string groupJson(const std::string& secret, const std::string& tagValue, bool rest) {
    return std::string(R"({"name":"prod","type":)") + (rest ? R"("aws")" : "3") + R"(,"accessKeyId":")" +
           peer_.Key() + R"(","secretAccessKey":")" + secret + R"(","region":)" + (rest ? R"("us-east-1")" : "0") +
           R"(,"tags":[{"key":"env","value":")" + tagValue + "\"}]}";
  }
  std::string members() {
    return sql("SELECT COALESCE(group_concat(source, ','), '') FROM "
               "(SELECT source FROM sourcegroup_source WHERE sourcegroup='prod' ORDER BY source)");
  }
  // Clears the stored fetch state, runs change, and returns the milliseconds
  // until a fetch with this log and these members was stored (-1: not before
  // the first scheduled fetch could have stored it).
  long long timeFetch(const std::function<void()>& change, const std::string& log, const std::string& want) {
    sqlExec("UPDATE sourcegroup SET fetchts = 0, fetchlog = 'none yet' WHERE name = 'prod'");
    const auto start = std::chrono::steady_clock::now();
    change();
    while (std::chrono::steady_clock::now() < scheduled_) {
      if (sql("SELECT fetchts FROM sourcegroup WHERE name='prod'") != "0" &&
          sql("SELECT fetchlog FROM sourcegroup WHERE name='prod'") == log && members() == want) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "not fetched on the change; log [" << sql("SELECT fetchlog FROM sourcegroup WHERE name='prod'") << "], members ["
                  << members() << "]";
    return -1;
  }

  Ec2Peer peer_;
  std::chrono::steady_clock::time_point scheduled_;
};

TEST_F(ServerFetchTest, GroupChangesThroughBothApisAreFetchedAtOnce) {
  report("web1", "cpu");
  report("web2", "cpu");
  instanceReport("web1", peer_.Id("web1"));

  // Created through the REST API: web2's agent has not reported its instance yet.
  long long ms = timeFetch(
      [&] {
        auto r = post("/pubapi/v1/sourcegroup/create", groupJson(peer_.Secret(), "prod", true));
        ASSERT_EQ(r.status, 200) << r.body;
      },
      "WARNING: only 1 of 2 EC2 instance IDs were mapped to sources\n", "web1");
  EXPECT_GE(ms, 0);
  std::printf("REST create: fetch stored after %lld ms\n", ms);

  // web2's agent reports; changed through the web API.
  instanceReport("web2", peer_.Id("web2"));
  ms = timeFetch([&] { EXPECT_EQ(apiPost("/api/v1/updatesg", R"({"name":"prod","defn":)" +
                                                                  groupJson(peer_.Secret(), "prod", false) + "}"),
                                 "{}"); },
                 "", "web1,web2");
  EXPECT_GE(ms, 0);
  std::printf("web API update: fetch stored after %lld ms\n", ms);

  // A wrong secret through the REST API: the error is stored, the members stay.
  ms = timeFetch(
      [&] {
        auto r = post("/pubapi/v1/sourcegroup/update", groupJson("wrong-secret-value", "prod", true));
        ASSERT_EQ(r.status, 200) << r.body;
      },
      "ERROR: AWS API query returned HTTP code: 401", "web1,web2");
  EXPECT_GE(ms, 0);

  EXPECT_LT(stop(), 10);
  const std::string serverLog = log();
  EXPECT_EQ(serverLog.find(peer_.Secret()), std::string::npos);
  EXPECT_EQ(serverLog.find("wrong-secret-value"), std::string::npos);
  EXPECT_NE(serverLog.find("sgfetcher: stopped successfully"), std::string::npos);
}

}  // namespace
