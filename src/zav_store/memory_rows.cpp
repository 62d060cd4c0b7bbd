/*
 * Feeds rows held in a MemoryRows object to SQLite through a virtual table whose callbacks read
 * them in place. The add methods append to one flat vector, and a row is just a run of m_columns
 * values in it. When a statement is planned, best_index asks for the bound pointer; filter then
 * receives it, and eof, column and next walk the rows by index. The cursor only borrows the
 * object, so it must stay alive and unchanged while the statement runs.
 */
#include "zav_store/memory_rows.hpp"

#include <climits>
#include <fmt/format.h>
#include <sqlite3.h>

#include <string>

namespace zav_core::store {

// The count is clamped because size() divides by it: 0 becomes 1, and 40 becomes 32.
MemoryRows::MemoryRows(int columns) : m_columns(columns) {
  if (columns < 1 || columns > k_max_columns) {
    m_columns = columns < 1 ? 1 : k_max_columns;
  }
}

void MemoryRows::add_null() { m_values.push_back(Value{}); }

void MemoryRows::add(int64_t value) { m_values.push_back(Value{Value::Kind::integer, value, {}}); }

void MemoryRows::add(std::string_view value) {
  m_values.push_back(Value{Value::Kind::text, 0, value});
}

// The stored view points into the caller's string, so changing or destroying that optional before
// the run leaves the view dangling.
void MemoryRows::add(const std::optional<std::string>& value) {
  value ? add(std::string_view(*value)) : add_null();
}

void MemoryRows::add(const std::optional<int64_t>& value) { value ? add(*value) : add_null(); }

namespace {

// The hidden column that takes the bound rows.
constexpr int k_rows_column = MemoryRows::k_max_columns;

struct Cursor {
  sqlite3_vtab_cursor base;  // first, as SQLite expects
  const MemoryRows* rows = nullptr;
  size_t at = 0;
};

// c0 to c31 take indexes 0 to 31, which puts the hidden column at 32, the value of k_rows_column.
// SQLite matches a table-valued function's arguments to hidden columns, so memory_rows(?1) arrives
// in best_index as an equality on that column.
std::string declaration() {
  std::string sql = "CREATE TABLE x(";
  for (int i = 0; i < MemoryRows::k_max_columns; ++i) {
    sql += fmt::format("c{}, ", i);
  }
  return sql + "rows HIDDEN)";
}

int connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
  static const std::string sql = declaration();
  const int rc = sqlite3_declare_vtab(db, sql.c_str());
  if (rc != SQLITE_OK) {
    return rc;
  }
  // Comes from SQLite's allocator because disconnect hands it to sqlite3_free.
  auto* table = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (table == nullptr) {
    return SQLITE_NOMEM;
  }
  *table = sqlite3_vtab{};
  *out = table;
  return SQLITE_OK;
}

int disconnect(sqlite3_vtab* table) {
  sqlite3_free(table);
  return SQLITE_OK;
}

// Only a plan that hands the rows in can run; any other is refused, so a
// statement without the argument fails to prepare instead of reading nothing.
int best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& constraint = info->aConstraint[i];
    if (constraint.iColumn == k_rows_column && constraint.op == SQLITE_INDEX_CONSTRAINT_EQ &&
        constraint.usable) {
      info->aConstraintUsage[i].argvIndex = 1;
      // Without omit, SQLite may test the equality again for each row, and column() answers NULL
      // for the hidden column, so rows would be dropped.
      info->aConstraintUsage[i].omit = 1;
      info->estimatedCost = 1;
      info->estimatedRows = 1000;
      return SQLITE_OK;
    }
  }
  return SQLITE_CONSTRAINT;
}

int open_cursor(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* cursor = new (std::nothrow) Cursor{};
  if (cursor == nullptr) {
    return SQLITE_NOMEM;
  }
  *out = &cursor->base;
  return SQLITE_OK;
}

int close_cursor(sqlite3_vtab_cursor* base) {
  delete reinterpret_cast<Cursor*>(base);
  return SQLITE_OK;
}

int filter(sqlite3_vtab_cursor* base, int, const char*, int argc, sqlite3_value** argv) {
  auto* cursor = reinterpret_cast<Cursor*>(base);
  // SQLite may filter the same cursor again, for instance on the inner side of a join, so each
  // scan has to restart at row 0.
  cursor->at = 0;
  // Anything but bound rows (NULL, a number, another program's pointer)
  // reads as no rows.
  cursor->rows =
      argc == 1 ? static_cast<const MemoryRows*>(sqlite3_value_pointer(argv[0], k_memory_rows_type))
                : nullptr;
  return SQLITE_OK;
}

int next(sqlite3_vtab_cursor* base) {
  ++reinterpret_cast<Cursor*>(base)->at;
  return SQLITE_OK;
}

int eof(sqlite3_vtab_cursor* base) {
  const auto* cursor = reinterpret_cast<const Cursor*>(base);
  // Null rows end the scan before column() could dereference them. An unfinished last row is left
  // out too: 7 values in 3 columns give size 2.
  return cursor->rows == nullptr || cursor->at >= cursor->rows->size() ? 1 : 0;
}

int column(sqlite3_vtab_cursor* base, sqlite3_context* context, int i) {
  const auto* cursor = reinterpret_cast<const Cursor*>(base);
  // With 3 columns, reading c3 would otherwise land on the next row's first value, or past the end
  // of the vector on the last row.
  if (i < 0 || i >= cursor->rows->columns()) {
    sqlite3_result_null(context);
    return SQLITE_OK;
  }
  const MemoryRows::Value& value = cursor->rows->at(cursor->at, i);
  switch (value.kind) {
    case MemoryRows::Value::Kind::null:
      sqlite3_result_null(context);
      break;
    case MemoryRows::Value::Kind::integer:
      sqlite3_result_int64(context, value.integer);
      break;
    case MemoryRows::Value::Kind::text:
      // The length is passed as an int. A view with null data is sent as "", since SQLite turns a
      // null text pointer into NULL and an empty text would change its kind.
      if (value.text.size() > static_cast<size_t>(INT_MAX)) {
        sqlite3_result_error_toobig(context);
        return SQLITE_TOOBIG;
      }
      // The view outlives the statement's run, so SQLite need not copy it.
      sqlite3_result_text(context, value.text.data() != nullptr ? value.text.data() : "",
                          static_cast<int>(value.text.size()), SQLITE_STATIC);
      break;
  }
  return SQLITE_OK;
}

int rowid(sqlite3_vtab_cursor* base, sqlite3_int64* out) {
  *out = static_cast<sqlite3_int64>(reinterpret_cast<const Cursor*>(base)->at);
  return SQLITE_OK;
}

}  // namespace

int add_memory_rows_table(sqlite3* db) {
  // Eponymous only (no xCreate): the table exists in every schema without a
  // CREATE VIRTUAL TABLE, and nothing of it is written to the file.
  static const sqlite3_module module = [] {
    sqlite3_module m{};
    m.xConnect = connect;
    m.xBestIndex = best_index;
    m.xDisconnect = disconnect;
    m.xDestroy = disconnect;
    m.xOpen = open_cursor;
    m.xClose = close_cursor;
    m.xFilter = filter;
    m.xNext = next;
    m.xEof = eof;
    m.xColumn = column;
    m.xRowid = rowid;
    return m;
  }();
  // SQLite keeps the module's address rather than a copy, which is why it is static.
  return sqlite3_create_module_v2(db, "memory_rows", &module, nullptr, nullptr);
}

}  // namespace zav_core::store
