// The MySQL monitor against a real MariaDB 10.11 primary and its replica,
// shared by every test of this binary: exact commit counts, the master and
// replica sides, the scheduler's dashboards and fetch logs, refused logins,
// and the time limits (a listener that never answers, a server that stops
// answering in the middle of a collection).
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <set>

#include "models/services.h"
#include "../common/wait.h"
#include "scheduled_services.h"
#include "servers.h"
#include "services/client_libs.h"
#include "services/mysql/mysql.h"
#include "services/tcp_conn.h"
#include "util/json.h"
#include "util/log.h"

namespace {

using namespace std::chrono_literals;
using services_test::MariaDB;

// The password holds a single quote, a backslash, a double quote and '@'. The CREATE USER below
// spells it as an escaped SQL literal that decodes to this same text.
const std::string kPass = "k'pw\\\"@x";

// A failed collection is reported but still returns whatever samples came back. Callers read
// metrics with operator[], so an absent metric reads as 0.
std::map<std::string, double> collect(services::serviceImpl& m) {
  auto [samples, e] = m.CollectData();
  EXPECT_FALSE(e) << e.Message();
  std::map<std::string, double> out;
  for (const auto& s : samples) out[s.Metric] = s.Datapoint.Value;
  return out;
}

std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

// Encodes the config as JSON, the form the scheduler stores for a MySQL service.
std::string config(int port, const std::string& user, const std::string& pass) {
  models::ServiceConfig_MySQL c;
  c.Address = addr(port);
  c.Username = user;
  c.Password = pass;
  std::string text;
  EXPECT_FALSE(util::json::Encode(c, &text));
  return text;
}

class MySQLTest : public services_test::ScheduledServices {
 protected:
  // The servers are started once for the binary. Failures are kept in setup_error_ instead of
  // asserted, so each test reports them from SetUp.
  static void SetUpTestSuite() {
    services::InitClientLibraries();
    primary_ = new MariaDB;
    replica_ = new MariaDB;
    if (!primary_->Start(1)) {
      setup_error_ = primary_->Error();
      return;
    }
    // The replica replicates from the primary before any users or tables are made, so they reach
    // it through replication.
    if (!replica_->Start(2) || !replica_->ReplicateFrom(*primary_)) {
      setup_error_ = replica_->Error();
      return;
    }
    std::string err;
    // Made on the primary after replication began, so the replica has them too.
    primary_->Sql("CREATE USER korvane@'127.0.0.1' IDENTIFIED BY '" + std::string("k\\'pw\\\\\"@x") +
                      "'; GRANT ALL ON *.* TO korvane@'127.0.0.1'; "
                      "CREATE USER nobody@'127.0.0.1' IDENTIFIED BY 'npw'; "
                      "CREATE DATABASE app; CREATE TABLE app.t (id INT) ENGINE=InnoDB",
                  &err);
    if (!err.empty()) {
      setup_error_ = err;
      return;
    }
    // Polls until the "nobody" user shows up on the replica. If it never does, the error includes
    // the replica's SHOW SLAVE STATUS.
    if (korvane_test::WaitUntil([] { return replica_->Sql("SELECT COUNT(*) FROM mysql.user WHERE User = 'nobody'") == "1"; })) {
      return;
    }
    setup_error_ = "the replica never caught up: " + replica_->Sql("SHOW SLAVE STATUS\\G");
  }
  static void TearDownTestSuite() {
    delete replica_;
    delete primary_;
  }
  // The assertion aborts the test before the base SetUp when the shared servers failed to start.
  void SetUp() override {
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    services_test::ScheduledServices::SetUp();
  }
  // The default user and password are the privileged user made in SetUpTestSuite. A failed connect
  // is recorded as a failure and returns a null pointer.
  static std::unique_ptr<mysql::Connection> connect(int port, const std::string& user = "korvane",
                                                    const std::string& pass = kPass) {
    auto [m, err] = mysql::Connect(addr(port), user, pass);
    EXPECT_FALSE(err) << err.Message();
    return std::move(m);
  }

