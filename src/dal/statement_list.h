// dal::StatementList: the prepared statements of one table family of main.db
// (config.h, series_table.h, sources.h ...). Each family writes its SQL texts
// in one list in its .cpp and names them with an enum of its own, in the same
// order; a statement is found by its place. MainDB prepares every family's
// list when main.db opens (openMainDB) and finalizes them before the
// connection closes. Used on the storage thread only.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace dal {

namespace sqlite {
class Database;
class Statement;
}  // namespace sqlite

class StatementList {
 public:
  StatementList();
  StatementList(const StatementList&) = delete;
  StatementList& operator=(const StatementList&) = delete;
  ~StatementList();

  // Prepares every text of sql on db, in order. At the first one that fails
  // logs "error preparing main db stmt [<sql>]: <error>" and returns false.
  bool Prepare(sqlite::Database& db, std::span<const std::string_view> sql);
  // Finalizes every statement.
  void Clear();

  // The statement at the place of id (a family's statement enum).
  template <typename Id>
  sqlite::Statement& operator[](Id id) {
    return at(static_cast<std::size_t>(id));
  }

 private:
  sqlite::Statement& at(std::size_t i);

  std::vector<sqlite::Statement> stmts_;
};

}  // namespace dal
