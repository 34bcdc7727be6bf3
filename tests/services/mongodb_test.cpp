// The MongoDB monitor against a fake server that speaks the wire protocol
// (hello over OP_QUERY, commands over OP_MSG) with answers that mix int32,
// int64, double and decimal128: standalone servers, primaries with members
// with and without optimes, members ahead and behind, databases without
// objects, failing commands, refused logins with credentials that the URI
// syntax would misread, and servers that never answer.
#include <gtest/gtest.h>

#include <map>

#include "models/services.h"
#include "scheduled_services.h"
#include "servers.h"
#include "services/client_libs.h"
#include "services/mongodb/mongodb.h"
#include "util/base64.h"
#include "util/json.h"

namespace {

using namespace std::chrono_literals;
using services_test::FakeMongo;

// Each counter is written in a different extended-JSON numeric form ($numberInt, $numberLong,
// plain double, $numberDecimal), so one collection shows that every form is read. The 9000000000
// request count does not fit in an int32. The want list in the first test expects the mem values
// multiplied by 1048576, so 512 becomes 536870912 and 0.5 becomes 524288.
const char* kServerStatus = R"({
  "asserts": {"regular": {"$numberInt": "1"}, "warning": {"$numberLong": "2"}, "msg": 3.0,
              "user": {"$numberDecimal": "4"}},
  "connections": {"current": {"$numberInt": "5"}},
  "globalLock": {"currentQueue": {"readers": {"$numberLong": "6"}, "writers": 7.5}},
  "network": {"numRequests": {"$numberLong": "9000000000"}},
  "opcounters": {"insert": 10, "query": {"$numberLong": "11"}, "update": 12.0, "delete": 13,
                 "getmore": 14, "command": 15},
  "mem": {"resident": {"$numberInt": "512"}, "virtual": {"$numberLong": "1024"}, "mapped": 0.5},
  "ok": 1.0})";

// What the fake answers, by command; dbstats by database.
struct Script {
  // The expected totals come from the dbstats answers, not from totalSize, which is 0 here. There
  // are 2 databases, 2+3 = 5 collections, 10+30 = 40 objects and 1000+3000 = 4000 bytes, so the
  // average is 4000/40 = 100.
  std::string databases = R"({"databases": [{"name": "admin"}, {"name": "app"}], "totalSize": 0, "ok": 1.0})";
  // A database that has no entry here gets a "no such database" error (code 26) from the handler.
  std::map<std::string, std::string> dbstats = {
      {"admin", R"({"collections": {"$numberInt": "2"}, "objects": {"$numberLong": "10"}, "dataSize": 1000.0, "ok": 1})"},
      {"app", R"({"collections": 3, "objects": 30.0, "dataSize": {"$numberLong": "3000"}, "ok": 1})"},
  };
  // By default replSetGetStatus fails, as it does on a standalone server. The first test still
  // expects success and 22 samples, so this failure only leaves out the lag samples.
  std::string rs = R"({"ok": 0.0, "errmsg": "not running with --replSet", "code": 76})";
  std::string serverStatus = kServerStatus;
  // Every SASL step is refused. Tests that connect with empty credentials still succeed, so empty
  // credentials never reach a login.
  std::string sasl = R"({"ok": 0.0, "errmsg": "Authentication failed.", "code": 18, "codeName": "AuthenticationFailed"})";
};

// The Script is captured by value, so the handler outlives the caller's Script. The third
// argument, the request document, is ignored. Both spellings of dbstats are accepted.
FakeMongo::Handler handler(const Script& s) {
  return [s](const std::string& db, const std::string& cmd, const std::string&) -> std::string {
    if (cmd == "serverStatus") return s.serverStatus;
    if (cmd == "listDatabases") return s.databases;
    if (cmd == "dbstats" || cmd == "dbStats") {
      auto it = s.dbstats.find(db);
      return it == s.dbstats.end() ? R"({"ok": 0.0, "errmsg": "no such database", "code": 26})" : it->second;
    }
    if (cmd == "replSetGetStatus") return s.rs;
    if (cmd == "saslStart" || cmd == "saslContinue") return s.sasl;
    return "";
  };
}

