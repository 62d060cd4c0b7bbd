/*
 * Pins down the JSON reader's exact behaviour, error texts and columns included. The tests first
 * parse whole texts into values, then drive the Reader cursor step by step, where each value must
 * be consumed before the next key or element is asked for. The last two groups check how doubles
 * are written and how strings are quoted for display. Most tests are tables of cases, with the
 * input or expected text printed on failure.
 */
#include "protocol/json_reader.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace zav_protocol::json {
namespace {

// The error text without its position suffix.
std::string bare(const zav_core::Error& e) {
  const std::string& m = e.message();
  // Searches from the end, so a message that itself quotes " at line " loses only its real
  // position.
  auto at = m.rfind(" at line ");
  return at == std::string::npos ? m : m.substr(0, at);
}

TEST(JsonReaderTest, ReadsEveryKindOfValue) {
  auto v = parse(R"( {"b": [1, -2, 1.5, true, false, null], "a": {"x": "y"}, "": ""} )");
  ASSERT_OK(v);
  // The dump has no spaces and sorts the keys, which puts the empty key first.
  EXPECT_EQ(v->dump(), R"({"":"","a":{"x":"y"},"b":[1,-2,1.5,true,false,null]})");
}

TEST(JsonReaderTest, RepeatedKeyKeepsTheLastValueAndKeysComeOutInByteOrder) {
  // "z" appears twice and keeps 4. Byte order puts "B" (0x42) before "a" (0x61), which an
  // alphabetical order ignoring case would not.
  auto v = parse(R"({"z":1,"B":2,"a":3,"z":4})");
  ASSERT_OK(v);
  EXPECT_EQ(v->dump(), R"({"B":2,"a":3,"z":4})");
}

TEST(JsonReaderTest, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    Value::value_t kind;
    std::string dumped;
  };
  // The integer cases sit on the edges: 2^64 - 1 still fits unsigned and -2^63 still fits signed,
  // while one step further in either direction turns into a double. -0 must be a double because an
  // integer cannot keep the sign. 1E-400 is too small for a double and reads as 0.0, whereas the
  // overflowing 1e999 is refused in a later test.
  const Case cases[] = {
      {"0", Value::value_t::number_unsigned, "0"},
      {"18446744073709551615", Value::value_t::number_unsigned, "18446744073709551615"},
      {"-1", Value::value_t::number_integer, "-1"},
      {"-9223372036854775808", Value::value_t::number_integer, "-9223372036854775808"},
      // Beyond the 64-bit ranges, and -0, numbers are doubles.
      {"18446744073709551616", Value::value_t::number_float, "1.8446744073709552e+19"},
      {"-9223372036854775809", Value::value_t::number_float, "-9.223372036854776e+18"},
      {"-0", Value::value_t::number_float, "-0.0"},
      {"1.5", Value::value_t::number_float, "1.5"},
      {"1e2", Value::value_t::number_float, "100.0"},
      {"1E-400", Value::value_t::number_float, "0.0"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_OK(v);
    EXPECT_EQ(v->type(), c.kind) << c.text;
    EXPECT_EQ(v->dump(), c.dumped) << c.text;
  }
}

TEST(JsonReaderTest, DecodesEscapesAndSurrogatePairs) {
  auto v = parse(R"("a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_OK(v);
  EXPECT_EQ(v->get<std::string>(), "a\"b\\c/d\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  // The same two characters as raw UTF-8 must pass through unchanged, giving the same bytes as
  // their escaped form.
  auto raw = parse("\"\xC3\xA9\xF0\x9F\x98\x80\"");
  ASSERT_OK(raw);
  EXPECT_EQ(raw->get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonReaderTest, RefusesBadTextWithPositionedErrors) {
  struct Case {
    std::string text;
    std::string error;  // exact, position included
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1,2]x", "trailing characters at line 1 column 6"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul1", "expected ident at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(v.error().message(), c.error) << c.text;
  }
}

TEST(JsonReaderTest, RefusesMalformedScalars) {
  const std::string cases[] = {
      "01",
      "-",
      "1.",
      "1.e5",
      "1e",
      "+1",
      "1e999",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\x01\"",
      "\"\xFF\"",
      "\"\xC0\x80\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"\xED\xA0\x80\"",
  };
  for (const auto& text : cases) {
    auto v = parse(text);
    EXPECT_FALSE(v.ok()) << text;
    if (!v.ok()) {
      EXPECT_NE(v.error().message().find(" at line 1 column "), std::string::npos) << text;
    }
  }
}

TEST(JsonReaderTest, NestingDeeperThanTheLimitFailsCleanly) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Checks both sides of the boundary: exactly the limit parses, one level more does not.
  EXPECT_OK(parse(nested(k_max_depth)));
  auto deep = parse(nested(k_max_depth + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(bare(deep.error()), "recursion limit exceeded");

  // Megabytes of openers must not exhaust the stack.
  auto huge = parse(std::string(2 << 20, '['));
  // None of the 2,097,152 brackets is closed, so reading to the end would report an EOF error; the
  // recursion error shows that the parser gave up at the limit.
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(bare(huge.error()), "recursion limit exceeded");
  std::string mixed;
  // Objects and arrays alternate, 400 levels in all, so the limit has to hold for mixed nesting as
  // well.
  for (size_t i = 0; i < 200; ++i) {
    mixed += "{\"a\":[";
  }
  auto m = parse(mixed);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(bare(m.error()), "recursion limit exceeded");
}

TEST(JsonReaderTest, CursorWalksAnObjectInTextOrder) {
  Reader r(R"( {"b": [1, {"deep": [true]}], "a": "x", "c": 7} )");
  ASSERT_EQ(*r.peek(), Reader::Next::object);
  ASSERT_OK(r.begin_object());
  std::vector<std::string> keys;
  std::string key;
  while (true) {
    // A false value means the closing brace was reached; an error is reported separately, hence
    // the two checks.
    auto more = r.next_key(key);
    ASSERT_OK(more);
    if (!*more) {
      break;
    }
    keys.push_back(key);
    if (key == "a") {
      EXPECT_EQ(*r.string("a string"), "x");
    } else if (key == "c") {
      // Asking for a string at the number 7 fails, yet the next next_key must succeed: a type
      // mismatch consumes the value and leaves the cursor usable.
      auto e = r.string("a string");
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(bare(e.error()), "invalid type: integer `7`, expected a string");
    } else {
      // Skipping "b" has to pass the whole nested array, so the inner key "deep" never shows up
      // among the keys.
      ASSERT_OK(r.skip());
    }
  }
  // Text order, unlike a parsed value, whose keys come out sorted.
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_OK(r.finish());
}

TEST(JsonReaderTest, CursorClosesAnArrayOnlyAtItsBracket) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {"[1, 2]", nullptr},
      {"[1, 2 ]", nullptr},
      {"[1, 2, ]", "trailing comma"},
      {"[1, 2, 3]", "trailing characters"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    ASSERT_OK(r.begin_array());
    // Exactly two elements are read and next_element is not asked for a third, so end_array itself
    // must find the bracket. It tells a comma before the bracket from a comma before another
    // element.
    for (int i = 0; i < 2; ++i) {
      auto more = r.next_element();
      ASSERT_OK(more);
      ASSERT_TRUE(*more);
      ASSERT_OK(r.skip());
    }
    auto end = r.end_array();
    if (c.error == nullptr) {
      EXPECT_OK(end);
    } else {
      ASSERT_FALSE(end.ok()) << c.text;
      EXPECT_EQ(bare(end.error()), c.error) << c.text;
    }
  }
}

TEST(JsonReaderTest, InvalidTypeDescribesWhatWasFound) {
  struct Case {
    const char* text;
    const char* found;
  };
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"1.5", "floating point `1.5`"},
      {"2.0", "floating point `2.0`"},
      {R"("a\"b")", R"(string "a\"b")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    // invalid_type is called on a fresh cursor, so it has to look at the upcoming value by itself.
    // A float keeps its point (2.0, not 2) and a string is shown quoted and escaped.
    Reader r(c.text);
    EXPECT_EQ(bare(r.invalid_type("u32")),
              std::string("invalid type: ") + c.found + ", expected u32")
        << c.text;
  }
}

}  // namespace
}  // namespace zav_protocol::json

