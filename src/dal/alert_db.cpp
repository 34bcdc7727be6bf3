#include "dal/alert_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "util/json.h"
#include "util/log.h"

namespace dal {
namespace {

// Runs on every open; CREATE TABLE IF NOT EXISTS leaves an existing table and its rows alone.
constexpr std::string_view kAlertSetup =
    "PRAGMA page_size = 4096;"
    "PRAGMA journal_mode = wal;"
    "PRAGMA wal_autocheckpoint = 100;"
    "PRAGMA journal_size_limit = 10485760;"
    "PRAGMA cache_size = 2560;"
    "PRAGMA cache_spill = 0;"
    "PRAGMA synchronous = 0;"
    "CREATE TABLE IF NOT EXISTS history (ts INTEGER NOT NULL DEFAULT 0, val TEXT NOT NULL DEFAULT '');";

constexpr std::string_view kInsertSql = "INSERT INTO history (ts, val) VALUES (?,?)";
constexpr std::string_view kSelectSql = "SELECT ts, val FROM history WHERE ts >= ? ORDER BY ts DESC";
constexpr std::string_view kPurgeSql = "DELETE FROM history WHERE ts <= ?";

// Carries only the driver's message, so callers get a plain error rather than ErrDatabase.
util::Error driverError(const sqlite::SqlError& e) { return util::Error::New(e.message); }

}  // namespace

std::pair<std::unique_ptr<AlertDB>, util::Error> openAlertDB(AlertDBOptions options) {
  const std::string path = options.path;
  if (options.create) {
    // Created private (0600) when missing, like main.db.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  } else if (struct stat st {}; ::stat(path.c_str(), &st) != 0) {
    return {nullptr, ErrNotFound};
  }

  sqlite::SqlError err;
  sqlite::OpenOptions how;
  how.create = options.create;
  sqlite::Database conn = sqlite::Database::Open(path, &err, how);
  if (err) {
    util::Logf("cannot open alert db:{}", err);
    return {nullptr, ErrDatabase};
  }
  if ((err = conn.Exec(kAlertSetup))) {
    util::Logf("error initing alert db:{}", err);
    return {nullptr, ErrDatabase};
  }
  // The constructor is private and this function is a friend, hence new instead of make_unique.
  std::unique_ptr<AlertDB> db(new AlertDB(std::move(conn), std::move(options)));
  // On a failed prepare, close finalizes the statements prepared so far before the connection is
  // closed.
  for (auto [sql, slot] : {std::pair{kInsertSql, &db->insert_}, {kSelectSql, &db->select_}, {kPurgeSql, &db->purge_}}) {
    *slot = db->db_.Prepare(sql, &err);
    if (err) {
      util::Logf("error preparing alert db stmt [{}]: {}", sql, err);
      db->close();
      return {nullptr, ErrDatabase};
    }
  }
  return {std::move(db), util::Error()};
}

AlertDB::AlertDB(sqlite::Database db, AlertDBOptions options) : options_(std::move(options)), db_(std::move(db)) {}

AlertDB::~AlertDB() { close(); }

void AlertDB::close() {
  // Statements are reset before db_.Close so none outlives the connection.
  insert_ = sqlite::Statement();
  select_ = sqlite::Statement();
  purge_ = sqlite::Statement();
  db_.Close();
}

util::Error AlertDB::ReportEntry(const models::AlertHistoryEntry& entry) {
  std::string json;
  if (util::Error err = util::json::Encode(entry, &json)) {
    util::Logf("ReportEntry: encoding: {}", err);
    return err;
  }
  return stmtInsert(static_cast<std::int64_t>(entry.At), json);
}

std::pair<std::vector<models::AlertHistoryEntry>, util::Error> AlertDB::GetEntries() {
  auto [texts, err] = stmtSelect();
  if (err) return {{}, err};
  std::vector<models::AlertHistoryEntry> entries;
  entries.reserve(texts.size());
  for (const std::string& text : texts) {
    models::AlertHistoryEntry e;
    if (util::Error derr = util::json::Decode(text, &e)) {
      util::Logf("alertdb: GetEntries: Unmarshal: {}", derr);
      return {{}, derr};
    }
    entries.push_back(std::move(e));
  }
  return {std::move(entries), {}};
}

util::Error AlertDB::Purge(std::uint64_t ageSecs) {
  if (ageSecs == 0) {
    util::Logf("alertdb: bad input");
    return ErrBadInput;
  }
  // An age beyond the signed range would wrap into a cut-off in the future
  // and delete everything; it reaches back before every entry instead.
  const std::int64_t age = ageSecs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                               ? std::numeric_limits<std::int64_t>::max()
                               : static_cast<std::int64_t>(ageSecs);
  std::int64_t cutoff = 0;
  if (__builtin_sub_overflow(unixNow(), age, &cutoff)) cutoff = std::numeric_limits<std::int64_t>::min();
  return stmtPurge(cutoff);
}

util::Error AlertDB::stmtInsert(std::int64_t ts, const std::string& val) {
  auto use = insert_.Use();
  if (sqlite::SqlError err = insert_.BindAll(ts, val).Run()) {
    util::Logf("alertdb: stmtInsert: {}", err);
    return ErrDatabase;
  }
  // Exactly one inserted row is required; any other count is reported as ErrDatabase.
  if (db_.Changes() != 1) {
    util::Logf("alertdb: stmtInsert: rows affected not 1");
    return ErrDatabase;
  }
  return {};
}

std::pair<std::vector<std::string>, util::Error> AlertDB::stmtSelect() {
  auto use = select_.Use();
  // Only rows with ts >= now - 172800 are read, newest first.
  select_.BindAll(unixNow() - kReadWindowSecs);
  std::vector<std::string> vals;
  sqlite::SqlError err;
  // first stays true only until the first step returns, so the log line tells a failed query from
  // a failed iteration.
  for (bool first = true;; first = false) {
    sqlite::StepResult r = select_.Step(&err);
    if (r == sqlite::StepResult::kDone) return {std::move(vals), {}};
    if (r == sqlite::StepResult::kError) {
      // The first step runs the query; a later failure is one of the iteration.
      if (first) util::Logf("stmtSelect: {}", err);
      else util::Logf("stmtSelect: iter: {}", err);
      return {{}, driverError(err)};
    }
    // Only the val column is kept; ts serves the filter and the ordering.
    vals.push_back(select_.ColumnText(1));
  }
}

util::Error AlertDB::stmtPurge(std::int64_t cutoff) {
  auto use = purge_.Use();
  if (sqlite::SqlError err = purge_.BindAll(cutoff).Run()) {
    util::Logf("stmtPurge: {}", err);
    return ErrDatabase;
  }
  // Changes gives the number of deleted rows, logged only in debug mode and when nonzero.
  const std::int64_t n = db_.Changes();
  if (options_.debug && n > 0) util::Logf("stmtPurge: purged {} alert history entries", n);
  return {};
}

}  // namespace dal
