// The file layers and the system calls SQLite makes for every file (see
// sqlite_file_layers.h).
#include "dal/sqlite_file_layers.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace dal::sqlite {

namespace {
// Set while a read connection opens a file: SQLite, run by root, gives the
// journal and shared index it opens the owner of the database file, which
// is a system call per file and read for files that already have that owner.
// Per thread, not per connection: SQLite calls the system calls without one.
thread_local bool t_keepOwners = false;

// A file that has the owner already is left as it is: a change of owner,
// even to the same one, rewrites the file's inode, and a writer opening a
// file for each write opens its kept journal each time.
int KeepOwnersFchown(int fd, uid_t uid, gid_t gid) {
  if (t_keepOwners) return 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == uid && st.st_gid == gid) return 0;
  return ::fchown(fd, uid, gid);
}

// Set while a read connection maps its shared index: SQLite makes the index
// when it is missing, which a read must not (its journal is then another
// connection's to index; the read looks at the files again).
// Per thread, not per connection: SQLite calls the system calls without one.
thread_local bool t_makeNoFile = false;

// The directory this thread looks paths up from (DirectoryScope), if any.
struct lookupRoot {
  const std::string* directory = nullptr;
  int fd = -1;
};
// Per thread: the system calls SQLite makes carry no connection to find it by.
thread_local lookupRoot t_root;

int RootOpen(const char* path, int flags, int mode) {
  if (t_makeNoFile) flags &= ~O_CREAT;
  const AtPath at = At(path);
  return ::openat(at.dir, at.path, flags, mode);
}
int RootStat(const char* path, struct stat* st) {
  const AtPath at = At(path);
  return ::fstatat(at.dir, at.path, st, 0);
}
int RootAccess(const char* path, int how) {
  const AtPath at = At(path);
  return ::faccessat(at.dir, at.path, how, 0);
}
int RootUnlink(const char* path) {
  const AtPath at = At(path);
  return ::unlinkat(at.dir, at.path, 0);
}

}  // namespace

// Before any connection exists: the table of system calls is the whole process's.
void InstallSystemCalls() {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr || base->iVersion < 3 || base->xSetSystemCall == nullptr) return;
  (void)base->xSetSystemCall(base, "fchown", reinterpret_cast<sqlite3_syscall_ptr>(&KeepOwnersFchown));
  (void)base->xSetSystemCall(base, "open", reinterpret_cast<sqlite3_syscall_ptr>(&RootOpen));
  (void)base->xSetSystemCall(base, "stat", reinterpret_cast<sqlite3_syscall_ptr>(&RootStat));
  (void)base->xSetSystemCall(base, "access", reinterpret_cast<sqlite3_syscall_ptr>(&RootAccess));
  (void)base->xSetSystemCall(base, "unlink", reinterpret_cast<sqlite3_syscall_ptr>(&RootUnlink));
}

