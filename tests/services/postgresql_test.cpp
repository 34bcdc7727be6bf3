// The PostgreSQL monitor against a real PostgreSQL 15 primary (WAL archiving
// on) with a streaming standby made by pg_basebackup (archiving off), shared
// by every test of this binary; a superuser and a plain user whose password
// holds a quote, a backslash and " host=evil". Also the connection string's
// quoting, the address rules, and a server that never answers.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <map>
#include <set>

#include "models/services.h"
#include "services/postgresql/postgresql.h"
#include "../common/wait.h"
#include "scheduled_services.h"
#include "servers.h"
#include "util/json.h"
#include "util/log.h"

namespace {

using namespace std::chrono_literals;
using services_test::PostgreSQL;

// Password of the superuser role created in SetUpTestSuite.
const std::string kSuperPass = "s3cret";
// A quote, a backslash and text that would add parameters if pasted unquoted.
const std::string kOddPass = "pa'ss\\word\" host=evil dbname='template1";

// Runs one collection and keys its samples by metric. An error fails the test, but whatever
// samples came back are still returned.
std::map<std::string, double> collect(services::serviceImpl& m) {
  auto [samples, e] = m.CollectData();
  EXPECT_FALSE(e) << e.Message();
  std::map<std::string, double> out;
  for (const auto& s : samples) out[s.Metric] = s.Datapoint.Value;
  return out;
}

std::string config(int port, const std::string& user, const std::string& pass) {
  models::ServiceConfig_PostgreSQL c;
  c.Address = "127.0.0.1:" + std::to_string(port);
  c.Username = user;
  c.Password = pass;
  c.Database = "postgres";
  std::string text;
  EXPECT_FALSE(util::json::Encode(c, &text));
  return text;
}

// One primary and one standby are started once and shared by every test in the suite.
class PostgreSQLTest : public services_test::ScheduledServices {
 protected:
  // Steps run in order: start the primary, create the roles and table, start the standby from it,
  // then wait for streaming. A failing step stores its message and returns, and SetUp then fails
  // every test with it.
  static void SetUpTestSuite() {
    primary_ = new PostgreSQL;
    standby_ = new PostgreSQL;
    if (!primary_->StartPrimary("archive_mode = on\narchive_command = '/bin/true'\nwal_level = replica\n")) {
      setup_error_ = primary_->Error();
      return;
    }
    std::string err;
    // The plain user's password sits between $pw$ dollar quotes, so its quote and backslash reach
    // the server unchanged.
    primary_->Sql("CREATE ROLE korvane LOGIN SUPERUSER PASSWORD '" + kSuperPass +
                      "'; CREATE ROLE watcher LOGIN PASSWORD $pw$" + kOddPass +
                      "$pw$; CREATE TABLE items (id serial, v text)",
                  &err);
    if (!err.empty()) {
      setup_error_ = err;
      return;
    }
    if (!standby_->StartStandby(*primary_, "hot_standby = on\narchive_mode = off\n")) {
      setup_error_ = standby_->Error();
      return;
    }
    // Wait until the standby streams and has replayed something: until
    // then its replay position is null, and so is its lag.
    if (korvane_test::WaitUntil([] {
          return primary_->Sql("SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming' "
                               "AND replay_lsn IS NOT NULL") == "1";
        })) {
      return;
    }
    setup_error_ = "the standby never streamed";
  }
  // The standby is deleted first, before the primary it streams from.
  static void TearDownTestSuite() {
    delete standby_;
    delete primary_;
  }
  void SetUp() override {
    // Fails before the base SetUp runs when the shared pair never came up.
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    services_test::ScheduledServices::SetUp();
  }

