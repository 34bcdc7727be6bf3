// dal::SeriesTable: the series of main.db (the series table) and what runs
// through it: the series queries that read the files and shape the points
// (processing.h), the existence checks, the metric lists, the deletion of one
// series and the id list of the retention cleaner. It keeps the series id of
// each (source, metric) seen, kept right by a row hook on the connection (an
// open intake batch holds the hooks and passes series row changes on).
//
// Sample intake (intake_batch.h) writes the series rows through the intake
// steps below; the web API and the
// alerter query. What needs a source group's or a source's row too (a group's
// series and metrics, the series check, deleting series) lives above the
// families (cross_table_ops.h) and goes through the row steps at the end.
//
// Owned by MainDB (main_db.h), which prepares its statements and gives it the
// storage's time-series store (series_files.h); reached as db.Series() by the
// functions posted to the storage thread, and runs there only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dal/datapoint.h"
#include "dal/sqlite.h"
#include "dal/statement_list.h"
#include "util/error.h"

namespace dal {

class SeriesStore;
class Tx;
// What a series query reads: the series of one source (QueryOne) or one
// metric over the members of a source group (QueryGroup), in [from, to) in
// Unix seconds, shaped for a graph.
struct SeriesQuery {
  std::string source;  // the source, or for QueryGroup the source group
  std::string metric;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint64_t combineType = 0;  // QueryGroup: 1 average, 2 sum
  std::uint64_t graphType = 0;    // 0 raw, 1 change, 2 sum, 3 min, 4 max, 5 average
  std::uint64_t interval = 0;     // seconds, above 0 for every graph type but raw
  std::uint64_t pointLimit = 0;   // compressed to this many points when above 0
  bool noNeg = false;             // values below 0 become 0
};

class SeriesTable {
 public:
  SeriesTable(sqlite::Database& db, SeriesStore& files) : db_(db), files_(files) {}
  SeriesTable(const SeriesTable&) = delete;
  SeriesTable& operator=(const SeriesTable&) = delete;

  // Prepares the statements (false, logged, when one fails) and installs the
  // row hook that keeps the series id map right; Finalize finalizes them.
  // Called by MainDB as it opens and closes.
  bool Prepare();
  void Finalize() { stmts_.Clear(); }
  // The series family's row hook (again, once an intake batch gives the hooks back).
  void InstallHooks();
  // One source's metric (q.source) over [from, to), processed by graph type
  // and interval, compressed to pointLimit points when above 0; combineType
  // is not looked at. found is false, without an error, when there is no
  // such series.
  std::tuple<std::vector<Datapoint>, bool, util::Error> QueryOne(const SeriesQuery& q);
  // The first half of the query, for callers that read the files on threads
  // of their own (series_queries.h): the series ids of the query (storage
  // thread; refused, logged and not found as the query would have them).
  // Files() is the store to read them in. A group's query: CrossTableOps.
  std::tuple<std::vector<std::uint64_t>, bool, util::Error> ResolveOne(const SeriesQuery& q);
  // The time-series store that intake queues samples to and the queries read.
  SeriesStore& Files() { return files_; }
  std::pair<std::vector<std::string>, util::Error> GetMetricsForSource(const std::string& source);
  // Every series id ("SELECT id FROM series"), for the retention cleaner.
  std::pair<std::vector<std::uint64_t>, util::Error> GetAllSeriesIds();

  // Tests replace how the files of deleted series are scheduled for deletion
  // (by default the store's DeleteAfterDelay).
  using SeriesFileDeleter = std::function<void(const std::vector<std::uint64_t>&, std::chrono::seconds)>;
  void SetSeriesFileDeleterForTest(SeriesFileDeleter deleter) { seriesFileDeleter_ = std::move(deleter); }

  // ---- Intake's steps (intake_batch.h), in the caller's transaction ----
  // The key of (source, metric) in the series id map.
  static std::string SeriesKey(const std::string& source, const std::string& metric);
  // The series id of a key already in the map, without SQL; nullptr when it is not there.
  const std::uint64_t* KnownSeriesId(const std::string& key) const {
    auto it = seriesIds_.find(key);
    return it == seriesIds_.end() ? nullptr : &it->second;
  }
  // The series id of (source, metric), from the map or the series table
  // (then remembered); ErrNotFound, not logged, when there is none.
  std::pair<std::uint64_t, util::Error> SeriesIdByKey(const std::string& key, const std::string& source,
                                                      const std::string& metric);
  std::pair<std::uint64_t, util::Error> InsertSeries(Tx& tx, const std::string& source, const std::string& metric);
  // Series ids into and out of the map (inserted series once committed,
  // those of a batch that did not commit).
  void RememberSeries(std::string key, std::uint64_t id);
  void ForgetSeries(const std::vector<std::uint64_t>& ids);
  // A row changed on the connection (the row hook's work).
  void RowChanged(sqlite::Database::RowOp op, std::string_view table, std::int64_t rowid);

