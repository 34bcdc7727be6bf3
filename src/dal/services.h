// dal::ServiceTable: the services of main.db (the service table): adding,
// listing, changing (a rename follows into the service's source, own
// dashboard, system graphs and every graph metric), deleting with everything
// that hangs on a service, and the outcome of each collection.
//
// The web layer changes services, the scheduler reads them and reports each
// collection's outcome. The source group operations (source_groups.h) check
// new names against the services through the step at the end.
//
// Owned by MainDB (main_db.h), which prepares its statements; reached as
// db.Services() by the functions posted to the storage thread, and runs there only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dal/statement_list.h"
#include "models/services.h"
#include "util/error.h"

namespace dal {

class MainDB;
class Tx;
namespace sqlite {
class Database;
}  // namespace sqlite

class ServiceTable {
 public:
  ServiceTable(MainDB& main, sqlite::Database& db) : main_(main), db_(db) {}
  ServiceTable(const ServiceTable&) = delete;
  ServiceTable& operator=(const ServiceTable&) = delete;

  util::Error AddService(const models::Service& s);
  std::pair<std::vector<models::Service>, util::Error> GetServices();
  util::Error UpdateService(const std::string& name, const models::Service& s);
  // Deletes a service with its source, dashboard, series, memberships, down
  // entry and graph metrics; its series files follow 120 seconds after the commit.
  util::Error DeleteService(const std::string& name);
  util::Error ReportServiceStatus(const std::string& name, std::uint64_t fetchTS, const std::string& fetchLog);

  // ---- Step of the other families ----
  // No error when a service of that name exists; ErrNotFound when none does
  // (another error when the read failed). Not logged.
  util::Error stmtCheckServiceExistServiceTable(const std::string& name);

 private:
  friend class MainDB;

  // The statements, in the order of their texts in services.cpp.
  enum class Stmt : int {
    kInsertService,
    kSelectServices,
    kDeleteService,
    kUpdateService,
    kUpdateServiceStatus,
    kCheckServiceExistServiceTable,
    kCount,
  };
  bool prepare();
  sqlite::Statement& stmt(Stmt id) { return stmts_[id]; }

  bool checkForSourceOrGroupOrUserDash(const std::string& name);
  // Whether the source bearing a service's name is a server's, which the
  // service operations leave alone (op names the operation in the log).
  std::pair<bool, util::Error> nameHeldByServer(const std::string& name, Tx& tx, const char* op);
  util::Error stmtInsertService(const models::Service& s, Tx& tx);
  std::pair<std::vector<models::Service>, util::Error> stmtSelectServices();
  util::Error stmtDeleteService(const std::string& name, Tx& tx);
  util::Error stmtUpdateService(const std::string& name, const models::Service& s, Tx& tx);
  util::Error stmtUpdateServiceStatus(const std::string& name, std::uint64_t fetchTS, const std::string& fetchLog,
                                      Tx& tx);

  MainDB& main_;
  sqlite::Database& db_;
  StatementList stmts_;
};

}  // namespace dal
