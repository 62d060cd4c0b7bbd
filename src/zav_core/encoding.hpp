#pragma once
// Byte-to-text encodings used on the wire and in stored identifiers: lower-case
// hex and standard base64 (RFC 4648 section 4, with padding).
//
// Decoding is strict on purpose: a client's attachment or token has exactly one
// accepted spelling, so two different strings never decode to the same bytes
// and a mangled upload is refused instead of silently repaired. All functions
// are pure and safe to call from any thread.

#include "zav_core/result.hpp"

#include <string>
#include <string_view>

namespace zav_core::encoding {

// `bytes` as lower-case hex, two characters per byte.
std::string hex(std::string_view bytes);

// `bytes` in the standard base64 alphabet, padded with "=" to a multiple of
// four characters.
std::string base64_encode(std::string_view bytes);

// The bytes spelled by `text`. Fails, with a short lower-case message naming
// the problem and where it is, when the length is not a multiple of four, a
// character is outside the alphabet (whitespace included), "=" appears other
// than as the last one or two characters, or the last symbol carries non-zero
// unused bits. Empty text is empty bytes, not an error.
Result<std::string> base64_decode(std::string_view text);

}  // namespace zav_core::encoding
