// Source group reading (SourceGroupTable): stored group rows turned into the record of their
// kind, group lists and names, whether a group has members now, and what
// cloud discovery needs (AWS groups, stored members, fetch logs).
#include "dal/source_groups.h"

#include "dal/errors.h"
#include "dal/group_matches.h"
#include "dal/sqlite.h"
#include "dal/store_ops.h"
#include "dal/tx.h"
#include "models/source_pattern.h"
#include "util/log.h"

namespace dal {

using namespace ops;
using util::Logf;

namespace {

// Reads name, type, configuration, fetch time and fetch log of every row.
std::pair<std::vector<SourceGroupTable::sourceGroupCols>, util::Error> ScanRows(sqlite::Statement& s, const char* wrapper) {
  // Rows are appended in the order the statement yields them, and columns are read by position, so
  // each statement scanned here must select name, type, configuration, fetch time and fetch log in
  // that order.
  std::vector<SourceGroupTable::sourceGroupCols> out;
  util::Error err = ReadRows(s, RowsLog::Named(wrapper), [&] {
    SourceGroupTable::sourceGroupCols c;
    c.name = s.ColumnText(0);
    c.sgtype = s.ColumnUint64(1);
    c.config = s.ColumnText(2);
    c.fetchts = s.ColumnUint64(3);
    c.fetchlog = s.ColumnText(4);
    out.push_back(std::move(c));
  });
  // On a read error the rows already read are dropped: the caller gets an empty list with the
  // error, never part of the table.
  if (err) return {{}, err};
  return {std::move(out), {}};
}

// Copies only the four fields every group kind shares; the configuration column is not copied,
// because MakeSourceGroup turns it into each kind's own fields (members, regex or AWS settings).
template <class G>
G WithCommon(const SourceGroupTable::sourceGroupCols& c) {
  G g;
  g.Name = c.name;
  g.Type = c.sgtype;
  g.LastFetchTS = c.fetchts;
  g.LastFetchLog = c.fetchlog;
  return g;
}

}  // namespace

// ---- stored patterns ----

std::string StoredPatternProblem(std::uint64_t sgType, std::string_view config) {
  // Only POSIX pattern groups are checked. Every other type answers "" (no problem), so
  // PatternRefused and LogRefusedPatterns let list, shell and AWS groups through.
  if (sgType != models::kSourceGroupPosixRx) return "";
  return models::StoredSourcePatternProblem(config);
}

util::Error PatternRefused(const std::string& name, std::uint64_t sgType, std::string_view config) {
  std::string why = StoredPatternProblem(sgType, config);
  // An empty reason means the pattern is accepted: no error and no log line.
  if (why.empty()) return {};
  util::Error err = util::Error::Of(
      ErrPatternRefused,
      fmt::format("the pattern is refused: {}; edit the pattern of the source group \"{}\" (Manage Source Groups)", why,
                  name));
  Logf("dal: the members of source group [{}] cannot be read: {}", name, err);
  return err;
}

util::Error BeginPatternRead(const std::string& name, std::uint64_t sgType, std::string_view config) {
  // The refusal is checked before the group is named, so a refused pattern never reaches a
  // statement, and only an accepted one sets the group that a pending-match error will name.
  if (util::Error refused = PatternRefused(name, sgType, config)) return refused;
  if (GroupRead* read = GroupRead::Current()) read->Naming(name);
  return {};
}

void SourceGroupTable::LogRefusedPatterns() {
  auto [rows, err] = StmtSelectSourceGroupsOfType(models::kSourceGroupPosixRx);
  // A failed read already wrote its own line, so the refused patterns are simply not listed this
  // time.
  if (err) return;  // logged by the read
  for (const sourceGroupCols& c : rows) {
    std::string why = StoredPatternProblem(c.sgtype, c.config);
    if (why.empty()) continue;
    Logf("dal: source group \"{}\": its pattern is refused: {}; the group shows no members and its thresholds are "
         "not checked until its pattern is edited (Manage Source Groups)",
         c.name, why);
  }
}

// ---- statement wrappers ----

std::pair<std::vector<SourceGroupTable::sourceGroupCols>, util::Error> SourceGroupTable::StmtSelectSourceGroupsAll() {
  sqlite::Statement& s = Prepared(Stmt::kSelectSourceGroupsAll);
  auto use = s.Use();
  return ScanRows(s, "stmtSelectSourceGroupsAll");
}

std::pair<std::vector<SourceGroupTable::sourceGroupCols>, util::Error> SourceGroupTable::StmtSelectSourceGroupsOfType(
    std::uint64_t sgType) {
  sqlite::Statement& s = Prepared(Stmt::kSelectSourceGroupsOfType);
  auto use = s.Use();
  // The type is the statement's one parameter, so only rows of that kind are scanned.
  s.BindAll(sgType);
  return ScanRows(s, "stmtSelectSourceGroupsOfType");
}

std::pair<std::vector<std::string>, util::Error> SourceGroupTable::StmtGetSourceGroupNames() {
  std::vector<std::string> out;
  sqlite::Statement& s = Prepared(Stmt::kGetSourceGroupNames);
  auto use = s.Use();
  util::Error err = ReadRows(s, RowsLog::Named("stmtGetSourceGroupNames"), [&] { out.push_back(s.ColumnText(0)); });
  if (err) return {{}, err};
  return {std::move(out), {}};
}

util::Error SourceGroupTable::StmtUpdateSourceGroupLog(const std::string& name, std::uint64_t fetchTS,
                                             const std::string& fetchLog, Tx&) {
  // The arguments bind in the statement's parameter order (fetch time, fetch log, then the group's
  // name). The Tx parameter is unused here; it only makes callers run this inside a transaction.
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kUpdateSourceGroupLog), fetchTS, fetchLog, name)) {
    Logf("stmtUpdateSourceGroupLog: {}", err);
    return ErrDatabase;
  }
  // Exactly one row must change. For example, an unknown name changes 0 rows and gives ErrDatabase
  // rather than silent success.
  if (std::int64_t n = db_.Changes(); n != 1) {
    Logf("stmtUpdateSourceGroupLog: unexpected rows affected: {}", n);
    return ErrDatabase;
  }
  return {};
}

