// dal::IntakeBatch: sample intake, and the run of bulk functions that shares
// one main.db transaction.
//
// ReportDatapoint takes a sample of a server (stype 0) or service (stype 1):
// it creates the sample's source on first sight, sets the source's
// newest-sample time and custom flag, finds or creates the series row (the
// series family, whose series id map it keeps right), and queues the sample
// for the series files once the rows are committed. Times at or above 2^63 are
// refused as bad input.
//
// The storage thread's bulk loop (dal.cpp) makes one IntakeBatch for each run
// of functions it takes from the bulk queue and hands it to each of them. It
// runs them between Begin and Commit, in one transaction: every
// ReportDatapoint in it (and every other changing operation a bulk function
// runs on Db()) is a savepoint of that transaction, with its own outcome and
// log lines. The batch holds:
//   - its samples, queued to the series files only once Commit committed;
//   - the series it inserted, forgotten again (series id map) when it did not;
//   - deferred source updates: a sample of a source and series that the batch
//     already handled runs no SQL; its source row's newest-sample time and
//     custom flag are remembered and written by Commit (the last sample in
//     batch order wins, as when each sample updates the row). A source row
//     changed in the batch by anything but intake makes them unsafe: the
//     batch then does not commit.
// While it is open the batch holds the connection's row and rollback hooks
// (passing series row changes on to the series id map); Commit gives them
// back. When Commit fails, the whole batch is rolled back and none of its
// samples is queued; the caller then runs the batch's functions again one by
// one, on the batch no longer open. Begin fails (false) when the transaction
// cannot begin; the caller then runs them one by one. A batch that is not open
// runs each sample alone, in a transaction of its own, and queues it at once;
// the free ReportDatapoint(MainDB&, ...) does that for callers outside the
// bulk loop.
//
// Runs on the storage thread only, within one function run of that thread.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dal/datapoint.h"
#include "util/error.h"

namespace util::log {
class RateLimiter;
}  // namespace util::log

namespace dal {

class MainDB;
class SeriesTable;
class SourceTable;
class Tx;
namespace sqlite {
class Database;
struct SqlError;
}  // namespace sqlite

class IntakeBatch {
 public:
  explicit IntakeBatch(MainDB& db);
  IntakeBatch(const IntakeBatch&) = delete;
  IntakeBatch& operator=(const IntakeBatch&) = delete;
  // A batch still open is rolled back, none of its samples queued.
  ~IntakeBatch();

  // Begins the batch's transaction; false (a line through log) when it cannot begin.
  bool Begin(util::log::RateLimiter& log);
  // Writes the deferred source updates and commits, then queues the batch's
  // samples to the series files. On failure (a line through log) the batch is
  // rolled back, its new series forgotten, and ErrDatabase returned.
  util::Error Commit(util::log::RateLimiter& log);

  // A sample (see above): in the open batch, or alone when none is open.
  util::Error ReportDatapoint(const std::string& source, std::uint64_t stype, const std::string& metric,
                              std::uint64_t ts, double val, bool custom);

  // The database, for the other operations of a bulk function (in an open
  // batch each changing one is a savepoint of it).
  MainDB& Db() { return db_; }

 private:
  // The source and series rows of a sample in the caller's transaction: the
  // series id, and whether the series row was created.
  std::pair<std::uint64_t, util::Error> WriteRows(Tx& tx, const std::string& source, std::uint64_t stype,
                                                  const std::string& metric, const std::string& key, std::uint64_t ts,
                                                  bool custom, bool* created);
  // A sample of a source and series already handled in the open batch; false
  // when the sample needs the full path.
  bool ReportKnown(const std::string& source, std::uint64_t stype, const std::string& key, std::uint64_t ts,
                   double val, bool custom, util::Error* err);
  // Runs the deferred newest-sample updates of the batch's sources.
  sqlite::SqlError FlushSources();
  // Rolls the open batch back (when the driver has not) and gives the hooks back.
  void Abandon();
  // The connection's hooks while the batch is open, and the series family's again.
  void InstallHooks();
  void RestoreHooks();

  MainDB& db_;
  sqlite::Database& conn_;
  SeriesTable& series_;
  SourceTable& sourceTable_;
  bool open_ = false;
  std::vector<SeriesSample> samples_;  // queued to the series files once the batch commits
  std::vector<std::uint64_t> newIds_;  // series inserted in the open batch

  // The sources whose rows intake has read or written in the open batch, by
  // name, with their deferred updates.
  struct HeldSource {
    std::uint64_t type = 0;  // the type stored in the source row
    bool pending = false;    // last and custom wait for the flush
    std::uint64_t last = 0;
    bool custom = false;
  };
  std::unordered_map<std::string, HeldSource> sources_;
  bool intakeWriting_ = false;   // intake's own statements run (the row hook ignores them)
  bool sourcesChanged_ = false;  // a source row changed in the batch by another operation
};

// One sample alone, in a transaction of its own, queued at once (outside the
// bulk loop's batches).
util::Error ReportDatapoint(MainDB& db, const std::string& source, std::uint64_t stype, const std::string& metric,
                            std::uint64_t ts, double val, bool custom);

}  // namespace dal
