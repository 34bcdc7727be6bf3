// dal::AlertDB: the alert history database, alert.db in the storage
// directory: one table of time-stamped JSON entries, kept for the retention
// and read back for the last 48 hours, newest first.
//
// openAlertDB runs on the alert-history thread inside dal::Start; every
// method runs on that thread only (callers post to the alert history queue,
// dal::PostToAlert / dal::PostAndWaitAlert); close runs in dal::Fini after the
// thread ended.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dal/errors.h"
#include "dal/sqlite.h"
#include "models/dashboards.h"

namespace dal {

class AlertDB;

// Opens (creating when missing) alert.db at path; failures are logged and give ErrDatabase.
std::pair<std::unique_ptr<AlertDB>, util::Error> openAlertDB(const std::string& path);

class AlertDB {
 public:
  // How far back GetEntries reads.
  static constexpr std::int64_t kReadWindowSecs = 48 * 3600;

  AlertDB(const AlertDB&) = delete;
  AlertDB& operator=(const AlertDB&) = delete;
  ~AlertDB();

  void close();

  // Stores one entry as JSON under its time At. An entry that cannot be
  // encoded gives the encoder's error.
  util::Error ReportEntry(const models::AlertHistoryEntry& entry);
  // The entries of the last 48 hours, newest first. Errors are the driver's
  // or the decoder's own, not storage error values: one entry that cannot be
  // decoded fails the whole read.
  std::pair<std::vector<models::AlertHistoryEntry>, util::Error> GetEntries();
  // Deletes every entry at least ageSecs old (ts <= now - ageSecs).
  util::Error Purge(std::uint64_t ageSecs);

  // Tests replace the clock (Unix seconds).
  void SetClockForTest(std::function<std::int64_t()> now) { now_ = std::move(now); }

 private:
  friend std::pair<std::unique_ptr<AlertDB>, util::Error> openAlertDB(const std::string& path);
  explicit AlertDB(sqlite::Database db);

  util::Error stmtInsert(std::int64_t ts, const std::string& val);
  std::pair<std::vector<std::string>, util::Error> stmtSelect();
  util::Error stmtPurge(std::int64_t cutoff);

  std::function<std::int64_t()> now_;
  sqlite::Database db_;
  // Declared after db_: finalized before the connection closes.
  sqlite::Statement insert_;
  sqlite::Statement select_;
  sqlite::Statement purge_;
};

}  // namespace dal
