/*
 * Writes bytes as lower-case hex or padded base64 and decodes base64 strictly. base64_decode_with
 * does the decoding, first the full quads and then the last one, and returns either the bytes or
 * an error with its kind and place; base64_decode calls it with default rules and words that error
 * as a message. The decoding table is computed from the encoder's alphabet at compile time, so the
 * two directions cannot drift apart.
 */
#include "zav_core/encoding.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <utility>

namespace zav_core::encoding {
namespace {

constexpr std::string_view k_hex_digits = "0123456789abcdef";
constexpr std::string_view k_base64_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t k_not_base64 = 0xFF;

// Inverts the alphabet: 'A' maps to 0 and '/' to 63. Other bytes, '=' among them, keep the marker
// 0xFF, which no symbol value can equal.
constexpr std::array<std::uint8_t, 256> make_base64_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(k_not_base64);
  for (std::size_t i = 0; i < k_base64_alphabet.size(); ++i) {
    values[static_cast<std::uint8_t>(k_base64_alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}

constexpr std::array<std::uint8_t, 256> k_base64_values = make_base64_values();

// How a character appears in an error message; control and non-ASCII bytes
// are escaped so the message stays printable one-line text.
std::string show(char c) {
  const auto byte = static_cast<std::uint8_t>(c);
  if (byte >= 0x20 && byte < 0x7F) {
    return std::string(1, c);
  }
  return fmt::format("\\x{:02x}", byte);
}

}  // namespace

std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Where char is signed, a byte from 0x80 up would be negative and its shift would give a
    // negative index. As unsigned, 0xAF splits into 'a' and 'f'.
    const auto byte = static_cast<std::uint8_t>(c);
    out.push_back(k_hex_digits[byte >> 4]);
    out.push_back(k_hex_digits[byte & 0x0F]);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Packs three bytes into 24 bits and cuts them into four 6-bit indexes: "Man" is 0x4D616E,
    // giving 19, 22, 5, 46, or "TWFu".
    const std::uint32_t group =
        static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16 |
        static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8 |
        static_cast<std::uint8_t>(bytes[i + 2]);
    out.push_back(k_base64_alphabet[(group >> 18) & 0x3F]);
    out.push_back(k_base64_alphabet[(group >> 12) & 0x3F]);
    out.push_back(k_base64_alphabet[(group >> 6) & 0x3F]);
    out.push_back(k_base64_alphabet[group & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  // One or two bytes remain, with zero bits standing in for the absent ones: "M" becomes "TQ=="
  // and "Ma" becomes "TWE=".
  if (rest > 0) {
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16;
    if (rest == 2) {
      group |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8;
    }
    out.push_back(k_base64_alphabet[(group >> 18) & 0x3F]);
    out.push_back(k_base64_alphabet[(group >> 12) & 0x3F]);
    out.push_back(rest == 2 ? k_base64_alphabet[(group >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

std::variant<std::string, Base64Error> base64_decode_with(std::string_view text,
                                                          const Base64Rules& rules) {
  using Kind = Base64Error::Kind;
  const std::size_t rem = text.size() % 4;
  // Decides which error is reported, not what is accepted: without this check a length off a
  // multiple of 4 still fails further down, possibly with a more specific error.
  if (rules.length == Base64Length::checked_first && rem != 0) {
    return Base64Error{Kind::length, text.size()};
  }
  auto symbol_at = [&](std::size_t offset) {
    return Base64Error{Kind::symbol, offset, text[offset]};
  };
  auto misplaced_fill = [&](std::size_t offset) {
    return rules.misplaced_fill == Base64MisplacedFill::padding ? Base64Error{Kind::padding}
                                                                : symbol_at(offset);
  };
  const auto value_of = [](char c) { return k_base64_values[static_cast<std::uint8_t>(c)]; };
  // A lone trailing character outside the alphabet is reported before the body is scanned, so
  // "TWFu" plus a newline fails at offset 4, and this wins over an earlier bad symbol.
  if (rem == 1 && text.back() != '=' && value_of(text.back()) == k_not_base64) {
    return symbol_at(text.size() - 1);
  }

  // The quads before the last hold symbols only; the last one, which may be
  // short, carries the fill.
  std::size_t body = text.size() - rem;
  // A text of full quads still holds its last one back for the fill handling: 8 characters leave a
  // body of 4, as do 6.
  if (rem == 0) {
    body = body >= 4 ? body - 4 : 0;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t bits = 0;
    for (std::size_t j = i; j < i + 4; ++j) {
      const std::uint8_t value = value_of(text[j]);
      if (value == k_not_base64) {
        return text[j] == '=' ? misplaced_fill(j) : symbol_at(j);
      }
      bits = (bits << 6) | value;
    }
    out.push_back(static_cast<char>(bits >> 16));
    out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    out.push_back(static_cast<char>(bits & 0xFF));
  }

  std::uint32_t bits = 0;  // the last quad's symbols, from the top bit down
  std::size_t count = 0;
  std::size_t fill = 0;
  for (std::size_t k = body; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '=') {
      // A quad needs two symbols to make even one byte, so '=' in either of its first two places
      // is misplaced.
      if (k - body < 2) {
        return misplaced_fill(k);
      }
      ++fill;
      continue;
    }
    if (fill > 0) {
      // Points at the first '=' rather than the character after it: "TQ=x" gives offset 2.
      return misplaced_fill(k - fill);
    }
    const std::uint8_t value = value_of(c);
    if (value == k_not_base64) {
      return symbol_at(k);
    }
    // Shifts of 26, 20, 14 and 8 align the symbols to the top, so the output bytes sit in the same
    // place whether two, three or four were read.
    bits |= std::uint32_t{value} << (26 - 6 * count);
    ++count;
  }
  if (!text.empty() && count < 2) {
    return Base64Error{Kind::length, text.size()};
  }
  // Makes fill mandatory: "TQ" and "TQ=" fail, "TQ==" passes, and empty text passes with both
  // counts at zero.
  if ((fill + count) % 4 != 0) {
    return Base64Error{Kind::padding};
  }
  // Two or three symbols leave 4 or 2 bits over; they must be zero so that
  // each byte string has one spelling.
  const std::size_t bytes = count * 6 / 8;
  // Masks everything below the decoded bytes. "TR==" yields one byte but leaves the bits 0001 set,
  // so it is refused at offset 1, where "TQ==" is accepted.
  const std::uint32_t unused = ~std::uint32_t{0} >> (bytes * 8);
  if ((bits & unused) != 0) {
    const std::size_t last = body + count - 1;
    return Base64Error{Kind::last_symbol, last, text[last]};
  }
  for (std::size_t b = 0; b < bytes; ++b) {
    out.push_back(static_cast<char>((bits >> (24 - 8 * b)) & 0xFF));
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  auto decoded = base64_decode_with(text, Base64Rules{});
  if (auto* bytes = std::get_if<std::string>(&decoded)) {
    return std::move(*bytes);
  }
  const auto& error = std::get<Base64Error>(decoded);
  switch (error.kind) {
    case Base64Error::Kind::length:
      // For this kind, offset carries the length of the whole text, not a position in it.
      return Error(fmt::format("invalid length {}", error.offset));
    case Base64Error::Kind::symbol:
      return Error(fmt::format("invalid symbol '{}' at offset {}", show(error.byte), error.offset));
    case Base64Error::Kind::padding:
      return Error("invalid padding");
    case Base64Error::Kind::last_symbol:
      return Error(
          fmt::format("invalid last symbol '{}' at offset {}", show(error.byte), error.offset));
  }
  return Error("invalid base64");  // not reached: every kind is worded above
}

}  // namespace zav_core::encoding
