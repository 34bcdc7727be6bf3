// Creating, opening, upgrading and closing main.db.
#include "dal/main_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dal/alert_state.h"
#include "dal/config.h"
#include "dal/cross_table_ops.h"
#include "dal/dashboards.h"
#include "dal/series_store.h"
#include "dal/series_table.h"
#include "dal/services.h"
#include "dal/source_groups.h"
#include "dal/sources.h"
#include "dal/upgrade.h"
#include "util/log.h"

namespace dal {
namespace {

// Connection settings, run at every open.
constexpr std::string_view kSeriesIndex = "CREATE INDEX IF NOT EXISTS series_source_metric ON series (source, metric)";
// Like the series index above, this runs on every open after the tables exist; IF NOT EXISTS turns
// every rerun into a no-op.
constexpr std::string_view kGraphIndex = "CREATE INDEX IF NOT EXISTS graph_dashid ON graph (dashid)";

// page_size comes before journal_mode = wal because SQLite cannot change the page size once a
// database is in WAL mode. It only takes effect on a file with no pages yet. cache_size is 2560
// pages of 4096 bytes, which is 10 MiB, the same as journal_size_limit. synchronous 0 is OFF.
// foreign_keys holds per connection, so it must be set on every open for the cascades below to
// fire.
constexpr std::string_view kMainSettings =
    "PRAGMA foreign_keys = ON;"
    "PRAGMA page_size = 4096;"
    "PRAGMA journal_mode = wal;"
    "PRAGMA wal_autocheckpoint = 100;"
    "PRAGMA journal_size_limit = 10485760;"
    "PRAGMA cache_size = 2560;"
    "PRAGMA cache_spill = 0;"
    "PRAGMA synchronous = 0;";

// The tables of schema version 3.
constexpr std::string_view kMainTables =
    "CREATE TABLE IF NOT EXISTS source (name TEXT NOT NULL PRIMARY KEY, type INTEGER NOT NULL DEFAULT 0, "
    "last INTEGER NOT NULL DEFAULT 0, instanceid TEXT NOT NULL DEFAULT '', dashid INTEGER NOT NULL DEFAULT 0, "
    "sysgraphs TEXT NOT NULL DEFAULT '', custom INTEGER NOT NULL DEFAULT 0, info TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS sourcegroup (name TEXT NOT NULL PRIMARY KEY, type INTEGER NOT NULL DEFAULT 0, "
    "dashid INTEGER REFERENCES dash (id) ON DELETE SET NULL ON UPDATE CASCADE, sysgraphs TEXT NOT NULL DEFAULT '', "
    "config TEXT NOT NULL DEFAULT '', fetchts INTEGER NOT NULL DEFAULT 0, fetchlog TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS dash (id INTEGER PRIMARY KEY AUTOINCREMENT, modified INTEGER NOT NULL DEFAULT 0, "
    "type INTEGER NOT NULL DEFAULT 0, name TEXT NOT NULL UNIQUE, graphs TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS graph (id INTEGER PRIMARY KEY AUTOINCREMENT, gtype INTEGER NOT NULL DEFAULT 0, "
    "interval INTEGER NOT NULL DEFAULT 0, ptype INTEGER NOT NULL DEFAULT 0, "
    "dashid INTEGER NOT NULL REFERENCES dash (id) ON DELETE CASCADE ON UPDATE CASCADE, name TEXT NOT NULL, "
    "metrics TEXT NOT NULL, noneg INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS series (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "source TEXT NOT NULL REFERENCES source (name) ON DELETE CASCADE ON UPDATE CASCADE, metric TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS sourcegroup_source ("
    "sourcegroup TEXT NOT NULL REFERENCES sourcegroup (name) ON DELETE CASCADE ON UPDATE CASCADE, "
    "source TEXT NOT NULL REFERENCES source (name) ON DELETE CASCADE ON UPDATE CASCADE);"
    "CREATE TABLE IF NOT EXISTS alerts_graph ("
    "graphid INTEGER PRIMARY KEY NOT NULL REFERENCES graph (id) ON DELETE CASCADE ON UPDATE CASCADE, "
    "nwarn INTEGER NOT NULL DEFAULT 0, ncrit INTEGER NOT NULL DEFAULT 0, ndown INTEGER NOT NULL DEFAULT 0, "
    "status TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS alerts_dash ("
    "dashid INTEGER PRIMARY KEY NOT NULL REFERENCES dash (id) ON DELETE CASCADE ON UPDATE CASCADE, "
    "nwarn INTEGER NOT NULL DEFAULT 0, ncrit INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS alerts_down ("
    "source TEXT NOT NULL PRIMARY KEY REFERENCES source (name) ON DELETE CASCADE ON UPDATE CASCADE, "
    "last INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS service (name TEXT NOT NULL PRIMARY KEY, type INTEGER NOT NULL, "
    "config TEXT NOT NULL DEFAULT '', fetchts INTEGER NOT NULL DEFAULT 0, fetchlog TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS config (key TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL DEFAULT '');";

// OR REPLACE on the config primary key keeps a single schemaver row, even if this statement ran
// more than once.
constexpr std::string_view kInsertSchemaVersion = "INSERT OR REPLACE INTO config (key, value) VALUES ('schemaver', '3')";

// Whether the file holds no table at all: a missing file, or one left empty
// by a start that ended before its creating transaction committed.
bool HoldsNoTables(sqlite::Database& db, sqlite::SqlError* err) {
  // A failed prepare or step leaves its error in *err and returns false. openMainDB checks *err
  // before it trusts the answer.
  sqlite::Statement s = db.Prepare("SELECT count(*) FROM sqlite_master", err);
  if (*err) return false;
  // A step failure also lands in *err, so the caller can tell it apart from a file that has
  // tables.
  if (s.Step(err) != sqlite::StepResult::kRow) return false;
  // sqlite_master also lists indexes, so a file holding only an index does not count as empty.
  return s.ColumnInt64(0) == 0;
}

// Creates the file with mode 0600 when it is missing: it holds passwords and
// keys in the clear (SQLite's own default would be 0644).
void CreatePrivateFile(const std::string& path) {
  // O_EXCL never touches a file that already exists, so one that appeared after the stat keeps its
  // mode and contents. On failure the descriptor is negative and nothing is closed; the Open that
  // follows reports any real error. The umask can still clear bits from 0600.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// A new file gets its tables and its schema version in one transaction.
bool CreateSchema(sqlite::Database& db) {
  sqlite::SqlError err;
  // The tables and the schemaver row commit together. A start that stops before the commit leaves
  // a file with no table, which the next open treats as new.
  std::optional<Tx> tx = Tx::Begin(db, &err);
  if (!tx) {
    util::Logf("error initing main db: {}", err);
    return false;
  }
  if ((err = db.Exec(kMainTables))) {
    util::Logf("error initing main db: {}", err);
    return false;
  }
  if ((err = db.Exec(kInsertSchemaVersion))) {
    util::Logf("error initing main db schema version: {}", err);
    return false;
  }
  if ((err = tx->Commit())) {
    util::Logf("error initing main db: {}", err);
    return false;
  }
  return true;
}

}  // namespace

std::pair<std::unique_ptr<MainDB>, util::Error> openMainDB(const std::string& path, SeriesStore& series,
                                                           bool create) {
  struct stat st {};
  // Any stat failure counts as new here, not only a missing file.
  bool isNew = ::stat(path.c_str(), &st) != 0;
  // Without create, a missing file returns before anything is logged or made.
  if (isNew && !create) return {nullptr, ErrNotFound};
  if (isNew) CreatePrivateFile(path);

  sqlite::SqlError err;
  sqlite::OpenOptions how;
  how.create = create;
  sqlite::Database conn = sqlite::Database::Open(path, &err, how);
  if (err) {
    util::Logf("cannot open main db: {}", err);
    return {nullptr, ErrDatabase};
  }
  if (!isNew) {
    // An existing file that lists nothing in sqlite_master is built from scratch like a missing
    // one. An example is the empty 0600 file left by a start that stopped before CreateSchema
    // committed.
    isNew = HoldsNoTables(conn, &err);
    if (err) {
      util::Logf("error initing main db: {}", err);
      return {nullptr, ErrDatabase};
    }
  }
  // This runs before CreateSchema, so a new file gets its page size and WAL mode before its first
  // table.
  if ((err = conn.Exec(kMainSettings))) {
    util::Logf("error initing main db: {}", err);
    return {nullptr, ErrDatabase};
  }
  if (isNew) {
    if (!CreateSchema(conn)) return {nullptr, ErrDatabase};
  } else {
    // On an existing file, any table the file lacks is created in the version-3 layout before
    // upgrade runs. Tables it already has are left as they are by IF NOT EXISTS, whatever their
    // columns.
    if ((err = conn.Exec(kMainTables))) {
      util::Logf("error initing main db: {}", err);
      return {nullptr, ErrDatabase};
    }
    // A truthy result from upgrade ends the open with ErrDatabase, and nothing is logged at this
    // point.
    if (upgrade(conn)) return {nullptr, ErrDatabase};
  }
  // Sample intake looks series up by source and metric; files of every age get the index.
  if ((err = conn.Exec(kSeriesIndex))) {
    util::Logf("error initing main db: {}", err);
    return {nullptr, ErrDatabase};
  }
  // Each breach status the alerter posts sums its dashboard's graphs: without
  // the index a scan of every graph, for every graph of a run.
  if ((err = conn.Exec(kGraphIndex))) {
    util::Logf("error initing main db: {}", err);
    return {nullptr, ErrDatabase};
  }

  // This uses new rather than std::make_unique because the constructor is private and only this
  // friend may call it.
  std::unique_ptr<MainDB> db(new MainDB(std::move(conn), series));
  // After a failed prepare, close finalizes whatever statements were prepared and closes the
  // connection before the handle is dropped.
  if (!db->Prepare()) {
    db->close();
    return {nullptr, ErrDatabase};
  }
  return {std::move(db), util::Error()};
}

// Members are built in declaration order, so db_ holds the moved connection before any family
// takes it. crossTable_, declared last, can dereference the six families it is given; config_ is
// not among them.
MainDB::MainDB(sqlite::Database db, SeriesStore& series)
    : db_(std::move(db)),
      alerts_(std::make_unique<AlertTable>(db_, alertHistory_)),
      config_(std::make_unique<ConfigTable>(db_)),
      dashboards_(std::make_unique<DashboardTable>(db_)),
      series_(std::make_unique<SeriesTable>(db_, series)),
      services_(std::make_unique<ServiceTable>(db_)),
      sourceGroups_(std::make_unique<SourceGroupTable>(db_)),
      sources_(std::make_unique<SourceTable>(db_)),
      crossTable_(std::make_unique<CrossTableOps>(
          db_, CrossTableOps::Families{*alerts_, *dashboards_, *series_, *services_, *sourceGroups_, *sources_})) {}

bool MainDB::Prepare() {
  // The && chain stops at the first failing family, so later families stay unprepared. close
  // clears every family either way.
  return series_->Prepare() && alerts_->Prepare() && dashboards_->Prepare() && services_->Prepare() &&
         sources_->Prepare() && sourceGroups_->Prepare() && config_->prepare();
}

MainDB::~MainDB() { close(); }

// Each family's statements are released before db_.Close(), because SQLite will not close a
// connection that still has unfinalized statements. The null checks skip any family whose pointer
// is empty. series_ goes through Finalize instead of a stmts_ member.
void MainDB::close() {
  if (alerts_) alerts_->stmts_.Clear();
  if (config_) config_->stmts_.Clear();
  if (dashboards_) dashboards_->stmts_.Clear();
  if (series_) series_->Finalize();
  if (services_) services_->stmts_.Clear();
  if (sourceGroups_) sourceGroups_->stmts_.Clear();
  if (sources_) sources_->stmts_.Clear();
  db_.Close();
}

}  // namespace dal
