// The RAII layer over the SQLite C API (see sqlite.h); the file layers a
// connection may be opened through are in sqlite_file_layers.cpp.
#include "dal/sqlite.h"

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "dal/regexp.h"
#include "dal/sqlite_file_layers.h"

namespace dal::sqlite {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// The system's error number of a failed file operation: the driver keeps
// it for I/O and open failures only (and keeps it until the next such one).
int SysErrnoOf(sqlite3* db, int code) {
  const int primary = code & 0xff;
  if (db == nullptr || (primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN)) return 0;
  return sqlite3_system_errno(db);
}

SqlError ErrorOf(sqlite3* db, int rc) {
  SqlError e;
  e.code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  if (e.code == 0) e.code = rc;
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  e.message = msg != nullptr && *msg != '\0' ? msg : sqlite3_errstr(rc);
  e.sysErrno = SysErrnoOf(db, e.code);
  return e;
}

// Process-wide settings, made before SQLite's first use (refused once SQLite
// runs: then it keeps its defaults; its configuration is the process's). Without a bulk allocation at the start
// of each page cache, a connection costs a few dozen kilobytes instead of
// about a hundred (the series writers keep hundreds open); pages are then
// allocated as they are used. Without the memory statistics (nothing reads
// them), an allocation takes no lock shared by every connection of the
// process: the series writers and the storage thread allocate much while
// opening files and preparing statements, and would wait for each other.
void ConfigureOnce() {
  static const bool done = [] {
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    InstallSystemCalls();
    return true;
  }();
  (void)done;
}

}  // namespace

// ---- Database ----

struct Database::hooks {
  RowHook row = nullptr;
  void* rowCtx = nullptr;
  RollbackHook rollback = nullptr;
  void* rollbackCtx = nullptr;
  WalHook wal;
  Database* walDb = nullptr;  // the Database the wal hook was set on (reset when it moves)
};

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), nestTx_(other.nestTx_), hooks_(std::move(other.hooks_)) {
  if (hooks_ && hooks_->walDb == &other) hooks_->walDb = this;
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    Close();
    db_ = std::exchange(other.db_, nullptr);
    nestTx_ = other.nestTx_;
    hooks_ = std::move(other.hooks_);
    if (hooks_ && hooks_->walDb == &other) hooks_->walDb = this;
  }
  return *this;
}

void Database::SetRowHook(RowHook hook, void* ctx) {
  if (!hooks_) hooks_ = std::make_shared<hooks>();
  hooks_->row = hook;
  hooks_->rowCtx = ctx;
  if (hook == nullptr) {
    sqlite3_update_hook(db_, nullptr, nullptr);
    return;
  }
  sqlite3_update_hook(
      db_,
      [](void* p, int op, const char*, const char* table, sqlite3_int64 rowid) {
        auto* h = static_cast<hooks*>(p);
        const RowOp rop = op == SQLITE_INSERT ? kRowInsert : op == SQLITE_DELETE ? kRowDelete : kRowUpdate;
        h->row(h->rowCtx, rop, table != nullptr ? std::string_view(table) : std::string_view(), rowid);
      },
      hooks_.get());
}

void Database::SetRollbackHook(RollbackHook hook, void* ctx) {
  if (!hooks_) hooks_ = std::make_shared<hooks>();
  hooks_->rollback = hook;
  hooks_->rollbackCtx = ctx;
  if (hook == nullptr) {
    sqlite3_rollback_hook(db_, nullptr, nullptr);
    return;
  }
  sqlite3_rollback_hook(
      db_,
      [](void* p) {
        auto* h = static_cast<hooks*>(p);
        h->rollback(h->rollbackCtx);
      },
      hooks_.get());
}

void Database::SetWalHook(WalHook hook) {
  if (!hooks_) hooks_ = std::make_shared<hooks>();
  hooks_->wal = std::move(hook);
  hooks_->walDb = this;
  if (!hooks_->wal) {
    sqlite3_wal_hook(db_, nullptr, nullptr);
    return;
  }
  sqlite3_wal_hook(
      db_,
      [](void* p, sqlite3*, const char*, int frames) {
        auto* h = static_cast<hooks*>(p);
        if (h->wal && h->walDb != nullptr) h->wal(*h->walDb, frames);
        return SQLITE_OK;
      },
      hooks_.get());
}

SqlError Database::Checkpoint(const char* schema, int* frames, int* backfilled) {
  const int rc = sqlite3_wal_checkpoint_v2(db_, schema, SQLITE_CHECKPOINT_PASSIVE, frames, backfilled);
  return rc == SQLITE_OK ? SqlError{} : ErrorOf(db_, rc);
}

Database::~Database() { Close(); }