namespace zav_protocol::json {
namespace {

TEST(FormatDoubleTest, WritesShortestFormWithAPointOrAnExponent) {
  // The cases straddle the switch between notations: 1e15 is written out in full and 1e16 with an
  // exponent, and likewise 0.001 against 1e-7. A whole number keeps ".0", so it reads back as a
  // double.
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {-0.0, "-0.0"},
      {0.001, "0.001"},
      {1e-7, "1e-7"},
      {1e20, "1e20"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {-2.5e-10, "-2.5e-10"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_double(value), text) << text;
  }
  // JSON has no infinity, so null stands in for it.
  EXPECT_EQ(format_double(std::numeric_limits<double>::infinity()), "null");
}

}  // namespace
}  // namespace zav_protocol::json

namespace zav_protocol::json {
namespace {

TEST(DebugQuoteTest, EscapesWhatAReaderCouldNotSee) {
  const std::pair<std::string, std::string> cases[] = {
      {"Pi", R"("Pi")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0", 1), R"("\0")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xC2\x85 \xC2\xA0", R"("\u{85} \u{a0}")"},
      {"\xE2\x80\x8B", R"("\u{200b}")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\xFF", R"("\xff")"},
  };
  for (const auto& [text, quoted] : cases) {
    EXPECT_EQ(debug_quote(text), quoted);
  }
}

}  // namespace
}  // namespace zav_protocol::json