std::pair<std::vector<std::string>, util::Error> SourceGroupTable::StmtSelectSourceGroupSources(const std::string& name) {
  std::vector<std::string> out;
  sqlite::Statement& s = Prepared(Stmt::kSelectSourceGroupSources);
  auto use = s.Use();
  s.BindAll(name);
  // The same group prefix goes into both the read and iteration log lines, so either failure names
  // the group.
  const std::string subject = fmt::format("sourcegroup [{}]: ", name);
  const RowsLog log{"stmtSelectSourceGroupSources: " + subject, "stmtSelectSourceGroupSources: iter: " + subject};
  util::Error err = ReadRows(s, log, [&] { out.push_back(s.ColumnText(0)); });
  if (err) return {{}, err};
  return {std::move(out), {}};
}

std::pair<std::uint64_t, util::Error> SourceGroupTable::StmtGetCount(Stmt stmtNo, const std::string& arg, const char* wrapper) {
  sqlite::Statement& s = Prepared(stmtNo);
  sqlite::SqlError err;
  std::uint64_t count = 0;
  // COUNT(*) always has its row: without one the read failed all the same.
  if (ReadRow(s, &err, [&] { count = s.ColumnUint64(0); }, arg)) {
    Logf("_stmtGetCount: {}: arg [{}]: {}", wrapper, arg, err ? err.message : "no row");
    return {0, ErrDatabase};
  }
  return {count, {}};
}

// ---- records ----

std::pair<SourceGroupRecord, util::Error> SourceGroupTable::MakeSourceGroup(const sourceGroupCols& c) {
  // The stored type chooses the record. A list group needs a second query for its members, both
  // regex kinds keep the configuration text as their pattern, and an AWS group decodes it as JSON.
  // Any other type is ErrInternal.
  switch (c.sgtype) {
    case models::kSourceGroupList: {
      auto [members, err] = StmtSelectSourceGroupSources(c.name);
      if (err) return {{}, err};
      auto g = WithCommon<models::SourceGroupList>(c);
      g.Sources = std::move(members);
      return {std::move(g), {}};
    }
    case models::kSourceGroupShellRx: {
      auto g = WithCommon<models::SourceGroupShellRx>(c);
      g.Regex = c.config;
      return {std::move(g), {}};
    }
    case models::kSourceGroupPosixRx: {
      auto g = WithCommon<models::SourceGroupPosixRx>(c);
      g.Regex = c.config;
      return {std::move(g), {}};
    }
    case models::kSourceGroupAws: {
      auto g = WithCommon<models::SourceGroupAws>(c);
      // The reference binds to the AwsConfig part of g, so the decode fills the record's own
      // fields in place.
      models::AwsConfig& aws = g;
      if (util::Error e = util::json::Decode(c.config, &aws)) {
        Logf("bad aws config json in db for source group {}: {}", c.name, e);
        return {{}, ErrInternal};
      }
      return {std::move(g), {}};
    }
    default:
      Logf("source group type {} not implemented yet", c.sgtype);
      return {{}, ErrInternal};
  }
}

std::pair<std::vector<SourceGroupRecord>, util::Error> SourceGroupTable::MakeSourceGroups(
    const std::vector<sourceGroupCols>& rows) {
  // All or nothing: the first row that fails ends the loop with its error. For example, with three
  // groups where the second has bad AWS JSON, the caller gets ErrInternal and an empty list.
  std::vector<SourceGroupRecord> out;
  out.reserve(rows.size());
  for (const sourceGroupCols& c : rows) {
    auto [g, err] = MakeSourceGroup(c);
    if (err) return {{}, err};
    out.push_back(std::move(g));
  }
  return {std::move(out), {}};
}

// ---- public operations ----

