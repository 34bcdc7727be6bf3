/*
 * Prepares one family's SQL texts on a connection and keeps the statements in the texts' order, so
 * the statement at index i is the one prepared from text i.
 */
#include "dal/statement_list.h"

#include "dal/sqlite.h"
#include "util/log.h"

namespace dal {

StatementList::StatementList() = default;
StatementList::~StatementList() = default;

bool StatementList::Prepare(sqlite::Database& db, std::span<const std::string_view> sql) {
  stmts_.reserve(sql.size());
  for (std::string_view text : sql) {
    sqlite::SqlError err;
    sqlite::Statement s = db.Prepare(text, &err);
    // A failure returns at once, leaving the statements prepared before it in the list.
    if (err) {
      util::Logf("error preparing main db stmt [{}]: {}", text, err);
      return false;
    }
    stmts_.push_back(std::move(s));
  }
  return true;
}

void StatementList::Clear() { stmts_.clear(); }

sqlite::Statement& StatementList::at(std::size_t i) { return stmts_[i]; }

}  // namespace dal
