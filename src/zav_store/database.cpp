#include "zav_store/database.hpp"

#include "zav_store/memory_rows.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <limits>
#include <string>
#include <utility>

namespace zav_core::store {
namespace {

// Words for type-mismatch messages. SQLITE_NULL is the one storage class left to the default
// branch.
std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "NULL";
  }
}

// Tells prepare whether the text left after a statement can be ignored. Empty text and "; \n"
// pass; an SQL comment does not, because its dashes are not blanks.
bool only_blanks(std::string_view text) {
  return text.find_first_not_of(" \t\r\n;") == std::string_view::npos;
}

}  // namespace

// ---- Database --------------------------------------------------------------

Result<Database> Database::open(const std::string& path, OpenMode mode) {
  // c_str() would end at the NUL, and SQLite would open a different, shorter path.
  if (path.find('\0') != std::string::npos) {
    return Error("unable to open database file: the path holds a NUL byte");
  }
  // SQLite counts every allocation under one process-wide mutex, to report
  // a memory total nothing here reads; a large import took that lock a few
  // million times. It can only be switched off before SQLite starts, which
  // the first open does; an earlier start elsewhere just leaves it on.
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case OpenMode::read_write_create:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case OpenMode::read_write:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case OpenMode::read_only:
      flags |= SQLITE_OPEN_READONLY;
      break;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error error(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);  // a handle comes back even on most failures
    return error;
  }
  // From here the handle has an owner, so the error return below closes it, after the message has
  // been read for the return value.
  Database database(db);
  if (add_memory_rows_table(db) != SQLITE_OK) {
    return database.last_error();
  }
  return database;
}

int Database::like_pattern_limit() const {
  // A new limit of -1 asks for the current one without changing it.
  return sqlite3_limit(m_db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
}

// The RowHook lives on the heap, so the address SQLite holds stays valid when the Database moves.
// The source is left with a null handle, which sqlite3_close ignores.
Database::Database(Database&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)), m_row_hook(std::move(other.m_row_hook)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // Closed before m_row_hook is replaced, because the old connection's hook still points at the
    // old RowHook.
    sqlite3_close(m_db);
    m_db = std::exchange(other.m_db, nullptr);
    m_row_hook = std::move(other.m_row_hook);
  }
  return *this;
}

// sqlite3_close does not close a connection that still has unfinalized statements, which is why
// each Statement must end first.
Database::~Database() { sqlite3_close(m_db); }

Status Database::execute(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a view does not promise.
  const std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(m_db, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) {
    return ok();
  }
  // Built before the free below, since the message is SQLite's memory. Without one, the general
  // text for the code is used.
  Error error(message != nullptr ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return error;
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    return last_error();
  }
  // Owns the handle from here, so the error returns below finalize it.
  Statement statement(m_db, stmt);
  // SQLite reports success with a null statement when the text is empty or holds only comments.
  if (stmt == nullptr) {
    return Error("no statement in the SQL text");
  }
  // For "SELECT 1; SELECT 2" the tail starts at offset 9, and the remaining " SELECT 2" is
  // refused; "SELECT 1;\n" leaves only a newline and passes.
  const auto used = static_cast<size_t>(tail - sql.data());
  if (!only_blanks(sql.substr(used))) {
    return Error("more than one statement in the SQL text");
  }
  return statement;
}

int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(m_db); }

// sqlite3_changes64 is newer than the SQLite that older macOS releases ship.
int64_t Database::changes() const { return sqlite3_changes(m_db); }

int64_t Database::total_changes() const { return sqlite3_total_changes64(m_db); }

void Database::on_row_added(void (*on_row)(void*, std::string_view), void* context) {
  // This frees any earlier RowHook while SQLite still has its address, so no statement may run
  // before the hook is replaced below.
  m_row_hook = std::make_unique<RowHook>(RowHook{on_row, context});
  // Captures nothing, as SQLite takes a plain function pointer; the state comes in through data.
  // It runs in the middle of the INSERT, so on_row must not use this connection to prepare or step
  // statements.
  auto hook = [](void* data, int op, const char* database, const char* table, sqlite3_int64) {
    const auto* row_hook = static_cast<const RowHook*>(data);
    // Inserts into temporary or attached databases also arrive here and are dropped.
    if (op == SQLITE_INSERT && std::string_view(database) == "main") {
      row_hook->on_row(row_hook->context, table);
    }
  };
  sqlite3_update_hook(m_db, hook, m_row_hook.get());
}

