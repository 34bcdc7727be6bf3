// dal::ConfigTable: the configuration table of main.db, key = value texts
// through which the web layer stores the notification settings and the rule
// book and the alerter reads them (keys: models/notify.h); "schemaver" holds
// the schema version (upgrade.cpp).
//
// Owned by MainDB (main_db.h), which prepares its statements; reached as
// db.Config() by the functions posted to the storage thread, and runs there only.
#pragma once

#include <string>
#include <utility>

#include "dal/statement_list.h"
#include "util/error.h"

namespace dal {

class MainDB;
class Tx;
namespace sqlite {
class Database;
}  // namespace sqlite

class ConfigTable {
 public:
  explicit ConfigTable(sqlite::Database& db) : db_(db) {}
  ConfigTable(const ConfigTable&) = delete;
  ConfigTable& operator=(const ConfigTable&) = delete;

  // The value stored under key; ErrNotFound when the key was never stored.
  std::pair<std::string, util::Error> ConfigGet(const std::string& key);
  // Stores (inserting or replacing) value under key.
  util::Error ConfigSet(const std::string& key, const std::string& value);

 private:
  friend class MainDB;

  // The statements, in the order of their texts in config.cpp.
  enum class Stmt : int { kConfigGet, kConfigSet, kCount };
  bool prepare();
  sqlite::Statement& stmt(Stmt id) { return stmts_[id]; }

  std::pair<std::string, util::Error> stmtConfigGet(const std::string& key);
  util::Error stmtConfigSet(Tx& tx, const std::string& key, const std::string& value);

  sqlite::Database& db_;
  StatementList stmts_;
};

}  // namespace dal
