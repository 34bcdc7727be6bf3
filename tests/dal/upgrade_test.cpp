// Upgrades of main.db files written at schema versions 0, 1 and 2, built here
// from the tables of each version.
#include "dal/upgrade.h"

#include <map>

#include <gtest/gtest.h>

#include "dal/dal.h"
#include "dal/main_db.h"
#include "dal/series_store.h"
#include "models/notify.h"
#include "storage_fixture.h"
#include "util/json.h"

namespace dal {
namespace {

using dal::testing::ExecOrFail;
using dal::testing::LogCapture;
using dal::testing::OpenRaw;
using dal::testing::QueryTexts;
using dal::testing::TempDir;

// The tables of schema version 2; version 1 lacks graph.noneg as well, version 0 also source.custom.
const char* kSourceV2 =
    "CREATE TABLE source (name TEXT NOT NULL PRIMARY KEY, type INTEGER NOT NULL DEFAULT 0, last INTEGER NOT NULL "
    "DEFAULT 0, instanceid TEXT NOT NULL DEFAULT '', dashid INTEGER NOT NULL DEFAULT 0, sysgraphs TEXT NOT NULL "
    "DEFAULT '', custom INTEGER NOT NULL DEFAULT 0)";
// writeOldFile uses this table for version 0. BrokenOlderSettingRollsBackTheStepAndFailsTheOpen
// compares the stored CREATE text in sqlite_master with this exact string, so it must stay written
// just as the upgrade expects to find it.
const char* kSourceV0 =
    "CREATE TABLE source (name TEXT NOT NULL PRIMARY KEY, type INTEGER NOT NULL DEFAULT 0, last INTEGER NOT NULL "
    "DEFAULT 0, instanceid TEXT NOT NULL DEFAULT '', dashid INTEGER NOT NULL DEFAULT 0, sysgraphs TEXT NOT NULL "
    "DEFAULT '')";
// Used for version 2 files. FailingLaterStepKeepsTheEarlierStepsCommitted also uses it to give a
// version-0 file a graph table that already has noneg.
const char* kGraphV2 =
    "CREATE TABLE graph (id INTEGER PRIMARY KEY AUTOINCREMENT, gtype INTEGER NOT NULL DEFAULT 0, interval INTEGER NOT "
    "NULL DEFAULT 0, ptype INTEGER NOT NULL DEFAULT 0, dashid INTEGER NOT NULL REFERENCES dash (id) ON DELETE CASCADE "
    "ON UPDATE CASCADE, name TEXT NOT NULL, metrics TEXT NOT NULL, noneg INTEGER NOT NULL DEFAULT 0)";
// Used for versions 0 and 1.
const char* kGraphV1 =
    "CREATE TABLE graph (id INTEGER PRIMARY KEY AUTOINCREMENT, gtype INTEGER NOT NULL DEFAULT 0, interval INTEGER NOT "
    "NULL DEFAULT 0, ptype INTEGER NOT NULL DEFAULT 0, dashid INTEGER NOT NULL REFERENCES dash (id) ON DELETE CASCADE "
    "ON UPDATE CASCADE, name TEXT NOT NULL, metrics TEXT NOT NULL)";
// These tables are the same in every old version. They are joined by semicolons, so a single
// ExecOrFail creates them all.
const char* kOtherTables =
    "CREATE TABLE sourcegroup (name TEXT NOT NULL PRIMARY KEY, type INTEGER NOT NULL DEFAULT 0, dashid INTEGER "
    "REFERENCES dash (id) ON DELETE SET NULL ON UPDATE CASCADE, sysgraphs TEXT NOT NULL DEFAULT '', config TEXT NOT "
    "NULL DEFAULT '', fetchts INTEGER NOT NULL DEFAULT 0, fetchlog TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE dash (id INTEGER PRIMARY KEY AUTOINCREMENT, modified INTEGER NOT NULL DEFAULT 0, type INTEGER NOT "
    "NULL DEFAULT 0, name TEXT NOT NULL UNIQUE, graphs TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE series (id INTEGER PRIMARY KEY AUTOINCREMENT, source TEXT NOT NULL REFERENCES source (name) ON "
    "DELETE CASCADE ON UPDATE CASCADE, metric TEXT NOT NULL);"
    "CREATE TABLE sourcegroup_source (sourcegroup TEXT NOT NULL REFERENCES sourcegroup (name) ON DELETE CASCADE ON "
    "UPDATE CASCADE, source TEXT NOT NULL REFERENCES source (name) ON DELETE CASCADE ON UPDATE CASCADE);"
    "CREATE TABLE alerts_graph (graphid INTEGER PRIMARY KEY NOT NULL REFERENCES graph (id) ON DELETE CASCADE ON "
    "UPDATE CASCADE, nwarn INTEGER NOT NULL DEFAULT 0, ncrit INTEGER NOT NULL DEFAULT 0, ndown INTEGER NOT NULL "
    "DEFAULT 0, status TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE alerts_dash (dashid INTEGER PRIMARY KEY NOT NULL REFERENCES dash (id) ON DELETE CASCADE ON UPDATE "
    "CASCADE, nwarn INTEGER NOT NULL DEFAULT 0, ncrit INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE alerts_down (source TEXT NOT NULL PRIMARY KEY REFERENCES source (name) ON DELETE CASCADE ON UPDATE "
    "CASCADE, last INTEGER NOT NULL);"
    "CREATE TABLE service (name TEXT NOT NULL PRIMARY KEY, type INTEGER NOT NULL, config TEXT NOT NULL DEFAULT '', "
    "fetchts INTEGER NOT NULL DEFAULT 0, fetchlog TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE config (key TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL DEFAULT '');";

// Each helper opens its own raw connection to path_, so it reads what openMainDB committed. Tests
// that loop over cases point path_ at a fresh TempDir for each case.
class UpgradeTest : public ::testing::Test {
 protected:
  // Writes a main.db of the given version; version "" stores no schemaver row.
  void writeOldFile(int tablesOf, const std::string& storedVersion, const std::string& extraSql = "") {
    sqlite::Database raw = OpenRaw(path_);
    // tablesOf 0 gives V0 source with V1 graph, 1 gives V2 source with V1 graph, and 2 gives V2
    // for both.
    ExecOrFail(raw, std::string(tablesOf >= 1 ? kSourceV2 : kSourceV0) + ";" + (tablesOf >= 2 ? kGraphV2 : kGraphV1) +
                        ";" + kOtherTables);
    // The single source row lets EachOldVersionIsRaisedStepByStepToTheCurrentSchema check that the
    // row survives every step.
    ExecOrFail(raw, "INSERT INTO source (name, last) VALUES ('web1', 1700000000)");
    // The version is stored verbatim, so malformed values such as "03" reach the upgrade as they
    // are.
    if (!storedVersion.empty()) ExecOrFail(raw, "INSERT INTO config VALUES ('schemaver', '" + storedVersion + "')");
    if (!extraSql.empty()) ExecOrFail(raw, extraSql);
  }
  void storeSetting(const std::string& key, const std::string& json) {
    sqlite::Database raw = OpenRaw(path_);
    sqlite::SqlError err;
    // Binding keeps the JSON text exactly as given, broken JSON included.
    sqlite::Statement s = raw.Prepare("INSERT INTO config VALUES (?, ?)", &err);
    ASSERT_FALSE(s.BindAll(key, json).Run());
  }
  template <typename Record>
  void storeRecord(const std::string& key, const Record& r) {
    storeSetting(key, util::json::ToJson(r));
  }
  util::Error open() {
    // The database returned here goes out of scope when open returns, so only the error is kept.
    auto [db, err] = openMainDB(path_, series_);
    return err;
  }
  std::map<std::string, std::string> config() {
    sqlite::Database raw = OpenRaw(path_);
    std::map<std::string, std::string> out;
    sqlite::SqlError err;
    sqlite::Statement s = raw.Prepare("SELECT key, value FROM config", &err);
    while (s.Step(&err) == sqlite::StepResult::kRow) out[s.ColumnText(0)] = s.ColumnText(1);
    return out;
  }
  template <typename Record>
  Record stored(const std::string& key) {
    Record r;
    auto c = config();
    EXPECT_TRUE(c.count(key)) << key;
    EXPECT_FALSE(util::json::Decode(c[key], &r)) << c[key];
    return r;
  }
  std::vector<std::string> upgradeLines() {
    std::vector<std::string> out;
    // rfind with position 0 only tests whether the line starts with "db: ".
    for (const auto& l : log_.Lines())
      if (l.rfind("db: ", 0) == 0) out.push_back(l);
    return out;
  }
  // Maps each table name to its CREATE text, so comparing the maps compares exact column lists.
  std::map<std::string, std::string> tables() {
    sqlite::Database raw = OpenRaw(path_);
    std::map<std::string, std::string> out;
    sqlite::SqlError err;
    sqlite::Statement s = raw.Prepare("SELECT name, sql FROM sqlite_master WHERE type='table'", &err);
    while (s.Step(&err) == sqlite::StepResult::kRow) out[s.ColumnText(0)] = s.ColumnText(1);
    return out;
  }

