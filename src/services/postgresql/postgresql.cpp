/*
 * Collects PostgreSQL statistics over one libpq connection that Connect opens, prepares the
 * latency statement on, and tags with the server version. CollectData runs eight getters in a
 * fixed order; each one sends its statement through exec or execPrepared, which wait in await
 * under a per-statement deadline, and each logs its own failure and yields no samples.
 * getArchiving and the two replication getters set archiving_, isMaster_, isSlave_ and standbys_,
 * which GetGraphs reads afterwards to pick the optional graphs. A statement that times out closes
 * the connection, and every later statement of the same collection fails at once with the saved
 * lost_ error.
 */
#include "services/postgresql/postgresql.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "util/log.h"
#include "util/strconv.h"

namespace postgresql {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnectTimeoutSeconds = 5;
constexpr int kStatementTimeoutMs = 5000;
constexpr const char* kLatencyStatement = "korvane_latency";

// libpq's messages end with a line feed and may span lines: one line here.
util::Error pqError(const char* text) {
  std::string s;
  // Each line feed or tab becomes one space, and no space is added right after another:
  // "FATAL:\n\tx\n" becomes "FATAL: x" once the trailing space is trimmed.
  for (const char* p = text ? text : ""; *p; p++) {
    if (*p == '\n' || *p == '\t') {
      if (!s.empty() && s.back() != ' ') s += ' ';
    } else {
      s += *p;
    }
  }
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  if (s.empty()) s = "unknown libpq error";
  return util::Error::New(std::move(s));
}

util::Error toDouble(const std::optional<std::string>& cell, double* out) {
  // A NULL cell is an error and not 0, so callers drop the whole sample group instead of reporting
  // a false zero.
  if (!cell) return util::Error::New("converting NULL to double is unsupported");
  const char* begin = cell->c_str();
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(begin, &end);
  // The whole cell must parse, so "12abc" and "" fail, and an out-of-range value fails too.
  if (end == begin || *end != '\0' || errno == ERANGE) {
    return util::Error::Format("converting \"{}\" to double: invalid syntax", *cell);
  }
  *out = v;
  return {};
}

// Waits until the socket is ready for events or the deadline passes.
bool waitSocket(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The time left is recomputed on each pass, so a poll interrupted by a signal retries only for
    // what remains of the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let libpq report the socket's error
  }
}

// Installed as the notice processor so that server notices are dropped instead of being printed by
// libpq's default handler.
void dropNotice(void*, const char*) {}

}  // namespace

HostPort ParseAddress(std::string_view address) {
  HostPort hp;
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    hp.host = std::string(address);
    return hp;
  }
  // Brackets are removed only when the host part is at least "[x]": "[::1]:5433" gives colon 5 and
  // host "::1".
  if (colon > 2 && address.front() == '[' && address[colon - 1] == ']') {
    hp.host = std::string(address.substr(1, colon - 2));
  } else {
    hp.host = std::string(address.substr(0, colon));
  }
  std::int64_t port = 0;
  // ParseInt returns an error on failure, so the port is taken only when it parses and is not 0;
  // "db:abc" keeps host "db" and port 5432.
  if (!util::ParseInt(address.substr(colon + 1), &port) && port != 0 && port >= INT_MIN && port <= INT_MAX) {
    hp.port = static_cast<int>(port);
  }
  return hp;
}

