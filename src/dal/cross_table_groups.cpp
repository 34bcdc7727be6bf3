// The operations across table families on source groups (cross_table_ops.h):
// creating the four kinds with their dashboards (list members checked
// against the sources), changing them (renames follow into the dashboard,
// the system graphs and every graph metric), deleting and resetting them.
// Storage thread only.
#include "dal/cross_table_ops.h"

#include <algorithm>

#include "dal/dashboards.h"
#include "dal/source_groups.h"
#include "dal/sources.h"
#include "dal/store_ops.h"
#include "dal/tx.h"
#include "util/log.h"

namespace dal {

using util::Logf;

// ---- Steps ----

util::Error CrossTableOps::CheckMembersKnown(const char* op, const std::string& group,
                                             const std::vector<std::string>& sources) {
  // Each unknown name is kept once, so one log line names them all. For sources {a, x, x, y} with
  // x and y unknown, it logs "[x], [y]".
  std::vector<std::string> unknown;
  for (const std::string& src : sources) {
    util::Error e = f_.sources.CheckSourceExists(src);
    if (e == ErrNotFound) {
      if (std::find(unknown.begin(), unknown.end(), src) == unknown.end()) unknown.push_back(src);
    } else if (e) {
      Logf("{}: sourcegroup [{}]: cannot look up source [{}]: {}", op, group, src, e);
      return e;
    }
  }
  if (unknown.empty()) return {};
  std::string names;
  for (const std::string& u : unknown) names += (names.empty() ? "[" : ", [") + u + "]";
  Logf("{}: sourcegroup [{}]: no source named {}", op, group, names);
  return ErrNotFound;
}

// The graph list is encoded before anything is written, so a marshal failure leaves the
// transaction untouched. The group row stores the new dashboard's id and d's graphs as its system
// graphs, which ResetSourceGroup later restores.
util::Error CrossTableOps::CreateSourceGroupInTx(const models::SourceGroup& c, const std::string& config,
                                                 const models::Dashboard& d, Tx& tx) {
  std::string sysGraphs;
  if (util::Error e = ops::EncodeGraphList(d.Graphs, &sysGraphs)) {
    Logf("createSourceGroupInTx: json marshal: {}", e);
    return e;
  }
  // The ids of the created graphs are not needed here; only the dashboard id goes into the group
  // row.
  auto [dashId, ids, err] = f_.dashboards.CreateDashInTx(tx, d);
  if (err) return err;
  return f_.sourceGroups.InsertSourceGroupRow(c.Name, c.Type, config, dashId, sysGraphs, tx);
}

util::Error CrossTableOps::CreateSourceGroup(const models::SourceGroup& c, const std::string& config,
                                             const models::Dashboard& d) {
  // The name check runs before the transaction opens, on its own reads.
  if (!NameFreeForEntity(c.Name)) return ErrAlreadyExists;
  return RunInTx(db_, "createSourceGroup", [&](Tx& tx) { return CreateSourceGroupInTx(c, config, d, tx); });
}

util::Error CrossTableOps::HandleGroupRename(const std::string& oldName, const std::string& newName, Tx& tx) {
  if (util::Error e = f_.dashboards.RenameSysDash(tx, oldName, newName)) return e;
  if (util::Error e = f_.sourceGroups.RenameInSysGraphs(oldName, newName, tx)) return e;
  return f_.dashboards.UpdateReferringGraphs(oldName, newName, tx);
}

util::Error CrossTableOps::UpdateSourceGroup(const std::string& name, const std::string& newName, std::uint64_t kind,
                                             const std::string& config, bool clearOnRename) {
  if (!NameFreeForEntity(newName)) return ErrAlreadyExists;
  return RunInTx(db_, "updateSourceGroup", [&](Tx& tx) -> util::Error {
    // With clearOnRename set, the member rows under the old name are deleted before the row is
    // renamed. Only UpdateToSourceGroupAws passes true.
    if (clearOnRename && newName != name) {
      if (util::Error e = f_.sourceGroups.DeleteMembers(name, tx)) return e;
    }
    // The row is found by its old name and given newName, kind and config.
    if (util::Error e = f_.sourceGroups.UpdateSourceGroupRow(newName, kind, config, name, tx)) return e;
    // Only a real rename moves the system dashboard, the stored system graphs and every graph
    // metric naming the old group.
    if (newName != name) return HandleGroupRename(name, newName, tx);
    return {};
  });
}

// ---- Operations ----

namespace {

// A group's dashboard must come with a graph list; an empty one ([]) will do.
bool HasGraphList(const models::Dashboard& d) { return d.Graphs.IsMade(); }

}  // namespace

util::Error CrossTableOps::CreateSourceGroupList(const models::SourceGroupList& g, const models::Dashboard& d) {
  // A record of another kind would be stored under the wrong type.
  if (!g.IsValid() || g.Type != models::kSourceGroupList || !HasGraphList(d)) {
    Logf("CreateSourceGroupList: bad input");
    return ErrBadInput;
  }
  if (!NameFreeForEntity(g.Name)) return ErrAlreadyExists;
  return RunInTx(db_, "CreateSourceGroupList", [&](Tx& tx) -> util::Error {
    // The members are checked first, so an unknown source stops the creation before the dashboard
    // or group row is written.
    if (util::Error e = CheckMembersKnown("CreateSourceGroupList", g.Name, g.Sources)) return e;
    if (util::Error e = CreateSourceGroupInTx(g, "", d, tx)) return e;
    // The member rows are written after the group row exists, under the group's name.
    return f_.sourceGroups.SetMembers(g.Name, g.Sources, tx);
  });
}

util::Error CrossTableOps::CreateSourceGroupShellRx(const models::SourceGroupShellRx& g, const models::Dashboard& d) {
  if (!g.IsValid() || g.Type != models::kSourceGroupShellRx || !HasGraphList(d)) {
    Logf("CreateSourceGroupShellRx: bad input");
    return ErrBadInput;
  }
  // The pattern text becomes the group's config; a pattern group gets no member rows.
  return CreateSourceGroup(g, g.Regex, d);
}

util::Error CrossTableOps::CreateSourceGroupPosixRx(const models::SourceGroupPosixRx& g, const models::Dashboard& d) {
  if (!g.IsValid() || g.Type != models::kSourceGroupPosixRx || !HasGraphList(d)) {
    Logf("CreateSourceGroupPosixRx: bad input");
    return ErrBadInput;
  }
  return CreateSourceGroup(g, g.Regex, d);
}

util::Error CrossTableOps::CreateSourceGroupAws(const models::SourceGroupAws& g, const models::Dashboard& d) {
  if (!g.IsValid() || g.Type != models::kSourceGroupAws || !HasGraphList(d)) {
    Logf("CreateSourceGroupAws: bad input");
    return ErrBadInput;
  }
  std::string config;
  // Only the AwsConfig part of g is encoded, and that text is stored as the group's config.
  if (util::Error e = util::json::Encode(static_cast<const models::AwsConfig&>(g), &config)) {
    Logf("CreateSourceGroupAws: json marshal: {}", e);
    return e;
  }
  return CreateSourceGroup(g, config, d);
}

util::Error CrossTableOps::UpdateToSourceGroupList(const std::string& name, const models::SourceGroupList& g) {
  if (name.empty() || !g.IsValid() || g.Type != models::kSourceGroupList) {
    Logf("UpdateToSourceGroupList: bad input");
    return ErrBadInput;
  }
  if (!NameFreeForEntity(g.Name)) return ErrAlreadyExists;
  return RunInTx(db_, "UpdateToSourceGroupList", [&](Tx& tx) -> util::Error {
    if (util::Error e = CheckMembersKnown("UpdateToSourceGroupList", name, g.Sources)) return e;
    // The old members are deleted under the old name before the row is renamed, and the new list
    // is written under g.Name. The list is therefore replaced, not merged.
    if (util::Error e = f_.sourceGroups.DeleteMembers(name, tx)) return e;
    if (util::Error e = f_.sourceGroups.UpdateSourceGroupRow(g.Name, models::kSourceGroupList, "", name, tx)) return e;
    if (util::Error e = f_.sourceGroups.SetMembers(g.Name, g.Sources, tx)) return e;
    if (g.Name != name) return HandleGroupRename(name, g.Name, tx);
    return {};
  });
}

util::Error CrossTableOps::UpdateToSourceGroupShellRx(const std::string& name, const models::SourceGroupShellRx& g) {
  if (name.empty() || !g.IsValid() || g.Type != models::kSourceGroupShellRx) {
    Logf("UpdateToSourceGroupShellRx: bad input");
    return ErrBadInput;
  }
  return UpdateSourceGroup(name, g.Name, models::kSourceGroupShellRx, g.Regex, false);
}

util::Error CrossTableOps::UpdateToSourceGroupPosixRx(const std::string& name, const models::SourceGroupPosixRx& g) {
  if (name.empty() || !g.IsValid() || g.Type != models::kSourceGroupPosixRx) {
    Logf("UpdateToSourceGroupPosixRx: bad input");
    return ErrBadInput;
  }
  return UpdateSourceGroup(name, g.Name, models::kSourceGroupPosixRx, g.Regex, false);
}

util::Error CrossTableOps::UpdateToSourceGroupAws(const std::string& name, const models::SourceGroupAws& g) {
  if (name.empty() || !g.IsValid() || g.Type != models::kSourceGroupAws) {
    Logf("UpdateToSourceGroupAws: bad input");
    return ErrBadInput;
  }
  std::string config;
  if (util::Error e = util::json::Encode(static_cast<const models::AwsConfig&>(g), &config)) {
    Logf("UpdateToSourceGroupAws: json marshal: old name [{}]: {}", name, e);
    // Here an encoding failure is reported as ErrBadInput rather than as the encoder's own error.
    return ErrBadInput;
  }
  // true: the member rows under the old name are cleared when the name changes.
  return UpdateSourceGroup(name, g.Name, models::kSourceGroupAws, config, true);
}

util::Error CrossTableOps::DeleteSourceGroup(const std::string& name) {
  if (name.empty()) {
    Logf("DeleteSourceGroup: bad input");
    return ErrBadInput;
  }
  // Set inside the transaction by DeleteSourceGroupDash, and read only after the commit.
  bool dashDeleted = false;
  util::Error err = RunInTx(db_, "DeleteSourceGroup", [&](Tx& tx) -> util::Error {
    // The order is the dashboard, then the group row, then every graph metric whose source is the
    // group's name, with each graph's alert row following.
    if (util::Error e = f_.dashboards.DeleteSourceGroupDash(tx, name, &dashDeleted)) return e;
    if (util::Error e = f_.sourceGroups.DeleteSourceGroupRow(name, tx)) return e;
    return DeleteReferringGraphMetrics(name, tx);
  });
  // Said once the deletion is committed, and only when there was a dashboard.
  if (!err && dashDeleted) Logf("stmtDeleteSourceGroupDash: successfully deleted dash for sourcegroup [{}]", name);
  return err;
}

util::Error CrossTableOps::ResetSourceGroup(const std::string& name) {
  if (name.empty()) {
    Logf("ResetSourceGroup: bad input");
    return ErrBadInput;
  }
  // The row is read before the transaction opens, and a missing group returns its lookup error.
  auto [detail, err] = f_.sourceGroups.SourceGroupRow(name);
  if (err) return err;
  // A dashId of 0 means the group has no dashboard, so there is nothing to restore.
  if (detail.dashId == 0) {
    Logf("ResetSourceGroup: no dash for sourcegroup [{}]: cannot reset", name);
    return ErrBadInput;
  }
  std::vector<models::Graph> graphs;
  // An empty sysGraphs restores an empty dashboard. Text that cannot be decoded is an internal
  // error, and nothing is written.
  if (!detail.sysGraphs.empty()) {
    if (util::Error e = util::json::Decode(detail.sysGraphs, &graphs)) {
      Logf("ResetSourceGroup: bad sysgraphs for sourcegroup [{}]: {}", name, e);
      return ErrInternal;
    }
  }
  // dashId is copied into the closure, so the transaction uses the id read above.
  util::Error txErr = RunInTx(db_, "ResetSourceGroup", [&, dashId = detail.dashId](Tx& tx) {
    return ReplaceDashGraphs(tx, dashId, graphs);
  });
  if (txErr) return txErr;
  Logf("ResetSourceGroup: reset dash for sourcegroup [{}]", name);
  return {};
}

}  // namespace dal
