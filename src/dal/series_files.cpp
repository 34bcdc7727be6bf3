// The time-series store: series file access, the worker and its requests.
#include "dal/series_files.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "dal/errors.h"
#include "util/duration.h"
#include "util/log.h"

namespace dal {
namespace {

constexpr std::uint64_t kPut = 0;
constexpr std::uint64_t kDelete = 1;
constexpr std::uint64_t kPurge = 2;
constexpr std::uint64_t kStop = 3;

// Run on every open, statement by statement.
constexpr const char* kSetupScript = R"(
	PRAGMA page_size = 4096;
	PRAGMA journal_mode = wal;
	PRAGMA wal_autocheckpoint = 100;
	PRAGMA journal_size_limit = 10485760; -- 10mb .wal on disk
	PRAGMA cache_size = 2560; -- 10mb cache
	PRAGMA cache_spill = 0;
	PRAGMA synchronous = 0;
	CREATE TABLE IF NOT EXISTS datapoints (
		ts		INTEGER PRIMARY KEY,
		val		REAL
	);
)";

constexpr std::uint64_t kMaxSqlInt = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

struct dbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct stmtFinalizer {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using dbHandle = std::unique_ptr<sqlite3, dbCloser>;
using stmtHandle = std::unique_ptr<sqlite3_stmt, stmtFinalizer>;

// A purge cutoff beyond SQLite's signed integers removes every stored time.
sqlite3_int64 sqlTime(std::uint64_t t) { return static_cast<sqlite3_int64>(std::min(t, kMaxSqlInt)); }

stmtHandle prepare(sqlite3* db, const char* sql, util::Error* err) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    *err = util::Error::New(sqlite3_errmsg(db));
    return nullptr;
  }
  return stmtHandle(st);
}

constexpr int kBusyTimeoutMs = 5000;

// Runs the set-up script. Switching a new file to the write-ahead journal
// takes an exclusive lock and SQLite answers "database is locked" at once,
// without its busy handler, while another connection (the storage thread's
// read and the worker's first put of a new series) has the file open. The
// script is idempotent, so it is run again within the same busy time-out.
util::Error runSetupScript(sqlite3* db) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db, kSetupScript, nullptr, nullptr, &msg);
    util::Error err;
    if (rc != SQLITE_OK) err = util::Error::New(msg ? msg : sqlite3_errmsg(db));
    sqlite3_free(msg);
    if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return err;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Opens (creating when needed) the series file of id; the handle is closed
// when it goes out of scope.
util::Error openTSDB(const std::string& directory, std::uint64_t id, dbHandle* out) {
  const std::string dir = fmt::format("{}{:02}", directory, id % 100);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    util::Error err = util::PathError("mkdir", dir, errno);
    util::Logf("tsdb: error creating path [{}]: {}", dir, err);
    return err;
  }
  const std::string path = fmt::format("{}/{:05}.db", dir, id);
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  dbHandle db(raw);
  if (rc != SQLITE_OK) {
    util::Logf("cannot open ts db at [{}]: {}", path, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    return ErrDatabase;
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  if (util::Error err = runSetupScript(db.get())) {
    util::Logf("error initing ts db:{}", err);
    return ErrDatabase;
  }
  *out = std::move(db);
  return {};
}

}  // namespace

std::string getDBFullPath(const std::string& directory, std::uint64_t seriesId) {
  return fmt::format("{}{:02}/{:05}.db", directory, seriesId % 100, seriesId);
}

// ---- SeriesStore: start, stop and the worker ----

SeriesStore::SeriesStore(SeriesStoreOptions options) : options_(std::move(options)) {}

SeriesStore::~SeriesStore() {
  if (started_ && !stopping()) Stop();
}

util::Error SeriesStore::Start() {
  started_ = true;
  worker_ = std::thread([this] { worker(); });
  util::Logf("tsdb: ready");
  return {};
}

void SeriesStore::Stop() {
  util::Logf("tsdb: stop requested");
  stopping_.exchange(1);
  std::list<delayedDeletion> delayed;
  {
    std::lock_guard lock(delayedMu_);
    delayed.swap(delayed_);
  }
  // Cut the pending delays short: with the flag set they send nothing.
  for (auto& d : delayed) d.thread.request_stop();
  if (started_) {
    requests_.Send({kStop, 0, 0, 0});
    done_.Receive();
  }
  done_.Close();
  requests_.Close();  // also releases a deletion thread blocked on a full queue
  delayed.clear();    // joins
  if (worker_.joinable()) worker_.join();
  util::Logf("tsdb: stopped successfully");
}

