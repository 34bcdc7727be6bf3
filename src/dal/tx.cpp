/*
 * Implements Tx with Database::Exec. Begin issues BEGIN, or a SAVEPOINT named nested_tx when the
 * connection nests and a transaction is already open, and Commit and Rollback issue the matching
 * end. Commit clears db_ only on success, so the destructor rolls back a transaction whose commit
 * failed. beginTx and endTx add log lines and ErrDatabase.
 */
#include "dal/tx.h"

#include "util/log.h"

namespace dal {

namespace {
// Rolling back to a savepoint keeps it open, so the RELEASE that follows removes it and the
// enclosing transaction goes on.
constexpr const char* kRollbackNested = "ROLLBACK TO nested_tx; RELEASE nested_tx";
}  // namespace

Tx::~Tx() {
  if (db_ != nullptr && db_->InTransaction()) db_->Exec(nested_ ? kRollbackNested : "ROLLBACK");
}

std::optional<Tx> Tx::Begin(sqlite::Database& db, sqlite::SqlError* err) {
  const bool nested = db.NestTransactions() && db.InTransaction();
  *err = db.Exec(nested ? "SAVEPOINT nested_tx" : "BEGIN");
  if (*err) return std::nullopt;
  return Tx(&db, nested);
}

sqlite::SqlError Tx::Commit() {
  sqlite::SqlError err = db_->Exec(nested_ ? "RELEASE nested_tx" : "COMMIT");
  // A failed COMMIT may leave the transaction open (SQLITE_BUSY); the
  // destructor then rolls it back.
  if (!err) db_ = nullptr;
  return err;
}

sqlite::SqlError Tx::Rollback() {
  sqlite::SqlError err = db_->Exec(nested_ ? kRollbackNested : "ROLLBACK");
  db_ = nullptr;
  return err;
}

std::optional<Tx> beginTx(sqlite::Database& db, std::string_view name) {
  sqlite::SqlError err;
  std::optional<Tx> tx = Tx::Begin(db, &err);
  if (!tx) util::Logf("{}: unable to create transaction: {}", name, err);
  return tx;
}

util::Error endTx(Tx& tx, bool commit, std::string_view name) {
  if (commit) {
    if (sqlite::SqlError err = tx.Commit()) {
      util::Logf("{}: commit failed: {}", name, err);
      return ErrDatabase;
    }
    return {};
  }
  if (sqlite::SqlError err = tx.Rollback()) {
    util::Logf("{}: rollback failed: {}", name, err);
    return ErrDatabase;
  }
  util::Logf("{}: transaction rolled back", name);
  return {};
}

}  // namespace dal
