#pragma once
// Our JSON text reader. Its error texts are part of the protocol: clients see
// them as "{text} at line {l} column {c}", so they are fixed here rather than
// left to a library ("EOF while parsing a value", "trailing characters",
// "trailing comma", "recursion limit exceeded", "expected value", …).
//
// Two ways to read:
// - `parse` reads a whole text into a generic `Value` (object keys in byte
//   order, a repeated key keeps its last value; non-negative integers as
//   unsigned 64-bit, negative ones as signed 64-bit, anything else as double).
// - A `Reader` is a cursor for typed reads straight from text: the caller
//   walks objects key by key in text order (so it can refuse a repeated field)
//   and takes member values as it wants them, whole or as scalars.
//
// Every error is a zav_core::Error whose message carries the position:
// "{text} at line {line} column {column}", lines from 1, the column counting
// bytes from the line's start. Nesting deeper than `k_max_depth` arrays and
// objects fails with "recursion limit exceeded", so reading never recurses
// deeper than that.
//
// A Reader borrows its text, which must outlive it. It is not thread-safe.

#include "protocol/json_value.hpp"
#include "zav_core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zav_protocol::json {

inline constexpr size_t k_max_depth = 128;

class Reader {
 public:
  explicit Reader(std::string_view text) : m_text(text) {}

  enum class Next { null, boolean, number, string, array, object };

  // The kind of the next value, after skipping white space. Fails with
  // "EOF while parsing a value" at the end and "expected value" on a byte
  // that cannot start one. Consumes nothing but white space.
  zav_core::Result<Next> peek();

  // Reads the next value whole.
  zav_core::Result<Value> value();
  // Reads past the next value, checking its syntax.
  zav_core::Status skip();
  // Reads the next value, which must be a string; anything else fails with
  // "invalid type: {found}, expected {expected}".
  zav_core::Result<std::string> string(std::string_view expected);

  // Enters the object or array that `peek` announced.
  zav_core::Status begin_object();
  zav_core::Status begin_array();
  // Reads the next member's key (and the colon after it) into `key` and
  // returns true, or returns false at the closing brace, which is consumed.
  // Handles separators and refuses a trailing comma.
  zav_core::Result<bool> next_key(std::string& key);
  // Whether another element follows (its separator consumed); false at the
  // closing bracket, which is consumed.
  zav_core::Result<bool> next_element();
  // Closes an array whose wanted elements were all read: the bracket must
  // come next ("trailing comma" before it, else "trailing characters").
  zav_core::Status end_array();

  // Only white space may remain; else "trailing characters".
  zav_core::Status finish();

  // "invalid type: {the value at the cursor}, expected {expected}"; reads
  // past that value to describe it.
  zav_core::Error invalid_type(std::string_view expected);
  // An error with `text` at the current position (after the last byte read).
  zav_core::Error error(std::string_view text) const;
  // An error with `text` at the next byte.
  zav_core::Error peek_error(std::string_view text) const;

 private:
  enum class Step { item, closed, failed };
  // Before an array element or object member: the closing byte (consumed),
  // or the separator when `first` is false.
  Step next_item(char close, bool first);
  // A member's key and its colon.
  bool read_key(std::string& key);
  bool read_value(Value& out);
  bool read_string(std::string& out);
  bool read_number(Value& out);
  bool read_ident(std::string_view rest);
  bool enter();
  bool fail_at(size_t pos, std::string_view text);
  bool fail(std::string_view text) { return fail_at(m_pos, text); }
  bool fail_peek(std::string_view text);
  zav_core::Error take_fault();
  void skip_ws();
  char previous_byte() const;

  std::string_view m_text;
  size_t m_pos = 0;
  size_t m_depth = 0;
  // Set by the internal readers, which report failure as false.
  std::string m_fault_text;
  size_t m_fault_pos = 0;
};

// The whole text as one generic value; only white space may follow it.
zav_core::Result<Value> parse(std::string_view text);

// The "{} at line {} column {}" suffix for a byte offset of `text`.
std::string position_suffix(std::string_view text, size_t offset);

}  // namespace zav_protocol::json