// Builds an extended-JSON $date holding milliseconds as $numberLong, the form used for optimeDate.
std::string date(std::int64_t ms) { return R"({"$date": {"$numberLong": ")" + std::to_string(ms) + "\"}}"; }

// Builds one replSetGetStatus member. A nullopt optime leaves out optimeDate altogether, which is
// the "no optime" case in the lag tests.
std::string member(const std::string& name, int state, bool self, std::optional<std::int64_t> optime) {
  std::string m = R"({"name": ")" + name + R"(", "state": )" + std::to_string(state) +
                  R"(, "self": )" + (self ? "true" : "false");
  if (optime) m += R"(, "optimeDate": )" + date(*optime);
  return m + "}";
}

// Joins the members with ", " into a set named rs0 whose answer has ok 1.0.
std::string rsStatus(const std::vector<std::string>& members) {
  std::string out = R"({"set": "rs0", "members": [)";
  for (std::size_t i = 0; i < members.size(); i++) out += (i ? ", " : "") + members[i];
  return out + R"(], "ok": 1.0})";
}

class MongoTest : public services_test::ScheduledServices {
 protected:
  // Runs once for the suite, before any Connect in these tests.
  static void SetUpTestSuite() { services::InitClientLibraries(); }

  // Connects to a fake answering with s, and collects once.
  std::pair<std::vector<models::Sample>, util::Error> collect(const Script& s, services::Graphs* graphs = nullptr) {
    // Each call replaces the previous fake, so Commands() and Documents() afterwards describe only
    // the last collection.
    fake_ = std::make_unique<FakeMongo>(handler(s));
    EXPECT_TRUE(fake_->Start());
    auto [m, err] = mongodb::Connect("127.0.0.1:" + std::to_string(fake_->Port()), "", "");
    // A failed connect returns no samples and the connect error, and the fake stays up.
    if (err) return {{}, err};
    auto out = m->CollectData();
    // Graphs are read after CollectData, so the lag graph can depend on the members found during
    // that collection.
    if (graphs) *graphs = m->GetGraphs("mongo").first;
    m->Close();
    return out;
  }
  // Keyed by metric name, so a repeated metric keeps only its last value.
  static std::map<std::string, double> byName(const std::vector<models::Sample>& samples) {
    std::map<std::string, double> out;
    for (const auto& s : samples) out[s.Metric] = s.Datapoint.Value;
    return out;
  }

  std::unique_ptr<FakeMongo> fake_;
};

TEST_F(MongoTest, StandaloneServerValuesOfEveryNumericType) {
  services::Graphs graphs;
  auto [samples, err] = collect(Script{}, &graphs);
  ASSERT_FALSE(err) << err.Message();
  // 17 values come from serverStatus and 5 from the database totals. There are no lag samples
  // because replSetGetStatus fails.
  ASSERT_EQ(samples.size(), 22u);
  const std::vector<std::pair<std::string, double>> want = {
      {"mongodb.asserts.regular", 1},
      {"mongodb.asserts.warning", 2},
      {"mongodb.asserts.msg", 3},
      {"mongodb.asserts.user", 4},
      {"mongodb.connections.current", 5},
      {"mongodb.locks.readers", 6},
      {"mongodb.locks.writers", 7.5},
      {"mongodb.network.requests", 9e9},
      {"mongodb.opcounters.insert", 10},
      {"mongodb.opcounters.query", 11},
      {"mongodb.opcounters.update", 12},
      {"mongodb.opcounters.delete", 13},
      {"mongodb.opcounters.getmore", 14},
      {"mongodb.opcounters.command", 15},
      {"mongodb.mem.resident", 536870912},
      {"mongodb.mem.virtual", 1073741824},
      {"mongodb.mem.mapped", 524288},
      {"mongodb.databases.count", 2},
      {"mongodb.collections.count", 5},
      {"mongodb.objects.count", 40},
      {"mongodb.objects.avgsize", 100},
      {"mongodb.datasize", 4000},
  };
  // The comparison is by position, so the order of the samples is part of what is tested. Every
  // sample must carry the timestamp of the first one.
  for (std::size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(samples[i].Metric, want[i].first) << i;
    EXPECT_EQ(samples[i].Datapoint.Value, want[i].second) << want[i].first;
    EXPECT_EQ(samples[i].Datapoint.Timestamp, samples[0].Datapoint.Timestamp);
  }
  ASSERT_EQ(graphs.size(), 9u);
  EXPECT_EQ(graphs[0].Name, "OpCounters");
  EXPECT_TRUE(graphs[0].NoNeg);
  EXPECT_EQ(graphs[5].Name, "Requests Per Second");
  EXPECT_EQ(graphs[5].GraphType, 1u);
  EXPECT_EQ(graphs[8].Name, "Average Object Size");
  // Every command went to the server's admin database, dbstats to each database.
  auto cmds = fake_->Commands();
  // The fake records each command as "database.command".
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "admin.serverStatus"), cmds.end());
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "app.dbstats"), cmds.end());
}