  static PostgreSQL* primary_;
  static PostgreSQL* standby_;
  static std::string setup_error_;
};
PostgreSQL* PostgreSQLTest::primary_ = nullptr;
PostgreSQL* PostgreSQLTest::standby_ = nullptr;
std::string PostgreSQLTest::setup_error_;

// ---- connection string and address ----

TEST(PostgreSQLConnString, AddressesAndQuoting) {
  struct Case {
    std::string address;
    std::string host;
    int port;
  };
  // The port falls back to 5432 when it is missing, empty, 0 or not a number. Brackets are
  // stripped from an IPv6 host.
  const Case cases[] = {
      {"10.0.0.5:5433", "10.0.0.5", 5433}, {"10.0.0.5", "10.0.0.5", 5432}, {"10.0.0.5:", "10.0.0.5", 5432},
      {"10.0.0.5:0", "10.0.0.5", 5432},    {"10.0.0.5:x", "10.0.0.5", 5432}, {"[::1]:5433", "::1", 5433},
  };
  for (const auto& c : cases) {
    auto hp = postgresql::ParseAddress(c.address);
    EXPECT_EQ(hp.host, c.host) << c.address;
    EXPECT_EQ(hp.port, c.port) << c.address;
  }
  // Every value is quoted. sslmode follows the bool, connect_timeout is fixed at 5, and
  // statement_timeout is set at 5000 ms through options. dbname is added only when it is not
  // empty.
  EXPECT_EQ(postgresql::ConnString("db1:5433", "u", "p", false, ""),
            "host='db1' port=5433 user='u' password='p' sslmode=disable connect_timeout=5 "
            "options='-c statement_timeout=5000'");
  EXPECT_EQ(postgresql::ConnString("db1", "u", "p", true, "app"),
            "host='db1' port=5432 user='u' password='p' sslmode=require connect_timeout=5 "
            "options='-c statement_timeout=5000' dbname='app'");
  // The quote and the backslash are each escaped with a backslash inside single quotes, so "
  // host=evil" stays part of the value.
  EXPECT_EQ(postgresql::QuoteValue("a'b\\c host=evil"), "'a\\'b\\\\c host=evil'");
}

// ---- the real pair ----

TEST_F(PostgreSQLTest, PrimaryCountsInsertsAndSeesItsStandby) {
  // The before snapshot uses its own connection, closed before the inserts.
  auto [before_m, err] = postgresql::Connect("127.0.0.1:" + std::to_string(primary_->Port()), "korvane", kSuperPass,
                                             false, "postgres");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_GE(before_m->Version(), 150000);
  auto before = collect(*before_m);
  before_m->Close();
  std::string inserts;
  for (int i = 0; i < 10; i++) inserts += "INSERT INTO items (v) VALUES ('x" + std::to_string(i) + "');";
  primary_->Sql(inserts);
  auto [m, err2] = postgresql::Connect("127.0.0.1:" + std::to_string(primary_->Port()), "korvane", kSuperPass, false,
                                       "postgres");
  ASSERT_FALSE(err2) << err2.Message();
  auto after = collect(*m);
  // Lower bounds only: other activity on the shared server may add to the counters.
  EXPECT_GE(after["pg.rows.created"] - before["pg.rows.created"], 10);
  EXPECT_GE(after["pg.sql.commit"] - before["pg.sql.commit"], 1);
  EXPECT_GT(after["pg.dbsize"], 1e6);
  EXPECT_GT(after["pg.query-latency"], 0);
  EXPECT_LT(after["pg.query-latency"], 5000);
  EXPECT_GE(after["pg.process.active"], 1) << "our own statement is active";
  EXPECT_TRUE(after.count("pg.archiving.success"));
  EXPECT_TRUE(after.count("pg.checkpoints.timed"));
  // Per-standby metrics are named by the standby's client address.
  ASSERT_TRUE(after.count("pg.repl.lagbytes:127.0.0.1"));
  EXPECT_GE(after["pg.repl.lagbytes:127.0.0.1"], 0);
  EXPECT_FALSE(after.count("pg.repl.lagseconds"));
}

// Every counter the monitor stores is the server's own: the column of the
// statistics view it stands for. The counters only grow, so the stored value
// lies between the column read just before the collection and just after
// it. The work before makes the counters of one view differ from each other
// by far (cache hits and blocks read, commits and rollbacks, rows created,
// updated and deleted, timed and requested checkpoints, archived and failed
// WAL files), so a metric filled from a neighbouring column falls outside.
TEST_F(PostgreSQLTest, EveryCounterIsTheColumnOfItsView) {
  std::string err;
  // The amounts keep each counter apart from its neighbours: 300 inserts, 40 updates, 7 deletes, 3
  // rollbacks, two checkpoints and one WAL switch.
  for (const char* sql : {
           "CREATE TABLE churn (id int, v text)",
           "INSERT INTO churn SELECT g, 'x' FROM generate_series(1, 300) g",
           "UPDATE churn SET v = 'y' WHERE id <= 40",
           "DELETE FROM churn WHERE id <= 7",
           "BEGIN; INSERT INTO churn VALUES (0, 'gone'); ROLLBACK",
           "BEGIN; INSERT INTO churn VALUES (0, 'gone'); ROLLBACK",
           "BEGIN; INSERT INTO churn VALUES (0, 'gone'); ROLLBACK",
           // A sort larger than work_mem writes a temporary file.
           "SET work_mem = '64kB'; SELECT count(*) FROM (SELECT g FROM generate_series(1, 200000) g ORDER BY g DESC) s",
           "CHECKPOINT",
           "CHECKPOINT",
           "SELECT pg_switch_wal()",
       }) {
    // Errors are reported through err; an empty string means the statement ran.
    primary_->Sql(sql, &err);
    ASSERT_EQ(err, "") << sql;
  }
  // The archiver copies the switched WAL file on its own time.
  ASSERT_TRUE(korvane_test::WaitUntil([] { return primary_->Sql("SELECT archived_count > 0 FROM pg_stat_archiver") == "t"; }));

  // The metric, and its column in the query below.
  const std::vector<std::string> kColumns = {
      "pg.sql.commit",  "pg.sql.rollback", "pg.bc.misses",         "pg.bc.hits",
      "pg.rows.created", "pg.rows.updated", "pg.rows.deleted",      "pg.tempfiles",
      "pg.dbsize",       "pg.checkpoints.timed", "pg.checkpoints.requested", "pg.archiving.success",
      "pg.archiving.failed",
  };
  // Reads every column in one row, split on '|', in the same order as kColumns.
  auto columns = [&] {
    const std::string row = primary_->Sql(
        "SELECT d.*, b.checkpoints_timed, b.checkpoints_req, a.archived_count, a.failed_count FROM "
        "(SELECT SUM(xact_commit), SUM(xact_rollback), SUM(blks_read), SUM(blks_hit), SUM(tup_inserted), "
        "SUM(tup_updated), SUM(tup_deleted), SUM(temp_files), SUM(pg_database_size(datname)) "
        "FROM pg_stat_database) d, pg_stat_bgwriter b, pg_stat_archiver a");
    std::vector<double> v;
    for (std::string_view rest = row; !rest.empty();) {
      const std::size_t bar = rest.find('|');
      v.push_back(std::stod(std::string(rest.substr(0, bar))));
      // The last field has no bar after it, which ends the loop.
      rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    }
    EXPECT_EQ(v.size(), kColumns.size()) << row;
    // Keeps the index loop below in bounds even when the row had a different field count.
    v.resize(kColumns.size());
    return v;
  };

  const std::vector<double> before = columns();
  auto [m, cerr] = postgresql::Connect("127.0.0.1:" + std::to_string(primary_->Port()), "korvane", kSuperPass, false,
                                       "postgres");
  ASSERT_FALSE(cerr) << cerr.Message();
  const auto stored = collect(*m);
  m->Close();
  const std::vector<double> after = columns();

  for (std::size_t i = 0; i < kColumns.size(); i++) {
    const std::string& metric = kColumns[i];
    ASSERT_TRUE(stored.count(metric)) << metric << " not collected";
    // Using min and max makes the bounds hold whichever of the two reads is larger.
    const double low = std::min(before[i], after[i]), high = std::max(before[i], after[i]);
    EXPECT_GE(stored.at(metric), low) << metric << ": its column read " << before[i] << " before, " << after[i]
                                      << " after";
    EXPECT_LE(stored.at(metric), high) << metric << ": its column read " << before[i] << " before, " << after[i]
                                       << " after";
  }
}

TEST_F(PostgreSQLTest, TwoCyclesThroughTheScheduler) {
  // Superuser monitors on the primary and the standby, the plain user with the odd password, and a
  // wrong password.
  Add("pg-primary", models::kServicePostgreSQL, config(primary_->Port(), "korvane", kSuperPass));
  Add("pg-standby", models::kServicePostgreSQL, config(standby_->Port(), "korvane", kSuperPass));
  Add("pg-plain", models::kServicePostgreSQL, config(primary_->Port(), "watcher", kOddPass));
  Add("pg-badpass", models::kServicePostgreSQL, config(primary_->Port(), "korvane", "not-" + kSuperPass));
  Cycles(2);

  auto list = Services();
  for (const char* ok : {"pg-primary", "pg-standby", "pg-plain"}) {
    // An empty fetch log with a set timestamp means collection succeeded.
    EXPECT_EQ(list[ok].LastFetchLog, "") << ok;
    EXPECT_NE(list[ok].LastFetchTS, 0u) << ok;
  }
  const std::string& bad = list["pg-badpass"].LastFetchLog;
  EXPECT_NE(bad.find("password authentication failed for user \"korvane\""), std::string::npos) << bad;
  // kSuperPass is a substring of the wrong password too, so this keeps both out of the error text.
  EXPECT_EQ(bad.find(kSuperPass), std::string::npos) << bad;

  const std::vector<std::string> common = {"SQL: Transactions per Second", "SQL: Modifications", "Block Cache",
                                           "Processes: Waiting", "Process: Activity", "Total Database Size",
                                           "Query Latency", "Checkpoints"};
  // Builds the expected list: the common graphs, then the extras, then Temporary Files last.
  // Vectors are compared in order.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> g = common;
    g.insert(g.end(), extra.begin(), extra.end());
    g.push_back("Temporary Files");
    return g;
  };
  // The primary archives and feeds one standby; the standby shows its delay;
  // the plain user sees the standby without its positions: no lag graph.
  EXPECT_EQ(DashGraphs("pg-primary"), with({"WAL Archiving", "Replication Lag (127.0.0.1)"}));
  EXPECT_EQ(DashGraphs("pg-standby"), with({"Replication Lag (seconds)"}));
  EXPECT_EQ(DashGraphs("pg-plain"), with({"WAL Archiving"}));

