// Series reads: one read-only connection a read, chosen by the state of the
// file's write-ahead journal (see series_reads.h).
#include "dal/series_reads.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <string_view>
#include <thread>

#include "dal/errors.h"
#include "dal/sqlite.h"
#include "util/log.h"

namespace dal {
namespace {

constexpr std::uint64_t kMaxSqlInt = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// How long a read keeps trying while writers lock the file or its journal changes.
constexpr std::chrono::milliseconds kReadPatience{5000};

// The size of a file; -1 when it does not exist (or cannot be looked at).
long long SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

bool Missing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

enum class outcome {
  kRead,     // *points holds the samples
  kAgain,    // locked, or the journal changed: look again
  kFailed,   // logged
};

// A driver error that a later attempt may not meet: a writer's lock, or a
// journal removed between the look at it and the read.
bool Passing(const sqlite::SqlError& err) {
  const int code = err.PrimaryCode();
  return code == 5 /* SQLITE_BUSY */ || code == 6 /* SQLITE_LOCKED */ || code == 14 /* SQLITE_CANTOPEN */;
}

outcome ReadOnce(const std::string& path, std::uint64_t id, std::uint64_t from, std::uint64_t to,
                 std::vector<Datapoint>* points, sqlite::SqlError* failure) {
  points->clear();
  using Read = sqlite::OpenOptions::ReadAccess;
  const std::string journal = path + "-wal";
  const long long journalSize = SizeOf(journal);
  sqlite::OpenOptions how;
  how.oneThread = true;
  how.plainPath = true;
  how.regexp = false;
  how.read = journalSize <= 0                  ? Read::kWithoutJournal
             : SizeOf(path + "-shm") >= 0      ? Read::kShared
                                               : Read::kExclusive;
  sqlite::SqlError err;
  sqlite::Database db = sqlite::Database::Open(path, &err, how);
  if (err) {
    if (Missing(path)) return outcome::kRead;  // no file (or no directory): no samples
    *failure = err;
    return Passing(err) ? outcome::kAgain : outcome::kFailed;
  }
  // The file alone is read in a transaction, so that its shared lock stays
  // until the journal is looked at again.
  const bool alone = how.read == Read::kWithoutJournal;
  if (alone && (err = db.Exec("BEGIN"))) {
    *failure = err;
    return outcome::kFailed;
  }
  const bool openEnded = to > kMaxSqlInt;
  sqlite::Statement st = db.Prepare(openEnded ? "SELECT ts, val FROM datapoints WHERE ts>=? ORDER BY ts ASC"
                                              : "SELECT ts, val FROM datapoints WHERE ts>=? AND ts<? ORDER BY ts ASC",
                                    &err);
  if (err) {
    // A file being made by its first write has no table yet: nothing in it.
    if (std::string_view(err.message).starts_with("no such table")) return outcome::kRead;
    *failure = err;
    return Passing(err) ? outcome::kAgain : outcome::kFailed;
  }
  st.Bind(1, static_cast<std::int64_t>(from));
  if (!openEnded) st.Bind(2, static_cast<std::int64_t>(to));
  for (;;) {
    const sqlite::StepResult rc = st.Step(&err);
    if (rc == sqlite::StepResult::kDone) break;
    const bool row = rc == sqlite::StepResult::kRow;
    if (!row && Passing(err)) {
      *failure = err;
      return outcome::kAgain;
    }
    const int tsType = row ? st.ColumnType(0) : 0;
    const int valType = row ? st.ColumnType(1) : 0;
    using sqlite::ColumnKind;
    if (!row || tsType != ColumnKind::kInteger || valType == ColumnKind::kText || valType == ColumnKind::kBlob) {
      const std::string why = !row ? err.message : "unsupported column type";
      if (points->empty() && !row) {
        util::Logf("tsdb: get failed in series {}: {}", id, why);
      } else {
        util::Logf("tsdb: scan failed, series {}: {}", id, why);
      }
      points->clear();
      return outcome::kFailed;
    }
    const double val = valType == ColumnKind::kNull ? std::numeric_limits<double>::quiet_NaN() : st.ColumnDouble(1);
    points->push_back({st.ColumnUint64(0), val});
  }
  // Still under the shared lock: a writer that opens files for one write
  // cannot have run; one that keeps its file open writes to the journal
  // first, and may have copied commits into the file while it was read.
  if (alone && SizeOf(journal) > 0) return outcome::kAgain;
  return outcome::kRead;
}

}  // namespace

util::Error ReadSeriesFile(const std::string& path, std::uint64_t id, std::uint64_t from, std::uint64_t to,
                           std::vector<Datapoint>* out) {
  out->clear();
  // Stored times fit SQLite's signed integers; bounds beyond them cannot be
  // bound as they are: a lower bound there selects nothing, an upper bound
  // there selects everything from the lower bound on.
  if (from > kMaxSqlInt) return {};
  std::vector<Datapoint> points;
  points.reserve(720);
  const auto deadline = std::chrono::steady_clock::now() + kReadPatience;
  for (int attempt = 0;; ++attempt) {
    sqlite::SqlError err;
    switch (ReadOnce(path, id, from, to, &points, &err)) {
      case outcome::kRead:
        *out = std::move(points);
        return {};
      case outcome::kFailed:
        if (err) util::Logf("tsdb: get failed in series {}: {}", id, err);
        return ErrDatabase;
      case outcome::kAgain:
        break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      util::Logf("tsdb: get failed in series {}: {}", id, err ? err.message : "the file kept changing");
      return ErrDatabase;
    }
    // A lock was waited for already; a journal that changed is looked at
    // again at once, then with a pause.
    if (attempt >= 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace dal
