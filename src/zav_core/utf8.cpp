#include "zav_core/utf8.hpp"

#include <cstdint>

namespace zav_core::utf8 {
namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";
constexpr std::string_view k_ellipsis = "\xE2\x80\xA6";

}  // namespace

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the unit starting at `pos` (which must be inside `s`), following
// the table of well-formed byte sequences: the second byte's range depends on
// the lead byte, which is what rules out overlongs, surrogates and values
// above U+10FFFF without decoding first.
Unit decode(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  std::size_t need = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) {
      low = 0xA0;
    } else if (lead == 0xED) {
      high = 0x9F;
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) {
      low = 0x90;
    } else if (lead == 0xF4) {
      high = 0x8F;
    }
  } else {
    // Continuation bytes, C0/C1 and F5..FF can never start a sequence.
    return {0, 1, false};
  }
  std::size_t len = 1;
  for (; len <= need; ++len) {
    if (pos + len >= s.size()) {
      return {0, len, false};
    }
    const std::uint8_t b = byte(pos + len);
    if (b < low || b > high) {
      return {0, len, false};
    }
    cp = (cp << 6) | (b & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {cp, len, true};
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Unit u = decode(bytes, pos);
    if (u.ok) {
      out.append(bytes.substr(pos, u.length));
    } else {
      out.append(k_replacement);
    }
    pos += u.length;
  }
  return out;
}

bool valid(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Unit u = decode(bytes, pos);
    if (!u.ok) {
      return false;
    }
    pos += u.length;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Unit u = decode(text, pos);
    if (!u.ok || !is_space(u.code_point)) {
      break;
    }
    pos += u.length;
  }
  const std::size_t begin = pos;
  // Most texts end in ASCII, and an ASCII byte is always a unit of its own:
  // stepping back over ASCII spaces settles the end without reading the
  // rest. Only a byte above ASCII there needs the walk below.
  std::size_t back = text.size();
  while (back > begin && static_cast<std::uint8_t>(text[back - 1]) < 0x80 &&
         is_space(static_cast<char32_t>(text[back - 1]))) {
    --back;
  }
  if (back == begin || static_cast<std::uint8_t>(text[back - 1]) < 0x80) {
    return text.substr(begin, back - begin);
  }
  // Decoding backwards is easy to get wrong around invalid bytes; walking on
  // and remembering where the last non-space unit ended is simpler and still
  // linear.
  std::size_t end = begin;
  while (pos < text.size()) {
    const Unit u = decode(text, pos);
    pos += u.length;
    if (!u.ok || !is_space(u.code_point)) {
      end = pos;
    }
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Unit u = decode(text, pos);
    if (u.ok && is_space(u.code_point)) {
      if (pos > start) {
        out.push_back(text.substr(start, pos - start));
      }
      start = pos + u.length;
    }
    pos += u.length;
  }
  if (pos > start) {
    out.push_back(text.substr(start));
  }
  return out;
}

std::size_t count(std::string_view text) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    pos += decode(text, pos).length;
    ++n;
  }
  return n;
}

std::string_view cut(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) {
    pos += decode(text, pos).length;
  }
  return text.substr(0, pos);
}

std::string truncate(std::string_view text, std::size_t max) {
  if (count(text) <= max) {
    return std::string(text);
  }
  std::string out(cut(text, max == 0 ? 0 : max - 1));
  out.append(k_ellipsis);
  return out;
}

}  // namespace zav_core::utf8