Status Database::add_counter(const std::string& name, uint64_t* counter) {
  auto count = [](sqlite3_context* context, int, sqlite3_value**) {
    ++*static_cast<uint64_t*>(sqlite3_user_data(context));
    sqlite3_result_null(context);
  };
  // Registered without SQLITE_DETERMINISTIC, which would allow SQLite to reuse an earlier result
  // instead of calling again, and changes would go uncounted.
  if (sqlite3_create_function_v2(m_db, name.c_str(), 0, SQLITE_UTF8, counter, count, nullptr,
                                 nullptr, nullptr) != SQLITE_OK) {
    return last_error();
  }
  return ok();
}

// The number means something only next to an earlier one from this same connection; values from
// two connections cannot be compared.
Result<int64_t> Database::data_version() {
  ZAV_TRY_ASSIGN(Statement stmt, prepare("PRAGMA data_version"));
  ZAV_TRY(stmt.step());
  int64_t version = 0;
  ZAV_TRY(stmt.read(0, version));
  return version;
}

Status Database::keep_log_on_close() {
  if (sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK) {
    return last_error();
  }
  return ok();
}

Status Database::checkpoint_after(int64_t pages) {
  return execute(fmt::format("PRAGMA wal_autocheckpoint = {}", pages));
}

int64_t Database::log_bytes() const {
  const char* file = sqlite3_db_filename(m_db, "main");
  if (file == nullptr || *file == '\0') {
    return 0;
  }
  // sqlite3_filename_wal accepts only a name that SQLite itself handed out, like the one above,
  // not an ordinary path string.
  const char* log = sqlite3_filename_wal(file);
  struct stat st {};
  if (log == nullptr || ::stat(log, &st) != 0) {
    return 0;
  }
  return static_cast<int64_t>(st.st_size);
}

bool Database::in_transaction() const { return sqlite3_get_autocommit(m_db) == 0; }

// Describes the most recent call on the connection, so it must be read before another SQLite call
// replaces the message.
Error Database::last_error() const { return Error(sqlite3_errmsg(m_db)); }

// The low byte is the primary code: SQLITE_IOERR_READ is 266, and 266 & 0xFF gives 10,
// SQLITE_IOERR.
int Database::error_code() const { return sqlite3_errcode(m_db) & 0xFF; }

// ---- Statement -------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : m_db(other.m_db), m_stmt(std::exchange(other.m_stmt, nullptr)) {}

// Ownership is in m_stmt alone; m_db is borrowed for error messages and stays set in both objects.
// Finalizing a null statement does nothing, so a moved-from one ends quietly.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(m_stmt);
    m_db = other.m_db;
    m_stmt = std::exchange(other.m_stmt, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(m_stmt); }

Status Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) {
    return ok();
  }
  return Error(sqlite3_errmsg(m_db));
}

Status Statement::bind(int index, std::string_view value) {
  // A null pointer would bind NULL, and an empty view may carry one.
  const char* data = value.data() != nullptr ? value.data() : "";
  return check_bind(
      sqlite3_bind_text64(m_stmt, index + 1, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind(int index, int64_t value) {
  return check_bind(sqlite3_bind_int64(m_stmt, index + 1, value));
}

Status Statement::bind_real(int index, double value) {
  return check_bind(sqlite3_bind_double(m_stmt, index + 1, value));
}

Status Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind_null(index);
}

Status Statement::bind(int index, const std::optional<int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(m_stmt, index + 1)); }

// SQL sees the bound pointer as NULL unless the reader asks for the same type name. The null
// destructor leaves the rows owned by the caller.
Status Statement::bind_rows(int index, const MemoryRows& rows) {
  // SQLite's pointer binding takes a non-const pointer; the table only reads.
  return check_bind(sqlite3_bind_pointer(m_stmt, index + 1, const_cast<MemoryRows*>(&rows),
                                         k_memory_rows_type, nullptr));
}

Result<Statement::Step> Statement::step() {
  int rc = sqlite3_step(m_stmt);
  if (rc == SQLITE_ROW) {
    return Step::row;
  }
  if (rc == SQLITE_DONE) {
    return Step::done;
  }
  return Error(sqlite3_errmsg(m_db));
}

// Both exits reset, because SQLite refuses new bindings on a statement that was stepped and not
// reset.
Status Statement::run() {
  while (true) {
    auto step_result = step();
    if (!step_result.ok()) {
      Error error = std::move(step_result).error();
      reset();
      return error;
    }
    if (*step_result == Step::done) {
      reset();
      return ok();
    }
  }
}

// sqlite3_reset repeats the error of the last step, which step() has already returned, so its
// result is ignored.
void Statement::reset() { sqlite3_reset(m_stmt); }

int Statement::column_count() const { return sqlite3_column_count(m_stmt); }

bool Statement::is_null(int index) const {
  return sqlite3_column_type(m_stmt, index) == SQLITE_NULL;
}

Error Statement::column_error(int index, std::string_view what) const {
  const char* name = sqlite3_column_name(m_stmt, index);
  return Error(fmt::format("column {} ({}): {}", index, name != nullptr ? name : "?", what));
}

Status Statement::read(int index, std::string& out) const {
  // Checked before the value is fetched: sqlite3_column_text converts numbers to text in place,
  // after which the type no longer tells what was stored.
  int type = sqlite3_column_type(m_stmt, index);
  if (type != SQLITE_TEXT) {
    return column_error(index, fmt::format("expected text, found {}", type_name(type)));
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, index));
  // The byte count is asked for after the text, so it measures the UTF-8 form; using it keeps any
  // NUL inside the value.
  out.assign(text, static_cast<size_t>(sqlite3_column_bytes(m_stmt, index)));
  return ok();
}

