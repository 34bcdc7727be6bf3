// The configuration table of main.db: ConfigGet and ConfigSet.
#include "dal/config.h"

#include <array>
#include <string_view>

#include "dal/store_ops.h"
#include "dal/tx.h"
#include "util/log.h"

namespace dal {
namespace {

// The texts are indexed by Stmt, so their order must stay kConfigGet then kConfigSet. The second
// text replaces the row of an existing key instead of failing on the duplicate.
constexpr std::array<std::string_view, 2> kSql = {
    "SELECT value FROM config WHERE key=?",  // kConfigGet
    "INSERT OR REPLACE INTO config (key, value) VALUES (?,?)",  // kConfigSet
};

}  // namespace

bool ConfigTable::prepare() {
  // Stops the build when a Stmt entry is added without its text, or a text without its entry.
  static_assert(kSql.size() == static_cast<std::size_t>(Stmt::kCount));
  return stmts_.Prepare(db_, kSql);
}

std::pair<std::string, util::Error> ConfigTable::ConfigGet(const std::string& key) {
  // An empty key is refused before any statement runs, returning an empty value with ErrBadInput.
  if (key.empty()) {
    util::Logf("ConfigGet: bad input");
    return {"", ErrBadInput};
  }
  return stmtConfigGet(key);
}

util::Error ConfigTable::ConfigSet(const std::string& key, const std::string& value) {
  if (key.empty()) {
    util::Logf("ConfigSet: bad input");
    return ErrBadInput;
  }
  // The write runs in its own transaction, named "ConfigSet" for its log lines. An empty value is
  // stored as given.
  return RunInTx(db_, "ConfigSet", [&](Tx& tx) { return stmtConfigSet(tx, key, value); });
}

std::pair<std::string, util::Error> ConfigTable::stmtConfigGet(const std::string& key) {
  sqlite::SqlError err;
  auto result = ops::SelectText(stmt(Stmt::kConfigGet), &err, key);
  // Only ErrDatabase is logged here; any other result of SelectText is returned without a log
  // line.
  if (result.second == ErrDatabase) util::Logf("stmtConfigGet: {}", err);
  return result;
}

util::Error ConfigTable::stmtConfigSet(Tx&, const std::string& key, const std::string& value) {
  sqlite::Statement& s = stmt(Stmt::kConfigSet);
  auto use = s.Use();
  if (sqlite::SqlError err = s.BindAll(key, value).Run()) {
    util::Logf("stmtConfigSet: {}", err);
    return ErrDatabase;
  }
  return {};
}

}  // namespace dal
