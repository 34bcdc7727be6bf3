// dal::MainDB: the main database, main.db in the storage directory. Holds the
// connection and the statement table (main_db_stmts.h), every statement
// prepared once by openMainDB. The storage operations are methods of this one
// class, defined in one file per kind of record (config.cpp, series.cpp,
// sources.cpp, groups.cpp, services.cpp, dashes.cpp, graphs.cpp,
// alert_state.cpp); each file declares its operations and statement wrappers
// in its own section below.
//
// Conventions for operations (see tx.h, conventions.h): validate first (log
// "<Operation>: bad input", return ErrBadInput); changing operations run in a
// transaction named after themselves (RunInTx); results come back as
// std::pair<T, util::Error> (or std::tuple<..., util::Error>), so that
// dal::PostAndWait can hand them to the waiting caller unchanged.
//
// openMainDB runs on the storage thread inside dal::Start; every method runs
// on the storage thread only; close runs in dal::Fini after that thread ended.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dal/errors.h"
#include "dal/main_db_stmts.h"
#include "dal/sqlite.h"
#include "dal/tx.h"

namespace dal {

class MainDB;

// Opens (creating or upgrading) main.db at path and prepares every statement.
// Any failure is logged and gives ErrDatabase with no handle.
std::pair<std::unique_ptr<MainDB>, util::Error> openMainDB(const std::string& path);

class MainDB {
 public:
  MainDB(const MainDB&) = delete;
  MainDB& operator=(const MainDB&) = delete;
  ~MainDB();

  // Finalizes every statement and closes the connection.
  void close();

  // ---- Configuration table (config.cpp) ----
  // The value stored under key; ErrNotFound when the key was never stored.
  std::pair<std::string, util::Error> ConfigGet(const std::string& key);
  // Stores (inserting or replacing) value under key.
  util::Error ConfigSet(const std::string& key, const std::string& value);

  // ---- Series (series.cpp) ----
  // Every series id ("SELECT id FROM series"), for the retention cleaner (series_ids.cpp).
  std::pair<std::vector<std::uint64_t>, util::Error> GetAllSeriesIds();

  // ---- Sources (sources.cpp) ----

  // ---- Source groups (groups.cpp) ----

  // ---- Services (services.cpp) ----

  // ---- Dashboards (dashes.cpp) ----

  // ---- Graphs (graphs.cpp) ----

  // ---- Alert state (alert_state.cpp) ----

  // ---- Access for the storage files ----
  sqlite::Database& db() { return db_; }
  sqlite::Statement& stmt(Stmt id) { return stmts_[static_cast<std::size_t>(id)]; }

 private:
  friend std::pair<std::unique_ptr<MainDB>, util::Error> openMainDB(const std::string& path);
  explicit MainDB(sqlite::Database db) : db_(std::move(db)) {}

  // ---- Statement wrappers, one section per file ----
  // config.cpp
  std::pair<std::string, util::Error> stmtConfigGet(const std::string& key);
  util::Error stmtConfigSet(Tx& tx, const std::string& key, const std::string& value);

  // series.cpp

  // sources.cpp

  // groups.cpp

  // services.cpp

  // dashes.cpp

  // graphs.cpp

  // alert_state.cpp

  // Declared after db_, so the statements are finalized before the connection closes.
  sqlite::Database db_;
  std::vector<sqlite::Statement> stmts_;
};

}  // namespace dal
