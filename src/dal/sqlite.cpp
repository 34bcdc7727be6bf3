#include "dal/sqlite.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "dal/regexp.h"

namespace dal::sqlite {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// The system's error number of a failed file operation: the driver keeps
// it for I/O and open failures only (and keeps it until the next such one).
int sysErrnoOf(sqlite3* db, int code) {
  const int primary = code & 0xff;
  if (db == nullptr || (primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN)) return 0;
  return sqlite3_system_errno(db);
}

SqlError errorOf(sqlite3* db, int rc) {
  SqlError e;
  e.code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  if (e.code == 0) e.code = rc;
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  e.message = msg != nullptr && *msg != '\0' ? msg : sqlite3_errstr(rc);
  e.sysErrno = sysErrnoOf(db, e.code);
  return e;
}

}  // namespace

// ---- Database ----

struct Database::hooks {
  RowHook row = nullptr;
  void* rowCtx = nullptr;
  RollbackHook rollback = nullptr;
  void* rollbackCtx = nullptr;
};

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), nestTx_(other.nestTx_), hooks_(std::move(other.hooks_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    Close();
    db_ = std::exchange(other.db_, nullptr);
    nestTx_ = other.nestTx_;
    hooks_ = std::move(other.hooks_);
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

Database::~Database() { Close(); }

namespace {
// Set while a read connection opens a file: SQLite, run by root, gives the
// journal and shared index it opens the owner of the database file, which
// is a system call per file and read for files that already have that owner.
thread_local bool t_keepOwners = false;

// A file that has the owner already is left as it is: a change of owner,
// even to the same one, rewrites the file's inode, and a writer opening a
// file for each write opens its kept journal each time.
int keepOwnersFchown(int fd, uid_t uid, gid_t gid) {
  if (t_keepOwners) return 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == uid && st.st_gid == gid) return 0;
  return ::fchown(fd, uid, gid);
}

// The directory this thread looks paths up from (DirectoryScope), if any.
struct lookupRoot {
  const std::string* directory = nullptr;
  int fd = -1;
};
thread_local lookupRoot t_root;

int rootOpen(const char* path, int flags, int mode) {
  const AtPath at = At(path);
  return ::openat(at.dir, at.path, flags, mode);
}
int rootStat(const char* path, struct stat* st) {
  const AtPath at = At(path);
  return ::fstatat(at.dir, at.path, st, 0);
}
int rootAccess(const char* path, int how) {
  const AtPath at = At(path);
  return ::faccessat(at.dir, at.path, how, 0);
}
int rootUnlink(const char* path) {
  const AtPath at = At(path);
  return ::unlinkat(at.dir, at.path, 0);
}

// Before any connection exists: the table of system calls is the whole process's.
void installSystemCalls() {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr || base->iVersion < 3 || base->xSetSystemCall == nullptr) return;
  (void)base->xSetSystemCall(base, "fchown", reinterpret_cast<sqlite3_syscall_ptr>(&keepOwnersFchown));
  (void)base->xSetSystemCall(base, "open", reinterpret_cast<sqlite3_syscall_ptr>(&rootOpen));
  (void)base->xSetSystemCall(base, "stat", reinterpret_cast<sqlite3_syscall_ptr>(&rootStat));
  (void)base->xSetSystemCall(base, "access", reinterpret_cast<sqlite3_syscall_ptr>(&rootAccess));
  (void)base->xSetSystemCall(base, "unlink", reinterpret_cast<sqlite3_syscall_ptr>(&rootUnlink));
}

// Process-wide settings, made before SQLite's first use (refused once SQLite
// runs: then it keeps its defaults). Without a bulk allocation at the start
// of each page cache, a connection costs a few dozen kilobytes instead of
// about a hundred (the series writers keep hundreds open); pages are then
// allocated as they are used. Without the memory statistics (nothing reads
// them), an allocation takes no lock shared by every connection of the
// process: the series writers and the storage thread allocate much while
// opening files and preparing statements, and would wait for each other.
void configureOnce() {
  static const bool done = [] {
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    installSystemCalls();
    return true;
  }();
  (void)done;
}

// The default file layer with one change: an absolute path is taken as it
// is. The default resolves symbolic links by looking up every directory of
// the path on each open (a dozen system calls for a file deep in the
// storage directory), which a file opened for every write pays each time.
// Only the journal's name comes of it: beside the file either way, since
// the files opened through this layer are never links themselves.
constexpr const char* kPlainPathVfs = "korvane-plain-path";

sqlite3_vfs* plainPathVfs() {
  static sqlite3_vfs* const vfs = []() -> sqlite3_vfs* {
    static sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr) return nullptr;
    static sqlite3_vfs plain = *base;
    plain.zName = kPlainPathVfs;
    plain.xFullPathname = [](sqlite3_vfs*, const char* path, int size, char* out) -> int {
      if (path[0] != '/') return base->xFullPathname(base, path, size, out);
      const std::size_t n = std::strlen(path);
      if (n >= static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
      std::memcpy(out, path, n + 1);
      return SQLITE_OK;
    };
    return sqlite3_vfs_register(&plain, 0) == SQLITE_OK ? &plain : nullptr;
  }();
  return vfs;
}

// ---- The lock-wait file layer ----
//
// The plain-path layer for connections with a lockWaitMs: their database
// files are the default layer's with one method changed. An exclusive lock
// refused because others read the file is waited for inside the layer with
// the pending lock held: SQLite refuses new shared locks then (in this process
// and in others), so the current readers finish and none starts. SQLite's own
// busy wait lets the pending lock go between its tries, and in a write-ahead
// file opened with locking_mode = EXCLUSIVE it asks for the exclusive lock
// straight from the shared one, refused while any reader holds the file: a
// stream of short reads, each beginning before the last ends, then keeps the
// writer out for good. The wait ends with the connection's busy wait, whose
// first call sets the thread's deadline (the first refusal returns at once).

using steadyClock = std::chrono::steady_clock;
// The end of the busy wait under way on this thread (a connection stays on
// its thread while it waits); set by lockWaitBusy, cleared once the lock is had.
thread_local steadyClock::time_point t_lockDeadline{};

int lockWaitBusy(void* ms, int count) {
  const auto now = steadyClock::now();
  if (count == 0) t_lockDeadline = now + std::chrono::milliseconds(reinterpret_cast<std::intptr_t>(ms));
  if (now >= t_lockDeadline) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

// The lock a file holds as this layer knows it, kept behind the default
// layer's file.
struct lockWaitState {
  int level = SQLITE_LOCK_NONE;
};
// The default layer's file size, rounded up for the state behind it.
int g_lockWaitBaseSize = 0;

lockWaitState* lockStateOf(sqlite3_file* f) {
  return reinterpret_cast<lockWaitState*>(reinterpret_cast<char*>(f) + g_lockWaitBaseSize);
}

// The default layer's methods with xLock, xUnlock and xTruncate replaced;
// `methods` first, so that a file's pMethods leads back to the methods it
// replaces.
struct lockWaitMethods {
  sqlite3_io_methods methods;
  const sqlite3_io_methods* base;
};

const sqlite3_io_methods* baseMethodsOf(sqlite3_file* f) {
  return reinterpret_cast<const lockWaitMethods*>(f->pMethods)->base;
}

int lockWaitLock(sqlite3_file* f, int level) {
  const sqlite3_io_methods* base = baseMethodsOf(f);
  lockWaitState* st = lockStateOf(f);
  int rc = base->xLock(f, level);
  if (rc == SQLITE_OK) {
    st->level = level;
    if (level == SQLITE_LOCK_EXCLUSIVE) t_lockDeadline = {};
    return rc;
  }
  if (level != SQLITE_LOCK_EXCLUSIVE || (rc & 0xff) != SQLITE_BUSY || steadyClock::now() >= t_lockDeadline) return rc;
  // The pending lock comes with an exclusive one asked for from a reserved
  // one; a reserved lock held elsewhere is another writer's, waited for by
  // the busy handler as usual.
  const int from = st->level;
  if (from < SQLITE_LOCK_RESERVED && base->xLock(f, SQLITE_LOCK_RESERVED) != SQLITE_OK) return rc;
  for (;;) {
    rc = base->xLock(f, SQLITE_LOCK_EXCLUSIVE);
    if (rc == SQLITE_OK) {
      st->level = SQLITE_LOCK_EXCLUSIVE;
      t_lockDeadline = {};
      return rc;
    }
    if ((rc & 0xff) != SQLITE_BUSY || steadyClock::now() >= t_lockDeadline) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Back to the shared lock the caller had; one that had the reserved lock
  // keeps the pending one, as SQLite's own wait does.
  if (from < SQLITE_LOCK_RESERVED) (void)base->xUnlock(f, SQLITE_LOCK_SHARED);
  return rc;
}

int lockWaitUnlock(sqlite3_file* f, int level) {
  const int rc = baseMethodsOf(f)->xUnlock(f, level);
  if (rc == SQLITE_OK) lockStateOf(f)->level = level;
  return rc;
}

// A checkpoint that empties the write-ahead journal cuts the file to its
// page count, which it mostly has already: the truncation of a file to its
// own size still costs the file system an inode update. It is left out.
int sameSizeTruncate(sqlite3_file* f, sqlite3_int64 size) {
  const sqlite3_io_methods* base = baseMethodsOf(f);
  sqlite3_int64 now = -1;
  if (base->xFileSize(f, &now) == SQLITE_OK && now == size) return SQLITE_OK;
  return base->xTruncate(f, size);
}

const sqlite3_io_methods* lockWaitMethodsFor(const sqlite3_io_methods* base) {
  static std::mutex mu;
  static std::vector<std::unique_ptr<lockWaitMethods>> made;
  std::lock_guard lock(mu);
  for (const auto& m : made) {
    if (m->base == base) return &m->methods;
  }
  auto m = std::make_unique<lockWaitMethods>();
  m->methods = *base;
  m->methods.xLock = lockWaitLock;
  m->methods.xUnlock = lockWaitUnlock;
  m->methods.xTruncate = sameSizeTruncate;
  m->base = base;
  made.push_back(std::move(m));
  return &made.back()->methods;
}

int lockWaitOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  sqlite3_vfs* base = plainPathVfs();
  const int rc = base->xOpen(base, name, file, flags, outFlags);
  if (rc != SQLITE_OK || file->pMethods == nullptr || (flags & SQLITE_OPEN_MAIN_DB) == 0) return rc;
  *lockStateOf(file) = lockWaitState{};
  file->pMethods = lockWaitMethodsFor(file->pMethods);
  return rc;
}

constexpr const char* kLockWaitVfs = "korvane-lock-wait";

const char* lockWaitVfs() {
  static const bool registered = [] {
    sqlite3_vfs* plain = plainPathVfs();
    if (plain == nullptr) return false;
    g_lockWaitBaseSize = (plain->szOsFile + 7) & ~7;
    static sqlite3_vfs vfs = *plain;
    vfs.szOsFile = g_lockWaitBaseSize + static_cast<int>(sizeof(lockWaitState));
    vfs.zName = kLockWaitVfs;
    vfs.xOpen = lockWaitOpen;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered ? kLockWaitVfs : nullptr;
}

// ---- The read-only file layer ----
//
// The plain-path layer for connections opened with a ReadAccess: no file is
// created (a journal that is missing stays missing, the open fails), none is
// removed, nothing is written or truncated (an attempt fails), and a shared
// index is never removed at the close. The without-journal variant shows the
// header of a write-ahead file as that of a rollback-journal one (bytes 18
// and 19, the file format versions, 2 become 1): SQLite then reads the file
// alone under a shared lock, instead of making a journal and index first.

struct readFile {
  sqlite3_file base;
  sqlite3_file* real;  // the default layer's file, right behind this one
  bool withoutJournal;
};
constexpr int kReadFileHead = static_cast<int>((sizeof(readFile) + 7) & ~std::size_t{7});

sqlite3_file* realOf(sqlite3_file* f) { return reinterpret_cast<readFile*>(f)->real; }

const sqlite3_io_methods kReadMethods = {
    3,
    [](sqlite3_file* f) -> int {
      sqlite3_file* r = realOf(f);
      return r->pMethods != nullptr ? r->pMethods->xClose(r) : SQLITE_OK;
    },
    [](sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) -> int {
      auto* rf = reinterpret_cast<readFile*>(f);
      const int rc = rf->real->pMethods->xRead(rf->real, buf, amount, offset);
      if (rf->withoutJournal && (rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ) && offset <= 18 &&
          offset + amount >= 20) {
        unsigned char* versions = static_cast<unsigned char*>(buf) + (18 - offset);
        if (versions[0] == 2) versions[0] = 1;
        if (versions[1] == 2) versions[1] = 1;
      }
      return rc;
    },
    [](sqlite3_file*, const void*, int, sqlite3_int64) -> int { return SQLITE_IOERR_WRITE; },
    [](sqlite3_file*, sqlite3_int64) -> int { return SQLITE_IOERR_TRUNCATE; },
    [](sqlite3_file*, int) -> int { return SQLITE_OK; },
    [](sqlite3_file* f, sqlite3_int64* size) -> int { return realOf(f)->pMethods->xFileSize(realOf(f), size); },
    [](sqlite3_file* f, int lock) -> int { return realOf(f)->pMethods->xLock(realOf(f), lock); },
    [](sqlite3_file* f, int lock) -> int { return realOf(f)->pMethods->xUnlock(realOf(f), lock); },
    [](sqlite3_file* f, int* out) -> int { return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out); },
    [](sqlite3_file* f, int op, void* arg) -> int { return realOf(f)->pMethods->xFileControl(realOf(f), op, arg); },
    [](sqlite3_file* f) -> int { return realOf(f)->pMethods->xSectorSize(realOf(f)); },
    [](sqlite3_file* f) -> int { return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f)); },
    [](sqlite3_file* f, int region, int size, int extend, void volatile** out) -> int {
      t_keepOwners = true;
      const int rc = realOf(f)->pMethods->xShmMap(realOf(f), region, size, extend, out);
      t_keepOwners = false;
      return rc;
    },
    [](sqlite3_file* f, int offset, int n, int flags) -> int {
      return realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags);
    },
    [](sqlite3_file* f) { realOf(f)->pMethods->xShmBarrier(realOf(f)); },
    [](sqlite3_file* f, int) -> int { return realOf(f)->pMethods->xShmUnmap(realOf(f), 0); },
    // No memory-mapped pages: every page goes through xRead.
    [](sqlite3_file*, sqlite3_int64, int, void** out) -> int {
      *out = nullptr;
      return SQLITE_OK;
    },
    [](sqlite3_file*, sqlite3_int64, void*) -> int { return SQLITE_OK; },
};

int readOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  sqlite3_vfs* base = plainPathVfs();
  auto* rf = reinterpret_cast<readFile*>(file);
  rf->base.pMethods = nullptr;
  rf->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kReadFileHead);
  rf->real->pMethods = nullptr;
  const bool mainDb = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  rf->withoutJournal = mainDb && vfs->pAppData != nullptr;
  // Temporary files (a sort's, say) are the connection's own: made as usual.
  if (mainDb || (flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) != 0) flags &= ~SQLITE_OPEN_CREATE;
  t_keepOwners = true;
  const int rc = base->xOpen(base, name, rf->real, flags, outFlags);
  t_keepOwners = false;
  if (rc != SQLITE_OK) {
    if (rf->real->pMethods != nullptr) rf->real->pMethods->xClose(rf->real);
    return rc;
  }
  rf->base.pMethods = &kReadMethods;
  return SQLITE_OK;
}

constexpr const char* kReadVfs = "korvane-read";
constexpr const char* kReadWithoutJournalVfs = "korvane-read-without-journal";

const char* readVfs(bool withoutJournal) {
  static const bool registered = [] {
    sqlite3_vfs* plain = plainPathVfs();
    if (plain == nullptr) return false;
    static sqlite3_vfs shared = *plain;
    shared.szOsFile = kReadFileHead + plain->szOsFile;
    shared.zName = kReadVfs;
    shared.pAppData = nullptr;
    shared.xOpen = readOpen;
    shared.xDelete = [](sqlite3_vfs*, const char*, int) -> int { return SQLITE_OK; };
    static sqlite3_vfs without = shared;
    without.zName = kReadWithoutJournalVfs;
    without.pAppData = &without;
    return sqlite3_vfs_register(&shared, 0) == SQLITE_OK && sqlite3_vfs_register(&without, 0) == SQLITE_OK;
  }();
  if (!registered) return nullptr;
  return withoutJournal ? kReadWithoutJournalVfs : kReadVfs;
}

}  // namespace