  static MariaDB* primary_;
  static MariaDB* replica_;
  static std::string setup_error_;
};
MariaDB* MySQLTest::primary_ = nullptr;
MariaDB* MySQLTest::replica_ = nullptr;
std::string MySQLTest::setup_error_;

TEST_F(MySQLTest, SevenCommitsRaiseTheCommitCounterBySeven) {
  auto m = connect(primary_->Port());
  ASSERT_TRUE(m);
  // The connection is closed before the transactions run, and a new one collects afterwards. The
  // counters are compared as differences because other tests use the same server.
  auto before = collect(*m);
  m->Close();
  std::string txs;
  for (int i = 0; i < 7; i++) txs += "BEGIN; INSERT INTO app.t VALUES (" + std::to_string(i) + "); COMMIT; ";
  // The single rollback must raise the rollback counter by exactly 1 without touching the commit
  // count.
  txs += "BEGIN; INSERT INTO app.t VALUES (99); ROLLBACK;";
  std::string err;
  primary_->Sql(txs, &err);
  ASSERT_EQ(err, "");
  m = connect(primary_->Port());
  auto after = collect(*m);
  EXPECT_EQ(after["mysql.sql.commit"] - before["mysql.sql.commit"], 7);
  EXPECT_EQ(after["mysql.sql.rollback"] - before["mysql.sql.rollback"], 1);
  EXPECT_GT(after["mysql.sql.statements"], before["mysql.sql.statements"]);
  EXPECT_GT(after["mysql.query-latency"], 0);
  // At least two connections exist: this test's own and the replica's replication connection.
  EXPECT_GE(after["mysql.connections.sleeping"] + after["mysql.connections.running"], 2) << "ours and the replica's";
  EXPECT_EQ(after["mysql.repl.master.active-slaves"], 1);
  EXPECT_FALSE(after.count("mysql.repl.slave.lag"));
  EXPECT_EQ(after.size(), 16u);  // 13 status values, sleeping, latency, active replicas
}

TEST_F(MySQLTest, ReplicaReportsItsThreadsAndLag) {
  auto m = connect(replica_->Port());
  ASSERT_TRUE(m);
  auto s = collect(*m);
  // On the replica both replication threads must be running and the lag must be under 60 seconds.
  EXPECT_EQ(s["mysql.repl.slave.io-threads"], 1);
  EXPECT_EQ(s["mysql.repl.slave.sql-threads"], 1);
  ASSERT_TRUE(s.count("mysql.repl.slave.lag"));
  EXPECT_LT(s["mysql.repl.slave.lag"], 60);
  auto [graphs, err] = m->GetGraphs("r");
  std::vector<std::string> titles;
  for (const auto& g : graphs) titles.push_back(g.Name);
  // The lag graph is last and its title names the host. A replica gets no Active Slave Count
  // graph.
  EXPECT_EQ(titles.back(), "Replication Lag (127.0.0.1)");
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "Active Slave Count"), 0);
}

TEST_F(MySQLTest, TwoCyclesThroughTheScheduler) {
  Add("my-primary", models::kServiceMySQL, config(primary_->Port(), "korvane", kPass));
  Add("my-replica", models::kServiceMySQL, config(replica_->Port(), "korvane", kPass));
  // Same server and user as my-primary, with a wrong password.
  Add("my-badpass", models::kServiceMySQL, config(primary_->Port(), "korvane", "wrong" + kPass));
  // The address has no port, so this service fails before any connection, with the message checked
  // below.
  Add("my-noport", models::kServiceMySQL, R"({"address":"db1","user":"u","pass":"p"})");
  Cycles(2);

  auto list = Services();
  EXPECT_EQ(list["my-primary"].LastFetchLog, "");
  EXPECT_EQ(list["my-replica"].LastFetchLog, "");
  const std::string& bad = list["my-badpass"].LastFetchLog;
  EXPECT_NE(bad.find("Access denied for user 'korvane'@'127.0.0.1'"), std::string::npos) << bad;
  // The fetch log names the user but must not contain any of the password.
  EXPECT_EQ(bad.find("k'pw"), std::string::npos) << bad;
  EXPECT_EQ(list["my-noport"].LastFetchLog, "address db1: missing port in address");

  // The eight graphs both sides share, in dashboard order. The primary adds one graph and the
  // replica adds two.
  const std::vector<std::string> common = {"SQL: Transactions per Second", "SQL: Statements per Second",
                                           "Table Lock Contention", "Temporary Tables", "Query Cache",
                                           "Query Latency", "Open Connections", "Connection Issues"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> g = common;
    g.insert(g.end(), extra.begin(), extra.end());
    return g;
  };
  EXPECT_EQ(DashGraphs("my-primary"), with({"Active Slave Count"}));
  EXPECT_EQ(DashGraphs("my-replica"), with({"Slave Threads", "Replication Lag (127.0.0.1)"}));
  auto pm = Metrics("my-primary"), rm = Metrics("my-replica");
  std::set<std::string> primary(pm.begin(), pm.end()), replica(rm.begin(), rm.end());
  EXPECT_EQ(primary.size(), 16u);
  EXPECT_FALSE(primary.count("mysql.repl.slave.lag"));
  EXPECT_TRUE(replica.count("mysql.repl.slave.lag"));
  EXPECT_TRUE(replica.count("mysql.repl.master.active-slaves")) << "a replica's process list is read too";
  // 16 as on the primary, plus the replica's two thread counts and its lag.
  EXPECT_EQ(replica.size(), 19u);
}