  auto metrics = [&](const std::string& s) {
    auto m = Metrics(s);
    return std::set<std::string>(m.begin(), m.end());
  };
  auto primary = metrics("pg-primary"), standby = metrics("pg-standby"), plain = metrics("pg-plain");
  EXPECT_TRUE(primary.count("pg.repl.lagbytes:127.0.0.1"));
  EXPECT_FALSE(primary.count("pg.repl.lagseconds"));
  EXPECT_TRUE(standby.count("pg.repl.lagseconds"));
  EXPECT_FALSE(standby.count("pg.archiving.success"));
  EXPECT_FALSE(plain.count("pg.repl.lagbytes:127.0.0.1"));
  EXPECT_EQ(primary.size(), 18u);  // 15 of every server, 2 of the archiver, 1 standby lag
}

TEST_F(PostgreSQLTest, PasswordWithQuoteBackslashAndParametersIsOnePassword) {
  // The log is captured so the end of the test can check that no part of the password was written.
  util::log::StartCapture();
  auto [m, err] = postgresql::Connect("127.0.0.1:" + std::to_string(primary_->Port()), "watcher", kOddPass, false,
                                      "postgres");
  ASSERT_FALSE(err) << err.Message();
  // The session runs where the settings say: this host, this database, with
  // the statement limit; nothing of the password became a parameter.
  std::string seen = primary_->Sql(
      "SELECT datname || ' ' || host(client_addr) FROM pg_stat_activity WHERE usename = 'watcher'");
  EXPECT_EQ(seen, "postgres 127.0.0.1");
  auto samples = collect(*m);
  EXPECT_FALSE(samples.count("pg.repl.lagbytes:127.0.0.1")) << "a plain user sees no positions";
  m->Close();

  // Any other password (a prefix of it included) is refused.
  for (const std::string& wrong : {std::string("pa'ss\\word\""), std::string("pa'ss\\word\" host=evil")}) {
    auto [none, werr] = postgresql::Connect("127.0.0.1:" + std::to_string(primary_->Port()), "watcher", wrong, false,
                                            "postgres");
    ASSERT_TRUE(werr) << wrong;
    EXPECT_NE(werr.Message().find("password authentication failed"), std::string::npos) << werr.Message();
  }
  for (const auto& line : util::log::Captured()) EXPECT_EQ(line.find("pa'ss"), std::string::npos) << line;
  util::log::StopCapture();
}

