// dal::sqlite: the thin RAII layer over the SQLite C API that every storage
// file uses: Database (one connection, the `regexp` function registered on it),
// Statement (prepared once, bound, stepped, reset after each use) and SqlError
// (the driver's result code and message).
//
// A Database and its Statements belong to the one thread that owns the store
// (storage thread, alert-history thread or time-series worker); none of these
// objects may be shared between threads.
//
// A connection opens its file through SQLite's default file layer unless its
// OpenOptions ask for one of the series files' layers (sqlite_file_layers.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

struct sqlite3;
struct sqlite3_stmt;

namespace dal::sqlite {

// The outcome of one driver call: code 0 (SQLITE_OK) is no error. `code` is
// the extended result code (for example SQLITE_CONSTRAINT_UNIQUE).
struct SqlError {
  int code = 0;
  std::string message;
  // The system's error number behind a failed file operation (ENOSPC for a
  // full disk, say), when the driver reports one; 0 otherwise.
  int sysErrno = 0;

  explicit operator bool() const { return code != 0; }
  int PrimaryCode() const { return code & 0xff; }
};

class Statement;

// How a connection is opened; the defaults suit every connection but a
// series writer's.
struct OpenOptions {
  // The connection is used by one thread at a time: SQLite takes none of its
  // own locks around its calls (serialised mode otherwise).
  bool oneThread = false;
  // path is absolute and names the file itself, not a symbolic link: SQLite
  // opens it as given instead of resolving every directory of it.
  bool plainPath = false;
  // The write-ahead journal stays on disk when the connection closes (emptied
  // once its pages are in the file, see PRAGMA journal_size_limit): a file
  // opened for one write at a time then does not create and remove it each
  // time. The owner removes it when done with the file.
  bool keepJournal = false;
  // The `regexp` function.
  bool regexp = true;
  // When above 0 (with plainPath): the busy wait, in milliseconds, of a
  // connection that writes files others read. Its exclusive lock is waited
  // for with the pending lock held, which lets no new reader in while the
  // current ones finish; SQLite's own waits let go of it between tries, so
  // a stream of short reads, each starting before the last ends, would keep
  // the writer out for good.
  int lockWaitMs = 0;
  // With ReadAccess kNone: a missing file is created. Off: the file must be
  // there, and the open fails, making nothing, when it is not (a copy that
  // may have been removed again since it was made).
  bool create = true;
  // Opened to read a write-ahead file without ever changing what is on disk
  // (ReadAccess); kNone: read-write, created when missing (unless create is off).
  enum class ReadAccess {
    kNone,
    // Read only, through the journal and shared index beside the file, which
    // must both exist (neither is created).
    kShared,
    // Read only, as if the file had no write-ahead journal: for a file whose
    // journal is absent or empty (the file alone then holds every commit).
    kWithoutJournal,
    // Opened read-write but refusing every write, locked exclusively while it
    // reads, the journal's index built in its own memory: for a journal
    // without shared index (left by a writer that was killed).
    kExclusive,
  };
  ReadAccess read = ReadAccess::kNone;
};

// A connection opened with a ReadAccess goes through a file layer
// (sqlite_file_layers.h) that creates
// no file, removes none, writes nothing (a write fails), leaves file owners as
// they are, and does not checkpoint the journal when it is the last to close.
// Its reads wait for a writer's lock briefly (its busy wait is short): the
// caller tries again on SQLITE_BUSY, after looking at the files anew.
inline constexpr int kReadBusyTimeoutMs = 100;

// One connection, opened read-write and created when missing, in serialised
// threading mode, with a busy wait of 5000 ms and the `regexp` function
// (unless OpenOptions say otherwise).
class Database {
 public:
  Database() = default;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens path. On failure *err holds the driver's error and the Database is closed.
  static Database Open(const std::string& path, SqlError* err, const OpenOptions& options = {});

  bool IsOpen() const { return db_ != nullptr; }
  void Close();

  // Runs one or more statements separated by ";", without results.
  SqlError Exec(std::string_view script);
  // Prepares one statement; on failure the Statement is empty and *err set.
  Statement Prepare(std::string_view sql, SqlError* err);

  // The write-ahead journal of the database attached as schema ("main": the
  // connection's own file) stays when it is closed, as OpenOptions::keepJournal.
  void KeepJournal(const char* schema);

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t Changes() const;
  std::int64_t LastInsertRowid() const;
  // Whether a transaction is open on the connection.
  bool InTransaction() const;
  // While set, a transaction begun inside an open one (Tx) is a savepoint of
  // it instead of a failing BEGIN: set by the owner of a batch transaction.
  void SetNestTransactions(bool on) { nestTx_ = on; }
  bool NestTransactions() const { return nestTx_; }