TEST_F(MongoTest, NoObjectsGiveAnAverageOfZero) {
  Script s;
  // "admin" has zero objects and "app" has no objects or dataSize fields at all. Missing fields
  // count as zero, and 0 objects give an average of 0.
  s.dbstats = {{"admin", R"({"collections": 0, "objects": 0, "dataSize": 0, "ok": 1})"},
               {"app", R"({"collections": 1, "ok": 1})"}};
  auto [samples, err] = collect(s);
  ASSERT_FALSE(err) << err.Message();
  auto m = byName(samples);
  EXPECT_EQ(m.at("mongodb.objects.avgsize"), 0);
  EXPECT_EQ(m.at("mongodb.objects.count"), 0);
}

TEST_F(MongoTest, ReplicaSetLags) {
  const std::int64_t t = 1700000000000;
  struct Case {
    std::string what;
    std::vector<std::string> members;
    std::vector<std::pair<std::string, double>> lags;
    std::size_t graphs;
  };
  // The expected lag is (primary optime - member optime) / 1000. For example, db2 at 1500 ms
  // behind gives 1.5. The answering member itself gets no lag. A single lag adds no graph, while
  // the four-member case adds a tenth graph.
  const Case cases[] = {
      {"primary with one other member: a lag but no graph",
       {member("db1:27017", 1, true, t), member("db2:27017", 2, false, t - 1500)},
       {{"mongodb.repl.lagseconds:db2", 1.5}},
       9},
      {"three others: ports, no optime, ahead",
       {member("db2:27017", 2, false, t - 2000), member("db1:27017", 1, true, t),
        member("db3:27018", 2, false, t - 250), member("db4:27017", 8, false, std::nullopt),
        member("db5:27017", 2, false, t + 3000)},
       {{"mongodb.repl.lagseconds:db2", 2},
        {"mongodb.repl.lagseconds:db3:27018", 0.25},
        {"mongodb.repl.lagseconds:db4", 9223372036.854775807},
        {"mongodb.repl.lagseconds:db5", -3}},
       10},
      {"the answering member is a secondary",
       {member("db1:27017", 1, false, t), member("db2:27017", 2, true, t - 1000)},
       {},
       9},
  };
  for (const auto& c : cases) {
    Script s;
    s.rs = rsStatus(c.members);
    services::Graphs graphs;
    auto [samples, err] = collect(s, &graphs);
    ASSERT_FALSE(err) << c.what << ": " << err.Message();
    // Lag samples come after the 22 base samples, in member order.
    ASSERT_EQ(samples.size(), 22 + c.lags.size()) << c.what;
    for (std::size_t i = 0; i < c.lags.size(); i++) {
      EXPECT_EQ(samples[22 + i].Metric, c.lags[i].first) << c.what;
      EXPECT_DOUBLE_EQ(samples[22 + i].Datapoint.Value, c.lags[i].second) << c.what;
    }
    ASSERT_EQ(graphs.size(), c.graphs) << c.what;
    if (c.graphs == 10) {
      EXPECT_EQ(graphs[9].Name, "Replication Lag");
      // The Replication Lag graph lists exactly the lag metrics, in the same order as the samples.
      ASSERT_EQ(graphs[9].Metrics.size(), c.lags.size());
      for (std::size_t i = 0; i < c.lags.size(); i++) EXPECT_EQ(graphs[9].Metrics[i].Metric, c.lags[i].first);
    }
  }
}

