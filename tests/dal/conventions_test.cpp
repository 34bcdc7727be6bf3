// The shared storage routines: id list texts, shell patterns, constraint
// codes, the row loop of list readers and the transaction frame of changing
// operations.
#include "dal/conventions.h"

#include <gtest/gtest.h>

#include "dal/store_ops.h"
#include "dal/tx.h"
#include "storage_fixture.h"

namespace dal {
namespace {

using dal::testing::ExecOrFail;
using dal::testing::LogCapture;
using dal::testing::OpenRaw;
using dal::testing::QueryTexts;
using dal::testing::TempDir;
using Ids = std::vector<std::uint64_t>;

// csvUint64 joins the ids in the order given, with no sorting, so {3, 10, 7} stays "3,10,7". An
// empty list gives empty text, and the largest uint64 is written out in full.
TEST(IdListText, Writes) {
  EXPECT_EQ(csvUint64({3, 10, 7}), "3,10,7");
  EXPECT_EQ(csvUint64({}), "");
  EXPECT_EQ(csvUint64({18446744073709551615ull}), "18446744073709551615");
}

// Leading zeros are accepted ("007" reads as 7), and so is the full uint64 range up to its
// maximum.
TEST(IdListText, ReadsPlainDecimalLists) {
  struct Case {
    const char* text;
    Ids want;
  } cases[] = {
      {"3,10,7", {3, 10, 7}},
      {"007", {7}},
      {"0", {0}},
      {"18446744073709551615", {18446744073709551615ull}},
  };
  for (const auto& c : cases) {
    auto got = uncsvUint64(c.text);
    // ASSERT ends the loop on a refused text before the empty optional is dereferenced.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// A text is refused as a whole unless it is purely comma-separated unsigned decimals. That covers
// empty text, empty fields, spaces, signs, hex, one past the uint64 maximum, fractions and
// letters.
TEST(IdListText, RefusesAnythingElse) {
  for (const char* text : {"", "1,,2", "1,", ",1", "1, 2", " 1", "-1", "+1", "0x10", "18446744073709551616", "1.5",
                           "a"}) {
    EXPECT_FALSE(uncsvUint64(text).has_value()) << "[" << text << "]";
  }
}

// ? becomes _ and * becomes %. A literal _, % or ~ gets a ~ in front so LIKE matches it as itself.
// For example "db_?" gives "db~__": the escaped underscore, then the translated ?. Brackets pass
// through unchanged.
TEST(ShellPattern, TranslatesToLikeWithTildeEscape) {
  struct Case {
    std::string pattern;
    std::string want;
  } cases[] = {
      {"db_?", "db~__"},
      {"100%", "100~%"},
      {"~", "~~"},
      {"*", "%"},
      {"web*", "web%"},
      {"[ab]", "[ab]"},
      {"h\xc3\xa9?", "h\xc3\xa9_"},             // UTF-8 kept whole
      {"a\xff*", "a\xef\xbf\xbd%"},             // invalid byte -> U+FFFD
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},  // truncated sequence, one per byte
  };
  for (const auto& c : cases) EXPECT_EQ(makeShellRx(c.pattern), c.want) << c.pattern;
}

// The query has to declare ESCAPE '~' to agree with the translation. With no leading %, a pattern
// must match the whole name, so "WEB*" finds web1 but not myweb2.
TEST(ShellPattern, MatchesAsciiCaseInsensitivelyAndWholeName) {
  TempDir dir;
  sqlite::Database db = OpenRaw(dir.File("t.db"));
  ExecOrFail(db, "CREATE TABLE s (name TEXT); INSERT INTO s VALUES ('web1'), ('myweb2'), ('db_1'), ('dbx1')");
  auto match = [&](const std::string& shell) {
    sqlite::SqlError err;
    sqlite::Statement st = db.Prepare("SELECT name FROM s WHERE name LIKE ? ESCAPE '~' ORDER BY name", &err);
    st.BindAll(makeShellRx(shell));
    std::vector<std::string> out;
    while (st.Step(&err) == sqlite::StepResult::kRow) out.push_back(st.ColumnText(0));
    return out;
  };
  EXPECT_EQ(match("WEB*"), std::vector<std::string>{"web1"});
  // "db_?" matches only the literal underscore, so dbx1 is left out.
  EXPECT_EQ(match("db_?"), std::vector<std::string>{"db_1"});
  EXPECT_EQ(match("db??"), (std::vector<std::string>{"db_1", "dbx1"}));
}

TEST(ConstraintCodes, MapUniquePrimaryKeyAndForeignKey) {
  TempDir dir;
  sqlite::Database db = OpenRaw(dir.File("t.db"));
  ExecOrFail(db, "PRAGMA foreign_keys=ON; CREATE TABLE p (k TEXT PRIMARY KEY, u TEXT UNIQUE);"
                 "CREATE TABLE c (k TEXT REFERENCES p (k)); INSERT INTO p VALUES ('a', 'x')");
  sqlite::SqlError pk = db.Exec("INSERT INTO p VALUES ('a', 'y')");
  sqlite::SqlError uq = db.Exec("INSERT INTO p VALUES ('b', 'x')");
  sqlite::SqlError fk = db.Exec("INSERT INTO c VALUES ('zz')");
  // A primary-key clash and a UNIQUE-column clash are told apart, although both are uniqueness
  // failures in SQLite.
  EXPECT_TRUE(isPrimaryKeyViolation(pk));
  EXPECT_FALSE(isUniqueConstraintViolation(pk));
  EXPECT_TRUE(isUniqueConstraintViolation(uq));
  EXPECT_FALSE(isPrimaryKeyViolation(uq));
  EXPECT_TRUE(isForeignKeyViolation(fk));
  EXPECT_FALSE(isForeignKeyViolation(sqlite::SqlError{}));
}

// The row loop every list reader of main.db runs: what it reads, and which
// line it logs for each way a read can end.
TEST(RowLoop, ReadsEveryRowOrLogsWhereItFailed) {
  TempDir dir;
  sqlite::Database db = OpenRaw(dir.File("t.db"));
  // abs() of the smallest integer fails with "integer overflow" on the row that computes it.
  const std::string failAt =
      "SELECT CASE WHEN column1 < ? THEN column1 ELSE abs(-9223372036854775807 - 1) END FROM (VALUES (1), (2), (3))";
  // The first prefix is used when the first step fails (the query itself), the second when a later
  // step fails (the iteration).
  const ops::RowsLog log{"stmtX: arg [a]: ", "stmtX: iter: arg [a]: "};
  // failRow is bound to the ?, so rows below it pass and the row equal to it overflows. With
  // failRow 3, rows 1 and 2 are read and row 3 fails with the iteration line. With failRow 1, no
  // row is read and the query line is logged.
  struct Case {
    const char* name;
    int failRow;  // the row whose step fails; 4 for none
    int stopRow;  // the row whose callback stops the read; 0 for none
    util::Error want;
    std::vector<std::string> wantRows;
    const char* wantLine;
  } cases[] = {
      {"every row", 4, 0, {}, {"1", "2", "3"}, nullptr},
      {"query fails", 1, 0, ErrDatabase, {}, "stmtX: arg [a]: integer overflow"},
      {"iteration fails", 3, 0, ErrDatabase, {"1", "2"}, "stmtX: iter: arg [a]: integer overflow"},
      {"callback stops", 4, 2, ErrNotFound, {"1", "2"}, nullptr},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    sqlite::SqlError err;
    // Each case prepares its own statement, so no step state carries over from an earlier failure.
    sqlite::Statement s = db.Prepare(failAt, &err);
    ASSERT_FALSE(err) << err.message;
    auto use = s.Use();
    s.BindAll(c.failRow);
    std::vector<std::string> rows;
    util::Error got = ops::ReadRows(s, log, [&]() -> util::Error {
      rows.push_back(s.ColumnText(0));
      // A non-empty error from the callback stops the read and is returned as it stands, with no
      // log line.
      return static_cast<int>(rows.size()) == c.stopRow ? ErrNotFound : util::Error();
    });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(rows, c.wantRows) << c.name;
    if (c.wantLine != nullptr) {
      EXPECT_EQ(logs.Lines(), std::vector<std::string>{c.wantLine}) << c.name;
    } else {
      EXPECT_TRUE(logs.Lines().empty()) << c.name;
    }
  }
}

TEST(RowLoop, CallbacksWithoutResultReadToTheEnd) {
  TempDir dir;
  sqlite::Database db = OpenRaw(dir.File("t.db"));
  sqlite::SqlError err;
  sqlite::Statement s = db.Prepare("SELECT 7 UNION ALL SELECT 8", &err);
  auto use = s.Use();
  std::vector<std::uint64_t> ids;
  // A callback that returns nothing cannot stop the read, so every row is read and ReadRows
  // returns an empty error.
  EXPECT_FALSE(ops::ReadRows(s, ops::RowsLog::Named("stmtY"), [&] { ids.push_back(s.ColumnUint64(0)); }));
  EXPECT_EQ(ids, (Ids{7, 8}));
}

// The single-row read: the row, no row, or the driver's error for the caller to log.
TEST(RowLoop, SingleRowReadsTellRowNoRowAndFailure) {
  TempDir dir;
  sqlite::Database db = OpenRaw(dir.File("t.db"));
  ExecOrFail(db, "CREATE TABLE t (k INTEGER, v TEXT); INSERT INTO t VALUES (1, 'one')");
  sqlite::SqlError err;
  sqlite::Statement s = db.Prepare("SELECT v, abs(k * ?) FROM t WHERE k=?", &err);
  ASSERT_FALSE(err) << err.message;
  struct Case {
    std::int64_t factor, key;
    util::Error want;
    std::string wantText;
  } cases[] = {
      {1, 1, {}, "one"},
      {1, 2, ErrNotFound, ""},
      {-9223372036854775807 - 1, 1, ErrDatabase, ""},  // abs() overflows: the query fails
  };
  for (const Case& c : cases) {
    sqlite::SqlError stepErr;
    std::string text;
    // The trailing arguments bind to the placeholders in order: factor, then key. The callback
    // runs only when a row comes back, so text stays empty otherwise.
    EXPECT_EQ(ops::ReadRow(s, &stepErr, [&] { text = s.ColumnText(0); }, c.factor, c.key), c.want) << c.key;
    EXPECT_EQ(text, c.wantText) << c.key;
    // stepErr is filled only on a driver failure; a missing row gives ErrNotFound with stepErr
    // empty.
    EXPECT_EQ(static_cast<bool>(stepErr), c.want == ErrDatabase) << c.key;
  }
}

class TxFrameTest : public ::testing::Test {
 protected:
  void SetUp() override { ExecOrFail(db_, "CREATE TABLE t (v INTEGER)"); }
  // The Tx argument is ignored and the insert goes through db_ directly. It still lands inside the
  // frame's transaction because the frame runs on the same connection, as the rollback test shows.
  util::Error insert(Tx&, int v) {
    return db_.Exec("INSERT INTO t VALUES (" + std::to_string(v) + ")") ? ErrDatabase : util::Error();
  }
  std::vector<std::string> rows() { return QueryTexts(db_, "SELECT v FROM t ORDER BY v"); }

  // dir_ is declared before db_ so that the directory exists when db_'s initializer opens its
  // file.
  TempDir dir_;
  sqlite::Database db_ = OpenRaw(dir_.File("t.db"));
  LogCapture log_;
};

TEST_F(TxFrameTest, CommitsWhenEveryStepSucceeds) {
  util::Error err = RunInTx(db_, "AddTwo", [&](Tx& tx) -> util::Error {
    if (util::Error e = insert(tx, 1)) return e;
    return insert(tx, 2);
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(rows(), (std::vector<std::string>{"1", "2"}));
  // A committed operation logs nothing under its name.
  EXPECT_FALSE(log_.HasPrefix("AddTwo"));
}

TEST_F(TxFrameTest, FailedSecondStepRollsBackAndReturnsItsError) {
  util::Error err = RunInTx(db_, "AddTwo", [&](Tx& tx) -> util::Error {
    if (util::Error e = insert(tx, 1)) return e;
    util::Logf("stmtSecond: source [x] not found");
    return ErrNotFound;
  });
  EXPECT_EQ(err, ErrNotFound);
  EXPECT_TRUE(rows().empty());
  // The frame logs one rollback line, after the body's own line, and the first insert is undone.
  EXPECT_EQ(log_.Only({"stmtSecond: source [x] not found", "AddTwo: transaction rolled back"}),
            (std::vector<std::string>{"stmtSecond: source [x] not found", "AddTwo: transaction rolled back"}));
}

TEST_F(TxFrameTest, FailingRollbackBecomesDatabaseError) {
  util::Error err = RunInTx(db_, "Broken", [&](Tx& tx) -> util::Error {
    // Because the body ends the transaction itself, the frame's own rollback fails.
    tx.Db().Exec("ROLLBACK");  // the transaction is gone before the frame ends it
    return ErrAlreadyExists;
  });
  // The failed rollback replaces the body's ErrAlreadyExists with ErrDatabase.
  EXPECT_EQ(err, ErrDatabase);
  EXPECT_TRUE(log_.HasPrefix("Broken: rollback failed: "));
}

TEST_F(TxFrameTest, FailingBeginIsLoggedAndNothingRuns) {
  // SQLite does not nest BEGIN, so the frame's BEGIN fails.
  ExecOrFail(db_, "BEGIN");  // a transaction already open makes BEGIN fail
  bool ran = false;
  util::Error err = RunInTx(db_, "Op", [&](Tx&) {
    ran = true;
    return util::Error();
  });
  EXPECT_EQ(err, ErrDatabase);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(log_.HasPrefix("Op: unable to create transaction: "));
  // This ends the outer transaction the test opened, leaving the connection with none open.
  ExecOrFail(db_, "ROLLBACK");
}

}  // namespace
}  // namespace dal
