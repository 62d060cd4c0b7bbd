#pragma once
// UTF-8 helpers for text that arrives as bytes: OS paths, agent output, titles
// typed by people. Nothing here allocates except `lossy`, `truncate` and `to_lower`; the
// views returned by `trim` and `cut` borrow from their argument and live as
// long as it does.
//
// Where input may be invalid, each "maximal subpart" of an ill-formed sequence
// (the longest prefix of a well-formed sequence, or a single byte when there
// is none) counts as one unit. This is the usual substitution practice, so a
// truncated emoji shows as one U+FFFD while "\xC0\x80" shows as two. All
// functions are pure and safe to call from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zav_core::utf8 {

// One unit of input: a whole code point, or one maximal invalid subpart.
struct Unit {
  char32_t code_point;  // meaningful only when `ok`
  std::size_t length;   // always at least 1
  bool ok;
};

// The unit starting at byte `pos`, which must be inside `text`.
Unit decode(std::string_view text, std::size_t pos);

// `bytes` with every maximal invalid subpart replaced by U+FFFD; valid input
// comes back unchanged.
std::string lossy(std::string_view bytes);

// Whether `bytes` is well-formed UTF-8 (no overlongs, surrogates or code
// points above U+10FFFF).
bool valid(std::string_view bytes);

// Appends the UTF-8 encoding of code point `c` (at most U+10FFFF) to `out`.
void append(std::string& out, char32_t c);

// Whether `c` has the Unicode White_Space property (the set `trim` removes).
bool is_space(char32_t c);

// `text` without leading and trailing Unicode White_Space (the ASCII controls
// TAB to CR, SPACE, NEL, NBSP, the U+2000 block spaces, line and paragraph
// separators, ideographic space). Invalid bytes count as non-space.
std::string_view trim(std::string_view text);

// The pieces of `text` between runs of the White_Space characters that `trim`
// removes, empty pieces skipped; each view borrows from `text`.
std::vector<std::string_view> words(std::string_view text);

// The number of code points in `text`; an invalid subpart counts as one.
std::size_t count(std::string_view text);

// The first `n` code points of `text`, or all of it when it is shorter. Never
// ends inside a code point.
std::string_view cut(std::string_view text, std::size_t n);

// `text` when it has at most `max` code points; otherwise its first `max` - 1
// code points followed by "…" (U+2026). With `max` 0 a non-empty text becomes
// "…" alone, so callers can still see that something was there.
std::string truncate(std::string_view text, std::size_t max);

// Whether `c` is a letter or a digit of any script: Unicode's Alphabetic
// property, or a numeric category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// `text` lower-cased by Unicode's full rules without context: every code
// point becomes its lower-case form (U+0130 becomes "i" and a combining dot;
// capital sigma is always small sigma, never the final form). Invalid bytes
// are copied as they are.
std::string to_lower(std::string_view text);

}  // namespace zav_core::utf8