// The service form's ":port" for this machine: the server listens on
// 127.0.0.1 only, while the resolver names ::1 first.
TEST_F(MySQLTest, AnEmptyHostReachesAServerOnTheIPv4Loopback) {
  // The host part is empty, so only the port is given.
  const std::string address = ":" + std::to_string(primary_->Port());
  auto [m, err] = mysql::Connect(address, "korvane", kPass);
  ASSERT_FALSE(err) << address << ": " << err.Message();
  ASSERT_TRUE(m);
  EXPECT_GT(collect(*m)["mysql.sql.statements"], 0);

  // And through the scheduler, as the service form stores it.
  models::ServiceConfig_MySQL c;
  c.Address = address;
  c.Username = "korvane";
  c.Password = kPass;
  std::string config;
  ASSERT_FALSE(util::json::Encode(c, &config));
  Add("my-local", models::kServiceMySQL, config);
  Cycles(1);
  EXPECT_EQ(Services()["my-local"].LastFetchLog, "");
}

TEST_F(MySQLTest, AUserWithoutRightsGetsNoReplicaSide) {
  util::log::StartCapture();
  auto m = connect(replica_->Port(), "nobody", "npw");
  ASSERT_TRUE(m);
  // Debug is turned on before collecting so the failed SHOW SLAVE STATUS is logged and captured.
  m->SetDebug(true);
  auto s = collect(*m);
  auto lines = util::log::Captured();
  util::log::StopCapture();
  EXPECT_FALSE(s.count("mysql.repl.slave.lag"));
  EXPECT_EQ(s["mysql.repl.master.active-slaves"], 0) << "only its own threads are visible";
  bool logged = false;
  // rfind with position 0 is a prefix test: the failure line must start with this text.
  for (const auto& l : lines) logged |= l.rfind("mysql: show slave status query failed: ", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST_F(MySQLTest, AServerThatStopsAnsweringEndsTheCollectionAtItsLimit) {
  auto m = connect(primary_->Port());
  ASSERT_TRUE(m);
  // The server's pid is read from the pid file in its data directory, and the process is then
  // stopped.
  const pid_t pid = static_cast<pid_t>(std::atol(services_test::ReadFile(primary_->Dir() + "/mysqld.pid").c_str()));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(services_test::FreezeProcess(pid));
  const auto start = std::chrono::steady_clock::now();
  auto [samples, err] = m->CollectData();
  const auto took = std::chrono::steady_clock::now() - start;
  // Something else may resume a stopped process (a SIGCONT): the failure
  // then says whether the server was still stopped.
  const std::string states = services_test::ThreadStates(pid);
  ::kill(pid, SIGCONT);
  ASSERT_TRUE(err) << "collected from the stopped server in "
                   << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                   << " ms; the states of its threads now: " << states;
  // The collection must end between 4 and 16 seconds.
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 16s) << "read time-out";
}

TEST(MySQLLimits, AListenerThatNeverAnswersEndsAtTheConnectLimit) {
  // Not a fixture test, so the client libraries are set up here.
  services::InitClientLibraries();
  services_test::FakeHttpServer silent([](const services_test::FakeRequest&) { return services_test::FakeReply::Hang(); });
  ASSERT_TRUE(silent.StartTcp());
  const auto start = std::chrono::steady_clock::now();
  auto [m, err] = mysql::Connect(addr(silent.Port()), "u", "secret-pw");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  // A failed connect must not put the password in its message.
  EXPECT_EQ(err.Message().find("secret-pw"), std::string::npos) << err.Message();
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 16s) << err.Message();
}

TEST(MySQLValues, StatusValuesAndAddresses) {
  // Only whole integers parse. "OFF" and "1.5" both give 0.
  EXPECT_EQ(mysql::toInt("12"), 12);
  EXPECT_EQ(mysql::toInt("-3"), -3);
  EXPECT_EQ(mysql::toInt("OFF"), 0);
  EXPECT_EQ(mysql::toInt("1.5"), 0);
  // 13 status variables, the 13 counted in the commit test's 16 metrics.
  EXPECT_EQ(mysql::StatusVariables().size(), 13u);
  auto [m, err] = mysql::Connect("db1", "u", "p");
  EXPECT_EQ(err.Message(), "address db1: missing port in address");

  // An empty host is either loopback address, tried in turn.
  std::vector<services::TcpEndpoint> endpoints;
  // ResolveTcp gives a false value on success. For ":3306" it must give both loopback hosts, each
  // with port 3306.
  ASSERT_FALSE(services::ResolveTcp(":3306", &endpoints));
  std::set<std::string> hosts;
  for (const auto& ep : endpoints) {
    hosts.insert(ep.Host());
    EXPECT_EQ(ep.Port(), 3306u) << ep.Host();
  }
  EXPECT_EQ(hosts, (std::set<std::string>{"127.0.0.1", "::1"}));
}

}  // namespace