  // The connection's current error as an SqlError (code and message).
  SqlError LastError() const;

  // Called, on the connection's thread, for every row a statement inserts
  // (op kRowInsert), updates (kRowUpdate) or deletes (kRowDelete) in a rowid
  // table, also for rows changed by foreign-key actions; nullptr removes it.
  enum RowOp { kRowInsert, kRowUpdate, kRowDelete };
  using RowHook = void (*)(void* ctx, RowOp op, std::string_view table, std::int64_t rowid);
  void SetRowHook(RowHook hook, void* ctx);
  // Called when a transaction is rolled back (not for ROLLBACK TO a savepoint).
  using RollbackHook = void (*)(void* ctx);
  void SetRollbackHook(RollbackHook hook, void* ctx);

  // Called after each commit into the write-ahead journal, with the number
  // of frames it holds; it takes the place of SQLite's own automatic
  // checkpoint (wal_autocheckpoint), which the hook then runs itself.
  using WalHook = std::function<void(Database& db, int frames)>;
  void SetWalHook(WalHook hook);
  // A passive checkpoint of schema's write-ahead journal: the frames copied
  // into the database file (*backfilled) of those it holds (*frames).
  SqlError Checkpoint(const char* schema, int* frames, int* backfilled);

  sqlite3* Raw() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  bool nestTx_ = false;
  // Where the row hook's C callback finds it; heap-held so a moved Database keeps it.
  struct hooks;
  std::shared_ptr<hooks> hooks_;
};

// The storage classes of a column value, as the driver numbers them.
enum ColumnKind { kInteger = 1, kFloat = 2, kText = 3, kBlob = 4, kNull = 5 };

// What Step found.
enum class StepResult { kRow, kDone, kError };

// A prepared statement. Parameters are numbered from 1, columns from 0. After
// every use the caller resets it (Reset, or a Statement::Use scope), so the
// statement holds no read lock and keeps no bound values between uses.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  bool IsPrepared() const { return stmt_ != nullptr; }
  std::string_view Sql() const;

  // Bind calls fail only through misuse (wrong index); the error surfaces at Step.
  Statement& Bind(int index, std::int64_t v);
  Statement& Bind(int index, std::uint64_t v) { return Bind(index, static_cast<std::int64_t>(v)); }
  Statement& Bind(int index, int v) { return Bind(index, static_cast<std::int64_t>(v)); }
  Statement& Bind(int index, unsigned v) { return Bind(index, static_cast<std::int64_t>(v)); }
  Statement& Bind(int index, bool v) { return Bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
  Statement& Bind(int index, double v);
  Statement& Bind(int index, std::string_view v);
  Statement& Bind(int index, const std::string& v) { return Bind(index, std::string_view(v)); }
  Statement& Bind(int index, const char* v) { return Bind(index, std::string_view(v)); }

  // Binds every argument in order, from parameter 1.
  template <typename... Args>
  Statement& BindAll(const Args&... args) {
    int i = 0;
    (Bind(++i, args), ...);
    return *this;
  }

  // Advances to the next row; on kError, *err (when given) holds the error.
  StepResult Step(SqlError* err = nullptr);
  // Runs a statement that returns no rows to its end.
  SqlError Run();

  std::int64_t ColumnInt64(int col) const;
  std::uint64_t ColumnUint64(int col) const { return static_cast<std::uint64_t>(ColumnInt64(col)); }
  double ColumnDouble(int col) const;
  std::string ColumnText(int col) const;
  bool ColumnIsNull(int col) const;
  // The storage class of the column's value in the current row (a ColumnKind).
  int ColumnType(int col) const;

  // Resets for the next use and clears the bound values.
  void Reset();

  // A scope that resets the statement when it ends: `auto use = stmt.Use();`.
  class [[nodiscard]] UseScope {
   public:
    explicit UseScope(Statement* s) : s_(s) {}
    UseScope(const UseScope&) = delete;
    UseScope& operator=(const UseScope&) = delete;
    ~UseScope() {
      if (s_ != nullptr) s_->Reset();
    }

   private:
    Statement* s_;
  };
  UseScope Use() { return UseScope(this); }

  // The error of the connection that owns the statement.
  SqlError LastError() const;

 private:
  friend class Database;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace dal::sqlite

// Log lines print a driver error as its message: "UNIQUE constraint failed: dash.name".
template <>
struct fmt::formatter<dal::sqlite::SqlError> : fmt::formatter<std::string_view> {
  auto format(const dal::sqlite::SqlError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.code == 0 ? std::string_view("<nil>") : std::string_view(e.message),
                                                    ctx);
  }
};
