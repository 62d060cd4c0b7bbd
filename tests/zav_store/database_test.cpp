/*
 * Checks the wrapper around SQLite: opening, transactions, binding, typed column reads and the
 * table made from rows in memory. Each test works on a file in its own temporary folder, runs SQL
 * and inspects the value or status that comes back. A query goes through prepare, bind, step and
 * read in that order, with run for the inserts. Parameters and columns are counted from zero, and
 * a column of the wrong type is refused with a message that names it.
 */
#include "zav_store/database.hpp"

#include "support/temp_dir.hpp"
#include "zav_store/memory_rows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace zav_core::store {
namespace {

class DatabaseTest : public testing::Test {
 protected:
  // Opening again gives a new connection to the same file, which shows what was really committed.
  Database open() {
    auto db = Database::open((m_dir / "t.db").string(), Database::OpenMode::read_write_create);
    EXPECT_TRUE(db.ok()) << db.error().debug();
    return std::move(db).value();
  }

  // Counts the rows of t, which the test must have created. Starting at -1 keeps a failed read
  // from looking like an empty table.
  static int64_t count(Database& db) {
    auto stmt = db.prepare("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->step().ok());
    int64_t n = -1;
    EXPECT_OK(stmt->read(0, n));
    return n;
  }

  zav_test::TempDir m_dir;
};

TEST_F(DatabaseTest, TransactionRollsBackOnEarlyReturnAndOnException) {
  Database db = open();
  ASSERT_OK(db.execute("CREATE TABLE t (x INTEGER)"));

  {
    // The insert succeeds and the block ends without commit(), so it is the destructor of tx that
    // rolls back.
    auto tx = Transaction::begin(db);
    ASSERT_OK(tx);
    ASSERT_OK(db.execute("INSERT INTO t VALUES (1)"));
    EXPECT_TRUE(db.in_transaction());
  }  // no commit
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count(db), 0);

  // Unwinding destroys tx before the macro catches the exception, so the rollback is done by the
  // time of the checks below.
  EXPECT_THROW(
      {
        auto tx = Transaction::begin(db);
        ASSERT_OK(tx);
        ASSERT_OK(db.execute("INSERT INTO t VALUES (2)"));
        throw std::runtime_error("mid-transaction");
      },
      std::runtime_error);
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count(db), 0);

  // A later write outside any transaction is committed for good.
  ASSERT_OK(db.execute("INSERT INTO t VALUES (3)"));
  // A fresh connection sees the row only if it was committed. A transaction left open above would
  // have taken the insert with it.
  db = open();
  EXPECT_EQ(count(db), 1);
}

TEST_F(DatabaseTest, FailedCommitRollsBack) {
  Database db = open();
  ASSERT_OK(
      db.execute("PRAGMA foreign_keys = ON;"
                 "CREATE TABLE p (id INTEGER PRIMARY KEY);"
                 "CREATE TABLE t (x INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"));
  auto tx = Transaction::begin(db);
  ASSERT_OK(tx);
  ASSERT_OK(db.execute("INSERT INTO t VALUES (7)"));  // checked only at COMMIT

  // SQLite leaves the transaction open when COMMIT fails this way, so commit() has to roll back by
  // itself. tx is still in scope during the checks below, which shows that its destructor didn't
  // do it.
  Status committed = tx->commit();
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error().message(), "FOREIGN KEY constraint failed");
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count(db), 0);
}

