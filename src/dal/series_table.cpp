// The series table of main.db: sample intake (ReportDatapoint), the series
// queries (QueryOne, QueryGroup), Check, the metric lists, and the series
// statement wrappers the source, service and graph operations use. Runs on
// the storage thread only.
#include <limits>

#include "dal/conventions.h"
#include "dal/main_db.h"
#include "dal/processing.h"
#include "dal/series_files.h"
#include "dal/store_ops.h"
#include "util/log.h"
#include "util/log_limiter.h"

namespace dal {
namespace {

using sqlite::SqlError;
using sqlite::Statement;
using sqlite::StepResult;

constexpr std::uint64_t kServer = 0;
constexpr std::uint64_t kService = 1;
constexpr std::uint64_t kMaxGraphType = 5;
constexpr std::uint64_t kMaxSqlTime = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

constexpr std::uint64_t kGroupList = 0;
constexpr std::uint64_t kGroupShellRx = 1;
constexpr std::uint64_t kGroupPosixRx = 2;
constexpr std::uint64_t kGroupAws = 3;


// ---- Source and source-group rows that the series operations read ----
// The wrappers of the source and source-group operations proper; kept here
// until those operations arrive, under the names and log lines they carry.

// The type of a source, in the caller's transaction; ErrNotFound without a log line.
std::pair<std::uint64_t, util::Error> stmtSelectSource2(MainDB& db, Tx&, const std::string& name) {
  Statement& s = db.stmt(Stmt::kSelectSource2);
  auto use = s.Use();
  s.BindAll(name);
  SqlError err;
  switch (s.Step(&err)) {
    case StepResult::kRow:
      return {s.ColumnUint64(0), {}};
    case StepResult::kDone:
      return {0, ErrNotFound};
    case StepResult::kError:
      break;
  }
  util::Logf("stmtSelectSource: source [{}]: {}", name, err);
  return {0, ErrDatabase};
}

// Whether a source row exists (statement 33, outside any transaction).
util::Error stmtSelectSource(MainDB& db, const std::string& name) {
  Statement& s = db.stmt(Stmt::kSelectSource);
  auto use = s.Use();
  s.BindAll(name);
  SqlError err;
  switch (s.Step(&err)) {
    case StepResult::kRow:
      return {};
    case StepResult::kDone:
      return ErrNotFound;
    case StepResult::kError:
      break;
  }
  util::Logf("stmtSelectSource: source [{}]: {}", name, err);
  return ErrDatabase;
}

util::Error stmtInsertSource(MainDB& db, Tx&, const std::string& name, std::uint64_t stype, std::uint64_t last,
                             bool custom) {
  Statement& s = db.stmt(Stmt::kInsertSource);
  auto use = s.Use();
  s.BindAll(name, stype, last, custom);
  SqlError err = s.Run();
  if (!err) return {};
  if (isPrimaryKeyViolation(err)) {
    util::Logf("stmtInsertSource: [{}] already exists", name);
    return ErrAlreadyExists;
  }
  util::Logf("stmtInsertSource: source [{}]: {}", name, err);
  return ErrDatabase;
}

util::Error stmtUpdateSourceLast(MainDB& db, Tx&, const std::string& name, std::uint64_t last, bool custom) {
  Statement& s = db.stmt(Stmt::kUpdateSourceLast);
  auto use = s.Use();
  s.BindAll(last, custom, name);
  if (SqlError err = s.Run()) {
    util::Logf("stmtUpdateSourceLast: source [{}]: {}", name, err);
    return ErrDatabase;
  }
  if (const std::int64_t n = db.db().Changes(); n != 1) {
    util::Logf("stmtUpdateSourceLast: source [{}]: unexpected rows affected: {}", name, n);
    return ErrDatabase;
  }
  return {};
}

struct groupRow {
  std::uint64_t type = 0;
  std::string config;
};

// A source group's type and configuration text (statement 54, outside any
// transaction); ErrNotFound without a log line.
std::pair<groupRow, util::Error> stmtSelectSourceGroup(MainDB& db, const std::string& name) {
  Statement& s = db.stmt(Stmt::kSelectSourceGroup);
  auto use = s.Use();
  s.BindAll(name);
  SqlError err;
  switch (s.Step(&err)) {
    case StepResult::kRow:
      return {{s.ColumnUint64(0), s.ColumnText(3)}, {}};
    case StepResult::kDone:
      return {{}, ErrNotFound};
    case StepResult::kError:
      break;
  }
  util::Logf("stmtSelectSourceGroup: {}", err);
  return {{}, ErrDatabase};
}

bool badQueryArgs(const SeriesQuery& q) {
  return q.source.empty() || q.metric.empty() || q.from == 0 || q.to == 0 || q.graphType > kMaxGraphType ||
         (q.graphType != kGraphRaw && q.interval == 0);
}

// Processing then, with a point limit, compression: the tail of both queries.
std::vector<Datapoint> shape(std::vector<Datapoint> points, const SeriesQuery& q) {
  points = postProcess(std::move(points), q.graphType, q.interval, q.noNeg);
  if (q.pointLimit > 0) points = Compress(std::move(points), q.from, q.to, q.pointLimit);
  return points;
}

// Lines that a failing disk would repeat for every sample.
util::log::RateLimiter& intakeLog() {
  static auto* limiter = new util::log::RateLimiter("dal");
  return *limiter;
}

}  // namespace

// ---- Sample intake ----

util::Error MainDB::ReportDatapoint(const std::string& source, std::uint64_t stype, const std::string& metric,
                                    std::uint64_t ts, double val, bool custom) {
  // SQLite integers are signed: a time from 2^63 on cannot be stored as sent.
  if (source.empty() || metric.empty() || (stype != kServer && stype != kService) || ts > kMaxSqlTime) {
    util::Logf("ReportDatapoint: bad input");
    return ErrBadInput;
  }
  // In a batch the transaction below is a savepoint of the batch's one.
  const bool inBatch = batching_ && db().InTransaction();
  std::string key = seriesKey(source, metric);
  if (util::Error known; inBatch && reportKnownInBatch(source, stype, key, ts, val, custom, &known)) return known;
  std::uint64_t id = 0;
  bool created = false;
  intakeWriting_ = true;
  util::Error err = RunInTx(db(), "ReportDatapoint", [&](Tx& tx) {
    util::Error stepErr;
    std::tie(id, stepErr) = reportDatapoint(tx, source, stype, metric, key, ts, custom, &created);
    return stepErr;
  });
  intakeWriting_ = false;
  if (err) return err;
  // Remembered and queued only once the rows are committed (with the batch),
  // so that a failed commit cannot leave a sample in the file of a series id
  // that is handed out again.
  if (created) {
    rememberSeries(std::move(key), id);
    if (inBatch) batchNewIds_.push_back(id);
  }
  if (inBatch) {
    // The row now holds this sample's time and flag, later than any deferred ones.
    batchSources_[source] = batchSource{stype, false, 0, false};
    batchSamples_.push_back({id, ts, val});
  } else {
    PutDatapoint(id, ts, val);
  }
  return {};
}

bool MainDB::reportKnownInBatch(const std::string& source, std::uint64_t stype, const std::string& key,
                                std::uint64_t ts, double val, bool custom, util::Error* err) {
  auto src = batchSources_.find(source);
  if (src == batchSources_.end()) return false;
  batchSource& b = src->second;
  if (b.type != stype) {
    // The lines and error of the full path, whose savepoint changed nothing.
    util::Logf("Incoming source type ({}) is different from known existing type ({}) for source ({})", stype, b.type,
               source);
    util::Logf("ReportDatapoint: transaction rolled back");
    *err = ErrBadInput;
    return true;
  }
  auto series = seriesIds_.find(key);
  if (series == seriesIds_.end()) return false;
  b.pending = true;
  b.last = ts;
  b.custom = custom;
  batchSamples_.push_back({series->second, ts, val});
  return true;
}

std::pair<std::uint64_t, util::Error> MainDB::reportDatapoint(Tx& tx, const std::string& source, std::uint64_t stype,
                                                              const std::string& metric, const std::string& key,
                                                              std::uint64_t ts, bool custom, bool* created) {
  auto [storedType, err] = stmtSelectSource2(*this, tx, source);
  if (err == ErrNotFound) {
    if (util::Error e = stmtInsertSource(*this, tx, source, stype, ts, custom)) return {0, e};
  } else if (err) {
    return {0, err};
  } else if (storedType != stype) {
    util::Logf("Incoming source type ({}) is different from known existing type ({}) for source ({})", stype,
               storedType, source);
    return {0, ErrBadInput};
  } else if (util::Error e = stmtUpdateSourceLast(*this, tx, source, ts, custom)) {
    return {0, e};
  }
  auto [id, selErr] = selectSeriesByKey(key, source, metric);
  if (selErr == ErrNotFound) {
    auto inserted = stmtInsertSeries(tx, source, metric);
    *created = !inserted.second;
    return inserted;
  }
  if (selErr) return {0, selErr};
  return {id, {}};
}

bool MainDB::BeginBatch() {
  batchSources_.clear();
  batchSourcesChanged_ = false;
  if (SqlError err = db().Exec("BEGIN")) {
    intakeLog().Printf("batch", "ReportDatapoint: unable to create batch transaction: {}", err);
    return false;
  }
  batching_ = true;
  db().SetNestTransactions(true);
  return true;
}

SqlError MainDB::flushBatchSources() {
  if (batchSourcesChanged_) {
    // Another operation of the batch renamed, deleted or changed a source
    // row: the deferred updates may no longer fall on the rows they belong to.
    for (const auto& [name, b] : batchSources_) {
      if (b.pending) return SqlError{1, "a source row changed during the batch"};
    }
    return {};
  }
  Statement& s = stmt(Stmt::kUpdateSourceLast);
  for (const auto& [name, b] : batchSources_) {
    if (!b.pending) continue;
    auto use = s.Use();
    s.BindAll(b.last, b.custom, name);
    if (SqlError err = s.Run()) {
      err.message = fmt::format("source [{}]: {}", name, err.message);
      return err;
    }
    if (const std::int64_t n = db().Changes(); n != 1) {
      return SqlError{1, fmt::format("source [{}]: unexpected rows affected: {}", name, n)};
    }
  }
  return {};
}

util::Error MainDB::EndBatch() {
  batching_ = false;
  db().SetNestTransactions(false);
  std::vector<SeriesSample> samples;
  samples.swap(batchSamples_);
  std::vector<std::uint64_t> newIds;
  newIds.swap(batchNewIds_);
  SqlError err;
  if (!db().InTransaction()) {
    // The driver rolled the batch back on an error of its own.
    err = SqlError{1, "transaction rolled back by the database"};
  } else {
    intakeWriting_ = true;
    err = flushBatchSources();
    intakeWriting_ = false;
    if (!err) err = db().Exec("COMMIT");
  }
  batchSources_.clear();
  batchSourcesChanged_ = false;
  if (!err) {
    PutDatapoints(std::move(samples));
    return {};
  }
  intakeLog().Printf("batch", "ReportDatapoint: batch of {} samples not committed, running them one by one: {}",
                     samples.size(), err);
  if (db().InTransaction()) (void)db().Exec("ROLLBACK");
  for (std::uint64_t id : newIds) forgetSeries(id);
  return ErrDatabase;
}

// ---- The series id map ----

std::string MainDB::seriesKey(const std::string& source, const std::string& metric) {
  // Length-prefixed: names may hold any byte.
  std::string key = std::to_string(source.size());
  key += ':';
  key += source;
  key += metric;
  return key;
}

void MainDB::rememberSeries(std::string key, std::uint64_t id) {
  seriesKeys_[id] = key;
  seriesIds_[std::move(key)] = id;
}

void MainDB::forgetSeries(std::uint64_t id) {
  auto it = seriesKeys_.find(id);
  if (it == seriesKeys_.end()) return;
  seriesIds_.erase(it->second);
  seriesKeys_.erase(it);
}

void MainDB::installSeriesHooks() {
  db().SetRowHook(
      [](void* ctx, sqlite::Database::RowOp op, std::string_view table, std::int64_t rowid) {
        // A changed row may have a new source (a source renamed): forget it too.
        auto* self = static_cast<MainDB*>(ctx);
        if (op != sqlite::Database::kRowInsert && table == "series") {
          self->forgetSeries(static_cast<std::uint64_t>(rowid));
        }
        if (table == "source" && self->batching_ && !self->intakeWriting_) self->batchSourcesChanged_ = true;
      },
      this);
  db().SetRollbackHook(
      [](void* ctx) {
        auto* self = static_cast<MainDB*>(ctx);
        for (std::uint64_t id : self->batchNewIds_) self->forgetSeries(id);
        self->batchNewIds_.clear();
        self->batchSources_.clear();
      },
      this);
}

// ---- Series queries ----

std::tuple<std::vector<Datapoint>, bool, util::Error> MainDB::QueryOne(const SeriesQuery& q) {
  if (badQueryArgs(q)) {
    util::Logf("QueryOne: bad input");
    return {Points{}, false, ErrBadInput};
  }
  auto [id, err] = stmtSelectSeries(nullptr, q.source, q.metric);
  if (err == ErrNotFound) return {Points{}, false, util::Error{}};
  if (err) return {Points{}, false, err};
  std::vector<Datapoint> points;
  if (util::Error e = GetDatapoints(id, q.from, q.to, &points)) return {Points{}, true, e};
  return {shape(std::move(points), q), true, {}};
}

std::tuple<std::vector<Datapoint>, bool, util::Error> MainDB::QueryGroup(const SeriesQuery& q) {
  if (badQueryArgs(q) || (q.combineType != kCombineAvg && q.combineType != kCombineSum)) {
    util::Logf("QueryGroup: bad input");
    return {Points{}, false, ErrBadInput};
  }
  auto [row, err] = stmtSelectSourceGroup(*this, q.source);
  if (err == ErrNotFound) return {Points{}, false, util::Error{}};
  if (err) return {Points{}, false, err};
  std::pair<std::vector<std::uint64_t>, util::Error> ids;
  switch (row.type) {
    case kGroupList:
    case kGroupAws:
      ids = stmtSelectSeriesSourceList(q.source, q.metric);
      break;
    case kGroupShellRx:
      ids = stmtSelectSeriesShellRx(row.config, q.metric);
      break;
    case kGroupPosixRx:
      ids = stmtSelectSeriesPosixRx(row.config, q.metric);
      break;
    default:
      return {Points{}, true, ErrInternal};
  }
  if (ids.second) return {Points{}, false, ids.second};
  return queryIds(ids.first, q);
}

std::tuple<std::vector<Datapoint>, bool, util::Error> MainDB::queryIds(const std::vector<std::uint64_t>& ids,
                                                                       const SeriesQuery& q) {
  if (ids.empty()) return {Points{}, false, util::Error{}};
  std::vector<Points> series(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (util::Error e = GetDatapoints(ids[i], q.from, q.to, &series[i])) return {Points{}, true, e};
  }
  std::optional<Points> combined = combine(series, q.from, q.to, q.combineType);
  Points points = chopEnds(combined ? std::move(*combined) : Points{}, q.from, q.to);
  return {shape(std::move(points), q), true, {}};
}

// ---- Check and the metric lists ----

std::pair<int, util::Error> MainDB::Check(int kind, const std::string& name, const std::string& metric) {
  if ((kind != 0 && kind != 1) || name.empty() || metric.empty()) {
    util::Logf("Check: bad input");
    return {0, ErrBadInput};
  }
  if (kind == 1) {
    auto [row, err] = stmtSelectSourceGroup(*this, name);
    if (err == ErrNotFound) return {1, {}};
    return {0, err};
  }
  auto [id, err] = stmtSelectSeries(nullptr, name, metric);
  if (!err) return {0, {}};
  if (err != ErrNotFound) return {0, err};
  util::Error srcErr = stmtSelectSource(*this, name);
  if (!srcErr) return {2, {}};
  if (srcErr == ErrNotFound) return {1, {}};
  return {0, srcErr};
}

std::pair<std::vector<std::string>, util::Error> MainDB::GetMetricsForSource(const std::string& source) {
  return stmtSelectMetricsForSource(source);
}

std::pair<std::vector<std::string>, util::Error> MainDB::GetMetricsForSourceGroup(const std::string& group) {
  auto [row, err] = stmtSelectSourceGroup(*this, group);
  if (err) return {{}, err};
  switch (row.type) {
    case kGroupList:
    case kGroupAws:
      return _stmtSelectNames(Stmt::kSelectMetricsForSGList, "stmtSelectMetricsForSGList", group);
    case kGroupShellRx:
      return _stmtSelectNames(Stmt::kSelectMetricsForSGShellRx, "stmtSelectMetricsForSGShellRx",
                              makeShellRx(row.config));
    case kGroupPosixRx:
      return _stmtSelectNames(Stmt::kSelectMetricsForSGPosixRx, "stmtSelectMetricsForSGPosixRx", row.config);
    default:
      util::Logf("GetMetricsForSourceGroup: bad data in table for [{}]", group);
      return {{}, ErrInternal};
  }
}

// ---- Statement wrappers ----

std::pair<std::uint64_t, util::Error> MainDB::stmtSelectSeries(Tx*, const std::string& source,
                                                               const std::string& metric) {
  return selectSeriesByKey(seriesKey(source, metric), source, metric);
}

std::pair<std::uint64_t, util::Error> MainDB::selectSeriesByKey(const std::string& key, const std::string& source,
                                                                const std::string& metric) {
  if (auto it = seriesIds_.find(key); it != seriesIds_.end()) return {it->second, {}};
  Statement& s = stmt(Stmt::kSelectSeries);
  auto use = s.Use();
  s.BindAll(source, metric);
  SqlError err;
  switch (s.Step(&err)) {
    case StepResult::kRow: {
      const std::uint64_t id = s.ColumnUint64(0);
      rememberSeries(key, id);
      return {id, {}};
    }
    case StepResult::kDone:
      return {0, ErrNotFound};
    case StepResult::kError:
      break;
  }
  util::Logf("stmtSelectSeries: source [{}] metric [{}]: {}", source, metric, err);
  return {0, ErrDatabase};
}

std::pair<std::vector<std::uint64_t>, util::Error> MainDB::stmtSelectIdsOfSource(Tx&, const std::string& source) {
  Statement& s = stmt(Stmt::kSelectIdsOfSource);
  auto use = s.Use();
  s.BindAll(source);
  std::vector<std::uint64_t> ids;
  ids.reserve(50);
  const std::string subject = fmt::format("source [{}]: ", source);
  const util::Error err = ops::ReadRows(
      s, {"stmtSelectIdsOfSource: " + subject, "stmtSelectIdsOfSource: iter: " + subject},
      [&] { ids.push_back(s.ColumnUint64(0)); });
  if (err) return {{}, err};
  return {std::move(ids), {}};
}

std::pair<std::uint64_t, util::Error> MainDB::stmtInsertSeries(Tx&, const std::string& source,
                                                               const std::string& metric) {
  Statement& s = stmt(Stmt::kInsertSeries);
  auto use = s.Use();
  s.BindAll(source, metric);
  if (SqlError err = s.Run()) {
    util::Logf("stmtInsertSeries: source [{}] metric [{}]: {}", source, metric, err);
    return {0, ErrDatabase};
  }
  if (const std::int64_t n = db().Changes(); n != 1) {
    util::Logf("stmtInsertSeries: unexpected rows affected: {}", n);
    return {0, ErrDatabase};
  }
  return {getLastInsertId(db()), {}};
}

util::Error MainDB::stmtDeleteSeries(Tx&, std::uint64_t id) {
  Statement& s = stmt(Stmt::kDeleteSeries);
  auto use = s.Use();
  s.BindAll(id);
  if (SqlError err = s.Run()) {
    util::Logf("stmtDeleteSeries: id [{}]: {}", id, err);
    return ErrDatabase;
  }
  if (const std::int64_t n = db().Changes(); n != 1) {
    util::Logf("stmtDeleteSeries: unexpected rows affected: {}", n);
    return ErrDatabase;
  }
  return {};
}

std::pair<std::vector<std::string>, util::Error> MainDB::stmtSelectMetricsForSource(const std::string& source) {
  return _stmtSelectNames(Stmt::kSelectMetricsForSource, "stmtSelectMetricsForSource", source);
}

std::pair<std::vector<std::uint64_t>, util::Error> MainDB::stmtSelectSeriesSourceList(const std::string& group,
                                                                                     const std::string& metric) {
  Statement& s = stmt(Stmt::kSelectSeriesSourceList);
  auto use = s.Use();
  s.BindAll(group, metric);
  std::vector<std::uint64_t> ids;
  ids.reserve(5000);
  const util::Error err = ops::ReadRows(s, {"stmtSelectSeriesSourceList:", "stmtSelectSeriesSourceList: iter:"},
                                        [&] { ids.push_back(s.ColumnUint64(0)); });
  if (err) return {{}, err};
  return {std::move(ids), {}};
}

std::pair<std::vector<std::uint64_t>, util::Error> MainDB::stmtSelectSeriesShellRx(const std::string& pattern,
                                                                                  const std::string& metric) {
  return _stmtSelectSeriesAnyRx(Stmt::kSelectSeriesShellRx, makeShellRx(pattern), metric);
}

std::pair<std::vector<std::uint64_t>, util::Error> MainDB::stmtSelectSeriesPosixRx(const std::string& rx,
                                                                                  const std::string& metric) {
  return _stmtSelectSeriesAnyRx(Stmt::kSelectSeriesPosixRx, rx, metric);
}

std::pair<std::vector<std::uint64_t>, util::Error> MainDB::_stmtSelectSeriesAnyRx(Stmt id, const std::string& pattern,
                                                                                 const std::string& metric) {
  Statement& s = stmt(id);
  auto use = s.Use();
  s.BindAll(pattern, metric);
  std::vector<std::uint64_t> ids;
  ids.reserve(100);
  const util::Error err =
      ops::ReadRows(s, {fmt::format("_stmtSelectSeriesAnyRx: rx=[{}]: ", pattern), "_stmtSelectSeriesAnyRx: iter: "},
                    [&] { ids.push_back(s.ColumnUint64(0)); });
  if (err) return {{}, err};
  return {std::move(ids), {}};
}

std::pair<std::vector<std::string>, util::Error> MainDB::_stmtSelectNames(Stmt id, const char* fname,
                                                                         const std::string& arg) {
  Statement& s = stmt(id);
  auto use = s.Use();
  s.BindAll(arg);
  std::vector<std::string> names;
  names.reserve(50);
  const ops::RowsLog log{fmt::format("_stmtSelectNames: {}: arg [{}]: ", fname, arg),
                        fmt::format("_stmtSelectNames: {}: iter: arg [{}]: ", fname, arg)};
  const util::Error err = ops::ReadRows(s, log, [&] { names.push_back(s.ColumnText(0)); });
  if (err) return {{}, err};
  return {std::move(names), {}};
}

}  // namespace dal
