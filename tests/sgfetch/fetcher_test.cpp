// The fetcher against storage and an EC2 peer on loopback: moto's server,
// which checks every request's Signature Version 4 with the secret of an IAM
// access key (tests/sgfetch/data/ec2_peer.py). Tagged instances become group
// members exactly when their agent has sent its instance report; rejected
// credentials leave the members and store the error; the periodic refresh;
// FetchOOB's hand-over and its prompt return with no thread running or a
// peer that never answers; and the secret never reaching a log.
//
// One moto server serves every case of this binary (it takes seconds to
// start), so CTest runs the binary as one test.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../alerting/receivers.h"
#include "../common/temp_tree.h"
#include "../common/wait.h"
#include "dal/cross_table_ops.h"
#include "dal/dal.h"
#include "dal/intake_batch.h"
#include "dal/main_db.h"
#include "dal/series_table.h"
#include "dal/source_groups.h"
#include "dal/sources.h"
#include "ec2_peer.h"
#include "sgfetch/sgfetch.h"
#include "util/json.h"
#include "util/log.h"

namespace {

using namespace std::chrono_literals;
using Members = std::vector<std::string>;
using sgfetch_test::Ec2Peer;

struct LogCapture {
  LogCapture() { util::log::StartCapture(); }
  ~LogCapture() { util::log::StopCapture(); }
  std::vector<std::string> Lines() const { return util::log::Captured(); }
  bool Has(const std::string& line) const {
    auto l = Lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  std::size_t Count(const std::string& line) const {
    auto l = Lines();
    return static_cast<std::size_t>(std::count(l.begin(), l.end(), line));
  }
};

class FetcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new Ec2Peer;
    std::string err;
    if (!peer_->Start({{"web1", {{"env", "prod"}}},
                       {"web2", {{"env", "prod"}}},
                       {"web3", {{"env", "prod"}}},
                       {"db1", {{"env", "dev"}, {"role", "db"}}}},
                      &err)) {
      peerError_ = new std::string(err);
    }
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    storage_ = std::make_unique<dal::Storage>(dal::StorageOptions{dir_ + "/"});
    ASSERT_FALSE(storage_->Start());
  }
  void TearDown() override {
    if (fetcher_) fetcher_->Stop();
    fetcher_.reset();
    storage_->Fini();
    storage_.reset();
  }

  void NeedPeer() {
    if (peerError_) GTEST_FAIL() << "EC2 peer: " << *peerError_;
  }

  void StartFetcher(const std::string& endpoint, std::chrono::milliseconds limit = 10s) {
    sgfetch::Options o;
    o.debug = true;
    o.ec2Endpoint = endpoint;
    o.timeLimit = limit;
    o.clock = clock_;
    o.storage = storage_->Queues();
    fetcher_ = std::make_unique<sgfetch::Fetcher>(std::move(o));
    fetcher_->Start();
  }

  // A host that has sent samples; with an instance id, also its instance report.
  void Source(const std::string& name) {
    ASSERT_FALSE(storage_->Queues().PostAndWait([name](dal::MainDB& db) { return dal::ReportDatapoint(db, name, 0, "cpu", 1000, 1, false); }));
  }
  void InstanceReport(const std::string& name, const std::string& id) {
    ASSERT_FALSE(storage_->Queues().PostAndWait([=](dal::MainDB& db) { return db.Sources().UpdateSourceInstanceId(name, id); }));
  }
  void Group(const std::string& name, std::vector<models::AwsTagKeyAndValue> tags, const std::string& secret) {
    models::SourceGroupAws g;
    g.Name = name;
    g.Type = models::kSourceGroupAws;
    g.AccessKeyId = peer_ ? peer_->Key() : "AKID";
    g.SecretAccessKey = secret;
    g.Region = 0;
    g.Tags = std::move(tags);
    models::Dashboard d{0, name, models::kDashSourceGroup, {}};
    d.Graphs.MarkMade();
    ASSERT_FALSE(storage_->Queues().PostAndWait([=](dal::MainDB& db) { return db.CrossTable().CreateSourceGroupAws(g, d); })) << name;
  }
  void SetMembers(const std::string& group, const Members& m) {
    ASSERT_FALSE(storage_->Queues().PostAndWait([=](dal::MainDB& db) { return db.SourceGroups().UpdateSourceGroupSources(group, m); }));
  }