Status Statement::read(int index, std::optional<std::string>& out) const {
  if (is_null(index)) {
    out.reset();
    return ok();
  }
  // Read into a local, so a value of the wrong type leaves out as it was.
  std::string text;
  ZAV_TRY(read(index, text));
  out = std::move(text);
  return ok();
}

Status Statement::read(int index, int64_t& out) const {
  int type = sqlite3_column_type(m_stmt, index);
  // A REAL is refused even when it is whole, such as 2.0, rather than cut to an integer.
  if (type != SQLITE_INTEGER) {
    return column_error(index, fmt::format("expected integer, found {}", type_name(type)));
  }
  out = sqlite3_column_int64(m_stmt, index);
  return ok();
}

Status Statement::read(int index, std::optional<int64_t>& out) const {
  if (is_null(index)) {
    out.reset();
    return ok();
  }
  int64_t value = 0;
  ZAV_TRY(read(index, value));
  out = value;
  return ok();
}

Status Statement::read(int index, uint32_t& out) const {
  int64_t value = 0;
  ZAV_TRY(read(index, value));
  // Tested while still 64 bits wide, since the cast would wrap: 4294967296 would become 0 and -1
  // would become 4294967295.
  if (value < 0 || value > std::numeric_limits<uint32_t>::max()) {
    return column_error(index, fmt::format("integer {} out of range", value));
  }
  out = static_cast<uint32_t>(value);
  return ok();
}

Status Statement::read(int index, std::optional<uint32_t>& out) const {
  if (is_null(index)) {
    out.reset();
    return ok();
  }
  uint32_t value = 0;
  ZAV_TRY(read(index, value));
  out = value;
  return ok();
}

Status Statement::read(int index, uint8_t& out) const {
  int64_t value = 0;
  ZAV_TRY(read(index, value));
  // 255 is the last value that fits; 256 would wrap to 0.
  if (value < 0 || value > std::numeric_limits<uint8_t>::max()) {
    return column_error(index, fmt::format("integer {} out of range", value));
  }
  out = static_cast<uint8_t>(value);
  return ok();
}

Status Statement::read(int index, bool& out) const {
  int64_t value = 0;
  ZAV_TRY(read(index, value));
  out = value != 0;
  return ok();
}

Status Statement::read(int index, std::optional<double>& out) const {
  const int type = sqlite3_column_type(m_stmt, index);
  if (type == SQLITE_NULL) {
    out.reset();
  } else if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
    // SQLite converts an INTEGER to double here, so one beyond 2^53 may be rounded.
    out = sqlite3_column_double(m_stmt, index);
  } else {
    return column_error(index, fmt::format("expected a number, found {}", type_name(type)));
  }
  return ok();
}

Status Statement::read_blob(int index, std::optional<std::string>& out) const {
  const int type = sqlite3_column_type(m_stmt, index);
  if (type == SQLITE_NULL) {
    out.reset();
    return ok();
  }
  if (type != SQLITE_BLOB) {
    return column_error(index, fmt::format("expected a blob, found {}", type_name(type)));
  }
  // An empty blob has no data pointer.
  const void* data = sqlite3_column_blob(m_stmt, index);
  const auto size = static_cast<size_t>(sqlite3_column_bytes(m_stmt, index));
  // An empty blob gives a filled optional with an empty string, which keeps it apart from NULL.
  out.emplace(data != nullptr ? static_cast<const char*>(data) : "", data != nullptr ? size : 0);
  return ok();
}

