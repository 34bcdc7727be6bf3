// The configuration table of main.db: ConfigGet and ConfigSet, through which
// the web layer stores notification settings and the alerter reads them.
#include "dal/main_db.h"
#include "dal/store_ops.h"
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
  sqlite::SqlError err;
  auto result = ops::SelectText(stmt(Stmt::kConfigGet), &err, key);
  if (result.second == ErrDatabase) util::Logf("stmtConfigGet: {}", err);
  return result;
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