TEST_F(PostgreSQLTest, EveryStatementIsLimitedByTheServer) {
  // A raw libpq session opened with the monitor's connection string shows the options took effect:
  // 5000 ms is shown as "5s".
  const std::string conninfo =
      postgresql::ConnString("127.0.0.1:" + std::to_string(primary_->Port()), "korvane", kSuperPass, false, "postgres");
  PGconn* c = PQconnectdb(conninfo.c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c, "SHOW statement_timeout");
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "5s");
  PQclear(r);
  PQfinish(c);
}

TEST_F(PostgreSQLTest, PlainUserLogsThePrivilegeLineInDebugMode) {
  util::log::StartCapture();
  auto [m, err] = postgresql::Connect("127.0.0.1:" + std::to_string(primary_->Port()), "watcher", kOddPass, false,
                                      "postgres");
  ASSERT_FALSE(err) << err.Message();
  // The privilege line is checked only with debug turned on.
  m->SetDebug(true);
  collect(*m);
  auto lines = util::log::Captured();
  util::log::StopCapture();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "postgresql: user \"watcher\" does not have enough privileges to read replication status "
                      "(needs superuser); replication metrics WILL NOT be reported"),
            lines.end());
  // GetGraphs offers no lag graph to a user without the privilege.
  auto [graphs, gerr] = m->GetGraphs("pg");
  for (const auto& g : graphs) EXPECT_EQ(g.Name.find("Replication Lag"), std::string::npos) << g.Name;
}

