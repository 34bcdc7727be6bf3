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
  // Dashboards and graphs
  kInsertDash,  // 1
  kUpdateDashGraphs,  // 2
  kInsertGraph,  // 3
  kSelectDashByName,  // 4
  kSelectDashByGraphId,  // 5
  kSelectDash,  // 6
  kSelectGraphsOfDash,  // 7
  kSelectDashAllNoGraphs,  // 8
  kSelectDashAllUserNoGraphs,  // 9
  kCheckUserDash,  // 10
  kUpdateUserDashName,  // 11
  kUpdateSysDashName,  // 12
  kDeleteUserDash,  // 13
  kDeleteSourceGroupDash,  // 14
  kDeleteSourceDash,  // 15
  kDeleteGraph,  // 16
  kSelectDashModified,  // 17
  kUpdateDashModifiedForGraph,  // 18
  kUpdateDashModifiedForDash,  // 19
  kSelectAlertingDashInfo,  // 20
  // Series
  kSelectSeries,  // 21
  kSelectIds,  // 22
  kSelectSeriesShellRx,  // 23
  kSelectSeriesPosixRx,  // 24
  kSelectSeriesSourceList,  // 25
  kSelectIdsOfSource,  // 26
  kInsertSeries,  // 27
  kSelectMetricsForSource,  // 28
  kSelectMetricsForSGShellRx,  // 29
  kSelectMetricsForSGPosixRx,  // 30
  kSelectMetricsForSGList,  // 31
  kDeleteSeries,  // 32
  // Sources
  kSelectSource,  // 33
  kSelectSource2,  // 34
  kInsertSource,  // 35
  kUpdateSourceLast,  // 36
  kSelectSources,  // 37
  kUpdateSourceDashId,  // 38
  kUpdateSourceSysGraphs,  // 39
  kUpdateSourceInstanceId,  // 40
  kSelectSourceSysGraphs,  // 41
  kSelectSourceForInstance,  // 42
  kDeleteSourceService,  // 43
  kUpdateSourceName,  // 44
  kCheckSourceExist,  // 45
  kCheckServerExist,  // 46
  kCheckServiceExist,  // 47
  kDeleteSourceServer,  // 48
  kSelectSourceSysGraphsInTx,  // 49
  kUpdateSourceInfo,  // 50
  kGetSourceInfo,  // 51
  kGetSourceInfoForDash,  // 52
  kDeleteGraphsOfDash,  // 53
  // Source groups
  kSelectSourceGroup,  // 54
  kSelectSourceGroupsAll,  // 55
  kSelectSourceGroupsOfType,  // 56
  kGetSourceGroupNames,  // 57
  kDeleteSourceGroupSources,  // 58
  kInsertSourceGroupSource,  // 59
  kUpdateSourceGroupLog,  // 60
  kSelectSourceGroupSources,  // 61
  kCountSourceGroupSources,  // 62
  kGetSourceCountShellRx,  // 63
  kGetSourceCountPosixRx,  // 64
  kInsertSourceGroup,  // 65
  kUpdateSourceGroup,  // 66
  kUpdateSourceGroupName,  // 67
  kDeleteSourceGroup,  // 68
  kSelectSGSysGraphs,  // 69
  kUpdateSGSysGraphs,  // 70
  // Graphs
  kSelectGraphIdsByMetrics,  // 71
  kSelectGraphMetrics,  // 72
  kUpdateGraphMetrics,  // 73
  kSelectGraphById,  // 74
  kUpdateGraph,  // 75
  kSelectAllGraphs,  // 76
  kSelectAlertingGraphs,  // 77
  kGetSourceNames,  // 78
  kGetDashNames,  // 79
  kGetGraphByNames,  // 80
  kGetGraphNamesOfDash,  // 81
  kGetThresholdInfo,  // 82
  // Alert state
  kSelectAlertGraphStatus,  // 83
  kUpdateAlertGraph,  // 84
  kClearAlertGraph,  // 85
  kTotalForDash,  // 86
  kAlertStatusForDash,  // 87
  kAlertStatusCount,  // 88
  kAlertStatusAllGraphs,  // 89
  kAlertStatusForDashes,  // 90
  kUpdateAlertDash,  // 91
  kClearAlertDash,  // 92
  kClearAlertsDown,  // 93
  kUpdateAlertsDown,  // 94
  kAlertDownCount,  // 95
  kAlertDown,  // 96
  kAlertDownCheck,  // 97
  // Services
  kInsertService,  // 98
  kSelectServices,  // 99
  kDeleteService,  // 100
  kUpdateService,  // 101
  kUpdateServiceStatus,  // 102
  kCheckServiceExistServiceTable,  // 103
  kCount,
};

inline constexpr int kStmtCount = static_cast<int>(Stmt::kCount);

// The SQL text of every statement, indexed by Stmt.
extern const std::array<std::string_view, kStmtCount> kStmtSql;

}  // namespace dal
