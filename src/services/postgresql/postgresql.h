// postgresql: the PostgreSQL monitor (service type 3). One connection per
// collection, made with libpq: the activity of the backends, WAL archiving,
// checkpoints, replication as sender (byte lag per standby) and as standby
// (replay delay), the summed database statistics, the total database size and
// the latency of a prepared "SELECT 1". The graphs depend on what the same
// collection found (archiving, role, standbys).
//
// Every wait is bounded: libpq's connect_timeout of 5 seconds for the
// connection with its login, a statement_timeout of 5 seconds set by the
// server on every statement, and a client-side limit per statement a little
// above it for a server that stops answering altogether (the connection is
// then given up and the rest of the collection yields nothing). The values of
// the connection string are quoted and escaped, so no character of a password
// or user name can add a parameter.
//
// Built anew for each collection and used by one worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/services.h"
#include "services/service_impl.h"

struct pg_conn;

namespace postgresql {

// Host and port of a configured address: the text after the last ':' is the
// port (5432 when absent, empty, not a number or 0); "[v6]:port" loses its
// brackets.
struct HostPort {
  std::string host;
  int port = 5432;
};
HostPort ParseAddress(std::string_view address);

// A connection-string value between single quotes, with every quote and
// backslash escaped by a backslash.
std::string QuoteValue(std::string_view value);

// "host='..' port=N user='..' password='..' sslmode=require|disable
// connect_timeout=5 options='-c statement_timeout=5000'" and " dbname='..'"
// when database is not empty.
std::string ConnString(const std::string& address, const std::string& user, const std::string& pass, bool ssl,
                       const std::string& database);

// The rows of one statement, every cell as text or NULL.
using Row = std::vector<std::optional<std::string>>;
using Rows = std::vector<Row>;

class Connection : public services::serviceImpl {
 public:
  // How long the client waits for one statement's answer.
  static constexpr std::chrono::milliseconds kStatementLimit{6000};

  ~Connection() override { Close(); }

  void Close() override;
  std::pair<services::Samples, util::Error> CollectData() override;
  std::pair<services::Graphs, util::Error> GetGraphs(const std::string& name) override;
  void SetDebug(bool debug) override { debug_ = debug; }

  std::int64_t Version() const { return version_; }

 private:
  friend std::pair<std::unique_ptr<Connection>, util::Error> Connect(const std::string&, const std::string&,
                                                                     const std::string&, bool, const std::string&);

  // Runs one statement (or, with prepared, the latency statement) and waits
  // for its answer within kStatementLimit.
  util::Error exec(const std::string& sql, Rows* out);
  util::Error execPrepared(Rows* out);
  util::Error prepareLatency();
  util::Error await(Rows* out);

  services::Samples getActivity();
  services::Samples getActivity96(std::uint64_t ts, const Rows& rows);
  services::Samples getActivity92to95(std::uint64_t ts, const Rows& rows);
  services::Samples getArchiving();
  services::Samples getBgwriter();
  // Whether the server sends WAL to standbys, and whether this user may read
  // the positions.
  void checkReplicationStatus(bool* sender, bool* readable);
  services::Samples getReplicationMaster();
  bool isInRecovery();
  services::Samples getReplicationSlave();
  services::Samples getDatabases();
  services::Samples getDBSize();
  services::Samples getLatency();

  pg_conn* db_ = nullptr;
  bool latency_ = false;  // the latency statement is prepared
  util::Error lost_;      // set when the server stopped answering
  bool isMaster_ = false;
  bool isSlave_ = false;
  std::string user_;
  bool debug_ = false;
  std::int64_t version_ = 0;
  bool archiving_ = false;
  std::set<std::string> standbys_;  // ascending byte order
};

// Connects, prepares "SELECT 1" and reads server_version_num (0 when that
// fails). An unreachable server or a refused login is libpq's error.
std::pair<std::unique_ptr<Connection>, util::Error> Connect(const std::string& address, const std::string& user,
                                                            const std::string& pass, bool ssl,
                                                            const std::string& database);

}  // namespace postgresql

namespace services {
// The monitor of a service of this kind, built by the scheduler (connect.cpp).
MonitorOrError MakeMonitor(const models::ServiceConfig_PostgreSQL& c);
}  // namespace services