  // ---- Row steps, for the operations across families (cross_table_ops.h) ----
  // Refuses (true, logged "QueryGroup: bad input") a group query's bad arguments.
  static bool RefuseGroupQuery(const SeriesQuery& q);
  // The series of a group query over the group of that type and
  // configuration (pattern); not found when it has none.
  std::tuple<std::vector<std::uint64_t>, bool, util::Error> GroupSeriesIds(const SeriesQuery& q, std::uint64_t sgType,
                                                                          const std::string& config);
  // The metrics of the members of a group of that type and configuration.
  std::pair<std::vector<std::string>, util::Error> MetricsOfGroup(const std::string& group, std::uint64_t sgType,
                                                                  const std::string& config);
  // The series id of (source, metric); ErrNotFound, not logged, when there is none.
  std::pair<std::uint64_t, util::Error> SeriesId(const std::string& source, const std::string& metric);
  std::pair<std::vector<std::uint64_t>, util::Error> IdsOfSource(Tx& tx, const std::string& source);
  util::Error DeleteSeriesRow(Tx& tx, std::uint64_t id);
  // Schedules the deletion of the files of series whose rows are gone for
  // good (their deletion committed), 120 seconds from now.
  void ScheduleSeriesFileDeletion(const std::vector<std::uint64_t>& seriesIds);

 private:
  // The statements, in the order of their texts in series_table.cpp.
  enum class Stmt : int {
    kSelectSeries,
    kSelectIds,
    kSelectSeriesShellRx,
    kSelectSeriesPosixRx,
    kSelectSeriesSourceList,
    kSelectIdsOfSource,
    kInsertSeries,
    kSelectMetricsForSource,
    kSelectMetricsForSGShellRx,
    kSelectMetricsForSGPosixRx,
    kSelectMetricsForSGList,
    kDeleteSeries,
    kCount,
  };
  sqlite::Statement& Prepared(Stmt id) { return stmts_[id]; }

  std::pair<std::uint64_t, util::Error> StmtSelectSeries(Tx* tx, const std::string& source, const std::string& metric);
  std::pair<std::vector<std::uint64_t>, util::Error> StmtSelectIdsOfSource(Tx& tx, const std::string& source);
  std::pair<std::vector<std::string>, util::Error> StmtSelectMetricsForSource(const std::string& source);
  util::Error StmtDeleteSeries(Tx& tx, std::uint64_t id);
  std::pair<std::vector<std::uint64_t>, util::Error> StmtSelectSeriesSourceList(const std::string& group,
                                                                               const std::string& metric);
  std::pair<std::vector<std::uint64_t>, util::Error> StmtSelectSeriesShellRx(const std::string& pattern,
                                                                            const std::string& metric);
  std::pair<std::vector<std::uint64_t>, util::Error> StmtSelectSeriesPosixRx(const std::string& rx,
                                                                            const std::string& metric);
  std::pair<std::vector<std::uint64_t>, util::Error> StmtSelectSeriesAnyRx(Stmt id, const std::string& pattern,
                                                                           const std::string& metric);
  std::pair<std::vector<std::string>, util::Error> StmtSelectNames(Stmt id, const char* fname, const std::string& arg);

  sqlite::Database& db_;
  SeriesStore& files_;
  StatementList stmts_;
  SeriesFileDeleter seriesFileDeleter_;

  // The series id of each (source, metric) seen, kept right by the row hook:
  // a series row that is deleted or changed (also by the cascades of a
  // source's deletion or rename) is forgotten. Series rows are inserted only
  // by intake, which remembers them once committed.
  void ForgetSeriesId(std::uint64_t id);
  std::unordered_map<std::string, std::uint64_t> seriesIds_;
  std::unordered_map<std::uint64_t, std::string> seriesKeys_;
};

}  // namespace dal