TEST_F(MongoTest, AFailingCommandFailsTheWholeCollection) {
  struct Case {
    std::string what;
    Script script;
    std::string error;
  };
  // Each case starts from the default Script and changes one answer below. Any single failing
  // command must fail the collection, with the server's errmsg in the error.
  Case cases[] = {{"serverStatus", {}, "unauthorized"}, {"listDatabases", {}, "not allowed"},
                  {"one dbstats", {}, "no such database"}};
  cases[0].script.serverStatus = R"({"ok": 0, "errmsg": "unauthorized", "code": 13})";
  cases[1].script.databases = R"({"ok": 0, "errmsg": "not allowed", "code": 13})";
  // With "app" removed, its dbstats gets the handler's code-26 answer, while "admin" still
  // succeeds.
  cases[2].script.dbstats.erase("app");
  for (const auto& c : cases) {
    auto [samples, err] = collect(c.script);
    ASSERT_TRUE(err) << c.what;
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << c.what << ": " << err.Message();
  }
}

TEST_F(MongoTest, CredentialsAreValuesNotUriText) {
  // Characters that would end the user-info, start a path or add options if
  // the credentials were pasted into the URI.
  const std::string user = "ad@min:/?x=", pass = "p@ss:w/rd?authSource=evil&";
  // The default Script refuses every SASL step, so Connect must fail at the login.
  fake_ = std::make_unique<FakeMongo>(handler(Script{}));
  ASSERT_TRUE(fake_->Start());
  auto [m, err] = mongodb::Connect("127.0.0.1:" + std::to_string(fake_->Port()), user, pass);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Authentication failed"), std::string::npos) << err.Message();
  // The error must not echo the password.
  EXPECT_EQ(err.Message().find(pass), std::string::npos);
  // The login reached this server, for the admin database, with the whole user name.
  bool saw = false;
  auto docs = fake_->Documents();
  auto cmds = fake_->Commands();
  // Documents() and Commands() are read by the same index, so entry i of each belongs to the same
  // request.
  for (std::size_t i = 0; i < docs.size(); i++) {
    if (cmds[i] != "admin.saslStart") continue;
    // 12 is the length of the text `"base64" : "` that is searched for, so at then points at the
    // first character of the payload.
    auto at = docs[i].find("\"base64\" : \"");
    ASSERT_NE(at, std::string::npos) << docs[i];
    at += 12;
    std::string payload;
    // Base64Decode gives a false value on success here, and the decoded SCRAM client-first message
    // lands in payload.
    ASSERT_FALSE(util::Base64Decode(docs[i].substr(at, docs[i].find('"', at) - at), &payload));
    // The user name must arrive whole: '@', ':', '/' and '?' unchanged and only '=' escaped,
    // followed by the ',' that ends the field.
    EXPECT_NE(payload.find("n=ad@min:/?x=3D,"), std::string::npos) << payload;  // SCRAM writes '=' as =3D
    saw = true;
  }
  EXPECT_TRUE(saw) << "no saslStart";
  // Each address here must give an error: one with a comma, one with a slash, one with an at sign,
  // one with a query and the empty string.
  for (const char* bad : {"a,b", "h/x", "u@h", "h?o=1", ""}) {
    auto [none, berr] = mongodb::Connect(bad, "", "");
    EXPECT_TRUE(berr) << bad;
  }
}

TEST_F(MongoTest, ServersThatNeverAnswerEndAtTheLimit) {
  // The listener accepts TCP connections but never sends a byte, so the hello never gets an
  // answer.
  services_test::FakeHttpServer silent([](const services_test::FakeRequest&) { return services_test::FakeReply::Hang(); });
  ASSERT_TRUE(silent.StartTcp());
  auto start = std::chrono::steady_clock::now();
  auto [m, err] = mongodb::Connect("127.0.0.1:" + std::to_string(silent.Port()), "", "");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  // The connect must give up somewhere between 4 and 12 seconds, not at once and not never.
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 12s) << err.Message();

  // Hello answered, serverStatus never: the socket limit ends the collection.
  Script s;
  s.serverStatus = "hang";
  fake_ = std::make_unique<FakeMongo>(handler(s));
  ASSERT_TRUE(fake_->Start());
  auto [m2, err2] = mongodb::Connect("127.0.0.1:" + std::to_string(fake_->Port()), "", "");
  ASSERT_FALSE(err2) << err2.Message();
  // The clock starts after Connect, so only the wait inside CollectData is measured.
  start = std::chrono::steady_clock::now();
  auto [samples, cerr] = m2->CollectData();
  took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(cerr);
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 12s) << cerr.Message();
}

