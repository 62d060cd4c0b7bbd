/*
 * Checks parsed JSON values against the type a caller wants and returns either the converted value
 * or an error worded by the builders at the top. The narrow unsigned readers pass through
 * read_narrow to read_unsigned, where the range is checked; the list and pair readers hand their
 * elements to read_string, and ZAV_TRY_ASSIGN passes the first failure straight up. The lookups at
 * the end build no errors: a miss becomes a null value, a null pointer, false or the fallback.
 */
#include "protocol/value_read.hpp"

#include <fmt/format.h>

#include <limits>

namespace zav_protocol::json {

using zav_core::Error;
using zav_core::Result;

Error missing_field(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }

Error duplicate_field(std::string_view key) {
  return Error(fmt::format("duplicate field `{}`", key));
}

std::string expected_names(std::span<const std::string_view> names) {
  if (names.size() == 1) {
    return fmt::format("`{}`", names[0]);
  }
  if (names.size() == 2) {
    return fmt::format("`{}` or `{}`", names[0], names[1]);
  }
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    // The separator goes before a name, not after it, so the list ends without a trailing comma.
    out += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  }
  return out;
}

Error unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  return Error(fmt::format("unknown variant `{}`, expected {}", found, expected_names(names)));
}

Error invalid_type(const Value& found, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

Error invalid_value(const Value& found, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", describe(found), expected));
}

Error invalid_length(size_t length, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", length, expected));
}

namespace {

// The unsigned test has to come first: is_number_integer is also true for unsigned storage, and
// reading a number above the int64_t maximum as signed would turn it negative. With a max of 255,
// 300 and -1 are invalid values, while 1.5 passes neither test and is an invalid type.
Result<uint64_t> read_unsigned(const Value& value, uint64_t max, std::string_view expected) {
  if (value.is_number_unsigned()) {
    auto number = value.get<uint64_t>();
    if (number > max) {
      return invalid_value(value, expected);
    }
    return number;
  }
  if (value.is_number_integer()) {
    auto number = value.get<int64_t>();
    // The sign is tested before the cast, which would turn -1 into the largest uint64_t and let it
    // pass when max is that same number.
    if (number < 0 || static_cast<uint64_t>(number) > max) {
      return invalid_value(value, expected);
    }
    return static_cast<uint64_t>(number);
  }
  return invalid_type(value, expected);
}

template <typename T>
Result<T> read_narrow(const Value& value, std::string_view expected) {
  ZAV_TRY_ASSIGN(uint64_t number, read_unsigned(value, std::numeric_limits<T>::max(), expected));
  // Loses nothing, since read_unsigned has already refused numbers above T's maximum.
  return static_cast<T>(number);
}

}  // namespace

Result<uint8_t> read_u8(const Value& value) { return read_narrow<uint8_t>(value, "u8"); }

Result<uint16_t> read_u16(const Value& value) { return read_narrow<uint16_t>(value, "u16"); }

Result<uint32_t> read_u32(const Value& value) { return read_narrow<uint32_t>(value, "u32"); }

Result<uint64_t> read_u64(const Value& value) {
  return read_unsigned(value, std::numeric_limits<uint64_t>::max(), "u64");
}

Result<int64_t> read_i64(const Value& value) {
  if (value.is_number_unsigned()) {
    auto number = value.get<uint64_t>();
    // Unsigned storage can hold up to 2^64 - 1, so the upper half of its range has to be refused
    // before the cast; signed storage, handled below, always fits.
    if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return invalid_value(value, "i64");
    }
    return static_cast<int64_t>(number);
  }
  if (value.is_number_integer()) {
    return value.get<int64_t>();
  }
  return invalid_type(value, "i64");
}

Result<bool> read_bool(const Value& value) {
  if (!value.is_boolean()) {
    return invalid_type(value, "a boolean");
  }
  return value.get<bool>();
}

Result<std::string> read_string(const Value& value) {
  if (!value.is_string()) {
    return invalid_type(value, "a string");
  }
  return value.get<std::string>();
}

Result<std::vector<std::string>> read_string_list(const Value& value) {
  if (!value.is_array()) {
    return invalid_type(value, "a sequence");
  }
  std::vector<std::string> out;
  // Sets capacity only; a list longer than the bound still reads in full, growing as elements are
  // pushed.
  out.reserve(bounded_reserve<std::string>(value.size()));
  for (const Value& element : value) {
    ZAV_TRY_ASSIGN(std::string text, read_string(element));
    out.push_back(std::move(text));
  }
  return out;
}

Result<std::pair<std::string, std::string>> read_string_pair(const Value& value) {
  constexpr std::string_view k_expected = "a tuple of size 2";
  if (!value.is_array()) {
    return invalid_type(value, k_expected);
  }
  const auto& members = value.get_ref<const Value::array_t&>();
  std::pair<std::string, std::string> out;
  // Lets one loop fill both halves of the pair by index.
  std::string* slots[] = {&out.first, &out.second};
  for (size_t i = 0; i < 2; ++i) {
    // Tested inside the loop, so elements are judged in order: [] gives length 0 and ["a"] gives
    // length 1, but [5] fails on the type of 5 before its missing partner is noticed.
    if (i >= members.size()) {
      return invalid_length(i, k_expected);
    }
    ZAV_TRY_ASSIGN(*slots[i], read_string(members[i]));
  }
  if (members.size() > 2) {
    return invalid_length(members.size(), "fewer elements in array");
  }
  return out;
}

Result<size_t> read_unit_variant(const Value& value, std::span<const std::string_view> names) {
  // Turns a name into its index for both accepted forms, so a string and an object key fail with
  // the same unknown-variant error.
  auto position = [&](std::string_view name) -> Result<size_t> {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        return i;
      }
    }
    return unknown_variant(name, names);
  };
  if (value.is_string()) {
    return position(value.get_ref<const std::string&>());
  }
  if (!value.is_object()) {
    return invalid_type(value, "string or map");
  }
  // Refuses the empty object too, which also guarantees that begin() below points at a real
  // member.
  if (value.size() != 1) {
    return invalid_value(value, "map with a single key");
  }
  // The name is checked before its value, so a wrong name wins.
  auto member = value.begin();
  ZAV_TRY_ASSIGN(size_t found, position(member.key()));
  // With the names prompt, steer and follow-up, {"steer": null} reaches the end and returns 1,
  // while {"steer": 1} fails here.
  if (!member.value().is_null()) {
    return invalid_type(member.value(), "unit");
  }
  return found;
}

const Value& member(const Value& value, std::string_view key) {
  // Static because the function returns a reference, and a local null would be gone by the time
  // the caller used it. A member stored as null looks the same as an absent one; has_member tells
  // them apart.
  static const Value k_null;
  const auto found = value.find(key);  // end() when `value` is no object
  return found == value.end() ? k_null : *found;
}

bool has_member(const Value& value, std::string_view key) { return value.find(key) != value.end(); }

const std::string* string_member(const Value& value, std::string_view key) {
  const Value& found = member(value, key);
  // An absent key arrives as the shared null, which is no string, so this one test covers both a
  // missing member and one of another type.
  return found.is_string() ? &found.get_ref<const std::string&>() : nullptr;
}

// Copies in both cases, so the result depends on the lifetime of neither argument.
std::string text_or(const Value& value, std::string_view fallback) {
  return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

}  // namespace zav_protocol::json