Database Database::Open(const std::string& path, SqlError* err, const OpenOptions& options) {
  ConfigureOnce();
  *err = {};
  sqlite3* db = nullptr;
  using Read = OpenOptions::ReadAccess;
  const Read read = options.read;
  int flags = read == Read::kNone        ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
              : read == Read::kExclusive ? SQLITE_OPEN_READWRITE
                                         : SQLITE_OPEN_READONLY;
  if (!options.create) flags &= ~SQLITE_OPEN_CREATE;
  flags |= options.oneThread ? SQLITE_OPEN_NOMUTEX : SQLITE_OPEN_FULLMUTEX;
  const char* vfs = nullptr;
  if (read != Read::kNone) {
    vfs = ReadLayer(read == Read::kWithoutJournal);
    if (vfs == nullptr) {
      *err = SqlError{SQLITE_CANTOPEN, "no read-only file layer"};
      return Database();
    }
  } else if (options.plainPath && options.lockWaitMs > 0) {
    vfs = LockWaitLayer();
  } else if (options.plainPath) {
    vfs = PlainPathLayer();
  }
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs);
  if (rc != SQLITE_OK) {
    *err = ErrorOf(db, rc);
    sqlite3_close_v2(db);
    return Database();
  }
  sqlite3_extended_result_codes(db, 1);
  if (read == Read::kNone && options.lockWaitMs > 0) {
    sqlite3_busy_handler(db, LockWaitBusy, reinterpret_cast<void*>(static_cast<std::intptr_t>(options.lockWaitMs)));
  } else {
    sqlite3_busy_timeout(db, read == Read::kNone ? kBusyTimeoutMs : kReadBusyTimeoutMs);
  }
  Database opened(db);
  if (read != Read::kNone) {
    (void)sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // The locking mode before the first read, for the journal's index to be
    // built in the connection's memory.
    if (read == Read::kExclusive) rc = sqlite3_exec(db, "PRAGMA query_only = 1; PRAGMA locking_mode = EXCLUSIVE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      *err = ErrorOf(db, rc);
      return Database();
    }
  }
  if (options.keepJournal) opened.KeepJournal("main");
  rc = options.regexp ? register_regex_func(db) : SQLITE_OK;
  if (rc != SQLITE_OK) {
    *err = ErrorOf(db, rc);
    return Database();  // opened closes it
  }
  return opened;
}

void Database::KeepJournal(const char* schema) {
  int on = 1;
  (void)sqlite3_file_control(db_, schema, SQLITE_FCNTL_PERSIST_WAL, &on);
}

void Database::Close() {
  if (db_ != nullptr) {
    // close_v2 defers the close until the last statement is finalized, so a
    // statement outliving its Database cannot leave a dangling handle.
    sqlite3_update_hook(db_, nullptr, nullptr);
    sqlite3_rollback_hook(db_, nullptr, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  hooks_.reset();
}

SqlError Database::Exec(std::string_view script) {
  std::string text(script);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  SqlError e;
  e.code = sqlite3_extended_errcode(db_);
  if (e.code == 0) e.code = rc;
  e.message = msg != nullptr ? msg : sqlite3_errstr(rc);
  e.sysErrno = SysErrnoOf(db_, e.code);
  sqlite3_free(msg);
  return e;
}

Statement Database::Prepare(std::string_view sql, SqlError* err) {
  *err = {};
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    *err = ErrorOf(db_, rc);
    sqlite3_finalize(stmt);
    return Statement();
  }
  return Statement(stmt);
}

std::int64_t Database::Changes() const { return sqlite3_changes64(db_); }
std::int64_t Database::LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
bool Database::InTransaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }
SqlError Database::LastError() const { return ErrorOf(db_, sqlite3_errcode(db_)); }

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

std::string_view Statement::Sql() const {
  const char* s = stmt_ != nullptr ? sqlite3_sql(stmt_) : nullptr;
  return s != nullptr ? std::string_view(s) : std::string_view();
}

Statement& Statement::Bind(int index, std::int64_t v) {
  sqlite3_bind_int64(stmt_, index, v);
  return *this;
}

Statement& Statement::Bind(int index, double v) {
  sqlite3_bind_double(stmt_, index, v);
  return *this;
}

Statement& Statement::Bind(int index, std::string_view v) {
  sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

StepResult Statement::Step(SqlError* err) {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return StepResult::kRow;
  if (rc == SQLITE_DONE) return StepResult::kDone;
  if (err != nullptr) *err = ErrorOf(sqlite3_db_handle(stmt_), rc);
  return StepResult::kError;
}

SqlError Statement::Run() {
  SqlError err;
  for (;;) {
    StepResult r = Step(&err);
    if (r == StepResult::kDone) return {};
    if (r == StepResult::kError) return err;
  }
}

std::int64_t Statement::ColumnInt64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::ColumnDouble(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::ColumnText(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

int Statement::ColumnType(int col) const { return sqlite3_column_type(stmt_, col); }

bool Statement::ColumnIsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

void Statement::Reset() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

SqlError Statement::LastError() const {
  sqlite3* db = sqlite3_db_handle(stmt_);
  return ErrorOf(db, sqlite3_errcode(db));
}

}  // namespace dal::sqlite
