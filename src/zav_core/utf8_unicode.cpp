// The parts of zav_core::utf8 that need Unicode's character data.

#include "zav_core/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace zav_core::utf8 {
namespace {

// Code points first..last, every `stride`-th one, lower-case to themselves
// plus `delta`.
struct LowerRun {
  char32_t first;
  char32_t last;
  int32_t delta;
  uint32_t stride;
};

struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "zav_core/unicode_tables.inc"

// The entry of `table` whose range may hold `c`: the last one starting at or
// before it; none when `c` comes before them all.
template <typename T, size_t N>
const T* last_starting_at_or_before(const T (&table)[N], char32_t c) {
  const T* after = std::upper_bound(std::begin(table), std::end(table), c,
                                    [](char32_t v, const T& entry) { return v < entry.first; });
  return after == std::begin(table) ? nullptr : after - 1;
}

char32_t lower_of(char32_t c) {
  const LowerRun* run = last_starting_at_or_before(k_lower_runs, c);
  if (run == nullptr || c > run->last || (c - run->first) % run->stride != 0) {
    return c;
  }
  return static_cast<char32_t>(static_cast<int32_t>(c) + run->delta);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

bool is_alphanumeric(char32_t c) {
  const CodeRange* range = last_starting_at_or_before(k_alnum_ranges, c);
  return range != nullptr && c <= range->last;
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Unit u = decode(text, pos);
    if (!u.ok) {
      out.append(text.substr(pos, u.length));
    } else if (u.code_point == 0x130) {
      out.append("i\xCC\x87");  // i and a combining dot above
    } else {
      append_utf8(out, lower_of(u.code_point));
    }
    pos += u.length;
  }
  return out;
}

}  // namespace zav_core::utf8
