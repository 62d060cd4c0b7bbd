#pragma once
// Byte-to-text encodings used on the wire and in stored identifiers: lower-case
// hex and standard base64 (RFC 4648 section 4, with padding).
//
// Decoding is strict on purpose: a client's attachment or token has exactly one
// accepted spelling, so two different strings never decode to the same bytes
// and a mangled upload is refused instead of silently repaired. All functions
// are pure and safe to call from any thread.

#include "zav_core/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace zav_core::encoding {

// `bytes` as lower-case hex, two characters per byte.
std::string hex(std::string_view bytes);

// `bytes` in the standard base64 alphabet, padded with "=" to a multiple of
// four characters.
std::string base64_encode(std::string_view bytes);

// What a strict base64 decode found wrong and where; each caller words it.
struct Base64Error {
  enum class Kind {
    length,       // `offset` is the text's length, which cannot be whole quads
    symbol,       // `byte`, at `offset`, is outside the alphabet or a "=" out of place
    padding,      // the "=" fill is missing, or "=" stands where data belongs
    last_symbol,  // `byte`, at `offset`, ends the data with unused bits that are not zero
  };
  Kind kind;
  size_t offset = 0;
  char byte = 0;

  bool operator==(const Base64Error&) const = default;
};

// When a length that is not a multiple of four is refused: before any symbol
// is looked at, or only once the symbols have read (a lone symbol in the last
// quad is then a length error, two or three unpadded ones a padding error).
enum class Base64Length { checked_first, checked_last };

// How a "=" where data belongs is reported: as a padding error, or as a
// symbol error at its offset (a "=" followed by data: at the first "=").
enum class Base64MisplacedFill { padding, symbol };

struct Base64Rules {
  Base64Length length = Base64Length::checked_first;
  Base64MisplacedFill misplaced_fill = Base64MisplacedFill::padding;
};

// The bytes spelled by `text` in the standard alphabet with its "=" fill, or
// the first problem found. Both rule sets accept the same texts: the fill is
// required, no character outside the alphabet (whitespace included) is
// skipped, and the last symbol's unused bits must be zero, so each byte
// string has one spelling; they differ only in which problem a bad text
// reports. The quads are read in order, the last one after the others; when
// the last quad is a single character that is no symbol, it is reported
// before them. Empty text is empty bytes.
std::variant<std::string, Base64Error> base64_decode_with(std::string_view text,
                                                          const Base64Rules& rules);

// `base64_decode_with` under the default rules, worded as a short lower-case
// message: "invalid length {n}", "invalid symbol '{c}' at offset {n}",
// "invalid padding", "invalid last symbol '{c}' at offset {n}" (a control or
// non-ASCII byte shown as \xhh).
Result<std::string> base64_decode(std::string_view text);

}  // namespace zav_core::encoding
