#include "zav_core/encoding.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace zav_core::encoding {
namespace {

constexpr std::string_view k_hex_digits = "0123456789abcdef";
constexpr std::string_view k_base64_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t k_not_base64 = 0xFF;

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
    const auto byte = static_cast<std::uint8_t>(c);
    out.push_back(k_hex_digits[byte >> 4]);
    out.push_back(k_hex_digits[byte & 0x0F]);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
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

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return Error(fmt::format("invalid length {}", text.size()));
  }
  // Padding is legal only as "=" or "==" at the very end; anything else with
  // "=" in it is refused below as bad padding rather than as a bad symbol.
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  const std::size_t data_end = text.size() - padding;

  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    const char c = text[i];
    if (c == '=') {
      return Error("invalid padding");
    }
    const std::uint8_t value = k_base64_values[static_cast<std::uint8_t>(c)];
    if (value == k_not_base64) {
      return Error(fmt::format("invalid symbol '{}' at offset {}", show(c), i));
    }
    bits = (bits << 6) | value;
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  // A padded group leaves 4 ("xx==") or 2 ("xxx=") bits over; they must be zero
  // so that each byte string has one spelling.
  if (bit_count > 0 && (bits & ((1U << bit_count) - 1)) != 0) {
    const std::size_t last = data_end - 1;
    return Error(fmt::format("invalid last symbol '{}' at offset {}", show(text[last]), last));
  }
  return out;
}

}  // namespace zav_core::encoding
