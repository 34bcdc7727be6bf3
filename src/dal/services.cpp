// Services: the service table's wrappers and row steps, listing services and
// the outcome of each collection.
#include "dal/services.h"

#include <array>
#include <string_view>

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
bool HoldsPassword(std::uint64_t type) {
  // An unknown type, for which FindServiceType gives nullptr, counts as holding no password, so
  // its settings are shown after the filter alone.
  const models::ServiceType* kind = models::FindServiceType(type);
  return kind != nullptr && kind->AlwaysMasked;
}

// The record in the field-name form {Name:... Type:...}, its settings passed
// through the password filter first so that no secret reaches the log;
// settings that hold a password but cannot be read are not shown at all.
std::string FormatServiceForLog(const models::Service& s) {
  // The filter runs on a copy, so the caller's record keeps its settings; the checks below look at
  // the filtered settings, not the original ones.
  models::Service masked = models::FilterPasswords(s);
  util::json::Document doc;
  // A parse error or a root that is not an object (an array or a bare string, say) leaves the
  // filter nothing it can mask by field, so the whole settings text is hidden.
  if (HoldsPassword(s.Type) && (util::json::Parse(masked.Config, &doc) || !doc.Root().IsObject())) {
    masked.Config = "****";
  }
  // The doubled braces print as literal braces: a record named a of type 3 whose settings are
  // hidden reads {Name:a Type:3 Config:**** LastFetchTS:0 LastFetchLog:}.
  return fmt::format("{{Name:{} Type:{} Config:{} LastFetchTS:{} LastFetchLog:{}}}", masked.Name, masked.Type,
                     masked.Config, masked.LastFetchTS, masked.LastFetchLog);
}

// Entries must stay in the order of Stmt, since Prepared(Stmt::k...) picks them by position; the
// check in Prepare compares only the count, not the order.
constexpr std::array<std::string_view, 6> kSql = {
    "INSERT INTO service (name, type, config) VALUES (?, ?, ?)",  // kInsertService
    "SELECT name, type, config, fetchts, fetchlog FROM service ORDER BY name",  // kSelectServices
    "DELETE FROM service WHERE name=?",  // kDeleteService
    "UPDATE service SET name=?, type=?, config=?, fetchts=0, fetchlog='' WHERE name=?",  // kUpdateService
    "UPDATE service SET fetchts=?, fetchlog=? WHERE name=?",  // kUpdateServiceStatus
    "SELECT 1 FROM service WHERE name=?",  // kCheckServiceExistServiceTable
};

}  // namespace

bool ServiceTable::Prepare() {
  static_assert(kSql.size() == static_cast<std::size_t>(Stmt::kCount));
  return stmts_.Prepare(db_, kSql);
}

// ---- statement wrappers ----

util::Error ServiceTable::StmtInsertService(const models::Service& s, Tx&) {
  // A duplicate name breaks the table's primary key and becomes ErrAlreadyExists; every other
  // failure becomes ErrDatabase. Both are logged first.
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kInsertService), s.Name, s.Type, s.Config)) {
    Logf("stmtInsertService: service [{}]: {}", s.Name, err);
    return isPrimaryKeyViolation(err) ? ErrAlreadyExists : ErrDatabase;
  }
  return {};
}

std::pair<std::vector<models::Service>, util::Error> ServiceTable::StmtSelectServices() {
  std::vector<models::Service> out;
  sqlite::Statement& s = Prepared(Stmt::kSelectServices);
  auto use = s.Use();
  // The callback runs once per row, in name order from the query; on a read error the rows
  // gathered so far are dropped and an empty list is returned.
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

util::Error ServiceTable::StmtDeleteService(const std::string& name, Tx&) {
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kDeleteService), name)) {
    Logf("stmtDeleteService: service [{}]: {}", name, err);
    return ErrDatabase;
  }
  // Changes counts the rows of the last statement: 0 (no such name) and more than 1 both give
  // ErrDatabase here, unlike the update below, which tells 0 apart.
  if (std::int64_t n = db_.Changes(); n != 1) {
    Logf("stmtDeleteService: service [{}]: unexpected rows affected: {}", name, n);
    return ErrDatabase;
  }
  return {};
}

util::Error ServiceTable::StmtUpdateService(const std::string& name, const models::Service& s, Tx&) {
  // The new name s.Name may differ from name; taking one already used breaks the key and gives
  // ErrAlreadyExists.
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kUpdateService), s.Name, s.Type, s.Config, name)) {
    Logf("stmtUpdateService: service [{}]: {}", name, err);
    return isPrimaryKeyViolation(err) ? ErrAlreadyExists : ErrDatabase;
  }
  std::int64_t n = db_.Changes();
  // No row matched name, so the caller gets ErrNotFound rather than a database error.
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

util::Error ServiceTable::StmtUpdateServiceStatus(const std::string& name, std::uint64_t fetchTS,
                                            const std::string& fetchLog, Tx&) {
  // Only the fetch fields change; the name and settings stay as they are.
  if (sqlite::SqlError err = Exec(Prepared(Stmt::kUpdateServiceStatus), fetchTS, fetchLog, name)) {
    Logf("stmtUpdateServiceStatus: service [{}]: {}", name, err);
    return ErrDatabase;
  }
  if (std::int64_t n = db_.Changes(); n != 1) {
    Logf("stmtUpdateServiceStatus: service [{}]: unexpected rows affected: {}", name, n);
    return ErrDatabase;
  }
  return {};
}

util::Error ServiceTable::StmtCheckServiceExistServiceTable(const std::string& name) {
  sqlite::SqlError err;  // not logged: the callers say what a failed check means
  // The empty callback reads no column: only whether a row with this name exists matters.
  return ReadRow(Prepared(Stmt::kCheckServiceExistServiceTable), &err, [] {}, name);
}

// ---- row steps ----

util::Error ServiceTable::CheckServiceExists(const std::string& name) { return StmtCheckServiceExistServiceTable(name); }
util::Error ServiceTable::InsertServiceRow(const models::Service& s, Tx& tx) { return StmtInsertService(s, tx); }
util::Error ServiceTable::UpdateServiceRow(const std::string& name, const models::Service& s, Tx& tx) {
  return StmtUpdateService(name, s, tx);
}
util::Error ServiceTable::DeleteServiceRow(const std::string& name, Tx& tx) { return StmtDeleteService(name, tx); }
std::string ServiceTable::FormatForLog(const models::Service& s) { return FormatServiceForLog(s); }

// ---- public operations ----

std::pair<std::vector<models::Service>, util::Error> ServiceTable::GetServices() { return StmtSelectServices(); }

util::Error ServiceTable::ReportServiceStatus(const std::string& name, std::uint64_t fetchTS, const std::string& fetchLog) {
  // A zero fetchTS is refused before any transaction starts; zero is the value kUpdateService
  // resets fetchts to, so a report can never look like a reset.
  if (name.empty() || fetchTS == 0) {
    Logf("ReportServiceStatus: bad input");
    return ErrBadInput;
  }
  // The status update runs inside a transaction on db_, and its error is returned as it stands.
  return RunInTx(db_, "ReportServiceStatus", [&](Tx& tx) { return StmtUpdateServiceStatus(name, fetchTS, fetchLog, tx); });
}

}  // namespace dal