// ---- Transaction -----------------------------------------------------------

Result<Transaction> Transaction::begin(Database& db) {
  // DEFERRED takes no lock until the first read or write, so a later write can still find the
  // database busy. Transactions do not nest: BEGIN fails when one is already open.
  ZAV_TRY(db.execute("BEGIN DEFERRED"));
  return Transaction(db);
}

Transaction::Transaction(Transaction&& other) noexcept
    : m_db(other.m_db), m_open(std::exchange(other.m_open, false)) {}

// A moved-from guard has m_open false, so only the last holder ends the transaction.
Transaction::~Transaction() {
  if (m_open) {
    rollback();
  }
}

Status Transaction::commit() {
  m_open = false;
  Status status = m_db->execute("COMMIT");
  // COMMIT can fail, as with SQLITE_BUSY, and leave the transaction open. The status is taken
  // before the rollback, so the caller gets the error of the commit.
  if (!status.ok()) {
    rollback();
  }
  return status;
}

void Transaction::rollback() {
  m_open = false;
  // Some errors (a full disk, an I/O error) make SQLite roll back by itself;
  // a second ROLLBACK would only fail.
  if (m_db->in_transaction()) {
    (void)m_db->execute("ROLLBACK");
  }
}

namespace {

// The value of a connection setting; none when it cannot be read.
std::optional<int64_t> setting(Database& db, std::string_view name) {
  auto stmt = db.prepare(fmt::format("PRAGMA {}", name));
  if (!stmt.ok()) {
    return std::nullopt;
  }
  auto step = stmt->step();
  int64_t value = 0;
  if (!step.ok() || *step != Statement::Step::row || !stmt->read(0, value).ok()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

UnmappedReads::UnmappedReads(Database& db) : m_db(db) {
  // An unreadable size counts as 0, which leaves the connection untouched.
  const int64_t size = setting(db, "mmap_size").value_or(0);
  // The old size is kept only once the change has worked; otherwise m_before stays 0 and the
  // destructor does nothing.
  if (size > 0 && db.execute("PRAGMA mmap_size = 0").ok()) {
    m_before = size;
  }
}

UnmappedReads::~UnmappedReads() {
  if (m_before > 0) {
    (void)m_db.execute(fmt::format("PRAGMA mmap_size = {}", m_before));
  }
}

// SQLite rejects a change of synchronous inside a transaction, so the guard has to be made and
// dropped outside one. A level of 2 (FULL) becomes 1 here and is written back as 2.
RelaxedSync::RelaxedSync(Database& db) : m_db(db) {
  const int64_t level = setting(db, "synchronous").value_or(-1);
  // NORMAL is 1; anything at or below it already does not wait.
  if (level > 1 && db.execute("PRAGMA synchronous = NORMAL").ok()) {
    m_before = level;
  }
}

RelaxedSync::~RelaxedSync() {
  if (m_before > 1) {
    (void)m_db.execute(fmt::format("PRAGMA synchronous = {}", m_before));
  }
}

UncheckedReferences::UncheckedReferences(Database& db) : m_db(db) {
  if (setting(db, "foreign_keys").value_or(0) != 0 && !db.in_transaction() &&
      db.execute("PRAGMA foreign_keys = OFF").ok()) {
    m_turned_off = true;
  }
}

UncheckedReferences::~UncheckedReferences() {
  if (m_turned_off) {
    (void)m_db.execute("PRAGMA foreign_keys = ON");
  }
}

LargeWrites::LargeWrites(Database& db) : m_db(db) {
  const auto found = setting(db, "cache_size");
  if (!found) {
    return;
  }
  const int64_t size = *found;
  // Negative sizes are in KiB, positive ones in pages; either way only grow.
  const bool smaller = size < 0 ? -size < k_large_cache_kib : size * 4 < k_large_cache_kib;
  // A size of -2000 is 2000 KiB, below 65536, so it becomes -65536. Positive sizes are weighed at
  // 4 KiB a page: 20000 pages count as 80000 and are left alone.
  if (smaller && db.execute(fmt::format("PRAGMA cache_size = {}", -k_large_cache_kib)).ok()) {
    m_before = size;
  }
}

LargeWrites::~LargeWrites() {
  // An optional marks whether there is anything to restore, since the old size may itself be
  // negative.
  if (m_before) {
    (void)m_db.execute(fmt::format("PRAGMA cache_size = {}", *m_before));
  }
}

}  // namespace zav_core::store
