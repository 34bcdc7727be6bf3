// main.db: creation with the current schema, reopening, refused files, the
// configuration table.
#include "dal/main_db.h"

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "dal/config.h"
#include "dal/conventions.h"
#include "dal/series_store.h"
#include "dal/series_table.h"
#include "storage_fixture.h"

namespace dal {
namespace {

using dal::testing::ExecOrFail;
using dal::testing::LogCapture;
using dal::testing::OpenRaw;
using dal::testing::QueryTexts;
using dal::testing::TempDir;

// The tables of the current schema as SQLite reports them (".schema").
const std::map<std::string, std::string> kSchemaV3 = {
    {"source",
     "CREATE TABLE source (name TEXT NOT NULL PRIMARY KEY, type INTEGER NOT NULL DEFAULT 0, last INTEGER NOT NULL "
     "DEFAULT 0, instanceid TEXT NOT NULL DEFAULT '', dashid INTEGER NOT NULL DEFAULT 0, sysgraphs TEXT NOT NULL "
     "DEFAULT '', custom INTEGER NOT NULL DEFAULT 0, info TEXT NOT NULL DEFAULT '')"},
    {"sourcegroup",
     "CREATE TABLE sourcegroup (name TEXT NOT NULL PRIMARY KEY, type INTEGER NOT NULL DEFAULT 0, dashid INTEGER "
     "REFERENCES dash (id) ON DELETE SET NULL ON UPDATE CASCADE, sysgraphs TEXT NOT NULL DEFAULT '', config TEXT NOT "
     "NULL DEFAULT '', fetchts INTEGER NOT NULL DEFAULT 0, fetchlog TEXT NOT NULL DEFAULT '')"},
    {"dash",
     "CREATE TABLE dash (id INTEGER PRIMARY KEY AUTOINCREMENT, modified INTEGER NOT NULL DEFAULT 0, type INTEGER NOT "
     "NULL DEFAULT 0, name TEXT NOT NULL UNIQUE, graphs TEXT NOT NULL DEFAULT '')"},
    {"graph",
     "CREATE TABLE graph (id INTEGER PRIMARY KEY AUTOINCREMENT, gtype INTEGER NOT NULL DEFAULT 0, interval INTEGER NOT "
     "NULL DEFAULT 0, ptype INTEGER NOT NULL DEFAULT 0, dashid INTEGER NOT NULL REFERENCES dash (id) ON DELETE CASCADE "
     "ON UPDATE CASCADE, name TEXT NOT NULL, metrics TEXT NOT NULL, noneg INTEGER NOT NULL DEFAULT 0)"},
    {"series",
     "CREATE TABLE series (id INTEGER PRIMARY KEY AUTOINCREMENT, source TEXT NOT NULL REFERENCES source (name) ON "
     "DELETE CASCADE ON UPDATE CASCADE, metric TEXT NOT NULL)"},
    {"sourcegroup_source",
     "CREATE TABLE sourcegroup_source (sourcegroup TEXT NOT NULL REFERENCES sourcegroup (name) ON DELETE CASCADE ON "
     "UPDATE CASCADE, source TEXT NOT NULL REFERENCES source (name) ON DELETE CASCADE ON UPDATE CASCADE)"},
    {"alerts_graph",
     "CREATE TABLE alerts_graph (graphid INTEGER PRIMARY KEY NOT NULL REFERENCES graph (id) ON DELETE CASCADE ON "
     "UPDATE CASCADE, nwarn INTEGER NOT NULL DEFAULT 0, ncrit INTEGER NOT NULL DEFAULT 0, ndown INTEGER NOT NULL "
     "DEFAULT 0, status TEXT NOT NULL DEFAULT '')"},
    {"alerts_dash",
     "CREATE TABLE alerts_dash (dashid INTEGER PRIMARY KEY NOT NULL REFERENCES dash (id) ON DELETE CASCADE ON UPDATE "
     "CASCADE, nwarn INTEGER NOT NULL DEFAULT 0, ncrit INTEGER NOT NULL DEFAULT 0)"},
    {"alerts_down",
     "CREATE TABLE alerts_down (source TEXT NOT NULL PRIMARY KEY REFERENCES source (name) ON DELETE CASCADE ON UPDATE "
     "CASCADE, last INTEGER NOT NULL)"},
    {"service",
     "CREATE TABLE service (name TEXT NOT NULL PRIMARY KEY, type INTEGER NOT NULL, config TEXT NOT NULL DEFAULT '', "
     "fetchts INTEGER NOT NULL DEFAULT 0, fetchlog TEXT NOT NULL DEFAULT '')"},
    {"config", "CREATE TABLE config (key TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL DEFAULT '')"},
};

// Each test opens main.db at path_ through openMainDB, with a SeriesStore that is never started.
// Tests that need another file reassign path_ first, because Open and OpenError read path_ each
// time they are called.
class MainDBTest : public ::testing::Test {
 protected:
  // Records a test failure when openMainDB reports an error, but still returns the handle, which
  // can then be null, so callers that use it assert it first.
  std::unique_ptr<MainDB> Open() {
    auto [db, err] = openMainDB(path_, series_);
    EXPECT_FALSE(err);
    return std::move(db);
  }
  // Checks that openMainDB gives a null handle exactly when it gives an error, then hands the
  // error back so tests can compare it with ErrDatabase.
  util::Error OpenError() {
    auto [db, err] = openMainDB(path_, series_);
    EXPECT_EQ(db == nullptr, static_cast<bool>(err));
    return err;
  }
  // Reads each table's CREATE text from sqlite_master on a connection of its own. It leaves out
  // sqlite_sequence, which SQLite adds by itself for the AUTOINCREMENT tables (dash, graph,
  // series), so the map compares directly with kSchemaV3.
  std::map<std::string, std::string> Tables() {
    sqlite::Database raw = OpenRaw(path_);
    std::map<std::string, std::string> out;
    sqlite::SqlError err;
    sqlite::Statement s =
        raw.Prepare("SELECT name, sql FROM sqlite_master WHERE type='table' AND name != 'sqlite_sequence'", &err);
    while (s.Step(&err) == sqlite::StepResult::kRow) out[s.ColumnText(0)] = s.ColumnText(1);
    return out;
  }

