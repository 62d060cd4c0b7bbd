#pragma once
// Our JSON text writer. Everything the daemon sends or saves as JSON goes
// through it, in one of two ways:
// - a whole `Value`, whose object keys come out in the order the value holds
//   them (byte order), and
// - a record written member by member with `key` and the scalar calls, so its
//   fields come out in the record's declared order (the JSON-RPC envelope,
//   daemon.json, command outputs).
//
// Two layouts: `compact` has no white space at all; `pretty` puts each member
// or element on its own line, indented two spaces per level, with ": " after
// keys. Empty objects and arrays stay "{}" and "[]" in both, and the text
// never ends with a line feed.
//
// Writing never throws (short of running out of memory): strings that are not
// valid UTF-8 have each maximal invalid subpart replaced by U+FFFD, so the
// output is always valid UTF-8, and value kinds JSON has no text for (binary,
// discarded) write as null. Calling the writer out of order (a `key` outside
// an object, a value where a key is due, unbalanced ends) is a programming
// error caught by debug assertions only.
//
// A Writer owns its buffer and is used from one thread at a time.

#include "protocol/json_value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zav_protocol::json {

enum class Layout { compact, pretty };

class Writer {
 public:
  explicit Writer(Layout layout = Layout::compact);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The next member's key; only inside an object, and a value must follow.
  Writer& key(std::string_view name);

  Writer& null();
  Writer& boolean(bool flag);
  Writer& integer(int64_t number);
  Writer& unsigned_integer(uint64_t number);
  Writer& string(std::string_view text);
  // A whole value; its object keys in the order it holds them.
  Writer& value(const Value& item);
  // A value already written as compact JSON text, copied as it stands; the
  // caller vouches that it is one whole, valid value.
  Writer& raw(std::string_view json_text);

  // Null when absent, else the call matching T: strings, integers, bools or
  // a Value.
  template <typename T>
  Writer& optional(const std::optional<T>& maybe);

  // Room for `bytes` of text in all, so a large text is not copied as it grows.
  void reserve(size_t bytes) { m_out.reserve(bytes); }

  // The text so far; complete once every begin has its end.
  const std::string& text() const { return m_out; }
  // Moves the text out and leaves the writer empty, ready for another text.
  std::string take();

 private:
  struct Frame {
    bool object;
    bool has_items;
  };

  // Separator and indentation before an array element or the root value.
  void before_value();
  void open(char bracket, bool object);
  void close(char bracket, bool object);
  void line_break(size_t depth);

  Layout m_layout;
  std::string m_out;
  std::vector<Frame> m_stack;
  // A key was written and its value is still due.
  bool m_after_key = false;
};

template <typename T>
Writer& Writer::optional(const std::optional<T>& maybe) {
  if (!maybe) {
    return null();
  }
  if constexpr (std::is_same_v<T, bool>) {
    return boolean(*maybe);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return integer(*maybe);
  } else if constexpr (std::is_integral_v<T>) {
    return unsigned_integer(*maybe);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return string(*maybe);
  } else if constexpr (std::is_same_v<T, Value>) {
    return value(*maybe);
  } else {
    static_assert(!sizeof(T), "Writer::optional takes strings, integers, bools or a Value");
  }
}

// A value as compact text.
std::string to_compact(const Value& value);
// A value in the pretty layout.
std::string to_pretty(const Value& value);

// Appends `text` in double quotes, escaping quotes, backslashes and bytes
// below 0x20 and replacing invalid UTF-8 with U+FFFD; all else is copied as is.
void append_string(std::string& out, std::string_view text);

}  // namespace zav_protocol::json
