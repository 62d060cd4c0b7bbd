#pragma once
// A thin RAII layer over the SQLite C API: a connection (`Database`), a
// prepared statement (`Statement`) and a transaction guard (`Transaction`).
// The store builds every operation from these three; nothing else in the
// program calls SQLite directly.
//
// Errors carry SQLite's own message for the connection ("no such table: x",
// "UNIQUE constraint failed: threads.import_key"). Column reads that find a
// value of the wrong type, or a number that does not fit, fail with
// "column {index} ({name}): ...".
//
// A Database and the statements prepared on it are used from one thread at a
// time; the connection is opened without SQLite's own mutex. Statements and
// transactions borrow their Database: they must end before it is destroyed,
// and a Transaction also pins its address (no move meanwhile).
// SQLite opens its files with O_CLOEXEC, so child processes never inherit the
// database.

#include "zav_core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace zav_core::store {

class MemoryRows;
class Statement;

class Database {
 public:
  // How the file is opened.
  enum class OpenMode {
    // Read-write, created when missing, URI names allowed, no SQLite mutex.
    read_write_create,
    // Read-write, never created, URI names allowed, no SQLite mutex.
    read_write,
    // Read-only, URI names allowed, no SQLite mutex.
    read_only,
  };

  // Opens `path` as given. A failure (an embedded NUL included) is the bare
  // SQLite error; the caller adds which file it was.
  static Result<Database> open(const std::string& path, OpenMode mode);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Closes the connection; an open transaction is rolled back by SQLite.
  ~Database();

  // Runs one or more statements separated by ";", discarding any rows.
  Status execute(std::string_view sql);
  // Compiles one statement. Text after the first statement is an error, so a
  // batch is never silently cut short.
  Result<Statement> prepare(std::string_view sql);

  // The row id of the last successful INSERT on this connection.
  int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  // Rows changed on this connection since it opened, rolled-back and
  // trigger-made changes included. It moves whenever this connection changes
  // anything, so with `data_version` it tells whether a result read earlier
  // may still stand.
  int64_t total_changes() const;
  // A number that moves whenever another connection commits to the file.
  Result<int64_t> data_version();
  // Whether a transaction is open on the connection (SQLite is not in
  // autocommit mode).
  bool in_transaction() const;
  // Leaves the write-ahead log as it is when the connection closes, instead
  // of copying it into the database first: for a throwaway copy, whose
  // closing would otherwise rewrite much of the file.
  Status keep_log_on_close();
  // Commits copy the write-ahead log into the database file only once it
  // holds `pages` pages (SQLite's default is 1,000): until then a later
  // commit past that size, or a close, does it.
  Status checkpoint_after(int64_t pages);
  // The size in bytes of the main database's write-ahead log as it stands;
  // 0 when there is none, or for a database in memory.
  int64_t log_bytes() const;
  // The longest LIKE pattern, in bytes, this connection accepts; a longer one
  // fails the statement with "LIKE or GLOB pattern too complex".
  int like_pattern_limit() const;

  // Registers `name()`, an SQL function of no arguments that adds one to
  // `*counter` and gives NULL, so that triggers can tell the program that
  // something changed. `counter` must outlive the connection.
  Status add_counter(const std::string& name, uint64_t* counter);

  // Calls `on_row(context, table)` for every row this connection inserts
  // into a table of the main database (rows SQLite adds for its own
  // bookkeeping excepted). One such call per connection; a later one
  // replaces it. `context` must outlive the connection.
  void on_row_added(void (*on_row)(void* context, std::string_view table), void* context);

  // The connection's latest error message as an Error.
  Error last_error() const;
  // SQLite's primary result code of the latest failed call (SQLITE_CORRUPT,
  // SQLITE_NOTADB, …), for callers that react to one kind of failure.
  int error_code() const;

 private:
  explicit Database(sqlite3* db) : m_db(db) {}
  friend class Statement;

  sqlite3* m_db = nullptr;
  // What `on_row_added` was given, at a stable address for SQLite's hook.
  struct RowHook {
    void (*on_row)(void*, std::string_view) = nullptr;
    void* context = nullptr;
  };
  std::unique_ptr<RowHook> m_row_hook;
};

// One prepared statement. Binds are 0-based (index 0 is "?1"); a bound text
// is copied by SQLite, so the argument need not outlive the call. Column reads
// are 0-based too and valid only while `step()` last returned `Step::row`.
class Statement {
 public:
  enum class Step { row, done };

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Status bind(int index, std::string_view value);
  Status bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  // A string literal, which would otherwise be ambiguous between the text overloads.
  template <size_t N>
  Status bind(int index, const char (&value)[N]) {
    return bind(index, std::string_view(value, N - 1));
  }
  Status bind(int index, int64_t value);
  Status bind(int index, const std::optional<std::string>& value);
  Status bind(int index, const std::optional<int64_t>& value);
  Status bind_null(int index);
  // Hands `rows` to a `memory_rows(?N)` argument (memory_rows.hpp). Unlike
  // the other binds nothing is copied: the rows, and what their texts point
  // at, must outlive every run of the statement until it is bound again.
  Status bind_rows(int index, const MemoryRows& rows);
  // A real number; named apart so that an integer argument never has to
  // choose between this and the integer bind.
  Status bind_real(int index, double value);

