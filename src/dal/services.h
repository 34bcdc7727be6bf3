// dal::ServiceTable: the services of main.db (the service table): listing
// them, the outcome of each collection, and the row steps that adding,
// changing and deleting a service are made of.
//
// The scheduler reads services and reports each collection's outcome. Adding,
// changing and deleting a service reach the service's source, dashboard and
// series too: those operations live above the families (cross_table_ops.h)
// and go through the row steps at the end.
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
  explicit ServiceTable(sqlite::Database& db) : db_(db) {}
  ServiceTable(const ServiceTable&) = delete;
  ServiceTable& operator=(const ServiceTable&) = delete;

  std::pair<std::vector<models::Service>, util::Error> GetServices();
  util::Error ReportServiceStatus(const std::string& name, std::uint64_t fetchTS, const std::string& fetchLog);

  // ---- Row steps, for the operations across families (cross_table_ops.h) ----
  // No error when a service of that name exists; ErrNotFound when none does
  // (another error when the read failed). Not logged.
  util::Error CheckServiceExists(const std::string& name);
  util::Error InsertServiceRow(const models::Service& s, Tx& tx);
  // Renames and reconfigures the row of name, clearing its collection outcome.
  util::Error UpdateServiceRow(const std::string& name, const models::Service& s, Tx& tx);
  util::Error DeleteServiceRow(const std::string& name, Tx& tx);
  // The record in the field-name form {Name:... Type:...} for a log line, its
  // secrets masked.
  static std::string FormatForLog(const models::Service& s);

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
  bool Prepare();
  sqlite::Statement& Prepared(Stmt id) { return stmts_[id]; }

  util::Error StmtInsertService(const models::Service& s, Tx& tx);
  std::pair<std::vector<models::Service>, util::Error> StmtSelectServices();
  util::Error StmtDeleteService(const std::string& name, Tx& tx);
  util::Error StmtUpdateService(const std::string& name, const models::Service& s, Tx& tx);
  util::Error StmtCheckServiceExistServiceTable(const std::string& name);
  util::Error StmtUpdateServiceStatus(const std::string& name, std::uint64_t fetchTS, const std::string& fetchLog,
                                      Tx& tx);

  sqlite::Database& db_;
  StatementList stmts_;
};

}  // namespace dal
