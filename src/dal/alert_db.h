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

  // Stores one entry, given as its time and its JSON text.
  util::Error ReportEntryText(std::uint64_t at, const std::string& json);
  // The JSON texts of the entries of the last 48 hours, newest first. Errors
  // are the driver's own, not storage error values.
  std::pair<std::vector<std::string>, util::Error> GetEntryTexts();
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