std::string QuoteValue(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    // Example: a'b\c becomes 'a\'b\\c', so a quote inside a password cannot end the value.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

std::string ConnString(const std::string& address, const std::string& user, const std::string& pass, bool ssl,
                       const std::string& database) {
  HostPort hp = ParseAddress(address);
  std::string s = fmt::format("host={} port={} user={} password={} sslmode={} connect_timeout={} options={}",
                              QuoteValue(hp.host), hp.port, QuoteValue(user), QuoteValue(pass),
                              ssl ? "require" : "disable", kConnectTimeoutSeconds,
                              QuoteValue(fmt::format("-c statement_timeout={}", kStatementTimeoutMs)));
  if (!database.empty()) s += " dbname=" + QuoteValue(database);
  return s;
}

std::pair<std::unique_ptr<Connection>, util::Error> Connect(const std::string& address, const std::string& user,
                                                            const std::string& pass, bool ssl,
                                                            const std::string& database) {
  PGconn* db = PQconnectdb(ConnString(address, user, pass, ssl, database).c_str());
  if (db == nullptr) return {nullptr, util::Error::New("out of memory")};
  // libpq returns a connection object even when it fails, and that object must still be freed with
  // PQfinish.
  if (PQstatus(db) != CONNECTION_OK) {
    util::Error e = pqError(PQerrorMessage(db));
    PQfinish(db);
    return {nullptr, e};
  }
  PQsetNoticeProcessor(db, dropNotice, nullptr);
  auto c = std::make_unique<Connection>();
  c->db_ = db;
  c->user_ = user;
  // The connection is refused as a whole if "SELECT 1" cannot be prepared, since getLatency
  // depends on it.
  if (util::Error e = c->prepareLatency()) {
    c->Close();
    return {nullptr, e};
  }
  Rows rows;
  util::Error e = c->exec("SHOW server_version_num", &rows);
  std::int64_t v = 0;
  if (!e && (rows.size() != 1 || rows[0].size() != 1 || !rows[0][0])) e = util::Error::New("no server version");
  if (!e) e = util::ParseInt(*rows[0][0], &v);
  // A version that cannot be read is logged and left at 0, which selects the older statements in
  // every version check below.
  if (e) {
    util::Logf("postgresql: error getting server version: {}", e);
    v = 0;
  }
  c->version_ = v;
  return {std::move(c), util::Error()};
}

void Connection::Close() {
  if (db_ == nullptr) return;
  // The prepared statement ends with the session.
  latency_ = false;
  PQfinish(db_);
  db_ = nullptr;
}

util::Error Connection::await(Rows* out) {
  const auto deadline = Clock::now() + kStatementLimit;
  const int fd = PQsocket(db_);
  auto timedOut = [&] {
    // The server stopped answering: give the connection up, so that the rest
    // of the collection does not wait again.
    lost_ = util::Error::Format("no answer from the server within {}s", kStatementLimit.count() / 1000.0);
    PQfinish(db_);
    db_ = nullptr;
    latency_ = false;
    return lost_;
  };
  // PQflush returns 1 while outgoing data remains; input is consumed in that loop as well, so a
  // server that is sending back results cannot block the send.
  for (int r; (r = PQflush(db_)) != 0;) {
    if (r < 0) return pqError(PQerrorMessage(db_));
    if (!waitSocket(fd, POLLIN | POLLOUT, deadline)) return timedOut();
    if (!PQconsumeInput(db_)) return pqError(PQerrorMessage(db_));
  }
  util::Error err;
  bool got = false;
  // Every result must be read until PQgetResult returns null, or the next statement could not be
  // sent on this connection.
  for (;;) {
    while (PQisBusy(db_)) {
      if (!waitSocket(fd, POLLIN, deadline)) return timedOut();
      if (!PQconsumeInput(db_)) return pqError(PQerrorMessage(db_));
    }
    PGresult* res = PQgetResult(db_);
    if (res == nullptr) break;
    const ExecStatusType st = PQresultStatus(res);
    if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
      // Only the first successful result fills out, and only the first failure is kept as the
      // error.
      if (!got && out != nullptr) {
        out->clear();
        const int n = PQntuples(res), cols = PQnfields(res);
        for (int i = 0; i < n; i++) {
          Row row;
          for (int j = 0; j < cols; j++) {
            if (PQgetisnull(res, i, j)) row.emplace_back(std::nullopt);
            else row.emplace_back(std::string(PQgetvalue(res, i, j), static_cast<std::size_t>(PQgetlength(res, i, j))));
          }
          out->push_back(std::move(row));
        }
      }
      got = true;
    } else if (!err) {
      err = pqError(PQresultErrorMessage(res));
    }
    PQclear(res);
  }
  return err;
}