  models::SourceGroup Info(const std::string& group) {
    auto [all, err] = storage_->Queues().PostAndWait([](dal::MainDB& db) { return db.SourceGroups().GetAllSourceGroupsInfo(); });
    EXPECT_FALSE(err);
    for (const auto& g : all) {
      if (g.Name == group) return g;
    }
    ADD_FAILURE() << "no group " << group;
    return {};
  }
  // The stored members, sorted.
  Members StoredMembers(const std::string& group) {
    Members out;
    sqlite3* side = nullptr;
    EXPECT_EQ(sqlite3_open_v2((dir_ + "/main.db").c_str(), &side, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(side, "SELECT source FROM sourcegroup_source WHERE sourcegroup=? ORDER BY source",
                                 -1, &s, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(s, 1, group.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(s) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
    sqlite3_close(side);
    return out;
  }
  // Waits until the group's fetch log and members are as given.
  bool WaitForFetch(const std::string& group, const std::string& log, const Members& members,
                    std::chrono::milliseconds limit = korvane_test::kPatience) {
    if (korvane_test::WaitUntil(
            [&] {
              const models::SourceGroup g = Info(group);
              return g.LastFetchTS != 0 && g.LastFetchLog == log && StoredMembers(group) == members;
            },
            limit)) {
      return true;
    }
    const models::SourceGroup g = Info(group);
    ADD_FAILURE() << group << ": fetch time " << g.LastFetchTS << ", log [" << g.LastFetchLog << "], members "
                  << ::testing::PrintToString(StoredMembers(group));
    return false;
  }

  static Ec2Peer* peer_;
  static std::string* peerError_;
  korvane_test::TempTree tree_{"korvane-sgfetch"};
  const std::string dir_ = tree_.Path();
  std::unique_ptr<dal::Storage> storage_;
  std::shared_ptr<util::ManualClock> clock_ =
      std::make_shared<util::ManualClock>(util::UnixSeconds(std::chrono::system_clock::now()));
  std::unique_ptr<sgfetch::Fetcher> fetcher_;
};

Ec2Peer* FetcherTest::peer_ = nullptr;
std::string* FetcherTest::peerError_ = nullptr;

const std::string kOneOfThree = "WARNING: only 1 of 3 EC2 instance IDs were mapped to sources\n";

TEST_F(FetcherTest, MembersAreTheTaggedInstancesWhoseAgentReported) {
  NeedPeer();
  LogCapture log;
  for (const char* s : {"web1", "web2", "web3", "db1"}) Source(s);
  InstanceReport("web1", peer_->Id("web1"));
  Group("prod", {{"env", "prod"}}, peer_->Secret());
  Group("dbs", {{"role", ""}}, peer_->Secret());
  Group("nomatch", {{"env", "staging"}}, peer_->Secret());
  Group("wrongkey", {{"env", "prod"}}, "not-the-secret");
  SetMembers("nomatch", {"web1"});
  SetMembers("wrongkey", {"db1"});
  StartFetcher(peer_->Endpoint());

  // An on-demand fetch right after a change: stored at once, not at the next
  // round ten minutes on (how long it took is printed; a busy machine may
  // take seconds).
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(fetcher_->FetchOOB("prod"));
  ASSERT_TRUE(WaitForFetch("prod", kOneOfThree, {"web1"}, 60s));
  std::printf("on-demand fetch stored after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - asked)
                                         .count()));
  EXPECT_EQ(Info("prod").LastFetchTS, static_cast<std::uint64_t>(util::UnixSeconds(clock_->SystemNow())));
  EXPECT_TRUE(log.Has("sgfetcher: immediate fetch requested for [prod]"));
  EXPECT_TRUE(log.Has("aws: updating source group [prod] with 3 instances = 1 sources"));
  // The log line loses the warning's closing line feed.
  EXPECT_TRUE(log.Has("aws: while processing source group [prod]: " + kOneOfThree.substr(0, kOneOfThree.size() - 1)));

  // The other agents report their instances: the next fetch takes them in.
  InstanceReport("web2", peer_->Id("web2"));
  InstanceReport("web3", peer_->Id("web3"));
  ASSERT_TRUE(fetcher_->FetchOOB("prod"));
  ASSERT_TRUE(WaitForFetch("prod", "", {"web1", "web2", "web3"}));

  // Rejected credentials: the error is the fetch log, the members stay.
  ASSERT_TRUE(fetcher_->FetchOOB("wrongkey"));
  ASSERT_TRUE(WaitForFetch("wrongkey", "ERROR: AWS API query returned HTTP code: 401", {"db1"}));

  // The first full refresh one minute after the start: a key-only tag, and a
  // group no instance matches (its members are cleared).
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  clock_->Advance(60s);
  ASSERT_TRUE(WaitForFetch("nomatch", "", {}));
  ASSERT_TRUE(WaitForFetch("dbs", "WARNING: only 0 of 1 EC2 instance IDs were mapped to sources\n", {}));

  // Ten minutes later the next one, after db1's agent reported.
  InstanceReport("db1", peer_->Id("db1"));
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  clock_->Advance(10min);
  ASSERT_TRUE(WaitForFetch("dbs", "", {"db1"}));
  ASSERT_TRUE(WaitForFetch("wrongkey", "ERROR: AWS API query returned HTTP code: 401", {"db1"}));

  fetcher_->Stop();
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find(peer_->Secret()), std::string::npos) << line;
    EXPECT_EQ(line.find("not-the-secret"), std::string::npos) << line;
  }
}

TEST_F(FetcherTest, TheSameInstanceJoinsEveryGroupThatMatchesIt) {
  NeedPeer();
  Source("web1");
  InstanceReport("web1", peer_->Id("web1"));
  Group("a", {{"env", "prod"}}, peer_->Secret());
  Group("b", {{"env", ""}}, peer_->Secret());
  StartFetcher(peer_->Endpoint());
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  clock_->Advance(60s);
  ASSERT_TRUE(WaitForFetch("a", kOneOfThree, {"web1"}));
  ASSERT_TRUE(WaitForFetch("b", "WARNING: only 1 of 4 EC2 instance IDs were mapped to sources\n", {"web1"}));
}

// An endpoint that accepts and never answers: the fetch ends at the time
// limit with its error stored, and a FetchOOB made meanwhile returns once
// the thread is free again.
TEST_F(FetcherTest, AStalledEndpointEndsTheFetchAtTheTimeLimit) {
  alerting_test::Receiver stalled(
      [](const alerting_test::Request&) {
        alerting_test::Reply r(200, "OK", "<r/>");
        r.delay = 60s;
        return r;
      },
      nullptr);
  Group("stuck", {{"env", "prod"}}, "secret");
  SetMembers("stuck", {});
  StartFetcher(stalled.Url(), 700ms);

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(fetcher_->FetchOOB("stuck"));
  ASSERT_TRUE(stalled.WaitFor(1, 5s));
  ASSERT_TRUE(fetcher_->FetchOOB("stuck"));  // waits for the stalled fetch to end
  const auto handedOver = std::chrono::steady_clock::now() - start;
  EXPECT_GE(handedOver, 600ms);
  EXPECT_LT(handedOver, 5s);

  EXPECT_TRUE(korvane_test::WaitUntil([&] { return Info("stuck").LastFetchTS != 0; }));
  const std::string stored = Info("stuck").LastFetchLog;
  EXPECT_EQ(stored.rfind("ERROR: while performing AWS API query: ", 0), 0u) << stored;
  EXPECT_NE(stored.find("timed out"), std::string::npos) << stored;

  const auto stopAt = std::chrono::steady_clock::now();
  fetcher_->Stop();  // lets the second stalled fetch end first
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 5s);
}