DirectoryScope::DirectoryScope(const std::string& directory, int fd) {
  if (fd < 0 || directory.empty() || directory.front() != '/' || directory.back() != '/') return;
  t_root = {&directory, fd};
  directory_ = &directory;
}

// Ended on another thread (its owner destroyed there), it leaves that thread's alone.
DirectoryScope::~DirectoryScope() {
  if (directory_ != nullptr && t_root.directory == directory_) t_root = {};
}

AtPath At(const char* path) {
  const lookupRoot& root = t_root;
  if (root.directory != nullptr) {
    const std::string& dir = *root.directory;
    if (std::strncmp(path, dir.data(), dir.size()) == 0 && path[dir.size()] != '\0') {
      return {root.fd, path + dir.size()};
    }
  }
  return {AT_FDCWD, path};
}

Database Database::Open(const std::string& path, SqlError* err, const OpenOptions& options) {
  configureOnce();
  *err = {};
  sqlite3* db = nullptr;
  using Read = OpenOptions::ReadAccess;
  const Read read = options.read;
  int flags = read == Read::kNone        ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
              : read == Read::kExclusive ? SQLITE_OPEN_READWRITE
                                         : SQLITE_OPEN_READONLY;
  flags |= options.oneThread ? SQLITE_OPEN_NOMUTEX : SQLITE_OPEN_FULLMUTEX;
  const char* vfs = nullptr;
  if (read != Read::kNone) {
    vfs = readVfs(read == Read::kWithoutJournal);
    if (vfs == nullptr) {
      *err = SqlError{SQLITE_CANTOPEN, "no read-only file layer"};
      return Database();
    }
  } else if (options.plainPath && options.lockWaitMs > 0) {
    vfs = lockWaitVfs();
  } else if (options.plainPath) {
    const sqlite3_vfs* plain = plainPathVfs();
    vfs = plain != nullptr ? plain->zName : nullptr;
  }
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs);
  if (rc != SQLITE_OK) {
    *err = errorOf(db, rc);
    sqlite3_close_v2(db);
    return Database();
  }
  sqlite3_extended_result_codes(db, 1);
  if (read == Read::kNone && options.lockWaitMs > 0) {
    sqlite3_busy_handler(db, lockWaitBusy, reinterpret_cast<void*>(static_cast<std::intptr_t>(options.lockWaitMs)));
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
      *err = errorOf(db, rc);
      return Database();
    }
  }
  if (options.keepJournal) opened.KeepJournal("main");
  rc = options.regexp ? register_regex_func(db) : SQLITE_OK;
  if (rc != SQLITE_OK) {
    *err = errorOf(db, rc);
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
  e.sysErrno = sysErrnoOf(db_, e.code);
  sqlite3_free(msg);
  return e;
}

Statement Database::Prepare(std::string_view sql, SqlError* err) {
  *err = {};
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    *err = errorOf(db_, rc);
    sqlite3_finalize(stmt);
    return Statement();
  }
  return Statement(stmt);
}

std::int64_t Database::Changes() const { return sqlite3_changes64(db_); }
std::int64_t Database::LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
bool Database::InTransaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }
SqlError Database::LastError() const { return errorOf(db_, sqlite3_errcode(db_)); }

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
  if (err != nullptr) *err = errorOf(sqlite3_db_handle(stmt_), rc);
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
  return errorOf(db, sqlite3_errcode(db));
}

}  // namespace dal::sqlite
