/*
 * Parses JSON by recursive descent over one cursor, either whole into a Value or piece by piece as
 * the caller asks for it. The inner read functions return false and record a single fault, which
 * the outer ones turn into an Error with line and column. A caller walking a container peeks at
 * the type, begins the container, then alternates between next_key or next_element and reading the
 * value until the answer is false. Both ways share the cursor and the nesting count, and finish
 * rejects whatever is left over.
 */
#include "protocol/json_reader.hpp"

#include "zav_core/utf8.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zav_protocol::json {

using zav_core::Error;
using zav_core::Result;
using zav_core::Status;

namespace {

// JSON's four whitespace characters only; isspace would also let vertical tab and form feed
// through.
constexpr bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Bytes that end the fast copy loop inside a string.
constexpr std::array<bool, 256> k_string_special = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) {
    t[c] = true;
  }
  t['"'] = true;
  t['\\'] = true;
  // Bytes of multi-byte characters stop the loop too, so that they are checked as UTF-8 before
  // being copied.
  for (int c = 0x80; c < 0x100; ++c) {
    t[c] = true;
  }
  return t;
}();

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

std::string position_suffix(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, offset - line_start);
}

// Looks back over whitespace without moving the cursor; '\0' means that only whitespace, or
// nothing, comes before.
char Reader::previous_byte() const {
  size_t p = m_pos;
  while (p > 0 && is_ws(m_text[p - 1])) {
    --p;
  }
  return p > 0 ? m_text[p - 1] : '\0';
}

void Reader::skip_ws() {
  while (m_pos < m_text.size() && is_ws(m_text[m_pos])) {
    ++m_pos;
  }
}

// Only notes the fault and returns false, so that a caller can return the result directly; the
// scan for line and column waits for take_fault.
bool Reader::fail_at(size_t pos, std::string_view text) {
  m_fault_text = text;
  m_fault_pos = pos;
  return false;
}

// Points one past the byte at the cursor, which makes columns count from 1: in `[1 2]` the cursor
// is at offset 3, on the 2, and column 4 is reported. At the end of the text it stays at the end.
bool Reader::fail_peek(std::string_view text) {
  return fail_at(std::min(m_text.size(), m_pos + 1), text);
}

Error Reader::take_fault() { return Error(m_fault_text + position_suffix(m_text, m_fault_pos)); }

Error Reader::error(std::string_view text) const {
  return Error(std::string(text) + position_suffix(m_text, m_pos));
}

Error Reader::peek_error(std::string_view text) const {
  return Error(std::string(text) + position_suffix(m_text, std::min(m_text.size(), m_pos + 1)));
}

// Adds a nesting level before the bracket is consumed; next_item and end_array give it back at the
// closing bracket. The limit bounds the recursion of read_value and so its use of the stack.
bool Reader::enter() {
  if (++m_depth > k_max_depth) {
    return fail_peek("recursion limit exceeded");
  }
  return true;
}

// The word's first letter has been consumed already. What follows the word is not looked at: in
// `nullx` the x is rejected by whatever reads next, such as finish.
bool Reader::read_ident(std::string_view rest) {
  for (char expected : rest) {
    if (m_pos >= m_text.size()) {
      return fail("EOF while parsing a value");
    }
    if (m_text[m_pos++] != expected) {
      return fail("expected ident");
    }
  }
  return true;
}

