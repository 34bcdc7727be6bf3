// dal::SeriesTable: the series of main.db (the series table) and what runs
// through it: sample intake (ReportDatapoint creates a sample's source on
// first sight, updates its newest-sample time, finds or creates its series
// row, then queues the sample for the series files), the series queries that
// read the files and shape the points (processing.h), the existence checks,
// the metric lists, the deletion of one series and the id list of the
// retention cleaner. It keeps the series id of each (source, metric) seen,
// kept right by a row hook on the connection, and the state of the intake
// batch that MainDB runs (MainDB::BeginBatch, EndBatch).
//
// The UDP intake, the service workers and the REST API report samples; the
// web API and the alerter query. What needs a source group's or a source's
// row too (a group's series and metrics, the series check, deleting series)
// lives above the families (cross_table_ops.h) and goes through the row
// steps at the end.
//
// Owned by MainDB (main_db.h), which prepares its statements and gives it the
// storage's time-series store (series_files.h); reached as db.Series() by the
// functions posted to the storage thread, and runs there only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dal/datapoint.h"
#include "dal/statement_list.h"
#include "util/error.h"

namespace dal {

class MainDB;
class SeriesStore;
class Tx;
namespace sqlite {
class Database;
struct SqlError;
}  // namespace sqlite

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
  SeriesTable(MainDB& main, sqlite::Database& db, SeriesStore& files) : main_(main), db_(db), files_(files) {}
  SeriesTable(const SeriesTable&) = delete;
  SeriesTable& operator=(const SeriesTable&) = delete;

  // A sample of a server (stype 0) or service (stype 1): creates the source on
  // first sight, sets its last-sample time and custom flag, finds or creates
  // the series, commits, then queues the sample for the series file. Times at
  // or above 2^63 are refused as bad input.
  util::Error ReportDatapoint(const std::string& source, std::uint64_t stype, const std::string& metric,
                              std::uint64_t ts, double val, bool custom);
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
  friend class MainDB;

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
    // Intake's own reads and writes of the source row.
    kSelectSource2,
    kUpdateSourceLast,
    kCount,
  };
  bool prepare();
  sqlite::Statement& stmt(Stmt id) { return stmts_[id]; }

  // ---- The intake batch, run by MainDB::BeginBatch and EndBatch ----
  // A batch transaction has begun: intake may defer source updates.
  void batchBegun();
  // What the batch that ends leaves: the samples to queue once it committed,
  // the series it inserted, to forget when it did not. Intake stops batching.
  struct heldBatch {
    std::vector<SeriesSample> samples;
    std::vector<std::uint64_t> newIds;
  };
  heldBatch batchEnding();
  // Runs the deferred newest-sample updates of the batch's sources.
  sqlite::SqlError flushBatchSources();
  // Forgets the batch's sources, once the batch is over.
  void batchSourcesDone();
  void forgetSeries(const std::vector<std::uint64_t>& ids);

  // Installs the row and rollback hooks that keep the series id map right.
  void installHooks();

  std::pair<std::uint64_t, util::Error> stmtSelectSeries(Tx* tx, const std::string& source, const std::string& metric);
  std::pair<std::vector<std::uint64_t>, util::Error> stmtSelectIdsOfSource(Tx& tx, const std::string& source);
  std::pair<std::vector<std::string>, util::Error> stmtSelectMetricsForSource(const std::string& source);
  // stmtSelectSeries with the series key already built.
  std::pair<std::uint64_t, util::Error> selectSeriesByKey(const std::string& key, const std::string& source,
                                                          const std::string& metric);
  std::pair<std::uint64_t, util::Error> stmtInsertSeries(Tx& tx, const std::string& source, const std::string& metric);
  util::Error stmtDeleteSeries(Tx& tx, std::uint64_t id);
  std::pair<std::vector<std::uint64_t>, util::Error> stmtSelectSeriesSourceList(const std::string& group,
                                                                               const std::string& metric);
  std::pair<std::vector<std::uint64_t>, util::Error> stmtSelectSeriesShellRx(const std::string& pattern,
                                                                            const std::string& metric);
  std::pair<std::vector<std::uint64_t>, util::Error> stmtSelectSeriesPosixRx(const std::string& rx,
                                                                            const std::string& metric);
  std::pair<std::vector<std::uint64_t>, util::Error> _stmtSelectSeriesAnyRx(Stmt id, const std::string& pattern,
                                                                           const std::string& metric);
  std::pair<std::vector<std::string>, util::Error> _stmtSelectNames(Stmt id, const char* fname, const std::string& arg);
  std::pair<std::uint64_t, util::Error> stmtSelectSource2(Tx& tx, const std::string& name);
  util::Error stmtUpdateSourceLast(Tx& tx, const std::string& name, std::uint64_t last, bool custom);
  std::pair<std::uint64_t, util::Error> reportDatapoint(Tx& tx, const std::string& source, std::uint64_t stype,
                                                        const std::string& metric, const std::string& key,
                                                        std::uint64_t ts, bool custom, bool* created);
  // A sample of a source and series already handled in the open batch; false
  // when the sample needs the full path.
  bool reportKnownInBatch(const std::string& source, std::uint64_t stype, const std::string& key, std::uint64_t ts,
                          double val, bool custom, util::Error* err);

  MainDB& main_;
  sqlite::Database& db_;
  SeriesStore& files_;
  StatementList stmts_;
  SeriesFileDeleter seriesFileDeleter_;

  // The series id of each (source, metric) seen, kept right by the row hook:
  // a series row that is deleted or changed (also by the cascades of a
  // source's deletion or rename) is forgotten. Series rows are inserted only
  // by intake; an id inserted in an open batch is forgotten again when the
  // batch does not commit.
  static std::string seriesKey(const std::string& source, const std::string& metric);
  void rememberSeries(std::string key, std::uint64_t id);
  void forgetSeries(std::uint64_t id);
  std::unordered_map<std::string, std::uint64_t> seriesIds_;
  std::unordered_map<std::uint64_t, std::string> seriesKeys_;
  bool batching_ = false;
  std::vector<std::uint64_t> batchNewIds_;  // series inserted in the open batch

  // The sources whose rows intake has read or written in the open batch, by
  // name: a later sample of such a source whose series id is known runs no
  // SQL; its newest-sample time and custom flag are only remembered here and
  // written by flushBatchSources before the commit (the last sample in batch
  // order wins, as when each sample updates the row). Cleared whenever the
  // batch ends. A source row changed in the batch by anything but intake
  // makes the remembered updates unsafe: the batch then does not commit.
  struct batchSource {
    std::uint64_t type = 0;  // the type stored in the source row
    bool pending = false;    // last and custom wait for the flush
    std::uint64_t last = 0;
    bool custom = false;
  };
  std::unordered_map<std::string, batchSource> batchSources_;
  bool intakeWriting_ = false;        // intake's own statements run (the row hook ignores them)
  bool batchSourcesChanged_ = false;  // a source row changed in the batch by another operation
  std::vector<SeriesSample> batchSamples_;  // queued to the series files once the batch commits
};

}  // namespace dal