std::pair<std::vector<SourceGroupRecord>, util::Error> SourceGroupTable::GetAllSourceGroups() {
  auto [rows, err] = StmtSelectSourceGroupsAll();
  if (err) return {{}, err};
  return MakeSourceGroups(rows);
}

std::pair<std::vector<models::SourceGroup>, util::Error> SourceGroupTable::GetAllSourceGroupsInfo() {
  auto [rows, err] = StmtSelectSourceGroupsAll();
  if (err) return {{}, err};
  std::vector<models::SourceGroup> out;
  out.reserve(rows.size());
  // Only the common fields are built here, with no member query and no JSON decode, so a group
  // with bad stored data cannot make this listing fail.
  for (const sourceGroupCols& c : rows) out.push_back(WithCommon<models::SourceGroup>(c));
  return {std::move(out), {}};
}

std::pair<std::vector<SourceGroupRecord>, util::Error> SourceGroupTable::GetSourceGroupsOfType(std::uint64_t sgType) {
  auto [rows, err] = StmtSelectSourceGroupsOfType(sgType);
  if (err) return {{}, err};
  return MakeSourceGroups(rows);
}

std::pair<SourceGroupRecord, util::Error> SourceGroupTable::GetSourceGroup(const std::string& name) {
  auto [d, err] = SourceGroupRow(name);
  if (err) return {{}, err};
  // The row read by name is turned back into the column record that MakeSourceGroup takes, with
  // the name the caller asked for.
  return MakeSourceGroup({name, d.sgType, d.config, d.lfTS, d.lfLog});
}

std::pair<std::uint64_t, util::Error> SourceGroupTable::GetSourceGroupDashId(const std::string& name) {
  auto [d, err] = SourceGroupRow(name);
  if (err) return {0, err};
  return {d.dashId, {}};
}

std::pair<std::vector<std::string>, util::Error> SourceGroupTable::GetSourceGroupNames() { return StmtGetSourceGroupNames(); }

std::pair<bool, util::Error> SourceGroupTable::SourceGroupHasSources(const std::string& name) {
  auto [d, err] = SourceGroupRow(name);
  if (err) return {false, err};
  std::pair<std::uint64_t, util::Error> count;
  // Each kind counts members its own way. List and AWS groups count stored member rows. A shell
  // pattern is converted by makeShellRx before it is bound. A POSIX pattern runs the regexp-based
  // count only after BeginPatternRead accepted it.
  switch (d.sgType) {
    case models::kSourceGroupList:
    case models::kSourceGroupAws:
      count = StmtGetCount(Stmt::kCountSourceGroupSources, name, "stmtGetSourceCount");
      break;
    case models::kSourceGroupShellRx:
      count = StmtGetCount(Stmt::kGetSourceCountShellRx, makeShellRx(d.config), "stmtGetSourceCountShellRx");
      break;
    case models::kSourceGroupPosixRx:
      if (util::Error refused = BeginPatternRead(name, d.sgType, d.config)) return {false, refused};
      count = StmtGetCount(Stmt::kGetSourceCountPosixRx, d.config, "stmtGetSourceCountPosixRx");
      break;
    default:
      Logf("sourcegroups: bad data in table for [{}]", name);
      return {false, ErrInternal};
  }
  if (count.second) return {false, count.second};
  // Only whether the count is above zero is answered, not the count itself.
  return {count.first > 0, {}};
}

util::Error SourceGroupTable::UpdateSourceGroupSources(const std::string& name, const std::vector<std::string>& sources) {
  if (name.empty()) {
    Logf("UpdateSourceGroupSources: bad input");
    return ErrBadInput;
  }
  // A pattern group's members are whatever its pattern matches; stored ones
  // would lie unused, and count again should the group become a list.
  auto [group, err] = SourceGroupRow(name);
  // A name with no group row is not an error here: its members are still written. Only another
  // read failure stops the update.
  if (err && err != ErrNotFound) return err;
  // Both pattern kinds are refused, shell as well as POSIX, because their members come from the
  // pattern.
  if (!err && (group.sgType == models::kSourceGroupShellRx || group.sgType == models::kSourceGroupPosixRx)) {
    Logf("UpdateSourceGroupSources: bad input: [{}] is a pattern group", name);
    return ErrBadInput;
  }
  return RunInTx(db_, "UpdateSourceGroupSources", [&](Tx& tx) { return SetMembers(name, sources, tx); });
}

util::Error SourceGroupTable::UpdateSourceGroupLog(const std::string& name, std::uint64_t fetchTS, const std::string& fetchLog) {
  // A zero fetch time is refused along with an empty name.
  if (name.empty() || fetchTS == 0) {
    Logf("UpdateSourceGroupLog: bad input");
    return ErrBadInput;
  }
  // The update runs in its own transaction; StmtUpdateSourceGroupLog fails it unless exactly one
  // group row changed.
  return RunInTx(db_, "UpdateSourceGroupLog", [&](Tx& tx) { return StmtUpdateSourceGroupLog(name, fetchTS, fetchLog, tx); });
}

}  // namespace dal