TEST_F(MongoTest, TwoCyclesThroughTheScheduler) {
  const std::int64_t t = 1700000000000;
  Script rs;
  rs.rs = rsStatus({member("db1:27017", 1, true, t), member("db2:27017", 2, false, t - 1000),
                    member("db3:27017", 2, false, t - 4000)});
  // mongo-badauth below points at the same standalone fake, so only its credentials differ.
  FakeMongo standalone(handler(Script{})), primary(handler(rs));
  ASSERT_TRUE(standalone.Start());
  ASSERT_TRUE(primary.Start());
  // Encodes the config as JSON, the way the scheduler is given it.
  auto cfg = [](int port, const std::string& user, const std::string& pass) {
    models::ServiceConfig_MongoDB c;
    c.Address = "127.0.0.1:" + std::to_string(port);
    c.Username = user;
    c.Password = pass;
    std::string text;
    EXPECT_FALSE(util::json::Encode(c, &text));
    return text;
  };
  Add("mongo", models::kServiceMongoDB, cfg(standalone.Port(), "", ""));
  Add("mongo-rs", models::kServiceMongoDB, cfg(primary.Port(), "", ""));
  Add("mongo-badauth", models::kServiceMongoDB, cfg(standalone.Port(), "watcher", "hunter22"));
  Cycles(2);

  auto list = Services();
  EXPECT_EQ(list["mongo"].LastFetchLog, "");
  EXPECT_EQ(list["mongo-rs"].LastFetchLog, "");
  EXPECT_NE(list["mongo-badauth"].LastFetchLog.find("Authentication failed"), std::string::npos)
      << list["mongo-badauth"].LastFetchLog;
  // The fetch log may report the refusal but must not contain the password.
  EXPECT_EQ(list["mongo-badauth"].LastFetchLog.find("hunter22"), std::string::npos);
  EXPECT_EQ(DashGraphs("mongo").size(), 9u);
  auto graphs = DashGraphs("mongo-rs");
  ASSERT_EQ(graphs.size(), 10u);
  EXPECT_EQ(graphs.back(), "Replication Lag");
  auto metrics = Metrics("mongo-rs");
  // 22 base samples plus the two lags for db2 and db3.
  EXPECT_EQ(metrics.size(), 24u);
  EXPECT_NE(std::find(metrics.begin(), metrics.end(), "mongodb.repl.lagseconds:db3"), metrics.end());
}

TEST(MongoValues, LagArithmetic) {
  // LagMetric drops only the ":27017" suffix. Any other port is kept, and a name without a port is
  // left as it is.
  EXPECT_EQ(mongodb::LagMetric("db2:27017"), "mongodb.repl.lagseconds:db2");
  EXPECT_EQ(mongodb::LagMetric("db2:27018"), "mongodb.repl.lagseconds:db2:27018");
  EXPECT_EQ(mongodb::LagMetric("db2"), "mongodb.repl.lagseconds:db2");
  // The result is (first - second) / 1000, for example (5000 - 1500) / 1000 = 3.5. Swapping the
  // arguments negates it.
  EXPECT_DOUBLE_EQ(mongodb::LagSeconds(5000, 1500), 3.5);
  EXPECT_DOUBLE_EQ(mongodb::LagSeconds(1500, 5000), -3.5);
  EXPECT_DOUBLE_EQ(mongodb::LagSeconds(1700000000000, mongodb::kEarliestMs), 9223372036.854775807);
  EXPECT_DOUBLE_EQ(mongodb::LagSeconds(mongodb::kEarliestMs, 1700000000000), -9223372036.854775808);
}

}  // namespace
