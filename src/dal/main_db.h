// dal::MainDB: the main database, main.db in the storage directory. Holds the
// connection and one object per table family, each with its own header, its
// own prepared statements and its own operations:
//
//   sources.h          SourceTable: servers and the sources of services
//   source_groups.h    SourceGroupTable: source groups and their members
//   dashboards.h       DashboardTable: dashboards and graphs
//   services.h         ServiceTable: services
//   alert_state.h      AlertTable: graph and dashboard alert state, the down list
//   series_table.h     SeriesTable: series and series queries
//   config.h           ConfigTable: the configuration table
//
// MainDB opens the file (creating or upgrading its schema, upgrade.h),
// prepares every family's statements and closes. Sample intake and its batch
// transaction are dal::IntakeBatch's (intake_batch.h). A caller reaches a
// family through its accessor (db.Sources(), db.Dashboards() ...) and includes
// only that family's header; work whose rows span families is reached as
// db.CrossTable() (cross_table_ops.h), the one place that holds several
// families: no family reaches another.
//
// Conventions for operations (see tx.h, conventions.h): validate first (log
// "<Operation>: bad input", return ErrBadInput); changing operations run in a
// transaction named after themselves (RunInTx); results come back as
// std::pair<T, util::Error> (or std::tuple<..., util::Error>), so that
// Queues::PostAndWait (dal.h) can hand them to the waiting caller unchanged.
//
// openMainDB runs on the storage thread inside dal::Storage::Start, given the
// storage's time-series store, which the series family writes and reads; every
// method runs on the storage thread only; close runs in dal::Storage::Fini
// after that thread ended.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "dal/dal.h"
#include "dal/errors.h"
#include "dal/sqlite.h"
#include "util/error.h"

namespace dal {

class MainDB;
class SeriesStore;
class AlertTable;
class ConfigTable;
class CrossTableOps;
class DashboardTable;
class SeriesTable;
class ServiceTable;
class SourceGroupTable;
class SourceTable;

// Opens (creating or upgrading) main.db at path and prepares every statement;
// the series samples go to series, which must outlive the handle. Any failure
// is logged and gives ErrDatabase with no handle. With create off, only a file
// that is there is opened (a copy storage wrote back): a missing one gives
// ErrNotFound without a line, and nothing is made.
std::pair<std::unique_ptr<MainDB>, util::Error> openMainDB(const std::string& path, SeriesStore& series,
                                                           bool create = true);

class MainDB {
 public:
  MainDB(const MainDB&) = delete;
  MainDB& operator=(const MainDB&) = delete;
  ~MainDB();

  // Finalizes every statement and closes the connection.
  void close();

  // ---- The table families ----
  AlertTable& Alerts() { return *alerts_; }
  ConfigTable& Config() { return *config_; }
  DashboardTable& Dashboards() { return *dashboards_; }
  SeriesTable& Series() { return *series_; }
  ServiceTable& Services() { return *services_; }
  SourceGroupTable& SourceGroups() { return *sourceGroups_; }
  SourceTable& Sources() { return *sources_; }
  // The operations whose rows span families.
  CrossTableOps& CrossTable() { return *crossTable_; }

  // The connection, for the storage frame and the tests.
  sqlite::Database& db() { return db_; }

  // Where the alert-state family posts the history entries it writes: the
  // queues of the storage that opened this handle (set by it; a test driving
  // the families on a handle of its own sets its storage's). Unset: the
  // entries are dropped, as when storage is stopping.
  void SetAlertHistory(Queues storage) { alertHistory_ = std::move(storage); }
  const Queues& AlertHistory() const { return alertHistory_; }

 private:
  friend std::pair<std::unique_ptr<MainDB>, util::Error> openMainDB(const std::string& path, SeriesStore& series,
                                                                    bool create);
  MainDB(sqlite::Database db, SeriesStore& series);
  // Prepares the statements of every family; false (logged) when one fails.
  bool Prepare();

  Queues alertHistory_;
  // Declared after db_, so the families' statements are finalized before the connection closes.
  sqlite::Database db_;
  std::unique_ptr<AlertTable> alerts_;
  std::unique_ptr<ConfigTable> config_;
  std::unique_ptr<DashboardTable> dashboards_;
  std::unique_ptr<SeriesTable> series_;
  std::unique_ptr<ServiceTable> services_;
  std::unique_ptr<SourceGroupTable> sourceGroups_;
  std::unique_ptr<SourceTable> sources_;
  std::unique_ptr<CrossTableOps> crossTable_;
};

}  // namespace dal
