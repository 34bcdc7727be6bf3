// The three primitives the record operations of MainDB build on: a statement
// by its number in the statement table, the row count of the last change, and
// one named transaction around a sequence of steps.
#include "dal/main_db.h"
#include "dal/tx.h"

namespace dal {

sqlite::Statement& MainDB::rs_(int stmtNo) { return stmt(static_cast<Stmt>(stmtNo - 1)); }

std::int64_t MainDB::rchanges_() { return db_.Changes(); }

util::Error MainDB::inTx(const char* name, const std::function<util::Error(Tx&)>& steps) {
  return RunInTx(db_, name, steps);
}

}  // namespace dal
