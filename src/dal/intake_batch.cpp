// Sample intake and the intake batch (intake_batch.h). Storage thread only.
#include "dal/intake_batch.h"

#include <limits>
#include <string_view>
#include <tuple>

#include "dal/main_db.h"
#include "dal/series_store.h"
#include "dal/series_table.h"
#include "dal/sources.h"
#include "dal/sqlite.h"
#include "dal/tx.h"
#include "util/log.h"
#include "util/log_limiter.h"

namespace dal {
namespace {

constexpr std::uint64_t kServer = 0;
constexpr std::uint64_t kService = 1;
constexpr std::uint64_t kMaxSqlTime = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

IntakeBatch::IntakeBatch(MainDB& db)
    : db_(db), conn_(db.db()), series_(db.Series()), sourceTable_(db.Sources()) {}

IntakeBatch::~IntakeBatch() {
  if (open_) Abandon();
}

// ---- One sample ----

util::Error IntakeBatch::ReportDatapoint(const std::string& source, std::uint64_t stype, const std::string& metric,
                                         std::uint64_t ts, double val, bool custom) {
  // SQLite integers are signed: a time from 2^63 on cannot be stored as sent.
  if (source.empty() || metric.empty() || (stype != kServer && stype != kService) || ts > kMaxSqlTime) {
    util::Logf("ReportDatapoint: bad input");
    return ErrBadInput;
  }
  // In a batch the transaction below is a savepoint of the batch's one.
  const bool inBatch = open_ && conn_.InTransaction();
  std::string key = SeriesTable::SeriesKey(source, metric);
  if (util::Error known; inBatch && ReportKnown(source, stype, key, ts, val, custom, &known)) return known;
  std::uint64_t id = 0;
  bool created = false;
  intakeWriting_ = true;
  util::Error err = RunInTx(conn_, "ReportDatapoint", [&](Tx& tx) {
    util::Error stepErr;
    std::tie(id, stepErr) = WriteRows(tx, source, stype, metric, key, ts, custom, &created);
    return stepErr;
  });
  intakeWriting_ = false;
  if (err) return err;
  // Remembered and queued only once the rows are committed (with the batch),
  // so that a failed commit cannot leave a sample in the file of a series id
  // that is handed out again.
  if (created) {
    series_.RememberSeries(std::move(key), id);
    if (inBatch) newIds_.push_back(id);
  }
  if (inBatch) {
    // The row now holds this sample's time and flag, later than any deferred ones.
    sources_[source] = HeldSource{stype, false, 0, false};
    samples_.push_back({id, ts, val});
  } else {
    series_.Files().Put(id, ts, val, created);
  }
  return {};
}

bool IntakeBatch::ReportKnown(const std::string& source, std::uint64_t stype, const std::string& key,
                              std::uint64_t ts, double val, bool custom, util::Error* err) {
  auto src = sources_.find(source);
  if (src == sources_.end()) return false;
  HeldSource& b = src->second;
  if (b.type != stype) {
    // The lines and error of the full path, whose savepoint changed nothing.
    util::Logf("Incoming source type ({}) is different from known existing type ({}) for source ({})", stype, b.type,
               source);
    util::Logf("ReportDatapoint: transaction rolled back");
    *err = ErrBadInput;
    return true;
  }
  const std::uint64_t* id = series_.KnownSeriesId(key);
  if (id == nullptr) return false;
  b.pending = true;
  b.last = ts;
  b.custom = custom;
  samples_.push_back({*id, ts, val});
  return true;
}

std::pair<std::uint64_t, util::Error> IntakeBatch::WriteRows(Tx& tx, const std::string& source, std::uint64_t stype,
                                                             const std::string& metric, const std::string& key,
                                                             std::uint64_t ts, bool custom, bool* created) {
  auto [storedType, err] = sourceTable_.SourceType(tx, source);
  if (err == ErrNotFound) {
    if (util::Error e = sourceTable_.InsertSourceRow(source, stype, ts, custom, tx)) return {0, e};
  } else if (err) {
    return {0, err};
  } else if (storedType != stype) {
    util::Logf("Incoming source type ({}) is different from known existing type ({}) for source ({})", stype,
               storedType, source);
    return {0, ErrBadInput};
  } else if (util::Error e = sourceTable_.UpdateSourceLast(tx, source, ts, custom)) {
    return {0, e};
  }
  auto [id, selErr] = series_.SeriesIdByKey(key, source, metric);
  if (selErr == ErrNotFound) {
    auto inserted = series_.InsertSeries(tx, source, metric);
    *created = !inserted.second;
    return inserted;
  }
  if (selErr) return {0, selErr};
  return {id, {}};
}

util::Error ReportDatapoint(MainDB& db, const std::string& source, std::uint64_t stype, const std::string& metric,
                            std::uint64_t ts, double val, bool custom) {
  return IntakeBatch(db).ReportDatapoint(source, stype, metric, ts, val, custom);
}

// ---- The batch ----

bool IntakeBatch::Begin(util::log::RateLimiter& log) {
  if (sqlite::SqlError err = conn_.Exec("BEGIN")) {
    log.Printf("batch", "ReportDatapoint: unable to create batch transaction: {}", err);
    return false;
  }
  sources_.clear();
  sourcesChanged_ = false;
  open_ = true;
  InstallHooks();
  conn_.SetNestTransactions(true);
  return true;
}

util::Error IntakeBatch::Commit(util::log::RateLimiter& log) {
  open_ = false;
  std::vector<SeriesSample> samples;
  std::vector<std::uint64_t> newIds;
  samples.swap(samples_);
  newIds.swap(newIds_);
  conn_.SetNestTransactions(false);
  sqlite::SqlError err;
  if (!conn_.InTransaction()) {
    // The driver rolled the batch back on an error of its own.
    err = sqlite::SqlError{1, "transaction rolled back by the database"};
  } else {
    err = FlushSources();
    if (!err) err = conn_.Exec("COMMIT");
  }
  sources_.clear();
  sourcesChanged_ = false;
  if (!err) {
    RestoreHooks();
    series_.Files().PutBatch(samples, newIds);
    return {};
  }
  log.Printf("batch", "ReportDatapoint: batch of {} samples not committed, running them one by one: {}",
             samples.size(), err);
  if (conn_.InTransaction()) (void)conn_.Exec("ROLLBACK");
  RestoreHooks();
  series_.ForgetSeries(newIds);
  return ErrDatabase;
}

void IntakeBatch::Abandon() {
  open_ = false;
  conn_.SetNestTransactions(false);
  if (conn_.InTransaction()) (void)conn_.Exec("ROLLBACK");
  RestoreHooks();
  series_.ForgetSeries(newIds_);
  newIds_.clear();
  samples_.clear();
  sources_.clear();
}

sqlite::SqlError IntakeBatch::FlushSources() {
  if (sourcesChanged_) {
    // Another operation of the batch renamed, deleted or changed a source
    // row: the deferred updates may no longer fall on the rows they belong to.
    for (const auto& [name, b] : sources_) {
      if (b.pending) return sqlite::SqlError{1, "a source row changed during the batch"};
    }
    return {};
  }
  intakeWriting_ = true;
  sqlite::SqlError err;
  for (const auto& [name, b] : sources_) {
    if (!b.pending) continue;
    if ((err = sourceTable_.WriteSourceLast(name, b.last, b.custom))) break;
  }
  intakeWriting_ = false;
  return err;
}

void IntakeBatch::InstallHooks() {
  conn_.SetRowHook(
      [](void* ctx, sqlite::Database::RowOp op, std::string_view table, std::int64_t rowid) {
        auto* self = static_cast<IntakeBatch*>(ctx);
        self->series_.RowChanged(op, table, rowid);
        if (table == "source" && self->open_ && !self->intakeWriting_) self->sourcesChanged_ = true;
      },
      this);
  conn_.SetRollbackHook(
      [](void* ctx) {
        auto* self = static_cast<IntakeBatch*>(ctx);
        self->series_.ForgetSeries(self->newIds_);
        self->newIds_.clear();
        self->sources_.clear();
      },
      this);
}

void IntakeBatch::RestoreHooks() {
  conn_.SetRollbackHook(nullptr, nullptr);
  series_.InstallHooks();
}

}  // namespace dal
