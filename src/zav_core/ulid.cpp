#include "zav_core/ulid.hpp"

#include "zav_core/crypto.hpp"

#include <algorithm>
#include <cstdlib>

namespace zav_core {
namespace {

constexpr std::string_view k_alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::size_t k_time_chars = 10;
constexpr std::size_t k_length = 26;
constexpr std::size_t k_random_bytes = 10;
constexpr std::int64_t k_max_time = (std::int64_t{1} << 48) - 1;

// The value of one base32 character, or -1 when it is not in the alphabet.
int symbol_value(char c) {
  if (c >= 'a' && c <= 'z') {
    c = static_cast<char>(c - 'a' + 'A');
  }
  const std::size_t at = k_alphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string new_ulid(const Clock& clock) {
  return ulid_at(clock.wall_ms(), crypto::random_bytes(k_random_bytes));
}

std::string ulid_at(std::int64_t ms, std::string_view ten_random_bytes) {
  if (ten_random_bytes.size() != k_random_bytes) {
    std::abort();
  }
  std::string out(k_length, '0');
  auto time = static_cast<std::uint64_t>(std::clamp<std::int64_t>(ms, 0, k_max_time));
  for (std::size_t i = k_time_chars; i-- > 0;) {
    out[i] = k_alphabet[time & 0x1F];
    time >>= 5;
  }
  // 80 random bits make exactly 16 symbols, read five bits at a time from the
  // most significant end.
  std::uint32_t bits = 0;
  int bit_count = 0;
  std::size_t at = k_time_chars;
  for (char c : ten_random_bytes) {
    bits = (bits << 8) | static_cast<std::uint8_t>(c);
    bit_count += 8;
    while (bit_count >= 5) {
      bit_count -= 5;
      out[at++] = k_alphabet[(bits >> bit_count) & 0x1F];
    }
  }
  return out;
}

std::optional<std::int64_t> ulid_time_ms(std::string_view ulid) {
  if (ulid.size() != k_length) {
    return std::nullopt;
  }
  std::int64_t time = 0;
  for (std::size_t i = 0; i < k_length; ++i) {
    const int value = symbol_value(ulid[i]);
    if (value < 0) {
      return std::nullopt;
    }
    if (i < k_time_chars) {
      time = (time << 5) | value;
    }
  }
  // Ten symbols hold 50 bits; a first symbol above '7' would need more than 48.
  if (time > k_max_time) {
    return std::nullopt;
  }
  return time;
}

}  // namespace zav_core
