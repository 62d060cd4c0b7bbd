/*
 * Words a JSON value for reading errors and turns a double into JSON text. describe chooses a
 * phrase by the value's kind, passing strings through debug_quote and doubles through
 * format_double. None of the functions keeps state, so each result depends on its argument alone.
 */
#include "protocol/json_value.hpp"

#include "zav_core/utf8.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace zav_protocol::json {

namespace {

// Characters a reader could not see or tell apart when shown as they are:
// controls, spaces other than the plain blank, separators, invisible format
// characters, private-use and non-characters.
bool hidden(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD || c == 0x061C || c == 0x1680 ||
         c == 0x180E || (c >= 0x0600 && c <= 0x0605) || (c >= 0x2000 && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) || c == 0x3000 ||
         (c >= 0xE000 && c <= 0xF8FF) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
         c == 0xFFFE || c == 0xFFFF || c >= 0xF0000;
}

}  // namespace

// The ok test comes first, so the code point of a failed decode never picks a branch; such bytes
// are shown one by one, 0xFF as \xff. The step forward is the decoded length, which must be at
// least 1 or the loop would not end.
std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t pos = 0; pos < text.size();) {
    const auto unit = zav_core::utf8::decode(text, pos);
    const char32_t c = unit.code_point;
    if (!unit.ok) {
      for (size_t i = 0; i < unit.length; ++i) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos + i]));
      }
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0) {
      out += "\\0";
    } else if (hidden(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    } else {
      out.append(text, pos, unit.length);
    }
    pos += unit.length;
  }
  out += '"';
  return out;
}

std::string format_double(double value) {
  if (!std::isfinite(value)) {
    return "null";
  }
  // Shortest round-trip digits, then laid out like a person writes numbers:
  // plain decimals for moderate magnitudes, an exponent beyond them.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, ec == std::errc() ? static_cast<size_t>(end - buf) : 0);
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') {
      digits += c;
    }
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars takes a leading minus but not a plus, and on a plus would leave the exponent at 0.
  if (!exp_text.empty() && exp_text.front() == '+') {
    exp_text.remove_prefix(1);
  }
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  // 1234.5 arrives as "1.2345e+03", so digits is "12345", length 5 and point 4, and the second
  // branch gives "1234.5".
  const int point = exponent + 1;  // digits before the decimal point
  // 1e15 has point 16 and is padded with zeros to sixteen digits plus ".0"; 1e16 has point 17 and
  // falls through to "1e16".
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  } else if (point > -5 && point <= 0) {
    // 0.00001 has point -4, so four zeros go before its digit; 0.000001 has point -5 and becomes
    // "1e-6".
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", point - 1);
  }
  return out;
}

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return "null";
    case Value::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<int64_t>());
    case Value::value_t::number_float:
      return fmt::format("floating point `{}`", format_double(value.get<double>()));
    case Value::value_t::string:
      return "string " + debug_quote(value.get_ref<const std::string&>());
    case Value::value_t::array:
    case Value::value_t::binary:
      return "sequence";
    case Value::value_t::object:
      return "map";
  }
  return "null";
}

}  // namespace zav_protocol::json