util::Error Connection::exec(const std::string& sql, Rows* out) {
  // After a time-out, lost_ is returned instead of a generic message, so each later getter logs
  // the real cause.
  if (db_ == nullptr) return lost_ ? lost_ : util::Error::New("connection closed");
  if (!PQsendQueryParams(db_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
    return pqError(PQerrorMessage(db_));
  }
  return await(out);
}

util::Error Connection::prepareLatency() {
  if (!PQsendPrepare(db_, kLatencyStatement, "SELECT 1", 0, nullptr)) return pqError(PQerrorMessage(db_));
  if (util::Error e = await(nullptr)) return e;
  latency_ = true;
  return {};
}

util::Error Connection::execPrepared(Rows* out) {
  if (db_ == nullptr || !latency_) return lost_ ? lost_ : util::Error::New("connection closed");
  if (!PQsendQueryPrepared(db_, kLatencyStatement, 0, nullptr, nullptr, nullptr, 0)) {
    return pqError(PQerrorMessage(db_));
  }
  return await(out);
}

std::pair<services::Samples, util::Error> Connection::CollectData() {
  services::Samples out;
  using Getter = services::Samples (Connection::*)();
  for (Getter getter : {&Connection::getActivity, &Connection::getArchiving, &Connection::getBgwriter,
                       &Connection::getReplicationMaster, &Connection::getReplicationSlave,
                       &Connection::getDatabases, &Connection::getDBSize, &Connection::getLatency}) {
    services::Samples part = (this->*getter)();
    out.insert(out.end(), part.begin(), part.end());
  }
  return {std::move(out), {}};
}

services::Samples Connection::getActivity() {
  // server_version_num 90600 (9.6) and above has wait_event; older servers are asked for the
  // boolean waiting column.
  const bool v96 = version_ >= 90600;
  const std::uint64_t ts = util::UnixNow();
  Rows rows;
  if (util::Error e = exec(v96 ? "SELECT wait_event, state FROM pg_stat_activity"
                               : "SELECT waiting, state FROM pg_stat_activity",
                           &rows)) {
    util::Logf("postgresql: {}", e);
    return {};
  }
  // Every row is checked before counting, so one malformed row drops all three activity samples.
  for (const auto& r : rows) {
    if (r.size() != 2) {
      util::Logf("postgresql: expected 2 columns, got {}", r.size());
      return {};
    }
  }
  return v96 ? getActivity96(ts, rows) : getActivity92to95(ts, rows);
}

namespace {

services::Samples activitySamples(std::uint64_t ts, const Rows& rows, bool (*isWaiting)(const std::optional<std::string>&)) {
  double waiting = 0, idle = 0, active = 0;
  for (const auto& r : rows) {
    if (isWaiting(r[0])) waiting++;
    if (!r[1]) continue;
    const std::string& state = *r[1];
    // A prefix test, so "idle in transaction" and its variants count as idle; other states count
    // in neither total.
    if (state.rfind("idle", 0) == 0) idle++;
    else if (state == "active" || state == "fastpath function call") active++;
  }
  return {services::MakeSample("pg.process.waiting", ts, waiting), services::MakeSample("pg.process.idle", ts, idle),
          services::MakeSample("pg.process.active", ts, active)};
}

}  // namespace

services::Samples Connection::getActivity96(std::uint64_t ts, const Rows& rows) {
  // On newer servers any non-NULL wait_event counts as waiting.
  return activitySamples(ts, rows, [](const std::optional<std::string>& waitEvent) { return waitEvent.has_value(); });
}

services::Samples Connection::getActivity92to95(std::uint64_t ts, const Rows& rows) {
  // Older servers report the waiting boolean as the text "t" or "f".
  return activitySamples(ts, rows, [](const std::optional<std::string>& waiting) { return waiting && *waiting == "t"; });
}

services::Samples Connection::getArchiving() {
  Rows rows;
  // Archiving samples are collected only when archive_mode reads exactly "on" and the server's
  // version number is at least 90400.
  if (exec("SHOW archive_mode", &rows) || rows.size() != 1 || rows[0].size() != 1 || rows[0][0] != "on" ||
      version_ < 90400) {
    return {};
  }
  const std::uint64_t ts = util::UnixNow();
  double archived = 0, failed = 0;
  util::Error e = exec("SELECT archived_count, failed_count FROM pg_stat_archiver", &rows);
  if (!e && (rows.size() != 1 || rows[0].size() != 2)) e = util::Error::New("no row from pg_stat_archiver");
  if (!e) e = toDouble(rows[0][0], &archived);
  if (!e) e = toDouble(rows[0][1], &failed);
  if (e) {
    if (debug_) util::Logf("postgresql: failed to query pg_stat_archiver: {}", e);
    return {};
  }
  // Set only after the samples are read, so GetGraphs adds the archiving graph only when data
  // exists for it.
  archiving_ = true;
  return {services::MakeSample("pg.archiving.success", ts, archived),
          services::MakeSample("pg.archiving.failed", ts, failed)};
}

services::Samples Connection::getBgwriter() {
  const std::uint64_t ts = util::UnixNow();
  Rows rows;
  double timed = 0, requested = 0;
  util::Error e = exec("SELECT checkpoints_timed, checkpoints_req FROM pg_stat_bgwriter", &rows);
  if (!e && (rows.size() != 1 || rows[0].size() != 2)) e = util::Error::New("no row from pg_stat_bgwriter");
  if (!e) e = toDouble(rows[0][0], &timed);
  if (!e) e = toDouble(rows[0][1], &requested);
  if (e) {
    util::Logf("postgresql: {}", e);
    return {};
  }
  return {services::MakeSample("pg.checkpoints.timed", ts, timed),
          services::MakeSample("pg.checkpoints.requested", ts, requested)};
}

void Connection::checkReplicationStatus(bool* sender, bool* readable) {
  *sender = *readable = false;
  Rows rows;
  // Version 100000 and above names the column sent_lsn; older servers use sent_location.
  if (util::Error e = exec(version_ >= 100000 ? "SELECT sent_lsn FROM pg_stat_replication LIMIT 1"
                                              : "SELECT sent_location FROM pg_stat_replication LIMIT 1",
                           &rows)) {
    util::Logf("postgresql: {}", e);
    return;
  }
  // No row means no standby is attached, so this server is not treated as a sender.
  if (rows.empty() || rows[0].empty()) return;
  *sender = true;
  *readable = rows[0][0].has_value();
}

services::Samples Connection::getReplicationMaster() {
  bool sender = false, readable = false;
  checkReplicationStatus(&sender, &readable);
  if (sender) isMaster_ = true;
  // A sender whose position reads as NULL is treated as lacking the privilege to read it, and no
  // lag samples are reported.
  if (sender && !readable) {
    if (debug_) {
      util::Logf(
          "postgresql: user \"{}\" does not have enough privileges to read replication status (needs superuser); "
          "replication metrics WILL NOT be reported",
          user_);
    }
    return {};
  }
  if (!isMaster_) return {};
  const std::uint64_t ts = util::UnixNow();
  Rows rows;
  if (util::Error e = exec(version_ >= 100000
                               ? "SELECT pid, client_hostname, client_addr, pg_wal_lsn_diff(sent_lsn, replay_lsn) "
                                 "FROM pg_stat_replication"
                               : "SELECT pid, client_hostname, client_addr, "
                                 "pg_xlog_location_diff(sent_location, replay_location) FROM pg_stat_replication",
                           &rows)) {
    util::Logf("postgresql: {}", e);
    return {};
  }
  services::Samples out;
  for (const auto& r : rows) {
    double lag = 0;
    // A row with no pid or an unreadable lag is skipped, not the whole group.
    if (r.size() != 4 || !r[0] || toDouble(r[3], &lag)) continue;  // a row that cannot be read
    if (lag < 0) lag = 0;
    // The standby is named by its host name, then its address, then its pid; the same name feeds
    // the metric and the graph list.
    const std::string name = r[1] ? *r[1] : r[2] ? *r[2] : *r[0];
    out.push_back(services::MakeSample("pg.repl.lagbytes:" + name, ts, lag));
    standbys_.insert(name);
  }
  return out;
}

bool Connection::isInRecovery() {
  Rows rows;
  if (exec("select pg_is_in_recovery()", &rows)) return false;
  // Any failure or unexpected shape counts as not in recovery, so no standby samples are taken.
  return rows.size() == 1 && rows[0].size() == 1 && rows[0][0] == "t";
}

services::Samples Connection::getReplicationSlave() {
  if (!isInRecovery()) return {};
  isSlave_ = true;
  const std::uint64_t ts = util::UnixNow();
  Rows rows;
  util::Error e = exec(version_ >= 100000
                           ? "SELECT CASE WHEN pg_last_wal_receive_lsn() = pg_last_wal_replay_lsn()\n\t\tTHEN 0 "
                             "ELSE EXTRACT (EPOCH FROM now() - pg_last_xact_replay_timestamp()) END"
                           : "SELECT CASE WHEN pg_last_xlog_receive_location() = pg_last_xlog_replay_location()\n\t\t"
                             "THEN 0 ELSE EXTRACT (EPOCH FROM now() - pg_last_xact_replay_timestamp()) END",
                       &rows);
  double lag = 0;
  if (!e && (rows.size() != 1 || rows[0].size() != 1)) e = util::Error::New("no row for the replay delay");
  // A NULL delay leaves lag at 0 instead of failing.
  if (!e && rows[0][0]) e = toDouble(rows[0][0], &lag);
  if (e) {
    util::Logf("postgresql: {}", e);
    return {};
  }
  // fabs keeps the reported delay non-negative even if the server's clock difference comes out
  // negative.
  return {services::MakeSample("pg.repl.lagseconds", ts, std::fabs(lag))};
}

services::Samples Connection::getDatabases() {
  const std::uint64_t ts = util::UnixNow();
  Rows rows;
  util::Error e = exec(
      "\nSELECT SUM(xact_commit), SUM(xact_rollback), SUM(blks_read), SUM(blks_hit),\n"
      "SUM(tup_inserted), SUM(tup_updated), SUM(tup_deleted), SUM(conflicts),\n"
      "SUM(temp_files), SUM(temp_bytes), SUM(deadlocks), COUNT(datid)\nFROM pg_stat_database",
      &rows);
  // All twelve sums must be non-NULL and numeric, although only the first nine positions named
  // below are reported.
  double v[12] = {};
  if (!e && (rows.size() != 1 || rows[0].size() != 12)) e = util::Error::New("no row from pg_stat_database");
  for (int i = 0; !e && i < 12; i++) e = toDouble(rows[0][i], &v[i]);
  if (e) {
    util::Logf("postgresql: {}", e);
    return {};
  }
  enum { kCommit, kRollback, kRead, kHit, kInserted, kUpdated, kDeleted, kConflicts, kTempFiles };
  return {services::MakeSample("pg.sql.commit", ts, v[kCommit]),
          services::MakeSample("pg.sql.rollback", ts, v[kRollback]),
          services::MakeSample("pg.bc.hits", ts, v[kHit]),
          services::MakeSample("pg.bc.misses", ts, v[kRead]),
          services::MakeSample("pg.tempfiles", ts, v[kTempFiles]),
          services::MakeSample("pg.rows.created", ts, v[kInserted]),
          services::MakeSample("pg.rows.updated", ts, v[kUpdated]),
          services::MakeSample("pg.rows.deleted", ts, v[kDeleted])};
}

services::Samples Connection::getDBSize() {
  const std::uint64_t ts = util::UnixNow();
  Rows rows;
  double size = 0;
  util::Error e = exec("SELECT SUM(pg_database_size(datname)) FROM pg_stat_database", &rows);
  if (!e && (rows.size() != 1 || rows[0].size() != 1)) e = util::Error::New("no row for the database size");
  if (!e) e = toDouble(rows[0][0], &size);
  if (e) {
    util::Logf("postgresql: {}", e);
    return {};
  }
  return {services::MakeSample("pg.dbsize", ts, size)};
}

services::Samples Connection::getLatency() {
  const std::uint64_t ts = util::UnixNow();
  const auto start = Clock::now();
  if (util::Error e = execPrepared(nullptr)) {
    util::Logf("postgresql: {}", e);
    return {};
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  // Nanoseconds divided by 1e6 gives milliseconds: 1,500,000 ns is reported as 1.5.
  return {services::MakeSample("pg.query-latency", ts, static_cast<double>(ns) / 1e6)};
}

std::pair<services::Graphs, util::Error> Connection::GetGraphs(const std::string& name) {
  using services::linesGraph;
  using services::NoNeg;
  using services::perSecStackedAreaGraph;
  using services::stackedAreaGraph;
  // These eight graphs are always present; the rest depend on flags that CollectData set in this
  // same collection.
  services::Graphs g = {
      NoNeg(perSecStackedAreaGraph(name, "SQL: Transactions per Second", {"pg.sql.commit", "pg.sql.rollback"})),
      NoNeg(perSecStackedAreaGraph(name, "SQL: Modifications",
                                   {"pg.rows.created", "pg.rows.updated", "pg.rows.deleted"})),
      NoNeg(perSecStackedAreaGraph(name, "Block Cache", {"pg.bc.hits", "pg.bc.misses"})),
      linesGraph(name, "Processes: Waiting", {"pg.process.waiting"}),
      stackedAreaGraph(name, "Process: Activity", {"pg.process.active", "pg.process.idle"}),
      linesGraph(name, "Total Database Size", {"pg.dbsize"}),
      linesGraph(name, "Query Latency", {"pg.query-latency"}),
      NoNeg(perSecStackedAreaGraph(name, "Checkpoints", {"pg.checkpoints.timed", "pg.checkpoints.requested"})),
  };
  if (archiving_) {
    g.push_back(NoNeg(perSecStackedAreaGraph(name, "WAL Archiving", {"pg.archiving.success", "pg.archiving.failed"})));
  }
  // A server seen as a sender gets one byte-lag graph per standby in the set's order and never the
  // standby delay graph, even if it was also in recovery.
  if (isMaster_) {
    for (const auto& standby : standbys_) {
      g.push_back(linesGraph(name, "Replication Lag (" + standby + ")", {"pg.repl.lagbytes:" + standby}));
    }
  } else if (isSlave_) {
    g.push_back(linesGraph(name, "Replication Lag (seconds)", {"pg.repl.lagseconds"}));
  }
  g.push_back(linesGraph(name, "Temporary Files", {"pg.tempfiles"}));
  return {std::move(g), {}};
}

}  // namespace postgresql

namespace services {

MonitorOrError MakeMonitor(const models::ServiceConfig_PostgreSQL& c) {
  auto [m, err] = postgresql::Connect(c.Address, c.Username, c.Password, c.SSL, c.Database);
  return {std::move(m), std::move(err)};
}

}  // namespace services