void SeriesStore::worker() {
  for (;;) {
    auto req = requests_.Receive();
    if (!req) return;
    switch (req->reqType) {
      case kPut:
        putDatapointSync(req->seriesId, req->ts, req->val);
        break;
      case kDelete:
        deleteDatapointSeries(req->seriesId);
        break;
      case kPurge:
        purgeSeries(req->seriesId, req->ts);
        break;
      case kStop:
        done_.Send(1);
        util::Logf("tsdb: worker exiting");
        return;
      default:
        util::Logf("tsdb: WARNING: unknown reqtype {}, ignoring", req->reqType);
        break;
    }
  }
}

// ---- operations ----

std::string SeriesStore::Path(std::uint64_t seriesId) const { return getDBFullPath(options_.directory, seriesId); }

void SeriesStore::Put(std::uint64_t seriesId, std::uint64_t ts, double val) {
  if (stopping()) {
    util::Logf("tsdb: WARNING: ignoring put received during shutdown");
    return;
  }
  requests_.Send({kPut, seriesId, ts, val});
}

util::Error SeriesStore::putDatapointSync(std::uint64_t id, std::uint64_t ts, double val) {
  dbHandle db;
  if (util::Error err = openTSDB(options_.directory, id, &db)) return err;
  util::Error err;
  stmtHandle st = prepare(db.get(), "INSERT OR IGNORE INTO datapoints (ts, val) VALUES (?, ?)", &err);
  if (st && ts > kMaxSqlInt) err = util::Error::Format("time {} out of range", ts);
  if (st && !err) {
    sqlite3_bind_int64(st.get(), 1, static_cast<sqlite3_int64>(ts));
    // SQLite keeps no NaN in a REAL column: it is stored as NULL and read back as NaN.
    if (std::isnan(val)) {
      sqlite3_bind_null(st.get(), 2);
    } else {
      sqlite3_bind_double(st.get(), 2, val);
    }
    if (sqlite3_step(st.get()) != SQLITE_DONE) err = util::Error::New(sqlite3_errmsg(db.get()));
  }
  if (err) {
    util::Logf("tsdb: put failed into series {}: {}", id, err);
    return ErrDatabase;
  }
  return {};
}

util::Error SeriesStore::Get(std::uint64_t seriesId, std::uint64_t from, std::uint64_t to,
                             std::vector<Datapoint>* out) {
  out->clear();
  if (stopping()) {
    util::Logf("tsdb: WARNING: failing get received during shutdown");
    return ErrShutdown;
  }
  dbHandle db;
  if (util::Error err = openTSDB(options_.directory, seriesId, &db)) return err;
  std::vector<Datapoint> points;
  points.reserve(720);
  // Stored times fit SQLite's signed integers; bounds beyond them cannot be
  // bound as they are: a lower bound there selects nothing, an upper bound
  // there selects everything from the lower bound on.
  if (from > kMaxSqlInt) return {};
  const bool openEnded = to > kMaxSqlInt;
  util::Error err;
  stmtHandle st = prepare(db.get(),
                          openEnded ? "SELECT ts, val FROM datapoints WHERE ts>=? ORDER BY ts ASC"
                                    : "SELECT ts, val FROM datapoints WHERE ts>=? AND ts<? ORDER BY ts ASC",
                          &err);
  if (!st) {
    util::Logf("tsdb: get failed in series {}: {}", seriesId, err);
    return ErrDatabase;
  }
  sqlite3_bind_int64(st.get(), 1, static_cast<sqlite3_int64>(from));
  if (!openEnded) sqlite3_bind_int64(st.get(), 2, static_cast<sqlite3_int64>(to));
  for (;;) {
    const int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) break;
    const bool badType = rc == SQLITE_ROW && sqlite3_column_type(st.get(), 0) != SQLITE_INTEGER;
    const int valType = rc == SQLITE_ROW ? sqlite3_column_type(st.get(), 1) : SQLITE_NULL;
    if (rc != SQLITE_ROW || badType || valType == SQLITE_TEXT || valType == SQLITE_BLOB) {
      const std::string why = rc != SQLITE_ROW ? sqlite3_errmsg(db.get()) : "unsupported column type";
      if (points.empty() && rc != SQLITE_ROW) {
        util::Logf("tsdb: get failed in series {}: {}", seriesId, why);
      } else {
        util::Logf("tsdb: scan failed, series {}: {}", seriesId, why);
      }
      return ErrDatabase;
    }
    const double val = valType == SQLITE_NULL ? std::numeric_limits<double>::quiet_NaN()
                                              : sqlite3_column_double(st.get(), 1);
    points.push_back({static_cast<std::uint64_t>(sqlite3_column_int64(st.get(), 0)), val});
  }
  *out = std::move(points);
  return {};
}

util::Error SeriesStore::Purge(const std::vector<std::uint64_t>& seriesIds, std::uint64_t retentionSecs) {
  if (stopping()) {
    util::Logf("tsdb: WARNING: failing purge received during shutdown");
    return ErrShutdown;
  }
  if (retentionSecs == 0 || seriesIds.empty()) {
    util::Logf("tsdb: Purge: bad input");
    return ErrBadInput;
  }
  for (std::uint64_t id : seriesIds) requests_.Send({kPurge, id, retentionSecs, 0});
  return {};
}

