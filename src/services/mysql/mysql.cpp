/*
 * Monitors a MySQL server through the C client library's prepared statements. Connect resolves the
 * address and tries its endpoints in turn under one deadline, then prepares four statements that
 * each collection reuses. CollectData maps SHOW GLOBAL STATUS rows to metric names through
 * StatusVariables, derives the sleeping connections, and times SELECT 1. It then reads the process
 * list and the replica status, and these set isMaster_, isSlave_ and masterHost_. GetGraphs uses
 * those fields, so it reflects the collections already run. run does the fetching for the three
 * row-returning statements; Close frees the statements before the handle.
 */
#include "services/mysql/mysql.h"

#include <errmsg.h>
#include <mysql.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "services/tcp_conn.h"
#include "util/log.h"
#include "util/strconv.h"

namespace mysql {
namespace {

using Clock = std::chrono::steady_clock;

util::Error dbError(MYSQL* db) {
  // Gives text such as "Error 1045 (28000): Access denied ...", the number, SQLSTATE and message
  // the client library holds for its last call.
  return util::Error::Format("Error {} ({}): {}", mysql_errno(db), mysql_sqlstate(db), mysql_error(db));
}

util::Error stmtError(MYSQL_STMT* st) {
  return util::Error::Format("Error {} ({}): {}", mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st));
}

// Where running a statement failed, for the caller's log line.
enum class Stage { kNone, kQuery, kColumns, kScan, kIter };

// True means failure, so "if (Outcome o = run(...))" enters only on error, with stage telling
// callers which log line to use.
struct Outcome {
  Stage stage = Stage::kNone;
  util::Error err;
  explicit operator bool() const { return stage != Stage::kNone; }
};

Outcome failed(Stage s, util::Error e) { return {s, std::move(e)}; }

// Frees the statement's result on every way out.
struct ResultGuard {
  MYSQL_STMT* st;
  MYSQL_RES* meta = nullptr;
  // Frees the metadata (when present) and then the buffered rows, so the same prepared statement
  // can be executed again next collection.
  ~ResultGuard() {
    if (meta) mysql_free_result(meta);
    mysql_stmt_free_result(st);
  }
};

// Executes a prepared statement and reads its rows (at most max_rows) as text.
Outcome run(MYSQL_STMT* st, Result* out, std::size_t max_rows = SIZE_MAX) {
  // Cleared first, so a failure at any stage leaves no rows from a previous run.
  out->columns.clear();
  out->rows.clear();
  if (mysql_stmt_execute(st) != 0) return failed(Stage::kQuery, stmtError(st));
  ResultGuard guard{st};
  guard.meta = mysql_stmt_result_metadata(st);
  if (guard.meta == nullptr) {
    // A null metadata with no error means the statement returns no result set, which counts as
    // success with no columns.
    if (mysql_stmt_errno(st) != 0) return failed(Stage::kColumns, stmtError(st));
    return {};
  }
  // Buffers the whole result set on the client; because STMT_ATTR_UPDATE_MAX_LENGTH is set in
  // Connect, this also fills each field's max_length.
  if (mysql_stmt_store_result(st) != 0) return failed(Stage::kIter, stmtError(st));
  const unsigned n = mysql_num_fields(guard.meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(guard.meta);
  std::vector<MYSQL_BIND> binds(n);
  std::vector<std::string> bufs(n);
  std::vector<unsigned long> lengths(n);
  std::vector<my_bool> nulls(n);
  for (unsigned i = 0; i < n; i++) {
    out->columns.emplace_back(fields[i].name, fields[i].name_length);
    // At least 64 bytes plus one spare: max_length 10 gives 65 bytes, max_length 200 gives 201.
    bufs[i].resize(std::max<unsigned long>(fields[i].max_length, 64) + 1);
    binds[i] = MYSQL_BIND{};
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = bufs[i].data();
    binds[i].buffer_length = bufs[i].size();
    binds[i].length = &lengths[i];
    binds[i].is_null = &nulls[i];
  }
  if (mysql_stmt_bind_result(st, binds.data()) != 0) return failed(Stage::kColumns, stmtError(st));
  // SIZE_MAX reads every row; collectSlave passes 1 and reads only the first.
  for (std::size_t r = 0; r < max_rows; r++) {
    const int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    // MYSQL_DATA_TRUNCATED is neither 1 nor MYSQL_NO_DATA, so a truncated row is still read, and
    // its long columns are re-fetched below.
    if (rc == 1) return failed(Stage::kScan, stmtError(st));
    std::vector<std::optional<std::string>> row;
    for (unsigned i = 0; i < n; i++) {
      if (nulls[i]) {
        row.emplace_back(std::nullopt);
      } else if (lengths[i] <= bufs[i].size()) {
        row.emplace_back(bufs[i].substr(0, lengths[i]));
      } else {
        // Longer than its buffer: fetch the whole value.
        std::string whole(lengths[i], '\0');
        MYSQL_BIND b{};
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = whole.data();
        b.buffer_length = whole.size();
        // Re-reads column i of the current row from offset 0 into a buffer of exactly its length.
        if (mysql_stmt_fetch_column(st, &b, i, 0) != 0) return failed(Stage::kScan, stmtError(st));
        row.emplace_back(std::move(whole));
      }
    }
    out->rows.push_back(std::move(row));
  }
  return {};
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Whether a failed connect never reached a server at that address (nothing
// listens there, no route, no socket of its family), so that the host's next
// address is worth trying; a server's own refusal is its answer.
bool unreachable(unsigned err) {
  // The three client-side codes for a host or socket that could not be reached; any other code,
  // such as a login refusal, means a server answered.
  return err == CR_CONN_HOST_ERROR || err == CR_CONNECTION_ERROR || err == CR_IPSOCK_ERROR;
}

// A handle connected over TCP to one address of the host, connect_timeout
// seconds at most for the connection; nullptr with the library's error in
// *err, and in *unreached whether no server answered there.
MYSQL* connectTo(const services::TcpEndpoint& ep, const std::string& user, const std::string& pass,
                 unsigned connect_timeout, util::Error* err, bool* unreached) {
  *unreached = false;
  MYSQL* db = mysql_init(nullptr);
  if (db == nullptr) {
    *err = util::Error::New("mysql: out of memory");
    return nullptr;
  }
  // The caller's connect_timeout covers the connection only; each later read and write gets the
  // full kTimeoutSeconds.
  const unsigned timeout = Connection::kTimeoutSeconds;
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  const my_bool no = 0;
  mysql_options(db, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_options(db, MYSQL_OPT_READ_TIMEOUT, &timeout);
  mysql_options(db, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
  // Forces TCP, so the host name "localhost" is not taken as a request for the local Unix socket.
  mysql_options(db, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(db, MYSQL_OPT_LOCAL_INFILE, &no);
  // No default database, no socket path and no client flags are given.
  if (mysql_real_connect(db, ep.Host().c_str(), user.c_str(), pass.c_str(), nullptr, ep.Port(), nullptr, 0) !=
      nullptr) {
    return db;
  }
  *err = dbError(db);
  *unreached = unreachable(mysql_errno(db));
  mysql_close(db);
  return nullptr;
}

}  // namespace

std::int64_t toInt(std::string_view value) {
  std::int64_t v = 0;
  // ParseInt returns an error on failure, so "abc", "" or an out-of-range value reads as 0.
  if (util::ParseInt(value, &v)) return 0;
  return v;
}

// Built once on first use; the transparent std::less<> lets find take a key without building a
// std::string. Its 13 entries plus the derived sleeping count make the 14 metrics CollectData
// expects.
const std::map<std::string, std::string, std::less<>>& StatusVariables() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"Aborted_clients", "mysql.client-aborts"},
      {"Aborted_connects", "mysql.connect-failures"},
      {"Threads_running", "mysql.connections.running"},
      {"Table_locks_immediate", "mysql.locks.immediate"},
      {"Table_locks_waited", "mysql.locks.contended"},
      {"Qcache_hits", "mysql.qc.hits"},
      {"Com_select", "mysql.qc.misses"},
      {"Created_tmp_disk_tables", "mysql.temptables.disk"},
      {"Created_tmp_tables", "mysql.temptables.memory"},
      {"Com_commit", "mysql.sql.commit"},
      {"Com_rollback", "mysql.sql.rollback"},
      {"Queries", "mysql.sql.statements"},
      {"Slow_queries", "mysql.sql.statements.slow"},
  };
  return table;
}

std::pair<std::unique_ptr<Connection>, util::Error> Connect(const std::string& address, const std::string& user,
                                                            const std::string& pass) {
  std::vector<services::TcpEndpoint> endpoints;
  if (util::Error e = services::ResolveTcp(address, &endpoints)) return {nullptr, e};
  // Resolution may succeed with no addresses; indexing endpoints[0] below would then be out of
  // range.
  if (endpoints.empty()) return {nullptr, util::Error::Format("lookup {}: no address", address)};

  // The host's addresses in turn within one connect time limit, as the other
  // monitors dial: ":3306" reaches a server on 127.0.0.1 or on ::1.
  auto c = std::make_unique<Connection>();
  const auto deadline = Clock::now() + std::chrono::seconds(Connection::kTimeoutSeconds);
  for (std::size_t i = 0; c->db_ == nullptr; i++) {
    // The remaining time rounded up to whole seconds, at least 1: 2.3 s left gives 3, and an
    // elapsed deadline still gives 1.
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()).count();
    util::Error err;
    bool unreached = false;
    c->db_ = connectTo(endpoints[i], user, pass, static_cast<unsigned>(std::max<long long>(left, 1)), &err,
                       &unreached);
    // Stops on a server's own refusal, on the last endpoint, or at the deadline; otherwise i moves
    // on, and this check is what keeps i inside endpoints.
    if (c->db_ == nullptr && (!unreached || i + 1 == endpoints.size() || Clock::now() >= deadline)) {
      return {nullptr, err};
    }
  }
  struct Prep {
    MYSQL_STMT** st;
    const char* sql;
  };
  // Prepared once here and reused by every collection, so CollectData only executes.
  for (const Prep& p : {Prep{&c->stmt_, "SHOW GLOBAL STATUS"}, Prep{&c->stmt2_, "SELECT 1"},
                        Prep{&c->stmtpl_, "SHOW FULL PROCESSLIST"}, Prep{&c->stmtss_, "SHOW SLAVE STATUS"}}) {
    *p.st = mysql_stmt_init(c->db_);
    if (*p.st == nullptr) {
      // Read from the handle before Close destroys it.
      util::Error e = c->error();
      // Close frees whatever statements were made and the handle, and it is safe because it skips
      // null statements.
      c->Close();
      return {nullptr, e};
    }
    const my_bool yes = 1;
    // Without this, max_length would stay 0 after store_result and run would size every buffer at
    // 65 bytes, re-fetching longer values.
    mysql_stmt_attr_set(*p.st, STMT_ATTR_UPDATE_MAX_LENGTH, &yes);
    if (mysql_stmt_prepare(*p.st, p.sql, std::char_traits<char>::length(p.sql)) != 0) {
      util::Error e = stmtError(*p.st);
      c->Close();
      return {nullptr, e};
    }
  }
  return {std::move(c), util::Error()};
}

util::Error Connection::error() const { return dbError(db_); }

void Connection::Close() {
  // A closed or never-opened connection returns here, so repeated calls are harmless.
  if (db_ == nullptr) return;
  for (MYSQL_STMT** st : {&stmt_, &stmt2_, &stmtpl_, &stmtss_}) {
    if (*st) mysql_stmt_close(*st);
    *st = nullptr;
  }
  mysql_close(db_);
  db_ = nullptr;
}

std::pair<services::Samples, util::Error> Connection::CollectData() {
  // One timestamp for every sample of this collection.
  const std::uint64_t ts = util::UnixNow();
  Result res;
  // Only this failure fails the collection, and it is logged whether or not debug is on; latency
  // and replication failures only drop their samples.
  if (Outcome o = run(stmt_, &res)) {
    switch (o.stage) {
      case Stage::kScan:
        util::Logf("mysql: query scan failed: {}", o.err);
        break;
      case Stage::kIter:
        util::Logf("mysql: query iter failed: {}", o.err);
        break;
      default:
        util::Logf("mysql: query failed: {}", o.err);
    }
    return {{}, o.err};
  }
  const auto& table = StatusVariables();
  std::map<std::string, double> stored;
  std::int64_t connected = 0;
  for (const auto& row : res.rows) {
    if (row.size() < 2) continue;
    // A NULL name or value reads as empty, and toInt turns an empty value into 0.
    const std::string name = row[0].value_or(""), value = row[1].value_or("");
    // Not in the table and not sampled itself; it feeds only the derived sleeping count.
    if (name == "Threads_connected") connected = toInt(value);
    if (auto it = table.find(name); it != table.end()) stored[it->second] = static_cast<double>(toInt(value));
  }
  // Checked with count because operator[] would insert a 0 entry; 12 connected with 3 running
  // gives 9 sleeping.
  const double running = stored.count("mysql.connections.running") ? stored["mysql.connections.running"] : 0;
  stored["mysql.connections.sleeping"] = static_cast<double>(connected) - running;
  // The table's 13 plus sleeping; a server lacking some variables yields fewer, which is logged
  // but still sampled.
  if (stored.size() != 14) util::Logf("mysql: WARNING: collected only {} metrics, expected 14", stored.size());

  services::Samples out;
  // Samples come out sorted by metric name, the map's order.
  for (const auto& [metric, value] : stored) out.push_back(services::MakeSample(metric, ts, value));
  out.push_back(services::MakeSample("mysql.query-latency", ts, testLatency()));
  services::Samples master = collectMaster(ts);
  // Both queries run every time, but their samples are added only once the flag is set;
  // collectMaster and collectSlave set the flags and nothing here clears them.
  if (isMaster_) out.insert(out.end(), master.begin(), master.end());
  services::Samples slave = collectSlave(ts);
  if (isSlave_) out.insert(out.end(), slave.begin(), slave.end());
  return {std::move(out), {}};
}

double Connection::testLatency() {
  // Only the execute round trip is timed; storing and freeing the result come after the second
  // clock reading.
  const auto start = Clock::now();
  if (mysql_stmt_execute(stmt2_) != 0) {
    util::Logf("mysql: query failed: {}", stmtError(stmt2_));
    return 0;
  }
  const auto elapsed = Clock::now() - start;
  mysql_stmt_store_result(stmt2_);
  // Frees the stored row so stmt2_ can run again next time.
  mysql_stmt_free_result(stmt2_);
  // Milliseconds with fraction: 1250000 ns gives 1.25. A failed execute gives 0, which the latency
  // graph shows as a real sample.
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e6;
}

namespace {

// Logs a failure of the process list or replica status the way each stage asks.
void logSideFailure(const Outcome& o, const char* query_line, bool debug) {
  switch (o.stage) {
    case Stage::kIter:
      util::Logf("mysql: iter failed: {}", o.err);
      return;
    case Stage::kColumns:
      if (debug) util::Logf("mysql: rows.Columns() failed: {}", o.err);
      return;
    case Stage::kScan:
      if (debug) util::Logf("mysql: scan failed: {}", o.err);
      return;
    default:
      // query_line is used as a runtime format string and must hold exactly one {} for the error.
      if (debug) util::Logf(fmt::runtime(query_line), o.err);
  }
}

}  // namespace

services::Samples Connection::collectMaster(std::uint64_t ts) {
  Result res;
  if (Outcome o = run(stmtpl_, &res)) {
    logSideFailure(o, "mysql: show full processlist query failed: {}", debug_);
    return {};
  }
  // Located by exact name; without a "Command" column the count stays 0 but the member still
  // counts as master.
  const auto col = std::find(res.columns.begin(), res.columns.end(), "Command");
  double slaves = 0;
  if (col != res.columns.end()) {
    const std::size_t i = static_cast<std::size_t>(col - res.columns.begin());
    for (const auto& row : res.rows) {
      // Each replica connected to this server shows as one thread whose command is "Binlog Dump",
      // matched here case-insensitively.
      if (i < row.size() && row[i] && lower(*row[i]) == "binlog dump") slaves++;
    }
  }
  // Set whenever the process list can be read, even with no replicas, so any reachable server is
  // treated as a master.
  isMaster_ = true;
  return {services::MakeSample("mysql.repl.master.active-slaves", ts, slaves)};
}

services::Samples Connection::collectSlave(std::uint64_t ts) {
  Result res;
  if (Outcome o = run(stmtss_, &res, 1)) {
    logSideFailure(o, "mysql: show slave status query failed: {}", debug_);
    return {};
  }
  // No row means this server is not a replica; isSlave_ keeps whatever value it had.
  if (res.rows.empty()) return {};
  const auto& row = res.rows[0];
  double io = 0, sql = 0;
  std::uint64_t lag = 0;
  for (std::size_t i = 0; i < res.columns.size() && i < row.size(); i++) {
    // Column names are compared in lower case, so "Slave_IO_Running" matches.
    const std::string name = lower(res.columns[i]);
    const std::string value = row[i].value_or("");
    if (name == "master_host") {
      masterHost_ = value;
    } else if (name == "slave_io_running") {
      io = lower(value) == "yes" ? 1 : 0;
    } else if (name == "slave_sql_running") {
      sql = lower(value) == "yes" ? 1 : 0;
    } else if (name == "seconds_behind_master" && !value.empty()) {
      if (util::Error e = util::ParseUint(value, &lag)) {
        // A lag that is no number: no replica samples this time.
        if (debug_) util::Logf("mysql: bad value for Seconds_Behind_Master: {}", e);
        return {};
      }
    }
  }
  isSlave_ = true;
  // The three values are sampled together, so the slave graphs always have all their series.
  return {services::MakeSample("mysql.repl.slave.io-threads", ts, io),
          services::MakeSample("mysql.repl.slave.sql-threads", ts, sql),
          services::MakeSample("mysql.repl.slave.lag", ts, static_cast<double>(lag))};
}

std::pair<services::Graphs, util::Error> Connection::GetGraphs(const std::string& name) {
  using services::linesGraph;
  using services::NoNeg;
  using services::perSecLinesGraph;
  using services::perSecStackedAreaGraph;
  using services::stackedAreaGraph;
  services::Graphs g = {
      NoNeg(perSecStackedAreaGraph(name, "SQL: Transactions per Second", {"mysql.sql.commit", "mysql.sql.rollback"})),
      NoNeg(perSecLinesGraph(name, "SQL: Statements per Second",
                             {"mysql.sql.statements", "mysql.sql.statements.slow"})),
      NoNeg(perSecStackedAreaGraph(name, "Table Lock Contention", {"mysql.locks.immediate", "mysql.locks.contended"})),
      NoNeg(perSecLinesGraph(name, "Temporary Tables", {"mysql.temptables.disk", "mysql.temptables.memory"})),
      NoNeg(perSecStackedAreaGraph(name, "Query Cache", {"mysql.qc.hits", "mysql.qc.misses"})),
      linesGraph(name, "Query Latency", {"mysql.query-latency"}),
      stackedAreaGraph(name, "Open Connections", {"mysql.connections.running", "mysql.connections.sleeping"}),
      NoNeg(perSecLinesGraph(name, "Connection Issues", {"mysql.client-aborts", "mysql.connect-failures"})),
  };
  // A server that is both replica and master gets the replica graphs and no active-replica graph.
  if (isMaster_ && !isSlave_) g.push_back(linesGraph(name, "Active Slave Count", {"mysql.repl.master.active-slaves"}));
  if (isSlave_) {
    g.push_back(linesGraph(name, "Slave Threads", {"mysql.repl.slave.io-threads", "mysql.repl.slave.sql-threads"}));
    // The title carries the master host from the last replica status read, and it is empty if none
    // was read.
    g.push_back(linesGraph(name, "Replication Lag (" + masterHost_ + ")", {"mysql.repl.slave.lag"}));
  }
  return {std::move(g), {}};
}

}  // namespace mysql

namespace services {

MonitorOrError MakeMonitor(const models::ServiceConfig_MySQL& c) {
  // The connection and statement preparation happen here, so an unreachable server, refused login
  // or failed prepare becomes the monitor's construction error.
  auto [m, err] = mysql::Connect(c.Address, c.Username, c.Password);
  return {std::move(m), std::move(err)};
}

}  // namespace services