TEST_F(DatabaseTest, BindsFromZeroAndKeepsEmptyTextApartFromNull) {
  Database db = open();
  ASSERT_OK(db.execute("CREATE TABLE t (a TEXT, b TEXT, c INTEGER)"));
  auto insert = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3)");
  ASSERT_OK(insert);
  // Index 0 is ?1. A default string_view has a null data pointer, which SQLite would bind as NULL
  // if it were passed on unchanged. It must arrive as empty text, with NULL left to the empty
  // optional.
  ASSERT_OK(insert->bind_all(std::string_view(), std::optional<std::string>(), int64_t{-5}));
  ASSERT_OK(insert->run());

  auto row = db.prepare("SELECT a, b, c FROM t");
  ASSERT_OK(row);
  ASSERT_OK(row->step());
  std::optional<std::string> a;
  std::optional<std::string> b;
  int64_t c = 0;
  ASSERT_OK(row->read(0, a));
  ASSERT_OK(row->read(1, b));
  ASSERT_OK(row->read(2, c));
  EXPECT_EQ(a, std::optional<std::string>(""));
  EXPECT_EQ(b, std::nullopt);
  EXPECT_EQ(c, -5);
}

// Rows from memory go in through one statement, values kept apart by type,
// a short row's missing columns read NULL, and a statement without rows
// reads none rather than whatever was bound before.
TEST_F(DatabaseTest, MemoryRowsReadAsATable) {
  Database db = open();
  ASSERT_OK(db.execute("CREATE TABLE t (a TEXT, b INTEGER, c TEXT, d TEXT)"));
  // The rows bound below are three columns wide, so c5 lies past their end and reads NULL.
  auto insert = db.prepare("INSERT INTO t SELECT c0, c1, c2, c5 FROM memory_rows(?1)");
  ASSERT_OK(insert);
  const std::string text = "x'y\n";
  const std::optional<std::string> z = "z";
  // Values are added left to right, and every third one completes a row. The six below make two
  // rows: the text, -7 and NULL, then empty text, NULL and "z".
  MemoryRows rows(3);
  rows.add(text);
  rows.add(int64_t{-7});
  rows.add_null();
  rows.add(std::string_view());
  rows.add(std::optional<int64_t>());
  rows.add(z);
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_OK(insert->bind_rows(0, rows));
  ASSERT_OK(insert->run());
  ASSERT_OK(insert->run());  // the same rows again
  // Replaces the bound rows, so the next run inserts none and t ends with the four rows of the two
  // runs before.
  ASSERT_OK(insert->bind_null(0));
  ASSERT_OK(insert->run());
  // quote() puts text in quotes, doubles the quotes inside it and writes NULL as a bare word, so
  // empty text, numbers and NULL stay distinct in one string.
  auto read = db.prepare(
      "SELECT group_concat(quote(a) || ',' || quote(b) || ',' || quote(c) || ',' || quote(d), "
      "'|') FROM t");
  ASSERT_OK(read);
  ASSERT_OK(read->step());
  std::string all;
  ASSERT_OK(read->read(0, all));
  EXPECT_EQ(all, "'x''y\n',-7,NULL,NULL|'',NULL,'z',NULL|'x''y\n',-7,NULL,NULL|'',NULL,'z',NULL");
  // Without its argument the table has no plan.
  EXPECT_FALSE(db.prepare("SELECT * FROM memory_rows").ok());
}

TEST_F(DatabaseTest, ColumnReadsRefuseWrongTypesNullsAndOutOfRangeCounts) {
  Database db = open();
  // 4294967295 is the largest uint32_t and 4294967296 is one past it, so the last two columns test
  // both sides of the limit.
  auto row =
      db.prepare("SELECT 'x' AS t, NULL AS n, -1 AS neg, 4294967296 AS big, 4294967295 AS max");
  ASSERT_OK(row);
  ASSERT_OK(row->step());

  // Turns success and failure into one string, so each read is checked with a single comparison.
  auto message = [](const Status& status) {
    return status.ok() ? std::string("ok") : status.error().message();
  };
  int64_t number = 0;
  std::string text;
  uint32_t count = 0;
  std::optional<int64_t> maybe;
  EXPECT_EQ(message(row->read(0, number)), "column 0 (t): expected integer, found text");
  EXPECT_EQ(message(row->read(1, text)), "column 1 (n): expected text, found NULL");
  // The integer is refused, although SQLite itself would convert it to text on request.
  EXPECT_EQ(message(row->read(2, text)), "column 2 (neg): expected text, found integer");
  EXPECT_EQ(message(row->read(2, count)), "column 2 (neg): integer -1 out of range");
  EXPECT_EQ(message(row->read(3, count)), "column 3 (big): integer 4294967296 out of range");
  EXPECT_EQ(message(row->read(4, count)), "ok");
  EXPECT_EQ(count, 4294967295u);
  // An optional takes NULL as empty, but the type is still checked, as the last read shows.
  EXPECT_EQ(message(row->read(1, maybe)), "ok");
  EXPECT_EQ(maybe, std::nullopt);
  EXPECT_EQ(message(row->read(0, maybe)), "column 0 (t): expected integer, found text");
}