// Appends to `out` without clearing it, so callers pass an empty string. Runs of plain ASCII are
// copied in one go, and the byte that stops a run decides the next step: end, UTF-8 check, escape
// or error.
bool Reader::read_string(std::string& out) {
  // The opening quote has been consumed.
  const auto* data = reinterpret_cast<const unsigned char*>(m_text.data());
  const size_t size = m_text.size();
  while (true) {
    size_t start = m_pos;
    while (m_pos < size && !k_string_special[data[m_pos]]) {
      ++m_pos;
    }
    out.append(m_text.data() + start, m_pos - start);
    if (m_pos >= size) {
      return fail("EOF while parsing a string");
    }
    unsigned char c = data[m_pos];
    if (c == '"') {
      ++m_pos;
      return true;
    }
    if (c >= 0x80) {
      const auto unit = zav_core::utf8::decode(m_text, m_pos);
      if (!unit.ok) {
        return fail_peek("invalid unicode code point");
      }
      out.append(m_text.data() + m_pos, unit.length);
      m_pos += unit.length;
      continue;
    }
    // Quotes and high bytes are dealt with above, so anything but a backslash here is a control
    // byte.
    if (c != '\\') {
      ++m_pos;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    ++m_pos;
    if (m_pos >= size) {
      return fail("EOF while parsing a string");
    }
    char e = m_text[m_pos++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        // Four hex digits, most significant first: 00e9 builds up 0, 0, 14 and then 14 * 16 + 9 =
        // 233.
        auto read_hex4 = [&](uint32_t& cp) {
          cp = 0;
          for (int i = 0; i < 4; ++i) {
            if (m_pos >= size) {
              return fail("EOF while parsing a string");
            }
            int d = hex_digit(m_text[m_pos++]);
            if (d < 0) {
              return fail("invalid escape");
            }
            cp = cp * 16 + static_cast<uint32_t>(d);
          }
          return true;
        };
        uint32_t cp = 0;
        if (!read_hex4(cp)) {
          return false;
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return fail("lone leading surrogate in hex escape");
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (m_pos + 1 >= size || m_text[m_pos] != '\\' || m_text[m_pos + 1] != 'u') {
            // Text that stops here is reported as cut short; other bytes in place of the second
            // escape are a syntax error.
            if (m_pos >= size || (m_text[m_pos] == '\\' && m_pos + 1 >= size)) {
              return fail("EOF while parsing a string");
            }
            return fail("unexpected end of hex escape");
          }
          m_pos += 2;
          uint32_t low = 0;
          if (!read_hex4(low)) {
            return false;
          }
          if (low < 0xDC00 || low > 0xDFFF) {
            return fail("lone leading surrogate in hex escape");
          }
          // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        zav_core::utf8::append(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        return fail("invalid escape");
    }
  }
}

// Called with the cursor on '-' or a digit. Checks the grammar by hand and yields an unsigned
// integer, a signed one for negatives, or a double for fractions, exponents and integers that do
// not fit.
bool Reader::read_number(Value& out) {
  const size_t start = m_pos;
  const size_t size = m_text.size();
  bool negative = false;
  if (m_text[m_pos] == '-') {
    negative = true;
    ++m_pos;
  }
  if (m_pos >= size) {
    return fail("EOF while parsing a value");
  }
  uint64_t mantissa = 0;
  bool overflow = false;
  char first = m_text[m_pos];
  // A leading zero must stand alone before the point: `0` and `0.5` pass, `01` does not.
  if (first == '0') {
    ++m_pos;
    if (m_pos < size && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
      return fail_peek("invalid number");
    }
  } else if (first >= '1' && first <= '9') {
    while (m_pos < size && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
      auto digit = static_cast<uint64_t>(m_text[m_pos] - '0');
      // Tested before multiplying, so nothing wraps: 1844674407370955161 may take a final 5,
      // giving UINT64_MAX, but not a 6. Once set, `overflow` stays set and the mantissa is no
      // longer used.
      if (mantissa > (UINT64_MAX - digit) / 10) {
        overflow = true;
      } else {
        mantissa = mantissa * 10 + digit;
      }
      ++m_pos;
    }
  } else {
    return fail_peek("invalid number");
  }
  bool is_float = overflow;
  if (m_pos < size && m_text[m_pos] == '.') {
    is_float = true;
    ++m_pos;
    if (m_pos >= size) {
      return fail("EOF while parsing a value");
    }
    if (m_text[m_pos] < '0' || m_text[m_pos] > '9') {
      return fail_peek("invalid number");
    }
    while (m_pos < size && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
      ++m_pos;
    }
  }
  if (m_pos < size && (m_text[m_pos] == 'e' || m_text[m_pos] == 'E')) {
    is_float = true;
    ++m_pos;
    if (m_pos < size && (m_text[m_pos] == '+' || m_text[m_pos] == '-')) {
      ++m_pos;
    }
    if (m_pos >= size) {
      return fail("EOF while parsing a value");
    }
    if (m_text[m_pos] < '0' || m_text[m_pos] > '9') {
      return fail_peek("invalid number");
    }
    while (m_pos < size && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
      ++m_pos;
    }
  }
  if (!is_float) {
    if (!negative) {
      out = Value(mantissa);
      return true;
    }
    // -0 and magnitudes beyond the signed range are carried as doubles.
    if (mantissa != 0 && mantissa <= static_cast<uint64_t>(INT64_MAX) + 1) {
      // Subtracting in unsigned arithmetic reaches the lowest value without signed overflow:
      // 9223372036854775808 becomes INT64_MIN.
      out = Value(static_cast<int64_t>(0 - mantissa));
      return true;
    }
  }
  const char* begin = m_text.data() + start;
  const char* end = m_text.data() + m_pos;
  double value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; strtod tells them apart.
    std::string copy(begin, end);
    errno = 0;
    value = std::strtod(copy.c_str(), nullptr);
    // 1e400 becomes infinity and is refused; 1e-400 becomes 0 and is accepted.
    if (std::isinf(value)) {
      return fail_at(start, "number out of range");
    }
  } else if (ec != std::errc() || ptr != end) {
    return fail_at(start, "invalid number");
  }
  out = Value(value);
  return true;
}

// Consumes either the closing bracket, with its nesting level, or the comma before a further item;
// `first` waives the comma. Whitespace is skipped before an item is announced, which read_key
// relies on.
Reader::Step Reader::next_item(char close, bool first) {
  const bool list = close == ']';
  skip_ws();
  if (m_pos >= m_text.size()) {
    fail_peek(list ? "EOF while parsing a list" : "EOF while parsing an object");
    return Step::failed;
  }
  if (m_text[m_pos] == close) {
    ++m_pos;
    --m_depth;
    return Step::closed;
  }
  if (!first) {
    if (m_text[m_pos] != ',') {
      fail_peek(list ? "expected `,` or `]`" : "expected `,` or `}`");
      return Step::failed;
    }
    ++m_pos;
    skip_ws();
    if (m_pos < m_text.size() && m_text[m_pos] == close) {
      fail_peek("trailing comma");
      return Step::failed;
    }
  }
  // Also reached when the text ends after a comma; the key or value read next reports that.
  return Step::item;
}

bool Reader::read_key(std::string& key) {
  if (m_pos >= m_text.size()) {
    return fail_peek("EOF while parsing an object");
  }
  if (m_text[m_pos] != '"') {
    return fail_peek("key must be a string");
  }
  ++m_pos;
  if (!read_string(key)) {
    return false;
  }
  skip_ws();
  if (m_pos >= m_text.size()) {
    return fail_peek("EOF while parsing an object");
  }
  if (m_text[m_pos] != ':') {
    return fail_peek("expected `:`");
  }
  ++m_pos;
  return true;
}

// Fills `out` in place, so a failure leaves it partly built, and the outer methods drop it then.
bool Reader::read_value(Value& out) {
  skip_ws();
  if (m_pos >= m_text.size()) {
    return fail_peek("EOF while parsing a value");
  }
  switch (m_text[m_pos]) {
    case 'n':
      ++m_pos;
      out = nullptr;
      return read_ident("ull");
    case 't':
      ++m_pos;
      out = true;
      return read_ident("rue");
    case 'f':
      ++m_pos;
      out = false;
      return read_ident("alse");
    case '"': {
      ++m_pos;
      out = Value::string_t();
      return read_string(out.get_ref<Value::string_t&>());
    }
    case '[': {
      if (!enter()) {
        return false;
      }
      ++m_pos;
      out = Value::array();
      auto& arr = out.get_ref<Value::array_t&>();
      for (bool first = true;; first = false) {
        Step step = next_item(']', first);
        if (step != Step::item) {
          return step == Step::closed;
        }
        // The element is added first and read in place. The array does not grow again until that
        // read is over, so the reference stays valid.
        arr.emplace_back();
        if (!read_value(arr.back())) {
          return false;
        }
      }
    }
    case '{': {
      if (!enter()) {
        return false;
      }
      ++m_pos;
      out = Value::object();
      auto& obj = out.get_ref<Value::object_t&>();
      std::string key;
      for (bool first = true;; first = false) {
        Step step = next_item('}', first);
        if (step != Step::item) {
          return step == Step::closed;
        }
        key.clear();
        if (!read_key(key)) {
          return false;
        }
        // A repeated key keeps its last value.
        Value& slot = obj[key];
        slot = nullptr;
        if (!read_value(slot)) {
          return false;
        }
      }
    }
    default: {
      char c = m_text[m_pos];
      if (c == '-' || (c >= '0' && c <= '9')) {
        return read_number(out);
      }
      return fail_peek("expected value");
    }
  }
}

// Skips whitespace but consumes nothing of the value, and judges by its first byte alone: `nul` is
// announced as null and fails only when read.
Result<Reader::Next> Reader::peek() {
  skip_ws();
  if (m_pos >= m_text.size()) {
    return peek_error("EOF while parsing a value");
  }
  switch (m_text[m_pos]) {
    case 'n':
      return Next::null;
    case 't':
    case 'f':
      return Next::boolean;
    case '"':
      return Next::string;
    case '[':
      return Next::array;
    case '{':
      return Next::object;
    default: {
      char c = m_text[m_pos];
      if (c == '-' || (c >= '0' && c <= '9')) {
        return Next::number;
      }
      return peek_error("expected value");
    }
  }
}

Result<Value> Reader::value() {
  Value out;
  if (!read_value(out)) {
    return take_fault();
  }
  return out;
}

// Reads the value in full and drops it, so skipped parts are held to the same syntax and depth
// rules.
Status Reader::skip() {
  Value ignored;
  if (!read_value(ignored)) {
    return take_fault();
  }
  return zav_core::ok();
}

Result<std::string> Reader::string(std::string_view expected) {
  ZAV_TRY_ASSIGN(Next next, peek());
  if (next != Next::string) {
    return invalid_type(expected);
  }
  ++m_pos;
  std::string out;
  if (!read_string(out)) {
    return take_fault();
  }
  return out;
}

// Arrays and objects are named from their bracket and not read. Other values are read so that the
// message can describe them, and the position is then just after them; a malformed one gives its
// syntax error instead.
Error Reader::invalid_type(std::string_view expected) {
  skip_ws();
  size_t at = std::min(m_text.size(), m_pos + 1);
  std::string found;
  Value v;
  auto next = peek();
  if (next.ok() && (*next == Next::array || *next == Next::object)) {
    found = *next == Next::array ? "sequence" : "map";
  } else if (read_value(v)) {
    found = describe(v);
    at = m_pos;
  } else {
    return take_fault();
  }
  return Error(fmt::format("invalid type: {}, expected {}", found, expected) +
               position_suffix(m_text, at));
}

// The caller must have had Next::object from peek, as the byte is not checked here.
Status Reader::begin_object() {
  skip_ws();
  if (!enter()) {
    return take_fault();
  }
  ++m_pos;  // '{', announced by peek
  return zav_core::ok();
}

Status Reader::begin_array() {
  skip_ws();
  if (!enter()) {
    return take_fault();
  }
  ++m_pos;  // '['
  return zav_core::ok();
}

// The caller reads or skips the value between calls. After `{"a":{}` the byte before the cursor is
// '}', so a comma or the closing brace must come next.
Result<bool> Reader::next_key(std::string& key) {
  // No value ends with an opening brace, so the last byte read before the
  // cursor tells whether a member came before.
  Step step = next_item('}', previous_byte() == '{');
  if (step == Step::failed) {
    return take_fault();
  }
  if (step == Step::closed) {
    return false;
  }
  key.clear();
  if (!read_key(key)) {
    return take_fault();
  }
  return true;
}

Result<bool> Reader::next_element() {
  Step step = next_item(']', previous_byte() == '[');
  if (step == Step::failed) {
    return take_fault();
  }
  return step == Step::item;
}

// Ends an array whose expected elements have been read without asking next_element for another; a
// further element is an error.
Status Reader::end_array() {
  skip_ws();
  if (m_pos >= m_text.size()) {
    return peek_error("EOF while parsing a list");
  }
  if (m_text[m_pos] == ']') {
    ++m_pos;
    --m_depth;
    return zav_core::ok();
  }
  if (m_text[m_pos] == ',') {
    ++m_pos;
    skip_ws();
    if (m_pos < m_text.size() && m_text[m_pos] == ']') {
      return peek_error("trailing comma");
    }
  }
  return peek_error("trailing characters");
}

Status Reader::finish() {
  skip_ws();
  if (m_pos < m_text.size()) {
    return peek_error("trailing characters");
  }
  return zav_core::ok();
}

// Without finish, `1 2` would pass as 1, since value stops after the first value.
Result<Value> parse(std::string_view text) {
  Reader reader(text);
  ZAV_TRY_ASSIGN(Value value, reader.value());
  ZAV_TRY(reader.finish());
  return value;
}

}  // namespace zav_protocol::json
