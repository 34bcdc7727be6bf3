// The configuration table of main.db: ConfigGet and ConfigSet, through which
// the web layer stores notification settings and the alerter reads them.
#include "dal/main_db.h"
#include "util/log.h"

namespace dal {

std::pair<std::string, util::Error> MainDB::ConfigGet(const std::string& key) {
  if (key.empty()) {
    util::Logf("ConfigGet: bad input");
    return {"", ErrBadInput};
  }
  return stmtConfigGet(key);
}

util::Error MainDB::ConfigSet(const std::string& key, const std::string& value) {
  if (key.empty()) {
    util::Logf("ConfigSet: bad input");
    return ErrBadInput;
  }
  return RunInTx(db_, "ConfigSet", [&](Tx& tx) { return stmtConfigSet(tx, key, value); });
}

std::pair<std::string, util::Error> MainDB::stmtConfigGet(const std::string& key) {
  sqlite::Statement& s = stmt(Stmt::kConfigGet);
  auto use = s.Use();
  s.BindAll(key);
  sqlite::SqlError err;
  switch (s.Step(&err)) {
    case sqlite::StepResult::kRow:
      return {s.ColumnText(0), {}};
    case sqlite::StepResult::kDone:
      return {"", ErrNotFound};
    case sqlite::StepResult::kError:
      break;
  }
  util::Logf("stmtConfigGet: {}", err);
  return {"", ErrDatabase};
}

util::Error MainDB::stmtConfigSet(Tx&, const std::string& key, const std::string& value) {
  sqlite::Statement& s = stmt(Stmt::kConfigSet);
  auto use = s.Use();
  if (sqlite::SqlError err = s.BindAll(key, value).Run()) {
    util::Logf("stmtConfigSet: {}", err);
    return ErrDatabase;
  }
  return {};
}

}  // namespace dal
