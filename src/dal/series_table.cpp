// The series table of main.db: the series queries (QueryOne, QueryGroup),
// Check, the metric lists, the deletion of a series, the id list of the
// retention cleaner, the series id map and intake's steps, and the series
// statement wrappers the other families use. Runs on the storage thread only.
#include "dal/series_table.h"

#include <array>
#include <limits>
#include <string_view>

#include "dal/conventions.h"
#include "dal/processing.h"
#include "dal/series_queries.h"
#include "dal/series_store.h"
#include "dal/store_ops.h"
#include "dal/tx.h"
#include "util/log.h"

namespace dal {
namespace {

using sqlite::SqlError;
using sqlite::Statement;
using sqlite::StepResult;

// BadQueryArgs refuses any graphType above this value, whatever the interval.
constexpr std::uint64_t kMaxGraphType = 5;

// The source group kinds. List and AWS groups both read their sources from sourcegroup_source,
// keyed by the group's name. A shell pattern is turned by makeShellRx into a LIKE pattern escaped
// with '~'. A POSIX pattern goes to REGEXP unchanged.
constexpr std::uint64_t kGroupList = 0;
constexpr std::uint64_t kGroupShellRx = 1;
constexpr std::uint64_t kGroupPosixRx = 2;
constexpr std::uint64_t kGroupAws = 3;

// The entries follow the order of the names in their trailing comments, and Prepared looks them up
// by Stmt. Prepare's static_assert only checks that the count equals Stmt::kCount, so reordering
// this array or the enum alone would not fail to build.
constexpr std::array<std::string_view, 12> kSql = {
    "SELECT id FROM series WHERE source=? AND metric=?",  // kSelectSeries
    "SELECT id FROM series",  // kSelectIds
    "SELECT id FROM series WHERE source LIKE ? ESCAPE '~' AND metric=?",  // kSelectSeriesShellRx
    "SELECT id FROM series WHERE source REGEXP ? AND metric=?",  // kSelectSeriesPosixRx
    "SELECT id FROM series WHERE source IN (SELECT source FROM sourcegroup_source WHERE sourcegroup=?) AND metric=?",  // kSelectSeriesSourceList
    "SELECT id FROM series WHERE source=?",  // kSelectIdsOfSource
    "INSERT INTO series (source, metric) VALUES (?,?)",  // kInsertSeries
    "SELECT metric FROM series WHERE source=? ORDER BY metric COLLATE NOCASE ASC",  // kSelectMetricsForSource
    "SELECT DISTINCT metric AS m FROM series WHERE source LIKE ? ESCAPE '~' ORDER BY m COLLATE NOCASE ASC",  // kSelectMetricsForSGShellRx
    "SELECT DISTINCT metric AS m FROM series WHERE source REGEXP ? ORDER BY m COLLATE NOCASE ASC",  // kSelectMetricsForSGPosixRx
    "SELECT DISTINCT metric AS m FROM series WHERE source IN (SELECT source FROM sourcegroup_source WHERE sourcegroup=?) ORDER BY m COLLATE NOCASE ASC",  // kSelectMetricsForSGList
    "DELETE FROM series WHERE id=?",  // kDeleteSeries
};

// A query is refused for any of these: an empty source or metric, a zero from or to, a graphType
// above kMaxGraphType, or a non-raw graph with interval 0. For example, graphType 2 with interval
// 0 is refused, while kGraphRaw with interval 0 passes.
bool BadQueryArgs(const SeriesQuery& q) {
  return q.source.empty() || q.metric.empty() || q.from == 0 || q.to == 0 || q.graphType > kMaxGraphType ||
         (q.graphType != kGraphRaw && q.interval == 0);
}

}  // namespace

// The row hook is installed before the statements are prepared, so the id cache is invalidated
// from the first change on. The result is whether every statement prepared.
bool SeriesTable::Prepare() {
  static_assert(kSql.size() == static_cast<std::size_t>(Stmt::kCount));
  InstallHooks();
  return stmts_.Prepare(db_, kSql);
}

// ---- The series id map ----

std::string SeriesTable::SeriesKey(const std::string& source, const std::string& metric) {
  // Length-prefixed: names may hold any byte.
  std::string key = std::to_string(source.size());
  // The source length ends at ':', so no two pairs share a key. For example, source "a:b" with
  // metric "c" gives "3:a:bc", while source "a" with metric ":bc" gives "1:a:bc".
  key += ':';
  key += source;
  key += metric;
  return key;
}

// Keeps the two maps in step, id to key and key to id, so that ForgetSeriesId can find the key
// from a bare id. The key is copied into seriesKeys_ before it is moved into seriesIds_, so this
// order matters.
void SeriesTable::RememberSeries(std::string key, std::uint64_t id) {
  seriesKeys_[id] = key;
  seriesIds_[std::move(key)] = id;
}

void SeriesTable::ForgetSeries(const std::vector<std::uint64_t>& ids) {
  for (std::uint64_t id : ids) ForgetSeriesId(id);
}

// An id that was never cached is ignored. Otherwise both directions of the mapping are dropped
// together.
void SeriesTable::ForgetSeriesId(std::uint64_t id) {
  auto it = seriesKeys_.find(id);
  if (it == seriesKeys_.end()) return;
  seriesIds_.erase(it->second);
  seriesKeys_.erase(it);
}

// Updates and deletes on the series table drop the cached mapping for that rowid, and the next
// lookup goes back to SQL. Inserts are skipped because a new row is not cached yet.
void SeriesTable::RowChanged(sqlite::Database::RowOp op, std::string_view table, std::int64_t rowid) {
  // A changed row may have a new source (a source renamed): forget it too.
  if (op != sqlite::Database::kRowInsert && table == "series") ForgetSeriesId(static_cast<std::uint64_t>(rowid));
}

// The hook gets this object as its context and calls RowChanged through it, so every row change on
// db_ reaches this table's cache.
void SeriesTable::InstallHooks() {
  db_.SetRowHook(
      [](void* ctx, sqlite::Database::RowOp op, std::string_view table, std::int64_t rowid) {
        static_cast<SeriesTable*>(ctx)->RowChanged(op, table, rowid);
      },
      this);
}

// ---- Series queries ----

std::tuple<std::vector<Datapoint>, bool, util::Error> SeriesTable::QueryOne(const SeriesQuery& q) {
  // A series that is not found, or a lookup error, returns no points together with ResolveOne's
  // found flag and error. Otherwise the single resolved id is read from the series store.
  auto [ids, found, err] = ResolveOne(q);
  if (err || !found) return {Points{}, found, err};
  return ReadSeries(files_, ids.front(), q);
}

// A bad query is logged and returns ErrBadInput. An unknown source and metric is not an error
// here: it comes back as found=false with no error.
std::tuple<std::vector<std::uint64_t>, bool, util::Error> SeriesTable::ResolveOne(const SeriesQuery& q) {
  if (BadQueryArgs(q)) {
    util::Logf("QueryOne: bad input");
    return {{}, false, ErrBadInput};
  }
  auto [id, err] = StmtSelectSeries(nullptr, q.source, q.metric);
  if (err == ErrNotFound) return {{}, false, util::Error{}};
  if (err) return {{}, false, err};
  return {{id}, true, {}};
}

// Group queries accept the same arguments as single queries, plus combineType, which must be
// average or sum. The function logs and returns true when it refuses.
bool SeriesTable::RefuseGroupQuery(const SeriesQuery& q) {
  if (BadQueryArgs(q) || (q.combineType != kCombineAvg && q.combineType != kCombineSum)) {
    util::Logf("QueryGroup: bad input");
    return true;
  }
  return false;
}

// List and AWS groups bind q.source as the group name, while the pattern kinds match on config. An
// unknown kind returns found=true with ErrInternal, and no line is logged here. A query error
// gives found=false with the error, and no matching series gives found=false with no error.
std::tuple<std::vector<std::uint64_t>, bool, util::Error> SeriesTable::GroupSeriesIds(const SeriesQuery& q,
                                                                                      std::uint64_t sgType,
                                                                                      const std::string& config) {
  std::pair<std::vector<std::uint64_t>, util::Error> ids;
  switch (sgType) {
    case kGroupList:
    case kGroupAws:
      ids = StmtSelectSeriesSourceList(q.source, q.metric);
      break;
    case kGroupShellRx:
      ids = StmtSelectSeriesShellRx(config, q.metric);
      break;
    case kGroupPosixRx:
      ids = StmtSelectSeriesPosixRx(config, q.metric);
      break;
    default:
      return {{}, true, ErrInternal};
  }
  if (ids.second) return {{}, false, ids.second};
  if (ids.first.empty()) return {{}, false, util::Error{}};
  return {std::move(ids.first), true, {}};
}

// ---- The metric lists ----

std::pair<std::vector<std::string>, util::Error> SeriesTable::GetMetricsForSource(const std::string& source) {
  return StmtSelectMetricsForSource(source);
}

// The same choice of kind as GroupSeriesIds, except that the shell pattern is converted before
// binding and an unknown kind is logged with the group's name.
std::pair<std::vector<std::string>, util::Error> SeriesTable::MetricsOfGroup(const std::string& group,
                                                                           std::uint64_t sgType,
                                                                           const std::string& config) {
  switch (sgType) {
    case kGroupList:
    case kGroupAws:
      return StmtSelectNames(Stmt::kSelectMetricsForSGList, "stmtSelectMetricsForSGList", group);
    case kGroupShellRx:
      return StmtSelectNames(Stmt::kSelectMetricsForSGShellRx, "stmtSelectMetricsForSGShellRx",
                              makeShellRx(config));
    case kGroupPosixRx:
      return StmtSelectNames(Stmt::kSelectMetricsForSGPosixRx, "stmtSelectMetricsForSGPosixRx", config);
    default:
      util::Logf("GetMetricsForSourceGroup: bad data in table for [{}]", group);
      return {{}, ErrInternal};
  }
}

// ---- Row steps of deleting series ----

std::pair<std::uint64_t, util::Error> SeriesTable::SeriesId(const std::string& source, const std::string& metric) {
  return StmtSelectSeries(nullptr, source, metric);
}

std::pair<std::vector<std::uint64_t>, util::Error> SeriesTable::IdsOfSource(Tx& tx, const std::string& source) {
  return StmtSelectIdsOfSource(tx, source);
}

util::Error SeriesTable::DeleteSeriesRow(Tx& tx, std::uint64_t id) { return StmtDeleteSeries(tx, id); }

// An empty list does nothing. Files are removed after a fixed 120 seconds, through
// seriesFileDeleter_ when one is set, otherwise through the store, whose error result is dropped.
void SeriesTable::ScheduleSeriesFileDeletion(const std::vector<std::uint64_t>& seriesIds) {
  if (seriesIds.empty()) return;
  constexpr std::chrono::seconds kDelay{120};
  // The result is not looked at: a store already stopping keeps the files.
  if (seriesFileDeleter_) {
    seriesFileDeleter_(seriesIds, kDelay);
  } else {
    files_.DeleteAfterDelay(seriesIds, kDelay);
  }
}

// ---- The series id list ----

std::pair<std::vector<std::uint64_t>, util::Error> SeriesTable::GetAllSeriesIds() {
  // Reads every series id in the order SQLite returns them. On a read error the partial list is
  // discarded and only the error is returned.
  Statement& s = Prepared(Stmt::kSelectIds);
  auto use = s.Use();
  std::vector<std::uint64_t> ids;
  ids.reserve(5000);
  util::Error err =
      ops::ReadRows(s, {"stmtSelectIds:", "stmtSelectIds: iter:"}, [&] { ids.push_back(s.ColumnUint64(0)); });
  if (err) return {{}, err};
  return {std::move(ids), {}};
}

// ---- Statement wrappers ----


std::pair<std::uint64_t, util::Error> SeriesTable::StmtSelectSeries(Tx*, const std::string& source,
                                                               const std::string& metric) {
  return SeriesIdByKey(SeriesKey(source, metric), source, metric);
}

// Served from the cache when the key is present, with no SQL run. On a miss only the first row is
// taken and then cached under key. No row gives ErrNotFound without logging, and a step failure is
// logged and becomes ErrDatabase.
std::pair<std::uint64_t, util::Error> SeriesTable::SeriesIdByKey(const std::string& key, const std::string& source,
                                                            const std::string& metric) {
  if (auto it = seriesIds_.find(key); it != seriesIds_.end()) return {it->second, {}};
  Statement& s = Prepared(Stmt::kSelectSeries);
  auto use = s.Use();
  s.BindAll(source, metric);
  SqlError err;
  switch (s.Step(&err)) {
    case StepResult::kRow: {
      const std::uint64_t id = s.ColumnUint64(0);
      RememberSeries(key, id);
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

std::pair<std::vector<std::uint64_t>, util::Error> SeriesTable::StmtSelectIdsOfSource(Tx&, const std::string& source) {
  Statement& s = Prepared(Stmt::kSelectIdsOfSource);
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

// The insert must change exactly one row, or ErrDatabase is returned. The new id is not cached
// here, and the row hook ignores inserts, so the first lookup after an insert still goes to SQL.
std::pair<std::uint64_t, util::Error> SeriesTable::InsertSeries(Tx&, const std::string& source,
                                                           const std::string& metric) {
  Statement& s = Prepared(Stmt::kInsertSeries);
  auto use = s.Use();
  s.BindAll(source, metric);
  if (SqlError err = s.Run()) {
    util::Logf("stmtInsertSeries: source [{}] metric [{}]: {}", source, metric, err);
    return {0, ErrDatabase};
  }
  if (const std::int64_t n = db_.Changes(); n != 1) {
    util::Logf("stmtInsertSeries: unexpected rows affected: {}", n);
    return {0, ErrDatabase};
  }
  return {getLastInsertId(db_), {}};
}

// Deleting an id that is not in the table changes zero rows and returns ErrDatabase. A successful
// delete fires the row hook, which drops the id from the cache.
util::Error SeriesTable::StmtDeleteSeries(Tx&, std::uint64_t id) {
  Statement& s = Prepared(Stmt::kDeleteSeries);
  auto use = s.Use();
  s.BindAll(id);
  if (SqlError err = s.Run()) {
    util::Logf("stmtDeleteSeries: id [{}]: {}", id, err);
    return ErrDatabase;
  }
  if (const std::int64_t n = db_.Changes(); n != 1) {
    util::Logf("stmtDeleteSeries: unexpected rows affected: {}", n);
    return ErrDatabase;
  }
  return {};
}

std::pair<std::vector<std::string>, util::Error> SeriesTable::StmtSelectMetricsForSource(const std::string& source) {
  return StmtSelectNames(Stmt::kSelectMetricsForSource, "stmtSelectMetricsForSource", source);
}

std::pair<std::vector<std::uint64_t>, util::Error> SeriesTable::StmtSelectSeriesSourceList(const std::string& group,
                                                                                     const std::string& metric) {
  Statement& s = Prepared(Stmt::kSelectSeriesSourceList);
  auto use = s.Use();
  s.BindAll(group, metric);
  std::vector<std::uint64_t> ids;
  ids.reserve(5000);
  const util::Error err = ops::ReadRows(s, {"stmtSelectSeriesSourceList:", "stmtSelectSeriesSourceList: iter:"},
                                        [&] { ids.push_back(s.ColumnUint64(0)); });
  if (err) return {{}, err};
  return {std::move(ids), {}};
}

std::pair<std::vector<std::uint64_t>, util::Error> SeriesTable::StmtSelectSeriesShellRx(const std::string& pattern,
                                                                                  const std::string& metric) {
  // Only the shell form goes through makeShellRx before binding. The POSIX form below binds its
  // pattern as given.
  return StmtSelectSeriesAnyRx(Stmt::kSelectSeriesShellRx, makeShellRx(pattern), metric);
}

std::pair<std::vector<std::uint64_t>, util::Error> SeriesTable::StmtSelectSeriesPosixRx(const std::string& rx,
                                                                                  const std::string& metric) {
  return StmtSelectSeriesAnyRx(Stmt::kSelectSeriesPosixRx, rx, metric);
}

std::pair<std::vector<std::uint64_t>, util::Error> SeriesTable::StmtSelectSeriesAnyRx(Stmt id, const std::string& pattern,
                                                                                 const std::string& metric) {
  Statement& s = Prepared(id);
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

// Shared by the metric lists. The log prefixes carry the statement's name and the bound argument,
// and on a read error the names gathered so far are discarded.
std::pair<std::vector<std::string>, util::Error> SeriesTable::StmtSelectNames(Stmt id, const char* fname,
                                                                         const std::string& arg) {
  Statement& s = Prepared(id);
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