  TempDir dir_;
  // Members are initialised in declaration order, so dir_ must stay declared above path_ and
  // series_, which both take their paths from it.
  std::string path_ = dir_.File("main.db");
  // Not started: these tests open main.db and store no sample.
  SeriesStore series_{{dir_.Path() + "/"}};
  LogCapture log_;
};

TEST_F(MainDBTest, NewFileGetsCurrentSchemaWalAndVersion3WithoutUpgrade) {
  auto db = Open();
  ASSERT_TRUE(db);
  EXPECT_EQ(QueryTexts(db->db(), "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(QueryTexts(db->db(), "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  EXPECT_EQ(QueryTexts(db->db(), "PRAGMA page_size"), std::vector<std::string>{"4096"});
  EXPECT_EQ(QueryTexts(db->db(), "PRAGMA synchronous"), std::vector<std::string>{"0"});
  // The handle is closed before the schema is read through a separate raw connection.
  db->close();
  EXPECT_EQ(Tables(), kSchemaV3);
  sqlite::Database raw = OpenRaw(path_);
  EXPECT_EQ(QueryTexts(raw, "SELECT key || '=' || value FROM config"), std::vector<std::string>{"schemaver=3"});
  EXPECT_FALSE(log_.HasPrefix("db: "));
  EXPECT_EQ(testing::FileMode(path_), 0600u);
}

// A row written on a raw connection between two opens must still be there after the second open.
// The version stays 3 and no upgrade is logged.
TEST_F(MainDBTest, Version3FileReopensUnchanged) {
  Open()->close();
  {
    sqlite::Database raw = OpenRaw(path_);
    ExecOrFail(raw, "INSERT INTO source (name) VALUES ('web1')");
  }
  auto db = Open();
  ASSERT_TRUE(db);
  EXPECT_FALSE(log_.HasPrefix("db: "));
  EXPECT_EQ(QueryTexts(db->db(), "SELECT name FROM source"), std::vector<std::string>{"web1"});
  EXPECT_EQ(QueryTexts(db->db(), "SELECT value FROM config WHERE key='schemaver'"), std::vector<std::string>{"3"});
}

// Each case gets its own TempDir and reassigns path_. The ofstream leaves a zero-byte file, and
// the settings-only case adds page size and WAL mode but no table. Both must be built as new, with
// no upgrade lines.
TEST_F(MainDBTest, FileLeftWithoutTablesByAnInterruptedCreationIsCreatedAfresh) {
  struct Case {
    const char* name;
    const char* leftBehind;  // what the interrupted start had written; "" for an empty file
  } cases[] = {{"empty file", ""}, {"settings only", "PRAGMA page_size = 4096; PRAGMA journal_mode = wal;"}};
  for (const auto& c : cases) {
    TempDir d;
    path_ = d.File("main.db");
    std::ofstream(path_).close();
    // With an empty leftBehind no raw connection is opened, so the file stays zero bytes long.
    if (*c.leftBehind != '\0') {
      sqlite::Database raw = OpenRaw(path_);
      ExecOrFail(raw, c.leftBehind);
    }
    auto db = Open();
    ASSERT_TRUE(db) << c.name;
    db->close();
    EXPECT_EQ(Tables(), kSchemaV3) << c.name;
    EXPECT_FALSE(log_.HasPrefix("db: ")) << c.name;
  }
}

// Emptying config removes schemaver, so the open counts the file as version 0 and runs the 0->1
// step. Its ALTER TABLE adds custom, which the current source table already has, so the open fails
// with ErrDatabase.
TEST_F(MainDBTest, TablesWithoutVersionCountAsVersion0AndFailTheAlter) {
  Open()->close();
  {
    sqlite::Database raw = OpenRaw(path_);
    ExecOrFail(raw, "DELETE FROM config");
  }
  EXPECT_EQ(OpenError(), ErrDatabase);
  EXPECT_TRUE(log_.Has("db: upgrading schema from version 0->1"));
  EXPECT_TRUE(log_.Has("db: alter table failed: duplicate column name: custom"));
}

// Because the file claims version 3, the open runs no upgrade. It fails instead while preparing a
// statement that names the missing info column, and the log line quotes that statement.
TEST_F(MainDBTest, StatementThatCannotBePreparedStopsTheOpen) {
  {
    // Claims version 3 but its source table lacks the info column.
    sqlite::Database raw = OpenRaw(path_);
    ExecOrFail(raw,
               "CREATE TABLE source (name TEXT NOT NULL PRIMARY KEY, type INTEGER NOT NULL DEFAULT 0, last INTEGER NOT "
               "NULL DEFAULT 0, instanceid TEXT NOT NULL DEFAULT '', dashid INTEGER NOT NULL DEFAULT 0, sysgraphs TEXT "
               "NOT NULL DEFAULT '', custom INTEGER NOT NULL DEFAULT 0);"
               "CREATE TABLE config (key TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL DEFAULT '');"
               "INSERT INTO config VALUES ('schemaver', '3');");
  }
  EXPECT_EQ(OpenError(), ErrDatabase);
  EXPECT_TRUE(log_.Has("error preparing main db stmt [UPDATE source SET info=? WHERE name=?]: no such column: info"));
}

// The parent directory does not exist, so the file cannot be opened and the error is ErrDatabase.
TEST_F(MainDBTest, UnopenableFileIsADatabaseError) {
  path_ = dir_.File("missing-dir/main.db");
  EXPECT_EQ(OpenError(), ErrDatabase);
  EXPECT_TRUE(log_.HasPrefix("cannot open main db: "));
}

// A series row naming an unknown source is refused as a foreign key violation. Deleting a source
// removes its series rows through ON DELETE CASCADE.
TEST_F(MainDBTest, ForeignKeysAreEnforced) {
  auto db = Open();
  sqlite::SqlError err = db->db().Exec("INSERT INTO series (source, metric) VALUES ('nosuch', 'cpu')");
  EXPECT_TRUE(isForeignKeyViolation(err)) << err.code << " " << err.message;
  ExecOrFail(db->db(), "INSERT INTO source (name) VALUES ('web1'); INSERT INTO series (source, metric) VALUES "
                       "('web1', 'cpu'); DELETE FROM source WHERE name='web1'");
  EXPECT_TRUE(QueryTexts(db->db(), "SELECT id FROM series").empty()) << "series rows go with their source";
}

// A dashboard's graphs are found through an index, also in a file made
// before the index existed.
TEST_F(MainDBTest, GraphsOfADashboardAreFoundByIndex) {
  // Destroying the handle closes the file. After graph_dashid is dropped, the next open must
  // create it again.
  Open().reset();
  {
    sqlite::Database raw = OpenRaw(path_);
    ExecOrFail(raw, "DROP INDEX graph_dashid");
  }
  Open().reset();
  sqlite::Database raw = OpenRaw(path_);
  sqlite::SqlError err;
  // Column 3 of EXPLAIN QUERY PLAN is the detail text, which names any index the plan uses.
  sqlite::Statement s = raw.Prepare("EXPLAIN QUERY PLAN SELECT id FROM graph WHERE dashid=1", &err);
  ASSERT_FALSE(err) << err.message;
  ASSERT_EQ(s.Step(&err), sqlite::StepResult::kRow);
  const std::string detail = s.ColumnText(3);
  EXPECT_NE(detail.find("INDEX graph_dashid"), std::string::npos) << detail;
}

// A missing key gives ErrNotFound and logs no stmtConfigGet line. A second set replaces the first
// value. An empty value is stored and read back as "" with no error, unlike a missing key.
TEST_F(MainDBTest, ConfigGetAndSet) {
  auto db = Open();
  auto [none, notFound] = db->Config().ConfigGet("slack.config.v2");
  EXPECT_EQ(notFound, ErrNotFound);
  EXPECT_FALSE(log_.HasPrefix("stmtConfigGet"));

  EXPECT_FALSE(db->Config().ConfigSet("slack.config.v2", "{\"entries\":[]}"));
  EXPECT_FALSE(db->Config().ConfigSet("slack.config.v2", "{}"));
  EXPECT_EQ(db->Config().ConfigGet("slack.config.v2"), std::make_pair(std::string("{}"), util::Error()));
  EXPECT_FALSE(db->Config().ConfigSet("empty", ""));
  EXPECT_EQ(db->Config().ConfigGet("empty"), std::make_pair(std::string(), util::Error()));
}

// An empty key is refused with ErrBadInput by both calls, and each call logs its own bad input
// line.
TEST_F(MainDBTest, ConfigWithEmptyKeyIsBadInput) {
  auto db = Open();
  EXPECT_EQ(db->Config().ConfigGet("").second, ErrBadInput);
  EXPECT_TRUE(log_.Has("ConfigGet: bad input"));
  EXPECT_EQ(db->Config().ConfigSet("", "x"), ErrBadInput);
  EXPECT_TRUE(log_.Has("ConfigSet: bad input"));
}

// An empty series table gives an empty list and no error, not ErrNotFound. AUTOINCREMENT then
// hands out ids 1 and 2 in insert order.
TEST_F(MainDBTest, AllSeriesIds) {
  auto db = Open();
  EXPECT_EQ(db->Series().GetAllSeriesIds(), std::make_pair(std::vector<std::uint64_t>{}, util::Error()));
  ExecOrFail(db->db(), "INSERT INTO source (name) VALUES ('web1'); INSERT INTO series (source, metric) VALUES "
                       "('web1', 'cpu'), ('web1', 'mem')");
  auto [ids, err] = db->Series().GetAllSeriesIds();
  EXPECT_FALSE(err);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2}));
}

}  // namespace
}  // namespace dal