  TempDir dir_;
  std::string path_ = dir_.File("main.db");
  // Not started: these tests open main.db and store no sample.
  SeriesStore series_{{dir_.Path() + "/"}};
  LogCapture log_;
};

TEST_F(UpgradeTest, EachOldVersionIsRaisedStepByStepToTheCurrentSchema) {
  const std::vector<std::string> kAll = {
      "db: upgrading schema from version 0->1", "db: upgraded schema to version 1",
      "db: upgrading schema from version 1->2", "db: upgraded schema to version 2",
      "db: upgrading schema from version 2->3", "db: upgraded schema to version 3",
  };
  struct Case {
    int tablesOf;
    std::string stored;
    std::size_t firstLine;
  } cases[] = {{0, "", 0}, {0, "0", 0}, {1, "1", 2}, {2, "2", 4}};
  std::map<std::string, std::string> fresh;
  {
    TempDir d;
    auto [db, err] = openMainDB(d.File("main.db"), series_);
    ASSERT_FALSE(err);
    // The database is closed before its tables are read, and the block's TempDir is deleted once
    // fresh has been copied out.
    db->close();
    path_ = d.File("main.db");
    fresh = tables();
  }
  for (const auto& c : cases) {
    TempDir d;
    path_ = d.File("main.db");
    writeOldFile(c.tablesOf, c.stored);
    // Restarts capture, so upgradeLines holds only this case's lines.
    util::log::StartCapture();
    ASSERT_FALSE(open()) << "version [" << c.stored << "]";
    EXPECT_EQ(upgradeLines(), std::vector<std::string>(kAll.begin() + c.firstLine, kAll.end())) << c.stored;
    EXPECT_EQ(tables(), fresh) << "version [" << c.stored << "]";
    EXPECT_EQ(config()["schemaver"], "3");
    sqlite::Database raw = OpenRaw(path_);
    // None of the old source tables has info. In SQLite, `||` with NULL yields NULL, so this text
    // also shows that custom is 0 and info is an empty string rather than NULL.
    EXPECT_EQ(QueryTexts(raw, "SELECT name || ',' || last || ',' || custom || ',[' || info || ']' FROM source"),
              std::vector<std::string>{"web1,1700000000,0,[]"});
  }
}

TEST_F(UpgradeTest, UnknownVersionStopsTheOpen) {
  // "03" and "3.0" both read as the number 3, yet they fail like "x", so the stored version must
  // match a known version text exactly.
  for (const std::string v : {"4", "03", "3.0", "x"}) {
    TempDir d;
    path_ = d.File("main.db");
    writeOldFile(2, v);
    EXPECT_EQ(open(), ErrDatabase) << v;
    EXPECT_TRUE(log_.Has("db: unknown schema version [" + v + "], aborting")) << v;
  }
}

TEST_F(UpgradeTest, NoOlderSettingsWritesNoRecords) {
  writeOldFile(0, "");
  ASSERT_FALSE(open());
  // A version-0 file with no older settings ends with nothing in config but schemaver.
  EXPECT_EQ(config(), (std::map<std::string, std::string>{{"schemaver", "3"}}));
}

// Both older settings get a v2 record, but only the enabled one becomes a destination in the new
// rule book.
TEST_F(UpgradeTest, EnabledSlackAndDisabledHipChatGiveOneRuleWithSlackOnly) {
  writeOldFile(0, "");
  storeRecord("slack.config", models::SlackConfig{"https://hooks.example.test/x", "[prod]", true});
  storeRecord("hipchat.config", models::HipChatConfig{"ops", "", "tok", false, "chat.example.test"});
  ASSERT_FALSE(open());

  auto slack = stored<models::SlackConfigV2>("slack.config.v2");
  // The v2 entry takes a fixed label plus the stored hook. The prefix goes into the rule's
  // destination instead.
  EXPECT_EQ(slack.Entries, (std::vector<models::SlackConfigV2Entry>{{"Slack Channel #1", "https://hooks.example.test/x"}}));
  auto hipchat = stored<models::HipChatConfigV2>("hipchat.config.v2");
  EXPECT_EQ(hipchat.Entries, (std::vector<models::HipChatConfigV2Entry>{{"ops", "tok", "chat.example.test"}}));

  auto book = stored<models::NotifyRuleBook>("notifyrulebook.config");
  ASSERT_EQ(book.Rules.size(), 1u);
  EXPECT_EQ(book.Version, 0);
  EXPECT_TRUE(book.Rules[0].Enabled);
  // The single rule is enabled and matches every source through "*".
  EXPECT_EQ(book.Rules[0].Sources, std::vector<std::string>{"*"});
  ASSERT_EQ(book.Rules[0].Destinations.size(), 1u);
  models::NotifyDestination want;
  want.Slack = models::NDSlack{"Slack Channel #1", "[prod]"};
  EXPECT_EQ(book.Rules[0].Destinations[0], want);
  // The older keys stay as they were.
  EXPECT_TRUE(config().count("slack.config"));
  EXPECT_TRUE(config().count("hipchat.config"));
}

// The destinations come out in the order that indices 0 to 4 check, which is not the order in
// which the settings were stored.
TEST_F(UpgradeTest, EveryEnabledOlderSettingBecomesADestinationInFixedOrder) {
  writeOldFile(0, "");
  models::MailConfigDynamic mail;
  mail.To = {{"Ops", "ops@example.test"}};
  mail.Cc = {{"", "cc@example.test"}};
  mail.Prefix = "[mail]";
  mail.Enabled = true;
  storeRecord("email.dynconfig", mail);
  storeRecord("pushbullet.config", models::PBConfig{"pbtok", "[pb]", true});
  storeRecord("pagerduty.config", models::PagerDutyConfig{"pdkey", true});
  storeRecord("slack.config", models::SlackConfig{"https://hooks.example.test/y", "[sl]", true});
  storeRecord("hipchat.config", models::HipChatConfig{"room1", "[hc]", "hctok", true, ""});
  ASSERT_FALSE(open());

  EXPECT_EQ(stored<models::PagerDutyConfigV2>("pagerduty.config.v2").ServiceKey, "pdkey");
  EXPECT_EQ(stored<models::PBConfigV2>("pushbullet.config.v2").Token, "pbtok");
  auto book = stored<models::NotifyRuleBook>("notifyrulebook.config");
  ASSERT_EQ(book.Rules.size(), 1u);
  const auto& d = book.Rules[0].Destinations;
  ASSERT_EQ(d.size(), 5u);
  ASSERT_TRUE(d[0].Email.has_value());
  EXPECT_EQ(d[0].Email->To, std::vector<std::string>{"ops@example.test"});
  EXPECT_EQ(d[0].Email->Cc, std::vector<std::string>{"cc@example.test"});
  EXPECT_EQ(d[0].Email->Prefix, "[mail]");
  ASSERT_TRUE(d[1].HipChat.has_value());
  EXPECT_EQ(*d[1].HipChat, (models::NDHipChat{"room1", "[hc]"}));
  ASSERT_TRUE(d[2].Slack.has_value());
  EXPECT_EQ(*d[2].Slack, (models::NDSlack{"Slack Channel #1", "[sl]"}));
  EXPECT_TRUE(d[3].PagerDuty.has_value());
  ASSERT_TRUE(d[4].Pushbullet.has_value());
  EXPECT_EQ(d[4].Pushbullet->Prefix, "[pb]");
  // The older e-mail settings are left as they were and get no record of their own.
  EXPECT_EQ(config()["email.dynconfig"], util::json::ToJson(mail));
}

// One setting fails validation (its room is empty) and the other is not JSON at all. Either one
// rolls back the whole 0->1 step, including the v2 record of the valid setting stored before it.
TEST_F(UpgradeTest, BrokenOlderSettingRollsBackTheStepAndFailsTheOpen) {
  struct Case {
    std::string key, json, logLine;
  } cases[] = {
      {"hipchat.config", R"({"room":"","token":"t","enabled":true})", "invalid data in db for config key=[hipchat.config]"},
      {"slack.config", "{not json", "bad json in db for config key=[slack.config]: "},
  };
  for (const auto& c : cases) {
    TempDir d;
    path_ = d.File("main.db");
    writeOldFile(0, "");
    storeSetting("pushbullet.config", R"({"token":"t","enabled":true})");
    storeSetting(c.key, c.json);
    EXPECT_EQ(open(), ErrDatabase) << c.key;
    // HasPrefix is used because the JSON case's line continues with the parser's message.
    EXPECT_TRUE(log_.HasPrefix(c.logLine)) << c.logLine;
    // Nothing of the step remains: no column, no version, no new record.
    auto cfg = config();
    EXPECT_FALSE(cfg.count("schemaver")) << c.key;
    EXPECT_FALSE(cfg.count("pushbullet.config.v2")) << c.key;
    // The source table still has its version-0 text, so the column that the step would add is not
    // there.
    EXPECT_EQ(tables()["source"], kSourceV0) << c.key;
  }
}

TEST_F(UpgradeTest, FailingLaterStepKeepsTheEarlierStepsCommitted) {
  // A version-0 file whose graph table already has noneg: 0->1 succeeds, 1->2 fails.
  writeOldFile(0, "");
  {
    sqlite::Database raw = OpenRaw(path_);
    // Rebuilding graph with noneg lets 0->1 commit, while the ALTER of 1->2 then fails on the
    // duplicate column.
    ExecOrFail(raw, "DROP TABLE graph;" + std::string(kGraphV2));
  }
  EXPECT_EQ(open(), ErrDatabase);
  EXPECT_TRUE(log_.Has("db: upgraded schema to version 1"));
  EXPECT_TRUE(log_.Has("db: alter table failed: duplicate column name: noneg"));
  // The earlier step's commit stands, so the file stays at version 1.
  EXPECT_EQ(config()["schemaver"], "1");
}

// A step logs its "upgraded" line before its commit; a commit that then fails
// is logged after it, leaves the file at the earlier version and fails the open.
TEST_F(UpgradeTest, FailedCommitOfAStepIsLoggedAfterItsLineAndFailsTheOpen) {
  writeOldFile(2, "2");
  {
    // The new version row drags in a row that breaks a deferred reference, so only the commit fails.
    sqlite::Database raw = OpenRaw(path_);
    // DEFERRABLE INITIALLY DEFERRED delays the reference check to COMMIT. The step's own
    // statements therefore succeed, and only its commit fails.
    ExecOrFail(raw, "CREATE TABLE trap (x TEXT REFERENCES source (name) DEFERRABLE INITIALLY DEFERRED);"
                    "CREATE TRIGGER trapper AFTER INSERT ON config BEGIN INSERT INTO trap VALUES ('nobody'); END");
  }
  EXPECT_EQ(open(), ErrDatabase);
  EXPECT_EQ(upgradeLines(), (std::vector<std::string>{"db: upgrading schema from version 2->3",
                                                      "db: upgraded schema to version 3",
                                                      "db: commit failed: FOREIGN KEY constraint failed"}));
  // The rollback leaves both the version row and the source table as version 2 had them.
  EXPECT_EQ(config()["schemaver"], "2");
  EXPECT_EQ(tables()["source"], kSourceV2);
}

TEST_F(UpgradeTest, StorageStartLogsUpgradeBetweenTsdbAndStarted) {
  // Storage is built on dir_, so the old file is written to the main.db in that directory.
  path_ = dir_.File("main.db");
  writeOldFile(1, "1");
  Storage storage({dir_.Path()});
  ASSERT_FALSE(storage.Start());
  storage.Fini();
  // Only keeps just these six lines, in the order they were captured. That shows the upgrade runs
  // after "tsdb: ready" and before "dal: started".
  std::vector<std::string> lines = log_.Only({"tsdb: ready", "db: upgrading schema from version 1->2",
                                              "db: upgraded schema to version 2", "db: upgrading schema from version 2->3",
                                              "db: upgraded schema to version 3", "dal: started"});
  EXPECT_EQ(lines, (std::vector<std::string>{"tsdb: ready", "db: upgrading schema from version 1->2",
                                             "db: upgraded schema to version 2", "db: upgrading schema from version 2->3",
                                             "db: upgraded schema to version 3", "dal: started"}));
}

}  // namespace
}  // namespace dal
