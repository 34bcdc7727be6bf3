/*
 * Holds the SQL text of the source-group statements, one entry per Stmt enumerator and in the same
 * order, so the text for s sits at index static_cast<int>(s). The enum and this array must change
 * together. A missing string, or strings out of order, would pair a statement name with another
 * statement's SQL.
 */
#include "dal/main_db_stmts.h"

namespace dal {

// std::array accepts fewer initializers than its size, so this count check is what breaks the
// build when the enum grows.
static_assert(kStmtCount == 16);

// LIKE uses ~ as its escape character, and REGEXP calls a regexp() function the connection must
// provide. kInsertSourceGroup leaves fetchts and fetchlog at their column defaults, and
// kUpdateSourceGroup resets them to 0 and ''.
const std::array<std::string_view, kStmtCount> kStmtSql = {
      // Source groups
    "SELECT type, dashid, sysgraphs, config, fetchts, fetchlog FROM sourcegroup WHERE name=?",  // kSelectSourceGroup
    "SELECT name, type, config, fetchts, fetchlog FROM sourcegroup ORDER BY name ASC",  // kSelectSourceGroupsAll
    "SELECT name, type, config, fetchts, fetchlog FROM sourcegroup WHERE type=?",  // kSelectSourceGroupsOfType
    "SELECT name FROM sourcegroup ORDER BY name COLLATE NOCASE ASC",  // kGetSourceGroupNames
    "DELETE FROM sourcegroup_source WHERE sourcegroup=?",  // kDeleteSourceGroupSources
    "INSERT INTO sourcegroup_source (sourcegroup, source) VALUES (?, ?)",  // kInsertSourceGroupSource
    "UPDATE sourcegroup SET fetchts=?, fetchlog=? WHERE name=?",  // kUpdateSourceGroupLog
    "SELECT source FROM sourcegroup_source WHERE sourcegroup=? ORDER BY source ASC",  // kSelectSourceGroupSources
    "SELECT COUNT(*) FROM sourcegroup_source WHERE sourcegroup=?",  // kCountSourceGroupSources
    "SELECT COUNT(*) FROM source WHERE name LIKE ? ESCAPE '~'",  // kGetSourceCountShellRx
    "SELECT COUNT(*) FROM source WHERE name REGEXP ?",  // kGetSourceCountPosixRx
    "INSERT INTO sourcegroup (name,type,config,dashid,sysgraphs) VALUES (?,?,?,?,?)",  // kInsertSourceGroup
    "UPDATE sourcegroup SET name=?, type=?, config=?, fetchts=0, fetchlog='' WHERE name=?",  // kUpdateSourceGroup
    "DELETE FROM sourcegroup WHERE name=?",  // kDeleteSourceGroup
    "SELECT sysgraphs FROM sourcegroup WHERE name=?",  // kSelectSGSysGraphs
    "UPDATE sourcegroup SET sysgraphs=? WHERE name=?",  // kUpdateSGSysGraphs
};

}  // namespace dal
