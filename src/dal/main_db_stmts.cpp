#include "dal/main_db_stmts.h"

namespace dal {

static_assert(kStmtCount == 33);

const std::array<std::string_view, kStmtCount> kStmtSql = {
    // Sources
    "SELECT type, last, instanceid, dashid FROM source WHERE name=?",  // kSelectSource
    "INSERT INTO source (name, type, last, custom) VALUES (?, ?, ?, ?)",  // kInsertSource
    "SELECT name, last, instanceid, dashid, custom FROM source WHERE type=? ORDER BY name ASC",  // kSelectSources
    "UPDATE source SET dashid=? WHERE name=?",  // kUpdateSourceDashId
    "UPDATE source SET sysgraphs=? WHERE name=?",  // kUpdateSourceSysGraphs
    "UPDATE source SET instanceid=? WHERE name=?",  // kUpdateSourceInstanceId
    "SELECT dashid, sysgraphs FROM source WHERE name=?",  // kSelectSourceSysGraphs
    "SELECT name FROM source WHERE instanceid=?",  // kSelectSourceForInstance
    "DELETE FROM source WHERE name=? AND type=1",  // kDeleteSourceService
    "UPDATE source SET name=? WHERE name=?",  // kUpdateSourceName
    "SELECT 1 FROM source WHERE name=?",  // kCheckSourceExist
    "SELECT 1 FROM source WHERE name=? AND type=0",  // kCheckServerExist
    "DELETE FROM source WHERE name=? AND type=0",  // kDeleteSourceServer
    "SELECT sysgraphs FROM source WHERE name=?",  // kSelectSourceSysGraphsInTx
    "UPDATE source SET info=? WHERE name=?",  // kUpdateSourceInfo
    "SELECT info FROM source WHERE name=?",  // kGetSourceInfo
    "SELECT info FROM source WHERE dashid=?",  // kGetSourceInfoForDash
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
