#pragma once
// Rows the program holds in memory, read by one statement as a table: SQL
// names them `memory_rows(?N)`, whose columns are c0, c1, … in the order the
// values were added, and `Statement::bind_rows` hands them to the parameter.
// One "INSERT … SELECT … FROM memory_rows(?1)" writes a whole batch at the
// cost of one statement run; a statement per row costs SQLite the set-up of
// every cursor and every bound copy again, which is most of a large insert's
// time beside the B-tree work itself.
//
// Texts are kept as views, never copied: what they point at must outlive
// every run of a statement they are bound to. Numbers are kept by value.
// The rows are read on the thread that runs the statement; nothing is
// shared.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace zav_core::store {

class MemoryRows {
 public:
  // SQLite's table declares this many columns; a row's later ones read NULL.
  static constexpr int k_max_columns = 32;

  // `columns` values make a row; at most `k_max_columns`.
  explicit MemoryRows(int columns);

  // Appends one value to the row being filled; a row is complete once it
  // holds `columns` values.
  void add_null();
  void add(int64_t value);
  void add(std::string_view value);
  void add(const std::string& value) { add(std::string_view(value)); }
  void add(const std::optional<std::string>& value);
  // A temporary's text would be gone before the statement reads it.
  void add(std::string&& value) = delete;
  void add(std::optional<std::string>&& value) = delete;
  void add(const std::optional<int64_t>& value);

  // Complete rows.
  size_t size() const { return m_values.size() / static_cast<size_t>(m_columns); }
  bool empty() const { return m_values.empty(); }
  void clear() { m_values.clear(); }
  void reserve(size_t rows) { m_values.reserve(rows * static_cast<size_t>(m_columns)); }

  struct Value {
    enum class Kind : uint8_t { null, integer, text } kind = Kind::null;
    int64_t integer = 0;
    std::string_view text;
  };
  int columns() const { return m_columns; }
  const Value& at(size_t row, int column) const {
    return m_values[row * static_cast<size_t>(m_columns) + static_cast<size_t>(column)];
  }

 private:
  int m_columns;
  std::vector<Value> m_values;
};

// Makes `memory_rows` known to a connection; SQLite's result code. `Database`
// does this as it opens one.
int add_memory_rows_table(sqlite3* db);

// The type name a bound pointer to MemoryRows carries; SQL cannot forge it.
inline constexpr const char* k_memory_rows_type = "zav_core::store::MemoryRows";

}  // namespace zav_core::store