namespace {

// The default file layer with one change: an absolute path is taken as it
// is. The default resolves symbolic links by looking up every directory of
// the path on each open (a dozen system calls for a file deep in the
// storage directory), which a file opened for every write pays each time.
// Only the journal's name comes of it: beside the file either way, since
// the files opened through this layer are never links themselves.
constexpr const char* kPlainPathVfs = "korvane-plain-path";

sqlite3_vfs* PlainPathVfs() {
  // Process-wide: SQLite keeps its file layers in one registry for the process.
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

}  // namespace

const char* PlainPathLayer() {
  const sqlite3_vfs* plain = PlainPathVfs();
  return plain != nullptr ? plain->zName : nullptr;
}

namespace {

// ---- Reads of this process, by file ----
//
// How many read connections of this process hold a lock on a series file,
// by a hash of the file's path (as SQLite hands it to the layers: the same
// for a file's reads and its writer). A writer refused a lock waits past its
// bound while a read of its file holds one: such a read ends within
// moments, and none starts while the writer holds the pending lock. A slot
// that two files share only makes a writer wait for a read of the other
// file as well.
// Process-wide: in-process locks are the whole process's (SQLite shares
// them between the connections to a file).
constexpr std::size_t kReadHoldSlots = 4096;
constexpr std::size_t kNoSlot = kReadHoldSlots;
std::atomic<std::uint32_t> g_readHolds[kReadHoldSlots];

std::size_t HoldSlot(const char* name) {
  return name == nullptr ? kNoSlot : std::hash<std::string_view>{}(name) % kReadHoldSlots;
}

bool ReadHolds(std::size_t slot) {
  return slot < kReadHoldSlots && g_readHolds[slot].load(std::memory_order_acquire) > 0;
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
// first call sets the thread's deadline (the first refusal returns at once),
// unless a read of this process holds the file then: the wait goes on while
// one does (reads held past the deadline by a busy machine, not by another
// program), up to the time a read itself keeps trying.

using steadyClock = std::chrono::steady_clock;
// How long a lock held by reads of this process is waited for at most: as
// long as a read keeps trying (series_reads.cpp).
constexpr std::chrono::milliseconds kOwnReadsWait{5000};
// The end of the busy wait under way on this thread (a connection stays on
// its thread while it waits), and the end of its wait for reads of this
// process; set by LockWaitBusy, cleared once the lock is had or given up.
// Per thread: the busy handler and the lock method share no argument.
thread_local steadyClock::time_point t_lockDeadline{};
thread_local steadyClock::time_point t_ownReadsDeadline{};
// The read-hold slot of the file whose lock was last refused on this thread
// (kNoSlot when none since the busy handler last looked).
thread_local std::size_t t_refusedSlot = kNoSlot;

// Whether a lock refused on the file of slot is waited for still.
bool KeepWaiting(steadyClock::time_point now, std::size_t slot) {
  return now < t_lockDeadline || (now < t_ownReadsDeadline && ReadHolds(slot));
}

void EndWait() {
  t_lockDeadline = {};
  t_ownReadsDeadline = {};
}

}  // namespace

int LockWaitBusy(void* ms, int count) {
  const auto now = steadyClock::now();
  if (count == 0) {
    t_lockDeadline = now + std::chrono::milliseconds(reinterpret_cast<std::intptr_t>(ms));
    t_ownReadsDeadline = now + kOwnReadsWait;
  }
  // The lock refused last on this thread is the one waited for; a lock of
  // another kind (a journal's index) has no slot.
  const std::size_t slot = std::exchange(t_refusedSlot, kNoSlot);
  if (!KeepWaiting(now, slot)) {
    EndWait();
    return 0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

namespace {

// The lock a file holds as this layer knows it, kept behind the default
// layer's file.
struct lockWaitState {
  int level = SQLITE_LOCK_NONE;
  std::size_t slot = kNoSlot;  // of the file's reads (g_readHolds)
};
// The default layer's file size, rounded up for the state behind it.
// Process-wide: set once, with the registration of the layer (LockWaitLayer).
int g_lockWaitBaseSize = 0;

lockWaitState* LockStateOf(sqlite3_file* f) {
  return reinterpret_cast<lockWaitState*>(reinterpret_cast<char*>(f) + g_lockWaitBaseSize);
}

// The default layer's methods with xLock, xUnlock and xTruncate replaced;
// `methods` first, so that a file's pMethods leads back to the methods it
// replaces.
struct lockWaitMethods {
  sqlite3_io_methods methods;
  const sqlite3_io_methods* base;
};

const sqlite3_io_methods* BaseMethodsOf(sqlite3_file* f) {
  return reinterpret_cast<const lockWaitMethods*>(f->pMethods)->base;
}

int LockWaitLock(sqlite3_file* f, int level) {
  const sqlite3_io_methods* base = BaseMethodsOf(f);
  lockWaitState* st = LockStateOf(f);
  // A read of this process that held the file as the lock was asked for
  // may have let it go between the refusal and the look at the reads: the
  // lock is asked for again then, before the wait ends.
  bool readBefore = ReadHolds(st->slot);
  int rc = base->xLock(f, level);
  if (rc == SQLITE_OK) {
    st->level = level;
    if (level == SQLITE_LOCK_EXCLUSIVE) EndWait();
    return rc;
  }
  if ((rc & 0xff) == SQLITE_BUSY) t_refusedSlot = st->slot;
  auto waitOn = [&] {
    const auto now = steadyClock::now();
    return KeepWaiting(now, st->slot) || (readBefore && now < t_ownReadsDeadline);
  };
  if (level != SQLITE_LOCK_EXCLUSIVE || (rc & 0xff) != SQLITE_BUSY || !waitOn()) return rc;
  // The pending lock comes with an exclusive one asked for from a reserved
  // one; a reserved lock held elsewhere is another writer's, waited for by
  // the busy handler as usual.
  const int from = st->level;
  if (from < SQLITE_LOCK_RESERVED && base->xLock(f, SQLITE_LOCK_RESERVED) != SQLITE_OK) return rc;
  for (;;) {
    readBefore = ReadHolds(st->slot);
    rc = base->xLock(f, SQLITE_LOCK_EXCLUSIVE);
    if (rc == SQLITE_OK) {
      st->level = SQLITE_LOCK_EXCLUSIVE;
      EndWait();
      return rc;
    }
    if ((rc & 0xff) != SQLITE_BUSY || !waitOn()) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Back to the shared lock the caller had; one that had the reserved lock
  // keeps the pending one, as SQLite's own wait does.
  if (from < SQLITE_LOCK_RESERVED) (void)base->xUnlock(f, SQLITE_LOCK_SHARED);
  return rc;
}

int LockWaitUnlock(sqlite3_file* f, int level) {
  const int rc = BaseMethodsOf(f)->xUnlock(f, level);
  if (rc == SQLITE_OK) LockStateOf(f)->level = level;
  return rc;
}

// A checkpoint that empties the write-ahead journal cuts the file to its
// page count, which it mostly has already: the truncation of a file to its
// own size still costs the file system an inode update. It is left out.
int SameSizeTruncate(sqlite3_file* f, sqlite3_int64 size) {
  const sqlite3_io_methods* base = BaseMethodsOf(f);
  sqlite3_int64 now = -1;
  if (base->xFileSize(f, &now) == SQLITE_OK && now == size) return SQLITE_OK;
  return base->xTruncate(f, size);
}

const sqlite3_io_methods* LockWaitMethodsFor(const sqlite3_io_methods* base) {
  // Process-wide: a file's methods must outlive it, and each base's are the process's.
  static std::mutex mu;
  static std::vector<std::unique_ptr<lockWaitMethods>> made;
  std::lock_guard lock(mu);
  for (const auto& m : made) {
    if (m->base == base) return &m->methods;
  }
  auto m = std::make_unique<lockWaitMethods>();
  m->methods = *base;
  m->methods.xLock = LockWaitLock;
  m->methods.xUnlock = LockWaitUnlock;
  m->methods.xTruncate = SameSizeTruncate;
  m->base = base;
  made.push_back(std::move(m));
  return &made.back()->methods;
}

int LockWaitOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  sqlite3_vfs* base = PlainPathVfs();
  const int rc = base->xOpen(base, name, file, flags, outFlags);
  if (rc != SQLITE_OK || file->pMethods == nullptr || (flags & SQLITE_OPEN_MAIN_DB) == 0) return rc;
  *LockStateOf(file) = lockWaitState{SQLITE_LOCK_NONE, HoldSlot(name)};
  file->pMethods = LockWaitMethodsFor(file->pMethods);
  return rc;
}

constexpr const char* kLockWaitVfs = "korvane-lock-wait";

}  // namespace

const char* LockWaitLayer() {
  // Process-wide: SQLite keeps its file layers in one registry for the process.
  static const bool registered = [] {
    sqlite3_vfs* plain = PlainPathVfs();
    if (plain == nullptr) return false;
    g_lockWaitBaseSize = (plain->szOsFile + 7) & ~7;
    static sqlite3_vfs vfs = *plain;
    vfs.szOsFile = g_lockWaitBaseSize + static_cast<int>(sizeof(lockWaitState));
    vfs.zName = kLockWaitVfs;
    vfs.xOpen = LockWaitOpen;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered ? kLockWaitVfs : nullptr;
}

namespace {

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
  std::size_t slot;  // of a database file's reads (g_readHolds); kNoSlot for its journal
  int level;         // the lock it holds

  // Counts the file's reads that hold a lock as the lock changes.
  void Holds(int to) {
    if (slot < kReadHoldSlots && (level == SQLITE_LOCK_NONE) != (to == SQLITE_LOCK_NONE)) {
      if (to != SQLITE_LOCK_NONE) {
        g_readHolds[slot].fetch_add(1, std::memory_order_acq_rel);
      } else {
        g_readHolds[slot].fetch_sub(1, std::memory_order_acq_rel);
      }
    }
    level = to;
  }
};
constexpr int kReadFileHead = static_cast<int>((sizeof(readFile) + 7) & ~std::size_t{7});

sqlite3_file* RealOf(sqlite3_file* f) { return reinterpret_cast<readFile*>(f)->real; }

const sqlite3_io_methods kReadMethods = {
    3,
    [](sqlite3_file* f) -> int {
      sqlite3_file* r = RealOf(f);
      const int rc = r->pMethods != nullptr ? r->pMethods->xClose(r) : SQLITE_OK;
      reinterpret_cast<readFile*>(f)->Holds(SQLITE_LOCK_NONE);  // the close lets every lock go
      return rc;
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
    [](sqlite3_file* f, sqlite3_int64* size) -> int { return RealOf(f)->pMethods->xFileSize(RealOf(f), size); },
    [](sqlite3_file* f, int lock) -> int {
      const int rc = RealOf(f)->pMethods->xLock(RealOf(f), lock);
      if (rc == SQLITE_OK) reinterpret_cast<readFile*>(f)->Holds(lock);
      return rc;
    },
    [](sqlite3_file* f, int lock) -> int {
      const int rc = RealOf(f)->pMethods->xUnlock(RealOf(f), lock);
      if (rc == SQLITE_OK) reinterpret_cast<readFile*>(f)->Holds(lock);
      return rc;
    },
    [](sqlite3_file* f, int* out) -> int { return RealOf(f)->pMethods->xCheckReservedLock(RealOf(f), out); },
    [](sqlite3_file* f, int op, void* arg) -> int { return RealOf(f)->pMethods->xFileControl(RealOf(f), op, arg); },
    [](sqlite3_file* f) -> int { return RealOf(f)->pMethods->xSectorSize(RealOf(f)); },
    [](sqlite3_file* f) -> int { return RealOf(f)->pMethods->xDeviceCharacteristics(RealOf(f)); },
    [](sqlite3_file* f, int region, int size, int extend, void volatile** out) -> int {
      t_keepOwners = true;
      t_makeNoFile = true;
      const int rc = RealOf(f)->pMethods->xShmMap(RealOf(f), region, size, extend, out);
      t_makeNoFile = false;
      t_keepOwners = false;
      return rc;
    },
    [](sqlite3_file* f, int offset, int n, int flags) -> int {
      return RealOf(f)->pMethods->xShmLock(RealOf(f), offset, n, flags);
    },
    [](sqlite3_file* f) { RealOf(f)->pMethods->xShmBarrier(RealOf(f)); },
    [](sqlite3_file* f, int) -> int { return RealOf(f)->pMethods->xShmUnmap(RealOf(f), 0); },
    // No memory-mapped pages: every page goes through xRead.
    [](sqlite3_file*, sqlite3_int64, int, void** out) -> int {
      *out = nullptr;
      return SQLITE_OK;
    },
    [](sqlite3_file*, sqlite3_int64, void*) -> int { return SQLITE_OK; },
};

int ReadOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  sqlite3_vfs* base = PlainPathVfs();
  auto* rf = reinterpret_cast<readFile*>(file);
  rf->base.pMethods = nullptr;
  rf->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kReadFileHead);
  rf->real->pMethods = nullptr;
  const bool mainDb = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  rf->withoutJournal = mainDb && vfs->pAppData != nullptr;
  rf->slot = mainDb ? HoldSlot(name) : kNoSlot;
  rf->level = SQLITE_LOCK_NONE;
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

}  // namespace

const char* ReadLayer(bool withoutJournal) {
  // Process-wide: SQLite keeps its file layers in one registry for the process.
  static const bool registered = [] {
    sqlite3_vfs* plain = PlainPathVfs();
    if (plain == nullptr) return false;
    static sqlite3_vfs shared = *plain;
    shared.szOsFile = kReadFileHead + plain->szOsFile;
    shared.zName = kReadVfs;
    shared.pAppData = nullptr;
    shared.xOpen = ReadOpen;
    shared.xDelete = [](sqlite3_vfs*, const char*, int) -> int { return SQLITE_OK; };
    static sqlite3_vfs without = shared;
    without.zName = kReadWithoutJournalVfs;
    without.pAppData = &without;
    return sqlite3_vfs_register(&shared, 0) == SQLITE_OK && sqlite3_vfs_register(&without, 0) == SQLITE_OK;
  }();
  if (!registered) return nullptr;
  return withoutJournal ? kReadWithoutJournalVfs : kReadVfs;
}

unsigned ReadsHolding(const std::string& path) {
  return g_readHolds[HoldSlot(path.c_str())].load(std::memory_order_acquire);
}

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

}  // namespace dal::sqlite
