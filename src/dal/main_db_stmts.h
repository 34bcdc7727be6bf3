// The statement table of main.db: every statement that the storage files run
// on the main database, prepared once by openMainDB in this order (a statement
// is found by its place). Each name is that of its wrapper without the "stmt"
// prefix (Stmt::kConfigGet is run by MainDB::stmtConfigGet). Wrappers in the
// files of each group of operations (main_db.h names them) reach them through
// MainDB::stmt(Stmt::kName). Read-only after start; used on the storage thread.
#pragma once

#include <array>
#include <string_view>

namespace dal {

enum class Stmt : int {
  // Source groups
  kSelectSourceGroup,
  kSelectSourceGroupsAll,
  kSelectSourceGroupsOfType,
  kGetSourceGroupNames,
  kDeleteSourceGroupSources,
  kInsertSourceGroupSource,
  kUpdateSourceGroupLog,
  kSelectSourceGroupSources,
  kCountSourceGroupSources,
  kGetSourceCountShellRx,
  kGetSourceCountPosixRx,
  kInsertSourceGroup,
  kUpdateSourceGroup,
  kDeleteSourceGroup,
  kSelectSGSysGraphs,
  kUpdateSGSysGraphs,
  kCount,
};

inline constexpr int kStmtCount = static_cast<int>(Stmt::kCount);

// The SQL text of every statement, indexed by Stmt.
extern const std::array<std::string_view, kStmtCount> kStmtSql;

}  // namespace dal