// Storing the members fails (the group is deleted while EC2 answers): the
// error is appended to the mapping warning and logged.
TEST_F(FetcherTest, AFailedStoreOfTheMembersIsAppendedToTheLog) {
  LogCapture log;
  Source("web1");
  InstanceReport("web1", "i-1");
  Group("gone", {{"env", "prod"}}, "secret");
  alerting_test::Receiver ec2(
      [storage = storage_->Queues()](const alerting_test::Request&) {
        EXPECT_FALSE(storage.PostAndWait([](dal::MainDB& db) { return db.CrossTable().DeleteSourceGroup("gone"); }));
        return alerting_test::Reply(
            200, "OK", "<r><instanceId>i-1</instanceId><instanceId>i-2</instanceId></r>");
      },
      nullptr);
  StartFetcher(ec2.Url());
  ASSERT_TRUE(fetcher_->FetchOOB("gone"));
  const std::string want =
      "aws: while processing source group [gone]: WARNING: only 1 of 2 EC2 instance IDs were mapped to "
      "sources\\nERROR: an error occured while updating the database";
  EXPECT_TRUE(korvane_test::WaitUntil([&] { return log.Has(want); })) << ::testing::PrintToString(log.Lines());
}

TEST_F(FetcherTest, FetchOOBNeverWaitsWithoutARunningThread) {
  LogCapture log;
  // The fetcher as korvane-server's main builds it and gives it to the web layer.
  auto fetcher = std::make_shared<sgfetch::Fetcher>(sgfetch::Options{.storage = storage_->Queues(), .ec2Endpoint = "http://127.0.0.1:1"});
  fetcher->FetchOOB("before-start");  // not started yet
  fetcher->FetchOOB("");
  EXPECT_TRUE(log.Has("sgfetcher: FetchOOB: bad input"));
  fetcher->Start();
  EXPECT_TRUE(log.Has("sgfetcher: started, will fetch every 10m0s after 1m0s"));
  Group("g", {}, "secret");
  fetcher->FetchOOB("g");  // taken by the running thread
  fetcher->Stop();
  EXPECT_TRUE(log.Has("sgfetcher: stop requested"));
  EXPECT_TRUE(log.Has("sgfetcher: stopped successfully"));
  const auto at = std::chrono::steady_clock::now();
  fetcher->FetchOOB("g");  // after the stop
  fetcher->Stop();         // a second stop does nothing
  EXPECT_LT(std::chrono::steady_clock::now() - at, 1s);
  EXPECT_EQ(log.Count("sgfetcher: stop requested"), 1u);

  sgfetch::Fetcher idle(sgfetch::Options{});
  EXPECT_FALSE(idle.FetchOOB("g"));
  idle.Start();
  EXPECT_FALSE(idle.FetchOOB(""));
  idle.Stop();
  EXPECT_FALSE(idle.FetchOOB("g"));
}

// A group of another kind, or one deleted meanwhile, is left alone.
TEST_F(FetcherTest, OnlyAwsGroupsAreFetched) {
  LogCapture log;
  Source("web1");
  models::SourceGroupList list;
  list.Name = "listed";
  list.Sources = {"web1"};
  models::Dashboard d{0, "listed", models::kDashSourceGroup, {}};
  d.Graphs.MarkMade();
  ASSERT_FALSE(storage_->Queues().PostAndWait([=](dal::MainDB& db) { return db.CrossTable().CreateSourceGroupList(list, d); }));
  StartFetcher("http://127.0.0.1:1");
  ASSERT_TRUE(fetcher_->FetchOOB("listed"));
  ASSERT_TRUE(fetcher_->FetchOOB("deleted"));
  ASSERT_TRUE(fetcher_->FetchOOB("listed"));  // taken only after the first two ran
  EXPECT_EQ(Info("listed").LastFetchTS, 0u);
  EXPECT_EQ(StoredMembers("listed"), Members{"web1"});
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.rfind("aws: ", 0), std::string::npos) << line;
}

}  // namespace