  // Binds each argument in turn from index 0.
  template <typename... Args>
  Status bind_all(const Args&... args) {
    int index = 0;
    Status status;
    ((status.ok() ? (void)(status = bind(index++, args)) : (void)0), ...);
    return status;
  }

  // Runs the statement to its next row. An error leaves the statement to be
  // reset before it runs again.
  Result<Step> step();
  // Runs the statement to its end, ignoring rows, then resets it.
  Status run();
  // Makes the statement ready to run again; the bindings stay.
  void reset();

  int column_count() const;
  bool is_null(int index) const;

  // Typed reads. Required values fail on NULL; optional ones give none. Text
  // reads accept only TEXT, integer reads only INTEGER.
  Status read(int index, std::string& out) const;
  Status read(int index, std::optional<std::string>& out) const;
  Status read(int index, int64_t& out) const;
  Status read(int index, std::optional<int64_t>& out) const;
  // Fail when the integer is negative or above the type's maximum.
  Status read(int index, uint32_t& out) const;
  Status read(int index, std::optional<uint32_t>& out) const;
  Status read(int index, uint8_t& out) const;
  // An integer; any non-zero value is true.
  Status read(int index, bool& out) const;
  // A number: INTEGER or REAL (other programs store times either way); NULL
  // gives none.
  Status read(int index, std::optional<double>& out) const;
  // A BLOB's bytes; NULL gives none. Text and numbers fail.
  Status read_blob(int index, std::optional<std::string>& out) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
  friend class Database;

  Error column_error(int index, std::string_view what) const;
  Status check_bind(int rc) const;

  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_stmt = nullptr;
};

// A transaction on one connection that rolls back unless `commit()`
// succeeded: on an early error return and on an exception alike, so no
// failure ever leaves the connection inside an open transaction (where later
// writes would be refused or never committed). The Database must outlive the
// guard.
class Transaction {
 public:
  // "BEGIN DEFERRED"; its error is returned unchanged.
  static Result<Transaction> begin(Database& db);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // "COMMIT". When it fails and the transaction is still open, it is rolled
  // back before the error is returned.
  Status commit();

 private:
  explicit Transaction(Database& db) : m_db(&db) {}
  void rollback();

  Database* m_db;
  bool m_open = true;
};

// While alive, the connection reads the file through SQLite's own page
// cache, which stays small, rather than through the memory map. The map
// makes a row lookup cheap, but every page it touches counts as the
// process's memory, and the kernel maps the pages around it too: a scan of
// an index spread thinly over a large file (an import's fingerprints) made
// the process tens of megabytes bigger. Restores the size it found, and
// drops the map while alive, so what earlier reads mapped stops counting.
class UnmappedReads {
 public:
  explicit UnmappedReads(Database& db);
  UnmappedReads(const UnmappedReads&) = delete;
  UnmappedReads& operator=(const UnmappedReads&) = delete;
  ~UnmappedReads();

 private:
  Database& m_db;
  int64_t m_before = 0;
};

// While alive, commits on one connection do not wait for the disk ("PRAGMA
// synchronous = NORMAL" under the write-ahead log): they stay atomic and
// outlive a crash of the process, and the next commit that does wait makes
// them durable with it. Only for writes that are made again by themselves
// after a power loss (import runs, start-up refreshes). Restores the setting
// it found; a failure to read or change it leaves commits waiting.
class RelaxedSync {
 public:
  explicit RelaxedSync(Database& db);
  RelaxedSync(const RelaxedSync&) = delete;
  RelaxedSync& operator=(const RelaxedSync&) = delete;
  ~RelaxedSync();

 private:
  Database& m_db;
  int64_t m_before = -1;
};

// While alive, the connection does not enforce foreign keys ("PRAGMA
// foreign_keys = OFF"), for a batch whose writer makes its references from
// rows it has just read or written, and checks them itself before it
// commits. SQLite's own checks make every statement that writes several rows
// keep a copy of each page it changes, in case a check fails half-way and
// the statement must undo itself. Made and dropped outside a transaction:
// inside one, SQLite ignores the change either way.
class UncheckedReferences {
 public:
  explicit UncheckedReferences(Database& db);
  UncheckedReferences(const UncheckedReferences&) = delete;
  UncheckedReferences& operator=(const UncheckedReferences&) = delete;
  ~UncheckedReferences();

 private:
  Database& m_db;
  bool m_turned_off = false;
};

// While alive, the connection's page cache may grow to `k_large_cache_kib`,
// so that a large write transaction (the first import of a big home) keeps
// the pages it changes in memory until its commit. With the default 2 MB
// cache, a batch of tens of thousands of rows spills changed pages into the
// log again and again and reads them back, several times over. Restores the
// size it found, which hands back the pages above it.
class LargeWrites {
 public:
  static constexpr int64_t k_large_cache_kib = 64 * 1024;

  explicit LargeWrites(Database& db);
  LargeWrites(const LargeWrites&) = delete;
  LargeWrites& operator=(const LargeWrites&) = delete;
  ~LargeWrites();

 private:
  Database& m_db;
  std::optional<int64_t> m_before;
};

}  // namespace zav_core::store
