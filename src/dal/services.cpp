// Services: the service table, adding, listing, changing (a rename follows
// into the service's source, own dashboard, system graphs and every graph
// metric), deleting with everything that hangs on a service, and the outcome
// of each collection.
#include "dal/services.h"

#include <array>
#include <string_view>

#include "dal/dashboards.h"
#include "dal/main_db.h"
#include "dal/series_table.h"
#include "dal/source_groups.h"
#include "dal/sources.h"
#include "dal/store_ops.h"
#include "dal/tx.h"
#include "models/password_filter.h"
#include "models/service_types.h"
#include "util/log.h"

namespace dal {

using namespace ops;
using util::Logf;

namespace {

// Service types whose settings hold a password.
bool holdsPassword(std::uint64_t type) {
  const models::ServiceType* kind = models::FindServiceType(type);
  return kind != nullptr && kind->AlwaysMasked;
}

// The record in the field-name form {Name:... Type:...}, its settings passed
// through the password filter first so that no secret reaches the log;
// settings that hold a password but cannot be read are not shown at all.
std::string formatServiceForLog(const models::Service& s) {
  models::Service masked = models::FilterPasswords(s);
  util::json::Value doc;
  if (holdsPassword(s.Type) && (util::json::Parse(masked.Config, &doc) || !doc.is_object())) masked.Config = "****";
  return fmt::format("{{Name:{} Type:{} Config:{} LastFetchTS:{} LastFetchLog:{}}}", masked.Name, masked.Type,
                     masked.Config, masked.LastFetchTS, masked.LastFetchLog);
}

constexpr std::array<std::string_view, 6> kSql = {
    "INSERT INTO service (name, type, config) VALUES (?, ?, ?)",  // kInsertService
    "SELECT name, type, config, fetchts, fetchlog FROM service ORDER BY name",  // kSelectServices
    "DELETE FROM service WHERE name=?",  // kDeleteService
    "UPDATE service SET name=?, type=?, config=?, fetchts=0, fetchlog='' WHERE name=?",  // kUpdateService
    "UPDATE service SET fetchts=?, fetchlog=? WHERE name=?",  // kUpdateServiceStatus
    "SELECT 1 FROM service WHERE name=?",  // kCheckServiceExistServiceTable
};

}  // namespace

bool ServiceTable::prepare() {
  static_assert(kSql.size() == static_cast<std::size_t>(Stmt::kCount));
  return stmts_.Prepare(db_, kSql);
}

// ---- statement wrappers ----

util::Error ServiceTable::stmtInsertService(const models::Service& s, Tx&) {
  if (sqlite::SqlError err = Exec(stmt(Stmt::kInsertService), s.Name, s.Type, s.Config)) {
    Logf("stmtInsertService: service [{}]: {}", s.Name, err);
    return isPrimaryKeyViolation(err) ? ErrAlreadyExists : ErrDatabase;
  }
  return {};
}

std::pair<std::vector<models::Service>, util::Error> ServiceTable::stmtSelectServices() {
  std::vector<models::Service> out;
  sqlite::Statement& s = stmt(Stmt::kSelectServices);
  auto use = s.Use();
  util::Error err = ReadRows(s, RowsLog::Named("stmtSelectServices"), [&] {
    models::Service svc;
    svc.Name = s.ColumnText(0);
    svc.Type = s.ColumnUint64(1);
    svc.Config = s.ColumnText(2);
    svc.LastFetchTS = s.ColumnUint64(3);
    svc.LastFetchLog = s.ColumnText(4);
    out.push_back(std::move(svc));
  });
  if (err) return {{}, err};
  return {std::move(out), {}};
}

util::Error ServiceTable::stmtDeleteService(const std::string& name, Tx&) {
  if (sqlite::SqlError err = Exec(stmt(Stmt::kDeleteService), name)) {
    Logf("stmtDeleteService: service [{}]: {}", name, err);
    return ErrDatabase;
  }
  if (std::int64_t n = db_.Changes(); n != 1) {
    Logf("stmtDeleteService: service [{}]: unexpected rows affected: {}", name, n);
    return ErrDatabase;
  }
  return {};
}

util::Error ServiceTable::stmtUpdateService(const std::string& name, const models::Service& s, Tx&) {
  if (sqlite::SqlError err = Exec(stmt(Stmt::kUpdateService), s.Name, s.Type, s.Config, name)) {
    Logf("stmtUpdateService: service [{}]: {}", name, err);
    return isPrimaryKeyViolation(err) ? ErrAlreadyExists : ErrDatabase;
  }
  std::int64_t n = db_.Changes();
  if (n == 0) {
    Logf("stmtUpdateService: service [{}]: not found", name);
    return ErrNotFound;
  }
  if (n > 1) {
    Logf("stmtUpdateService: service [{}]: unexpected rows affected: {}", name, n);
    return ErrDatabase;
  }
  return {};
}

util::Error ServiceTable::stmtUpdateServiceStatus(const std::string& name, std::uint64_t fetchTS,
                                            const std::string& fetchLog, Tx&) {
  if (sqlite::SqlError err = Exec(stmt(Stmt::kUpdateServiceStatus), fetchTS, fetchLog, name)) {
    Logf("stmtUpdateServiceStatus: service [{}]: {}", name, err);
    return ErrDatabase;
  }
  if (std::int64_t n = db_.Changes(); n != 1) {
    Logf("stmtUpdateServiceStatus: service [{}]: unexpected rows affected: {}", name, n);
    return ErrDatabase;
  }
  return {};
}

util::Error ServiceTable::stmtCheckServiceExistServiceTable(const std::string& name) {
  sqlite::SqlError err;  // not logged: the callers say what a failed check means
  return ReadRow(stmt(Stmt::kCheckServiceExistServiceTable), &err, [] {}, name);
}

// ---- the service's own source ----

// Whether the source that bears a service's name belongs to someone else: a
// host may report under the name of a service added earlier (intake never
// looks at the service table). Such a source, with its dashboard, series and
// graph metrics, is no concern of the service operations. No source at all
// (a service not yet collected) is no other owner. op names the operation in
// the log line.
std::pair<bool, util::Error> ServiceTable::nameHeldByServer(const std::string& name, Tx& tx, const char* op) {
  auto [src, err] = main_.Sources().stmtSelectSourceRow(name, &tx);
  if (err == ErrNotFound) return {false, {}};
  if (err) return {false, err};
  if (src.SubType == models::kSourceTypeService) return {false, {}};
  Logf("{}: source [{}] is a server, not the service: it is left as it is", op, name);
  return {true, {}};
}

// ---- name check ----

bool ServiceTable::checkForSourceOrGroupOrUserDash(const std::string& name) {
  auto [group, err] = main_.SourceGroups().stmtSelectSourceGroupRow(name);
  if (!err) {
    Logf("cannot create/update service named [{}] because a source group exists with the same name", name);
    return false;
  }
  if (main_.Sources().stmtCheckSourceExist(name) != ErrNotFound) {
    Logf("cannot create/update service named [{}] because a source exists with the same name", name);
    return false;
  }
  if (main_.Dashboards().stmtCheckUserDash(name) != ErrNotFound) {
    Logf("cannot create/update entity named [{}] because a custom dashboard exists with the same name", name);
    return false;
  }
  return true;
}

// ---- public operations ----

util::Error ServiceTable::AddService(const models::Service& s) {
  if (!s.IsValid()) {
    Logf("AddService: bad input: {}", formatServiceForLog(s));
    return ErrBadInput;
  }
  if (!checkForSourceOrGroupOrUserDash(s.Name)) return ErrAlreadyExists;
  util::Error err = RunInTx(db_, "AddService", [&](Tx& tx) { return stmtInsertService(s, tx); });
  if (err) return err;
  Logf("service [{}] of type [{}] added successfully", s.Name, s.Type);
  return {};
}

std::pair<std::vector<models::Service>, util::Error> ServiceTable::GetServices() { return stmtSelectServices(); }

util::Error ServiceTable::UpdateService(const std::string& name, const models::Service& s) {
  if (name.empty() || !s.IsValid()) {
    Logf("UpdateService: bad input");
    return ErrBadInput;
  }
  bool rename = s.Name != name;
  if (rename && !checkForSourceOrGroupOrUserDash(s.Name)) return ErrAlreadyExists;
  util::Error err = RunInTx(db_, "UpdateService", [&](Tx& tx) -> util::Error {
    if (util::Error e = stmtUpdateService(name, s, tx)) return e;
    if (!rename) return {};
    auto [heldByServer, e0] = nameHeldByServer(name, tx, "UpdateService");
    if (e0 || heldByServer) return e0;
    if (util::Error e = main_.Dashboards().stmtUpdateSysDashName(tx, name, s.Name); e && e != ErrNotFound) return e;
    if (util::Error e = main_.Sources().stmtUpdateSourceName(name, s.Name, tx); e && e != ErrNotFound) return e;
    if (util::Error e = main_.Dashboards().updateReferringGraphs(name, s.Name, tx)) return e;
    if (util::Error e = main_.Sources().renameSourceInSysGraphs(name, s.Name, tx); e && e != ErrNotFound) return e;
    return {};
  });
  if (err) return err;
  Logf("service [{}] updated to [{}] type [{}] successfully", name, s.Name, s.Type);
  return {};
}

util::Error ServiceTable::DeleteService(const std::string& name) {
  if (name.empty()) {
    Logf("DeleteService: bad input");
    return ErrBadInput;
  }
  if (stmtCheckServiceExistServiceTable(name) == ErrNotFound) {
    Logf("DeleteService: service table entry [{}] does not exist", name);
    return ErrNotFound;
  }
  std::vector<std::uint64_t> seriesIds;
  std::int64_t dashRows = -1;
  util::Error err = RunInTx(db_, "DeleteService", [&](Tx& tx) -> util::Error {
    auto [heldByServer, e0] = nameHeldByServer(name, tx, "DeleteService");
    if (e0) return e0;
    if (heldByServer) return stmtDeleteService(name, tx);
    auto [ids, e] = main_.Series().stmtSelectIdsOfSource(tx, name);
    if (e) return e;
    seriesIds = std::move(ids);
    if (util::Error e2 = main_.Dashboards().stmtDeleteSourceDash(tx, name, &dashRows)) return e2;
    if (util::Error e3 = main_.Sources().stmtDeleteSourceService(name, tx)) return e3;
    if (util::Error e4 = stmtDeleteService(name, tx)) return e4;
    return main_.Dashboards().deleteReferringGraphMetrics(name, tx);
  });
  if (err) return err;
  if (dashRows >= 0) Logf("stmtDeleteSourceDash: deleted dash for source [{}], rows={}", name, dashRows);
  // Only once the rows are gone for good do their files follow.
  main_.Series().scheduleSeriesFileDeletion(seriesIds);
  Logf("service [{}] deleted successfully", name);
  return {};
}

util::Error ServiceTable::ReportServiceStatus(const std::string& name, std::uint64_t fetchTS, const std::string& fetchLog) {
  if (name.empty() || fetchTS == 0) {
    Logf("ReportServiceStatus: bad input");
    return ErrBadInput;
  }
  return RunInTx(db_, "ReportServiceStatus", [&](Tx& tx) { return stmtUpdateServiceStatus(name, fetchTS, fetchLog, tx); });
}

}  // namespace dal
