/*
 * Pins down how JSON values become C++ scalars, strings and string lists, down to the exact error
 * text. Most cases turn a result into one string, the value or the message, so that success and
 * failure are compared in the same way. The scalar readers are first run on ready-made values,
 * then through a Reader, where the message also gains a line and column. The last test covers the
 * lookups that return null or a fallback instead of an error.
 */
#include "protocol/value_read.hpp"

#include "protocol/json_reader.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

namespace zav_protocol::json {
namespace {

// The value in decimal, or the error text.
template <typename T>
std::string shown(const zav_core::Result<T>& result) {
  if (!result.ok()) {
    return result.error().message();
  }
  if constexpr (std::is_same_v<T, uint8_t>) {
    return std::to_string(*result);  // not as a character
  } else {
    return fmt::format("{}", *result);
  }
}

TEST(ValueReadTest, ScalarsKeepToTheirRangeAndType) {
  struct Case {
    // A plain function pointer, so the lambdas below must stay free of captures to convert to it.
    std::string (*read)(const Value&);
    Value input;
    std::string expected;
  };
  auto u8 = [](const Value& v) { return shown(read_u8(v)); };
  auto u16 = [](const Value& v) { return shown(read_u16(v)); };
  auto u32 = [](const Value& v) { return shown(read_u32(v)); };
  auto u64 = [](const Value& v) { return shown(read_u64(v)); };
  auto i64 = [](const Value& v) { return shown(read_i64(v)); };
  auto boolean = [](const Value& v) { return shown(read_bool(v)); };
  auto text = [](const Value& v) { return shown(read_string(v)); };
  constexpr uint64_t k_u64_max = std::numeric_limits<uint64_t>::max();
  constexpr int64_t k_i64_min = std::numeric_limits<int64_t>::min();
  // A number of the right kind but out of range is an "invalid value"; any other kind is an
  // "invalid type". So 80.0 fails for u16 by its type, though it is whole and would fit. The
  // limits are tested on both sides: 4294967295 is the largest u32, and 4294967296 is one too
  // many.
  const Case cases[] = {
      {u8, Value(uint64_t{255}), "255"},
      {u8, Value(uint64_t{256}), "invalid value: integer `256`, expected u8"},
      // nlohmann keeps literals as signed; a non-negative one still fits.
      {u8, Value(5), "5"},
      {u8, Value(-1), "invalid value: integer `-1`, expected u8"},
      {u16, Value(uint64_t{70000}), "invalid value: integer `70000`, expected u16"},
      {u16, Value(80.0), "invalid type: floating point `80.0`, expected u16"},
      {u16, Value("80"), "invalid type: string \"80\", expected u16"},
      {u32, Value(uint64_t{4294967295}), "4294967295"},
      {u32, Value(uint64_t{4294967296}), "invalid value: integer `4294967296`, expected u32"},
      {u64, Value(k_u64_max), "18446744073709551615"},
      {u64, Value(k_i64_min), "invalid value: integer `-9223372036854775808`, expected u64"},
      {u64, Value(true), "invalid type: boolean `true`, expected u64"},
      {i64, Value(k_i64_min), "-9223372036854775808"},
      {i64, Value(uint64_t{9223372036854775807}), "9223372036854775807"},
      {i64, Value(uint64_t{9223372036854775808u}),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {i64, Value(nullptr), "invalid type: null, expected i64"},
      {boolean, Value(false), "false"},
      {boolean, Value(1), "invalid type: integer `1`, expected a boolean"},
      {boolean, Value("true"), "invalid type: string \"true\", expected a boolean"},
      {text, Value(" as is "), " as is "},
      {text, Value::array(), "invalid type: sequence, expected a string"},
      {text, Value::object(), "invalid type: map, expected a string"},
      // The whole string is shown, a line feed as \n.
      {u16, Value("8\n0"), "invalid type: string \"8\\n0\", expected u16"},
  };
  for (const Case& c : cases) {
    // All rows share one EXPECT line, so the trace is what tells which input failed.
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(c.read(c.input), c.expected);
  }
}

TEST(ValueReadTest, StringListsStopAtTheFirstBadElement) {
  auto read = [](std::string_view text) {
    // The parse result is dereferenced unchecked, so each text passed in must be valid JSON.
    auto list = read_string_list(*parse(text));
    return list.ok() ? fmt::format("{}", fmt::join(*list, "|")) : list.error().message();
  };
  EXPECT_EQ(read("[]"), "");
  EXPECT_EQ(read(R"(["a","b"])"), "a|b");
  // The 7 ends the read: the null after it is just as wrong but is not mentioned, and the "a"
  // already read is not returned.
  EXPECT_EQ(read(R"(["a",7,null])"), "invalid type: integer `7`, expected a string");
  EXPECT_EQ(read("null"), "invalid type: null, expected a sequence");
  EXPECT_EQ(read(R"("a")"), "invalid type: string \"a\", expected a sequence");
}

TEST(ValueReadTest, VariantListsDependOnHowManyNames) {
  constexpr std::array<std::string_view, 3> names = {"a", "b", "c"};
  std::span<const std::string_view> all(names);
  // One name stands alone, two are joined by "or", and three become a "one of" list with commas.
  EXPECT_EQ(unknown_variant("x", all.first(1)).message(), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", all.first(2)).message(),
            "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("x", all).message(),
            "unknown variant `x`, expected one of `a`, `b`, `c`");
}

TEST(ValueReadTest, ScalarFromTextCarriesThePosition) {
  Reader at_map(R"({"a":1})");
  EXPECT_EQ(read_scalar(at_map, "u32", read_u32).error().message(),
            "invalid type: map, expected u32 at line 1 column 1");
  Reader negative("\n  -4 ");
  EXPECT_EQ(read_scalar(negative, "u32", read_u32).error().message(),
            "invalid value: integer `-4`, expected u32 at line 2 column 4");
  Reader fine(" 12 ");
  auto twelve = read_scalar(fine, "u32", read_u32);
  // An ASSERT, as the next line dereferences the result and must not run on an error.
  ASSERT_TRUE(twelve.ok());
  EXPECT_EQ(*twelve, 12u);
  // One space is still unread after the 12, and finish accepts it.
  EXPECT_TRUE(fine.finish().ok());
}

TEST(ValueReadTest, LenientMembersReadAbsenceAsNull) {
  struct Case {
    const char* holder;
    // A missing key and a key set to null give the same value here; only `has` tells them apart.
    Value member;      // what `member(holder, "k")` gives
    bool has;          // has_member
    const char* text;  // *string_member, or nullptr
  };
  const Case cases[] = {
      {R"({"k":"v"})", "v", true, "v"},
      {R"({"k":null})", nullptr, true, nullptr},  // present, though null
      {R"({"k":5})", 5, true, nullptr},           // present, not a string
      {R"({"j":"v"})", nullptr, false, nullptr},  // missing
      {R"(["k"])", nullptr, false, nullptr},      // not an object
      {R"("k")", nullptr, false, nullptr},
      {"null", nullptr, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    const Value holder = Value::parse(c.holder);
    EXPECT_EQ(member(holder, "k"), c.member);
    EXPECT_EQ(has_member(holder, "k"), c.has);
    const std::string* text = string_member(holder, "k");
    // Compares presence first, so that a wrong null is reported as a failure and the guard below
    // keeps it from being dereferenced.
    EXPECT_EQ(text != nullptr, c.text != nullptr);
    if (text != nullptr && c.text != nullptr) {
      EXPECT_EQ(*text, c.text);
    }
  }
  // A borrowed member is the holder's own, not a copy.
  const Value holder = Value::parse(R"({"k":{"deep":1}})");
  // Equal addresses prove that no copy was made. The holder is const, so its operator[] cannot
  // insert and the key must exist.
  EXPECT_EQ(&member(holder, "k"), &holder["k"]);
  EXPECT_EQ(text_or(Value("t"), "f"), "t");
  // The number is not converted to "1"; a value that is not a string gives the fallback.
  EXPECT_EQ(text_or(Value(1), "f"), "f");
}

}  // namespace
}  // namespace zav_protocol::json
