/*
 * Builds JSON text by appending to one string while a stack of frames records the open arrays and
 * objects. Each value first goes through before_value, which writes the comma and indentation it
 * needs, except that for an object member key has already done so. Strings and keys share
 * append_string for escaping, and value writes a whole tree mostly through the scalar, begin and
 * end methods. take hands over the finished text once the containers are closed.
 */
#include "protocol/json_writer.hpp"

#include "zav_core/utf8.hpp"

#include <array>
#include <cassert>
#include <charconv>
#include <cstddef>

namespace zav_protocol::json {

namespace {

constexpr size_t k_initial_capacity = 128;
constexpr std::string_view k_replacement = "\xEF\xBF\xBD";
constexpr char k_hex[] = "0123456789abcdef";

// Bytes copied as they are without a second look: printable ASCII other than
// the quote and the backslash.
constexpr std::array<bool, 256> k_plain = [] {
  std::array<bool, 256> t{};
  // The range takes in 0x7F, which JSON lets stand unescaped; bytes from 0x80 stay false so that
  // append_string decodes them.
  for (int c = 0x20; c < 0x80; ++c) {
    t[c] = true;
  }
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

template <typename Int>
void append_integer(std::string& out, Int value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // 24 bytes hold any 64-bit integer
  out.append(buf, end);
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out += '"';
  // Grow a run of bytes that go out unchanged (plain ASCII and well-formed
  // multi-byte sequences) and append it in one go when a byte needs work.
  size_t run = 0;
  size_t i = 0;
  while (i < n) {
    while (i < n && k_plain[p[i]]) {
      ++i;
    }
    if (i == n) {
      break;
    }
    const unsigned char c = p[i];
    size_t unit = 1;
    if (c >= 0x80) {
      const auto decoded = zav_core::utf8::decode(text, i);
      if (decoded.ok) {
        // Only i moves, not run, so the sequence joins the bytes waiting to be copied.
        i += decoded.length;
        continue;
      }
      unit = decoded.length;
    }
    // The waiting bytes must go out before the escape; the range is empty when two escapes follow
    // each other.
    out.append(text.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          const char escape[] = {'\\', 'u', '0', '0', k_hex[c >> 4], k_hex[c & 0xF]};
          out.append(escape, sizeof escape);
        } else {
          // Bytes from 0x80 arrive here only after a failed decode, and the whole bad unit gets
          // one replacement because i then advances by unit.
          out += k_replacement;
        }
    }
    i += unit;
    run = i;
  }
  out.append(text.data() + run, n - run);
  out += '"';
}

Writer::Writer(Layout layout) : m_layout(layout) { m_out.reserve(k_initial_capacity); }

std::string Writer::take() {
  assert(m_stack.empty() && !m_after_key);
  // A moved-from string has unspecified content, hence the clear; the reserve gives the next text
  // its starting room.
  std::string out = std::move(m_out);
  m_out.clear();
  m_out.reserve(k_initial_capacity);
  m_stack.clear();
  m_after_key = false;
  return out;
}

void Writer::line_break(size_t depth) {
  m_out += '\n';
  m_out.append(2 * depth, ' ');
}

// At the root there is nothing to separate. In an object the comma and line break were written by
// key, so only the pending key is used up; in an array has_items decides on the comma, so that
// [1,2] gets one before the 2 alone.
void Writer::before_value() {
  if (m_stack.empty()) {
    assert(m_out.empty() && "a text holds one root value");
    return;
  }
  Frame& top = m_stack.back();
  if (top.object) {
    assert(m_after_key && "an object member needs its key first");
    m_after_key = false;
    return;
  }
  if (top.has_items) {
    m_out += ',';
  }
  top.has_items = true;
  if (m_layout == Layout::pretty) {
    line_break(m_stack.size());
  }
}

Writer& Writer::key(std::string_view name) {
  assert(!m_stack.empty() && m_stack.back().object && "key outside an object");
  assert(!m_after_key && "two keys in a row");
  Frame& top = m_stack.back();
  if (top.has_items) {
    m_out += ',';
  }
  top.has_items = true;
  if (m_layout == Layout::pretty) {
    line_break(m_stack.size());
  }
  append_string(m_out, name);
  if (m_layout == Layout::pretty) {
    m_out += ": ";
  } else {
    m_out += ':';
  }
  m_after_key = true;
  return *this;
}

void Writer::open(char bracket, bool object) {
  // before_value has to see the enclosing frame, so the new one is pushed only afterwards.
  before_value();
  m_out += bracket;
  m_stack.push_back({object, false});
}

void Writer::close(char bracket, bool object) {
  assert(!m_stack.empty() && m_stack.back().object == object && "unbalanced end");
  assert(!m_after_key && "a key without its value");
  (void)object;
  // Read before the pop destroys the frame. After the pop the stack size is the parent's depth,
  // which lines the bracket up with the line that opened it; an empty container gets no break.
  const bool has_items = m_stack.back().has_items;
  m_stack.pop_back();
  if (has_items && m_layout == Layout::pretty) {
    line_break(m_stack.size());
  }
  m_out += bracket;
}

Writer& Writer::begin_object() {
  open('{', true);
  return *this;
}

Writer& Writer::end_object() {
  close('}', true);
  return *this;
}

Writer& Writer::begin_array() {
  open('[', false);
  return *this;
}

Writer& Writer::end_array() {
  close(']', false);
  return *this;
}

Writer& Writer::null() {
  before_value();
  m_out += "null";
  return *this;
}

Writer& Writer::boolean(bool flag) {
  before_value();
  m_out += flag ? "true" : "false";
  return *this;
}

Writer& Writer::integer(int64_t number) {
  before_value();
  append_integer(m_out, number);
  return *this;
}

Writer& Writer::unsigned_integer(uint64_t number) {
  before_value();
  append_integer(m_out, number);
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  append_string(m_out, text);
  return *this;
}

Writer& Writer::raw(std::string_view json_text) {
  before_value();
  // Copied without re-indenting, so in the pretty layout this value keeps its compact form.
  m_out += json_text;
  return *this;
}

Writer& Writer::value(const Value& item) {
  // Read through the typed references rather than get<>/items(), which could
  // throw or copy; each case matches the kind just checked.
  switch (item.type()) {
    case Value::value_t::boolean:
      return boolean(item.get_ref<const Value::boolean_t&>());
    case Value::value_t::number_integer:
      return integer(item.get_ref<const Value::number_integer_t&>());
    case Value::value_t::number_unsigned:
      return unsigned_integer(item.get_ref<const Value::number_unsigned_t&>());
    case Value::value_t::number_float:
      before_value();
      // NaN and infinities come back as null, which keeps the output valid JSON.
      m_out += format_double(item.get_ref<const Value::number_float_t&>());
      return *this;
    case Value::value_t::string:
      return string(item.get_ref<const Value::string_t&>());
    case Value::value_t::array:
      begin_array();
      for (const Value& element : item.get_ref<const Value::array_t&>()) {
        // Recurses once per nesting level, so stack use grows with the depth of the value.
        value(element);
      }
      return end_array();
    case Value::value_t::object:
      begin_object();
      for (const auto& [name, member] : item.get_ref<const Value::object_t&>()) {
        key(name);
        value(member);
      }
      return end_object();
    case Value::value_t::null:
    case Value::value_t::binary:
    case Value::value_t::discarded:
      break;
  }
  return null();
}

// The temporary Writer lives until the full expression ends, so the reference returned by value
// still holds when take moves the text out.
std::string to_compact(const Value& value) { return Writer(Layout::compact).value(value).take(); }

std::string to_pretty(const Value& value) { return Writer(Layout::pretty).value(value).take(); }

}  // namespace zav_protocol::json
