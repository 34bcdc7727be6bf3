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
#include <tuple>
#include <utility>
#include <vector>

#include "dal/datapoint.h"
#include "dal/errors.h"
#include "dal/main_db_records_deps.h"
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

  // ---- Series table, sample intake and series queries (series_table.cpp) ----
  // A sample of a server (stype 0) or service (stype 1): creates the source on
  // first sight, sets its last-sample time and custom flag, finds or creates
  // the series, commits, then queues the sample for the series file. Times at
  // or above 2^63 are refused as bad input.
  util::Error ReportDatapoint(const std::string& source, std::uint64_t stype, const std::string& metric,
                              std::uint64_t ts, double val, bool custom);
  // One source's metric over [from, to), processed by graph type and interval,
  // compressed to pointLimit points when above 0. found is false, without an
  // error, when there is no such series.
  std::tuple<std::vector<Datapoint>, bool, util::Error> QueryOne(const std::string& source, const std::string& metric,
                                                                 std::uint64_t from, std::uint64_t to,
                                                                 std::uint64_t graphType, std::uint64_t interval,
                                                                 std::uint64_t pointLimit, bool noNeg);
  // One metric combined (ctype 1 average, 2 sum) over a source group's members.
  std::tuple<std::vector<Datapoint>, bool, util::Error> QueryGroup(const std::string& group, const std::string& metric,
                                                                   std::uint64_t from, std::uint64_t to,
                                                                   std::uint64_t combineType, std::uint64_t graphType,
                                                                   std::uint64_t interval, std::uint64_t pointLimit,
                                                                   bool noNeg);
  // Kind 0: 0 the series exists, 1 no such source, 2 the source lacks the
  // metric. Kind 1: 0 the group exists, 1 it does not.
  std::pair<int, util::Error> Check(int kind, const std::string& name, const std::string& metric);
  std::pair<std::vector<std::string>, util::Error> GetMetricsForSource(const std::string& source);
  std::pair<std::vector<std::string>, util::Error> GetMetricsForSourceGroup(const std::string& group);
  // ---- end of series table ----

  // ---- Sources (sources.cpp) ----

  // ---- Source groups (groups.cpp) ----

  // ---- Services (services.cpp) ----

  // ---- Dashboards (dashes.cpp) ----

  // ---- Graphs (graphs.cpp) ----

  // ---- Alert state (alert_state.cpp) ----

  // Sources, alert state, source groups, services, group reading, dashboards
  // and graphs, declared in a block of their own:
#include "dal/main_db_records.inc"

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

  // series.cpp, series_table.cpp
  // Series statement wrappers (statements 21 to 32) and the query steps.
  std::pair<std::uint64_t, util::Error> stmtSelectSeries(Tx* tx, const std::string& source, const std::string& metric);
  std::pair<std::vector<std::uint64_t>, util::Error> stmtSelectIdsOfSource(Tx& tx, const std::string& source);
  std::pair<std::uint64_t, util::Error> stmtInsertSeries(Tx& tx, const std::string& source, const std::string& metric);
  util::Error stmtDeleteSeries(Tx& tx, std::uint64_t id);
  std::pair<std::vector<std::string>, util::Error> stmtSelectMetricsForSource(const std::string& source);
  std::pair<std::vector<std::uint64_t>, util::Error> stmtSelectSeriesSourceList(const std::string& group,
                                                                               const std::string& metric);
  std::pair<std::vector<std::uint64_t>, util::Error> stmtSelectSeriesShellRx(const std::string& pattern,
                                                                            const std::string& metric);
  std::pair<std::vector<std::uint64_t>, util::Error> stmtSelectSeriesPosixRx(const std::string& rx,
                                                                            const std::string& metric);
  std::pair<std::vector<std::uint64_t>, util::Error> _stmtSelectSeriesAnyRx(Stmt id, const std::string& pattern,
                                                                           const std::string& metric);
  std::pair<std::vector<std::string>, util::Error> _stmtSelectNames(Stmt id, const char* fname, const std::string& arg);
  std::pair<std::uint64_t, util::Error> reportDatapoint(Tx& tx, const std::string& source, std::uint64_t stype,
                                                        const std::string& metric, std::uint64_t ts, bool custom);
  std::tuple<std::vector<Datapoint>, bool, util::Error> queryIds(const std::vector<std::uint64_t>& ids,
                                                                 std::uint64_t from, std::uint64_t to,
                                                                 std::uint64_t combineType, std::uint64_t graphType,
                                                                 std::uint64_t interval, std::uint64_t pointLimit,
                                                                 bool noNeg);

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