TEST_F(DatabaseTest, NumberAndBlobReadsTakeTheirTypesAndNull) {
  Database db = open();
  auto row = db.prepare("SELECT 2 AS i, 0.5 AS r, 'x' AS t, NULL AS n, x'00ff' AS b, x'' AS e, ?1");
  ASSERT_OK(row);
  // Parameter 0 is the ?1 that forms column 6 of the result.
  ASSERT_OK(row->bind_real(0, 0.25));
  ASSERT_OK(row->step());

  auto message = [](const Status& status) {
    return status.ok() ? std::string("ok") : status.error().message();
  };
  std::optional<double> number;
  // An integer column is accepted as a number, so 2 reads as 2.0.
  EXPECT_EQ(message(row->read(0, number)), "ok");
  EXPECT_EQ(number, 2.0);
  EXPECT_EQ(message(row->read(1, number)), "ok");
  EXPECT_EQ(number, 0.5);
  EXPECT_EQ(message(row->read(6, number)), "ok");
  EXPECT_EQ(number, 0.25);
  // NULL has to clear the 0.25 left by the read before.
  EXPECT_EQ(message(row->read(3, number)), "ok");
  EXPECT_EQ(number, std::nullopt);
  EXPECT_EQ(message(row->read(2, number)), "column 2 (t): expected a number, found text");

  std::optional<std::string> bytes;
  EXPECT_EQ(message(row->read_blob(4, bytes)), "ok");
  // The length is given because the literal starts with a NUL byte, at which a plain C string
  // would end.
  EXPECT_EQ(bytes, std::string("\0\xff", 2));
  // SQLite returns a null pointer for a blob of length zero, so an empty blob can't be told from
  // NULL by the pointer alone.
  EXPECT_EQ(message(row->read_blob(5, bytes)), "ok");
  EXPECT_EQ(bytes, std::string());
  EXPECT_EQ(message(row->read_blob(3, bytes)), "ok");
  EXPECT_EQ(bytes, std::nullopt);
  EXPECT_EQ(message(row->read_blob(2, bytes)), "column 2 (t): expected a blob, found text");
}

TEST_F(DatabaseTest, PrepareRefusesASecondStatement) {
  Database db = open();
  // Blank text after the semicolon doesn't count as a second statement.
  EXPECT_OK(db.prepare("SELECT 1;  \n"));
  // SQLite compiles the first statement and hands back the rest as a tail. Without this refusal,
  // SELECT 2 would be dropped unnoticed.
  auto two = db.prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().message(), "more than one statement in the SQL text");
  auto bad = db.prepare("SELEKT 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), R"(near "SELEKT": syntax error)");
}

TEST_F(DatabaseTest, ReadOnlyConnectionReadsButNeverCreatesOrWrites) {
  const std::string path = (m_dir / "t.db").string();
  // Has to run before the block below, which creates the file.
  auto missing = Database::open(path, Database::OpenMode::read_only);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "unable to open database file");

  {
    // The writer is closed at the end of the block, before the reader opens the file.
    Database db = open();
    ASSERT_OK(db.execute("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1);"));
  }
  auto reader = Database::open(path, Database::OpenMode::read_only);
  ASSERT_OK(reader);
  EXPECT_EQ(count(*reader), 1);
  Status written = reader->execute("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), "attempt to write a readonly database");
}

}  // namespace
}  // namespace zav_core::store
