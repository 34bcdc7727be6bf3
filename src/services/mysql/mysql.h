// mysql: the MySQL and MariaDB monitor (service type 0), on MariaDB
// Connector/C. One connection per collection, over TCP to the first of the
// host's addresses (services::ResolveTcp) that a server answers on, with four
// prepared statements: the global status counters, a "SELECT 1" latency
// probe, the process list (replicas this server feeds) and the replica
// status. The replication graphs follow the role the same collection found.
//
// Every wait is bounded: 5 seconds to connect (to all of the host's addresses
// together), and read and write time-outs of 5 seconds on every exchange.
// Credentials go to the library as separate values, never through a text
// that the library parses.
//
// Built anew for each collection and used by one worker thread, which must
// have run services::InitClientLibraries and hold a services::ClientThread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/services.h"
#include "services/service_impl.h"

struct st_mysql;
struct st_mysql_stmt;

namespace mysql {

// A status value as a 64-bit integer; 0 when it is not a decimal integer.
std::int64_t toInt(std::string_view value);

// The SHOW GLOBAL STATUS variables reported, by variable name.
const std::map<std::string, std::string, std::less<>>& StatusVariables();

// The rows of one statement, every cell as raw text or NULL, and the column names.
struct Result {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

class Connection : public services::serviceImpl {
 public:
  static constexpr unsigned kTimeoutSeconds = 5;

  ~Connection() override { Close(); }

  void Close() override;
  std::pair<services::Samples, util::Error> CollectData() override;
  std::pair<services::Graphs, util::Error> GetGraphs(const std::string& name) override;
  void SetDebug(bool debug) override { debug_ = debug; }

 private:
  friend std::pair<std::unique_ptr<Connection>, util::Error> Connect(const std::string&, const std::string&,
                                                                     const std::string&);

  double testLatency();
  services::Samples collectMaster(std::uint64_t ts);
  services::Samples collectSlave(std::uint64_t ts);
  util::Error error() const;

  st_mysql* db_ = nullptr;
  st_mysql_stmt* stmt_ = nullptr;    // SHOW GLOBAL STATUS
  st_mysql_stmt* stmt2_ = nullptr;   // SELECT 1
  st_mysql_stmt* stmtpl_ = nullptr;  // SHOW FULL PROCESSLIST
  st_mysql_stmt* stmtss_ = nullptr;  // SHOW SLAVE STATUS
  bool debug_ = false;
  bool isMaster_ = false;
  bool isSlave_ = false;
  std::string masterHost_;
};

// Resolves "host:port" (the port is required; an empty host is this machine,
// either loopback address), connects to the first address that a server
// answers on and prepares the four statements. The resolver's error, the
// server's refusal, or the last address's failure otherwise.
std::pair<std::unique_ptr<Connection>, util::Error> Connect(const std::string& address, const std::string& user,
                                                            const std::string& pass);

}  // namespace mysql

namespace services {
// The monitor of a service of this kind, built by the scheduler (connect.cpp).
MonitorOrError MakeMonitor(const models::ServiceConfig_MySQL& c);
}  // namespace services
