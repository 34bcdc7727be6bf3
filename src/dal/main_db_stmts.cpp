#include "dal/main_db_stmts.h"

namespace dal {

static_assert(kStmtCount == 68);

const std::array<std::string_view, kStmtCount> kStmtSql = {
    // Dashboards and graphs
    "INSERT INTO dash (name,type) VALUES (?,?)",  // kInsertDash
    "UPDATE dash SET graphs=? WHERE id=?",  // kUpdateDashGraphs
    "INSERT INTO graph (gtype,interval,ptype,dashid,name,metrics,noneg) VALUES (?,?,?,?,?,?,?)",  // kInsertGraph
    "SELECT id,graphs FROM dash WHERE name=?",  // kSelectDashByName
    "SELECT id,graphs FROM dash WHERE id=(SELECT dashid FROM graph WHERE id=?)",  // kSelectDashByGraphId
    "SELECT name,type,graphs FROM dash WHERE id=?",  // kSelectDash
    "SELECT id,gtype,interval,ptype,name,metrics,noneg FROM graph WHERE dashid=?",  // kSelectGraphsOfDash
    "SELECT id,name,type FROM dash ORDER BY name ASC",  // kSelectDashAllNoGraphs
    "SELECT id,name FROM dash WHERE type=2 ORDER BY name ASC",  // kSelectDashAllUserNoGraphs
    "SELECT 1 FROM dash WHERE name=? AND type=2",  // kCheckUserDash
    "UPDATE dash SET name=? WHERE id=? AND type=2",  // kUpdateUserDashName
    "UPDATE dash SET name=? WHERE name=? AND (type=0 OR type=1)",  // kUpdateSysDashName
    "DELETE FROM dash WHERE id=? AND type=2",  // kDeleteUserDash
    "DELETE FROM dash WHERE id=(SELECT dashid FROM sourcegroup WHERE name=?)",  // kDeleteSourceGroupDash
    "DELETE FROM dash WHERE id=(SELECT dashid FROM source WHERE name=?)",  // kDeleteSourceDash
    "DELETE FROM graph WHERE id=?",  // kDeleteGraph
    "SELECT modified FROM dash WHERE id=?",  // kSelectDashModified
    "UPDATE dash SET modified=1 WHERE id=(SELECT dashid FROM graph WHERE id=?)",  // kUpdateDashModifiedForGraph
    "UPDATE dash SET modified=? WHERE id=?",  // kUpdateDashModifiedForDash
    "SELECT dash.id,name FROM dash WHERE dash.id IN (SELECT dashid FROM graph WHERE graph.id in (SELECT graphid FROM alerts_graph))",  // kSelectAlertingDashInfo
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
    "SELECT 1 FROM source WHERE name=? AND type=1",  // kCheckServiceExist
    "DELETE FROM source WHERE name=? AND type=0",  // kDeleteSourceServer
    "SELECT sysgraphs FROM source WHERE name=?",  // kSelectSourceSysGraphsInTx
    "UPDATE source SET info=? WHERE name=?",  // kUpdateSourceInfo
    "SELECT info FROM source WHERE name=?",  // kGetSourceInfo
    "SELECT info FROM source WHERE dashid=?",  // kGetSourceInfoForDash
    "DELETE FROM graph WHERE dashid=?",  // kDeleteGraphsOfDash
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
    "UPDATE sourcegroup SET name=? WHERE name=?",  // kUpdateSourceGroupName
    "DELETE FROM sourcegroup WHERE name=?",  // kDeleteSourceGroup
    "SELECT sysgraphs FROM sourcegroup WHERE name=?",  // kSelectSGSysGraphs
    "UPDATE sourcegroup SET sysgraphs=? WHERE name=?",  // kUpdateSGSysGraphs
    // Graphs
    "SELECT id FROM graph WHERE metrics LIKE ? ESCAPE '~'",  // kSelectGraphIdsByMetrics
    "SELECT metrics FROM graph WHERE id=?",  // kSelectGraphMetrics
    "UPDATE graph SET metrics=? WHERE id=?",  // kUpdateGraphMetrics
    "SELECT gtype,interval,ptype,dashid,name,metrics,noneg FROM graph WHERE id=?",  // kSelectGraphById
    "UPDATE graph SET gtype=?, interval=?, ptype=?, name=?, metrics=?, noneg=? WHERE id=?",  // kUpdateGraph
    "SELECT id,gtype,interval,ptype,dashid,name,metrics,noneg FROM graph ORDER BY id ASC",  // kSelectAllGraphs
    "SELECT id,gtype,interval,ptype,dashid,name,metrics,noneg FROM graph WHERE id IN (SELECT graphid FROM alerts_graph)",  // kSelectAlertingGraphs
    "SELECT name, type FROM source ORDER BY name COLLATE NOCASE ASC",  // kGetSourceNames
    "SELECT name, type FROM dash WHERE type != 0 ORDER BY name COLLATE NOCASE ASC",  // kGetDashNames
    "SELECT id,gtype,interval,ptype,dashid,name,metrics,noneg FROM graph WHERE dashid = (SELECT id FROM dash WHERE name=?) AND name=?",  // kGetGraphByNames
    "SELECT name FROM graph WHERE dashid = (SELECT id FROM dash WHERE name=?) ORDER BY name ASC",  // kGetGraphNamesOfDash
    "SELECT graph.id, graph.gtype, graph.interval, graph.ptype, graph.metrics, graph.name, dash.id, dash.type, dash.name FROM graph JOIN dash ON graph.dashid = dash.id",  // kGetThresholdInfo
};

}  // namespace dal
