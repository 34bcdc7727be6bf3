#include "dal/upgrade.h"

#include <string_view>

#include "util/log.h"

namespace dal {
namespace {

// The frame of every step: a transaction, the step's ALTER TABLE, its own
// work, the new version; committed only when the whole step succeeded. A
// failed commit fails the step (the later steps would otherwise run on a
// schema without this step's column).
template <typename Work>
util::Error runStep(sqlite::Database& db, std::string_view alter, const char* version, Work&& work) {
  sqlite::SqlError err;
  std::optional<Tx> tx = Tx::Begin(db, &err);
  if (!tx) {
    util::Logf("db: begin tx: {}", err);
    return ErrDatabase;
  }
  util::Error result = [&]() -> util::Error {
    if (sqlite::SqlError e = db.Exec(alter)) {
      util::Logf("db: alter table failed: {}", e);
      return ErrDatabase;
    }
    if (util::Error e = work(*tx)) return e;
    if (sqlite::SqlError e = rawConfigSet(*tx, "schemaver", version)) return ErrDatabase;
    return {};
  }();
  if (!result) {
    if (sqlite::SqlError e = tx->Commit()) {
      util::Logf("db: {} failed: {}", "commit", e);
      return ErrDatabase;
    }
    util::Logf("db: upgraded schema to version {}", version);
    return {};
  }
  if (sqlite::SqlError e = tx->Rollback()) util::Logf("db: {} failed: {}", "rollback", e);
  return result;
}

util::Error noWork(Tx&) { return {}; }

}  // namespace

std::pair<std::string, sqlite::SqlError> rawConfigGet(sqlite::Database& db, const std::string& key, bool* found) {
  *found = false;
  sqlite::SqlError err;
  sqlite::Statement s = db.Prepare("SELECT value FROM config WHERE key=?", &err);
  if (!err) {
    s.BindAll(key);
    switch (s.Step(&err)) {
      case sqlite::StepResult::kRow:
        *found = true;
        return {s.ColumnText(0), {}};
      case sqlite::StepResult::kDone:
        return {"", {}};
      case sqlite::StepResult::kError:
        break;
    }
  }
  util::Logf("db: read config: {}", err);
  return {"", err};
}

sqlite::SqlError rawConfigSet(Tx& tx, const std::string& key, const std::string& value) {
  sqlite::SqlError err;
  sqlite::Statement s = tx.Db().Prepare("INSERT OR REPLACE INTO config (key, value) VALUES (?,?)", &err);
  if (!err) err = s.BindAll(key, value).Run();
  if (err) util::Logf("db: write config: {}", err);
  return err;
}

util::Error upgrade(sqlite::Database& db) {
  bool found = false;
  auto [version, err] = rawConfigGet(db, "schemaver", &found);
  if (err) {
    util::Logf("db: error reading config table: {}", err);
    return ErrDatabase;
  }
  if (!found) version = "0";
  if (version != "0" && version != "1" && version != "2" && version != "3") {
    util::Logf("db: unknown schema version [{}], aborting", version);
    return ErrDatabase;
  }
  if (version == "0") {
    util::Logf("db: upgrading schema from version 0->1");
    if (util::Error e = upgrade0to1(db)) return e;
    version = "1";
  }
  if (version == "1") {
    util::Logf("db: upgrading schema from version 1->2");
    if (util::Error e = upgrade1to2(db)) return e;
    version = "2";
  }
  if (version == "2") {
    util::Logf("db: upgrading schema from version 2->3");
    if (util::Error e = upgrade2to3(db)) return e;
  }
  return {};
}

util::Error upgrade0to1(sqlite::Database& db) {
  return runStep(db, "ALTER TABLE source ADD custom INTEGER NOT NULL DEFAULT 0;", "1", noWork);
}

util::Error upgrade1to2(sqlite::Database& db) {
  return runStep(db, "ALTER TABLE graph ADD noneg INTEGER NOT NULL DEFAULT 0;", "2", noWork);
}

util::Error upgrade2to3(sqlite::Database& db) {
  return runStep(db, "ALTER TABLE source ADD info TEXT NOT NULL DEFAULT '';", "3", noWork);
}

}  // namespace dal