util::Error SeriesStore::purgeSeries(std::uint64_t id, std::uint64_t retentionSecs) {
  dbHandle db;
  if (util::Error err = openTSDB(options_.directory, id, &db)) return err;
  const std::int64_t unixNow = util::UnixSeconds(options_.clock->SystemNow());
  const std::uint64_t now = unixNow < 0 ? 0 : static_cast<std::uint64_t>(unixNow);
  // A retention reaching back before the epoch gives a cut-off below every time.
  const sqlite3_int64 cutoff = retentionSecs > now ? -1 : sqlTime(now - retentionSecs);
  util::Error err;
  stmtHandle st = prepare(db.get(), "DELETE FROM datapoints WHERE ts <= ?", &err);
  if (st) {
    sqlite3_bind_int64(st.get(), 1, cutoff);
    if (sqlite3_step(st.get()) != SQLITE_DONE) err = util::Error::New(sqlite3_errmsg(db.get()));
  }
  if (err) {
    util::Logf("tsdb: purge failed, series {}: {}", id, err);
    return ErrDatabase;
  }
  const int count = sqlite3_changes(db.get());
  if (options_.debug && count > 0) util::Logf("tsdb: purged {} records in series {}", count, id);
  return {};
}

util::Error SeriesStore::DeleteAfterDelay(const std::vector<std::uint64_t>& seriesIds, std::chrono::seconds delay) {
  if (stopping()) {
    util::Logf("tsdb: WARNING: failing delete async received during shutdown");
    return ErrShutdown;
  }
  util::Logf("tsdb: scheduling {} series for deletion after {}", seriesIds.size(), util::FormatDuration(delay));
  const auto deadline = options_.clock->Now() + delay;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(delayedMu_);
  // Join the threads whose work is over before adding one.
  delayed_.remove_if([](const delayedDeletion& d) { return d.finished->load(); });
  delayed_.push_back({std::jthread([this, ids = seriesIds, deadline, finished](std::stop_token stop) {
                        options_.clock->SleepUntil(deadline, stop);
                        if (!stopping()) {
                          for (std::uint64_t id : ids) requests_.Send({kDelete, id, 0, 0});
                        }
                        finished->store(true);
                      }),
                      finished});
  return {};
}

util::Error SeriesStore::deleteDatapointSeries(std::uint64_t id) {
  const std::string path = Path(id);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    util::Logf("tsdb: deleteDatapointSeries id {}: {}", id, util::PathError("remove", path, errno));
    return ErrDatabase;
  }
  util::Logf("tsdb: removed datapoint db for id {}", id);
  return {};
}

// ---- the process-wide store ----

namespace {

std::mutex g_mu;
// Guarded by g_mu: the process-wide store. It is replaced only by initTSDB,
// before any other thread uses it, and kept after finiTSDB so that late calls
// are refused.
std::shared_ptr<SeriesStore> g_store;

std::shared_ptr<SeriesStore> store() {
  std::lock_guard lock(g_mu);
  return g_store;
}

}  // namespace

util::Error initTSDB(SeriesStoreOptions options) {
  auto s = std::make_shared<SeriesStore>(std::move(options));
  {
    std::lock_guard lock(g_mu);
    g_store = s;
  }
  return s->Start();
}

void finiTSDB() {
  if (auto s = store()) s->Stop();
}

void PutDatapoint(std::uint64_t seriesId, std::uint64_t ts, double val) {
  if (auto s = store()) {
    s->Put(seriesId, ts, val);
  } else {
    util::Logf("tsdb: WARNING: ignoring put received during shutdown");
  }
}

void PutDatapoints(std::vector<SeriesSample> samples) {
  for (const SeriesSample& p : samples) PutDatapoint(p.seriesId, p.ts, p.val);
}

util::Error GetDatapoints(std::uint64_t seriesId, std::uint64_t from, std::uint64_t to, std::vector<Datapoint>* out) {
  if (auto s = store()) return s->Get(seriesId, from, to, out);
  out->clear();
  return ErrShutdown;
}

util::Error DeleteDatapointSeriesAsyncAfterDelay(const std::vector<std::uint64_t>& seriesIds,
                                                 std::chrono::seconds delay) {
  if (auto s = store()) return s->DeleteAfterDelay(seriesIds, delay);
  return ErrShutdown;
}

util::Error Purge(const std::vector<std::uint64_t>& seriesIds, std::uint64_t retentionSecs) {
  if (auto s = store()) return s->Purge(seriesIds, retentionSecs);
  return ErrShutdown;
}

}  // namespace dal
