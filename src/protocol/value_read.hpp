#pragma once
// Reading typed fields out of JSON values, with the fixed error texts that
// clients see:
//
//   "missing field `{}`"                 "duplicate field `{}`"
//   "unknown variant `{}`, expected {}"  "invalid type: {}, expected {}"
//   "invalid value: {}, expected {}"     "invalid length {}, expected {}"
//
// The readers take a parsed `Value` and return errors without a position;
// `read_scalar` applies one of them at a text `Reader`'s cursor and adds the
// reader's position, for records read straight from text.
//
// Integers are accepted by value, not by how nlohmann stored them: a
// non-negative number held as signed reads like an unsigned one.

#include "protocol/json_reader.hpp"
#include "protocol/json_value.hpp"
#include "zav_core/result.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zav_protocol::json {

zav_core::Error missing_field(std::string_view key);
zav_core::Error duplicate_field(std::string_view key);
// `found` is the text as sent, without quotes or escapes.
zav_core::Error unknown_variant(std::string_view found, std::span<const std::string_view> names);
zav_core::Error invalid_type(const Value& found, std::string_view expected);
zav_core::Error invalid_value(const Value& found, std::string_view expected);
zav_core::Error invalid_length(size_t length, std::string_view expected);

// How an unknown-variant error lists the names: "`a`", "`a` or `b`", and
// "one of `a`, `b`, `c`" from three on.
std::string expected_names(std::span<const std::string_view> names);

// Integers in the type's range; a number out of range is an invalid value,
// anything else (floating point numbers included) an invalid type. The
// expectation is the type's short name ("u8" … "u64", "i64").
zav_core::Result<uint8_t> read_u8(const Value& value);
zav_core::Result<uint16_t> read_u16(const Value& value);
zav_core::Result<uint32_t> read_u32(const Value& value);
zav_core::Result<uint64_t> read_u64(const Value& value);
zav_core::Result<int64_t> read_i64(const Value& value);

// true or false only ("a boolean").
zav_core::Result<bool> read_bool(const Value& value);
// A string, taken unchanged ("a string").
zav_core::Result<std::string> read_string(const Value& value);
// An array of strings ("a sequence", each element "a string"); the first bad
// element's error is the result.
zav_core::Result<std::vector<std::string>> read_string_list(const Value& value);

// A name and value pair: an array of exactly two strings ("a tuple of size
// 2"). A missing member fails with its position, a third element with the
// array's length and "fewer elements in array" once both members have read.
zav_core::Result<std::pair<std::string, std::string>> read_string_pair(const Value& value);

// A member of a plain enumeration, given its wire names in declared order:
// the string of a name, or a one-key object {"name": null}. Returns the
// member's position. Anything else fails with "invalid type: …, expected
// string or map", "invalid value: map, expected map with a single key",
// "unknown variant …" or, for a non-null value in the object form,
// "invalid type: …, expected unit".
zav_core::Result<size_t> read_unit_variant(const Value& value,
                                           std::span<const std::string_view> names);

// Room to reserve for a list read from an array of `count` elements: never
// more than fits in 1 MiB, so a huge array in a request cannot make a reader
// allocate before its elements have been read.
template <typename T>
size_t bounded_reserve(size_t count) {
  constexpr size_t k_max_bytes = size_t{1} << 20;
  return std::min(count, k_max_bytes / sizeof(T));
}

// ---- Lenient reading ----
//
// For values another program wrote (session files, a harness's wire
// messages, the daemon's own results read back), where a member that is
// missing or of another type is an absence to skip, not an error to report.

// The member `key` of `value`; null when `value` is no object or has no such
// member. Borrows from `value` (the null is a static), so it lives as long as
// `value` does.
const Value& member(const Value& value, std::string_view key);

// Whether `value` is an object with a member `key`, null or not.
bool has_member(const Value& value, std::string_view key);

// The member's text when it is a string; null otherwise. Borrows from `value`.
const std::string* string_member(const Value& value, std::string_view key);

// `value`'s text when it is a string, else `fallback`.
std::string text_or(const Value& value, std::string_view fallback);

// Reads the next value of `reader` with `read`, for records read from text.
// An array or object where a scalar is wanted fails where it starts, and
// `read`'s error gets the position after the value.
template <typename T>
zav_core::Result<T> read_scalar(Reader& reader, std::string_view expected,
                                zav_core::Result<T> (*read)(const Value&)) {
  ZAV_TRY_ASSIGN(Reader::Next next, reader.peek());
  if (next == Reader::Next::array || next == Reader::Next::object) {
    return reader.invalid_type(expected);
  }
  ZAV_TRY_ASSIGN(Value value, reader.value());
  auto result = read(value);
  if (!result.ok()) {
    return reader.error(result.error().message());
  }
  return result;
}

}  // namespace zav_protocol::json
