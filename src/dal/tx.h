// Transactions on a storage database, and the frame of a changing operation.
//
// Every main-database operation that changes rows opens one transaction named
// after itself (beginTx), runs its steps and ends it (endTx), committing only
// when every step succeeded. A Tx that is destroyed while still open is
// rolled back without a log line (only on paths that already failed).
// Begun while a batch transaction is open on the connection (the storage
// thread runs queued samples inside one, Database::SetNestTransactions), a Tx
// is a savepoint within it: its commit releases the savepoint, its rollback undoes
// only its own steps.
// Used on the thread that owns the database (the storage thread for main.db).
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "dal/errors.h"
#include "dal/sqlite.h"

namespace dal {

// An open transaction. Statement wrappers take a Tx& to show that they run
// inside one: in SQLite a transaction covers every statement of its connection.
class Tx {
 public:
  Tx(Tx&& other) noexcept : db_(std::exchange(other.db_, nullptr)), nested_(other.nested_) {}
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  sqlite::Database& Db() { return *db_; }
  bool Open() const { return db_ != nullptr; }

  // Raw begin, commit and rollback, for callers with log lines of their own.
  static std::optional<Tx> Begin(sqlite::Database& db, sqlite::SqlError* err);
  sqlite::SqlError Commit();
  sqlite::SqlError Rollback();

 private:
  Tx(sqlite::Database* db, bool nested) : db_(db), nested_(nested) {}
  sqlite::Database* db_;
  bool nested_;  // a savepoint inside an enclosing transaction
};

// Begins a transaction; on failure logs "<name>: unable to create transaction: <error>"
// and returns none (the caller then returns ErrDatabase).
std::optional<Tx> beginTx(sqlite::Database& db, std::string_view name);

// Commits (commit true) or rolls back. Failures log "<name>: commit failed: <error>"
// or "<name>: rollback failed: <error>" and give ErrDatabase; a rollback that
// succeeds logs "<name>: transaction rolled back".
util::Error endTx(Tx& tx, bool commit, std::string_view name);

// A changing operation's frame: begins the transaction named name, runs
// steps(tx) (which stops at its first failing step and returns that error),
// and ends the transaction with commit exactly when steps returned no error.
// Returns ErrDatabase when the transaction cannot begin or end, otherwise the
// steps' error.
template <typename Steps>
util::Error RunInTx(sqlite::Database& db, std::string_view name, Steps&& steps) {
  std::optional<Tx> tx = beginTx(db, name);
  if (!tx) return ErrDatabase;
  util::Error err = steps(*tx);
  if (endTx(*tx, !err, name)) return ErrDatabase;
  return err;
}

}  // namespace dal