TEST_F(PostgreSQLTest, StandbyReportsItsDelay) {
  auto [m, err] = postgresql::Connect("127.0.0.1:" + std::to_string(standby_->Port()), "korvane", kSuperPass, false,
                                      "postgres");
  ASSERT_FALSE(err) << err.Message();
  auto s = collect(*m);
  ASSERT_TRUE(s.count("pg.repl.lagseconds"));
  EXPECT_GE(s["pg.repl.lagseconds"], 0);
  EXPECT_FALSE(s.count("pg.archiving.success")) << "archiving is off on the standby";
  EXPECT_EQ(s.size(), 16u);  // 15 of every server and the delay
}

TEST_F(PostgreSQLTest, ServerGoneAfterConnectingYieldsNothingAndNoError) {
  // A server of its own, so stopping it leaves the shared pair alone.
  PostgreSQL lone;
  ASSERT_TRUE(lone.StartPrimary("")) << lone.Error();
  lone.Sql("CREATE ROLE korvane LOGIN SUPERUSER PASSWORD '" + kSuperPass + "'");
  auto [m, err] = postgresql::Connect("127.0.0.1:" + std::to_string(lone.Port()), "korvane", kSuperPass, false,
                                      "postgres");
  ASSERT_FALSE(err) << err.Message();
  lone.Stop();
  auto [samples, cerr] = m->CollectData();
  // A connection whose server is gone gives no samples and no error.
  EXPECT_FALSE(cerr);
  EXPECT_TRUE(samples.empty());
}

TEST_F(PostgreSQLTest, ABackendThatStopsAnsweringEndsTheCollectionAtItsLimit) {
  auto [m, err] = postgresql::Connect("127.0.0.1:" + std::to_string(primary_->Port()), "korvane", kSuperPass, false,
                                      "postgres");
  ASSERT_FALSE(err) << err.Message();
  // The pid of the monitor's own backend, found by user and backend type.
  const std::string pid = primary_->Sql(
      "SELECT pid FROM pg_stat_activity WHERE usename = 'korvane' AND backend_type = 'client backend'");
  ASSERT_GT(std::atoi(pid.c_str()), 0) << pid;
  // A frozen backend cannot honour statement_timeout: the client's own limit ends the wait.
  ASSERT_TRUE(services_test::FreezeProcess(std::atoi(pid.c_str())));
  const auto start = std::chrono::steady_clock::now();
  auto [samples, cerr] = m->CollectData();
  const auto took = std::chrono::steady_clock::now() - start;
  ::kill(std::atoi(pid.c_str()), SIGCONT);
  EXPECT_FALSE(cerr);
  EXPECT_TRUE(samples.empty());
  EXPECT_GE(took, postgresql::Connection::kStatementLimit);
  // The whole collection takes a single wait at the limit, not one wait per statement.
  EXPECT_LT(took, postgresql::Connection::kStatementLimit + 2s) << "one wait, not one per statement";
}

TEST(PostgreSQLLimits, AServerThatNeverAnswersEndsAtTheConnectLimit) {
  // A TCP listener that accepts the connection but never replies.
  services_test::FakeHttpServer silent([](const services_test::FakeRequest&) { return services_test::FakeReply::Hang(); });
  ASSERT_TRUE(silent.StartTcp());
  const auto start = std::chrono::steady_clock::now();
  auto [m, err] = postgresql::Connect("127.0.0.1:" + std::to_string(silent.Port()), "u", "secret-pw", false, "");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("timeout"), std::string::npos) << err.Message();
  // The password must not appear in the error text.
  EXPECT_EQ(err.Message().find("secret-pw"), std::string::npos);
  // The 4–8 s window brackets the 5-second connect_timeout in the connection string.
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 8s);
}

}  // namespace
