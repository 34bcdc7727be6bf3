// dal::AlertDB: the alert history database, alert.db in the storage
// directory: one table of time-stamped JSON entries, kept for the retention
// and read back for the last 48 hours, newest first.
//
// openAlertDB runs on the alert-history thread inside dal::Storage::Start; every
// method runs on that thread only (callers post to the alert history queue,
// Queues::PostToAlert / PostAndWaitAlert in dal.h); close runs in dal::Storage::Fini after the
// thread ended.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dal/errors.h"
#include "dal/sqlite.h"
#include "models/dashboards.h"
#include "util/clock.h"

namespace dal {

class AlertDB;

struct AlertDBOptions {
  std::string path;    // the file, storage directory + "alert.db"
  bool debug = false;  // adds the purge count line
  std::shared_ptr<util::Clock> clock = util::SystemClock();  // read windows and purge cut-offs
  // Off: only a file that is there is opened (a copy storage wrote back); a
  // missing one gives ErrNotFound without a line, and nothing is made.
  bool create = true;
};

// Opens (creating when missing, unless told not to) the alert database;
// failures are logged and give ErrDatabase.
std::pair<std::unique_ptr<AlertDB>, util::Error> openAlertDB(AlertDBOptions options);

class AlertDB {
 public:
  // How far back GetEntries reads.
  static constexpr std::int64_t kReadWindowSecs = 48 * 3600;

  AlertDB(const AlertDB&) = delete;
  AlertDB& operator=(const AlertDB&) = delete;
  ~AlertDB();

  void close();

  // The connection, for the storage frame (its file written back when it
  // was taken from under the server) and the tests.
  sqlite::Database& db() { return db_; }

  // Stores one entry as JSON under its time At. An entry that cannot be
  // encoded gives the encoder's error.
  util::Error ReportEntry(const models::AlertHistoryEntry& entry);
  // The entries of the last 48 hours, newest first. Errors are the driver's
  // or the decoder's own, not storage error values: one entry that cannot be
  // decoded fails the whole read.
  std::pair<std::vector<models::AlertHistoryEntry>, util::Error> GetEntries();
  // Deletes every entry at least ageSecs old (ts <= now - ageSecs).
  util::Error Purge(std::uint64_t ageSecs);

 private:
  friend std::pair<std::unique_ptr<AlertDB>, util::Error> openAlertDB(AlertDBOptions options);
  AlertDB(sqlite::Database db, AlertDBOptions options);

  std::int64_t unixNow() const { return util::UnixSeconds(options_.clock->SystemNow()); }

  util::Error stmtInsert(std::int64_t ts, const std::string& val);
  std::pair<std::vector<std::string>, util::Error> stmtSelect();
  util::Error stmtPurge(std::int64_t cutoff);

  const AlertDBOptions options_;
  sqlite::Database db_;
  // Declared after db_: finalized before the connection closes.
  sqlite::Statement insert_;
  sqlite::Statement select_;
  sqlite::Statement purge_;
};

}  // namespace dal
