/*
 * Checks the JSON text that the chained Writer calls and the whole-value helpers to_compact and
 * to_pretty produce, byte for byte against literals. The escaping tables go through append_string
 * on its own, so escapes and the repair of bad UTF-8 are pinned apart from commas and layout.
 * Writer tests chain calls on one object: a member's key comes before its value, and a begin is
 * closed by its matching end before the text is taken. One test feeds both layouts to the reader,
 * so the output is also held to what that reader accepts.
 */
#include "protocol/json_writer.hpp"

#include "protocol/json_reader.hpp"
#include "zav_core/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace zav_protocol::json {
namespace {

using namespace std::string_literals;

class JsonWriterTest : public ::testing::Test {
 protected:
  // Starts from an empty string because append_string adds to the string it is given. The result
  // includes the surrounding quotes, which append_string writes itself.
  static std::string quoted(std::string_view text) {
    std::string out;
    append_string(out, text);
    return out;
  }
};

TEST_F(JsonWriterTest, EscapesOnlyQuotesBackslashesAndControlBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01", R"("\u0001")"},
      {"\x1f", R"("\u001f")"},
      {"\0x"s, R"("\u0000x")"},
      {"\x0b", R"("\u000b")"},
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xF0\x9F\x98\x80 ok", "\"\xF0\x9F\x98\x80 ok\""},
      {"\xEF\xBF\xBF", "\"\xEF\xBF\xBF\""},
      // Escapes between runs of plain and non-ASCII text keep both runs whole.
      {"ab\n\xC3\xA9\"cd", "\"ab\\n\xC3\xA9\\\"cd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST_F(JsonWriterTest, ReplacesEachInvalidSubpartWithoutThrowing) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  // The number of replacements depends on how far a sequence was valid. E2 82 is a good start cut
  // off by the newline, so it gives one U+FFFD and the newline is still escaped. In ED A0 80 the
  // byte A0 may not follow ED, so ED is replaced alone, then A0 and 80 as stray bytes: three in
  // total.
  const Case cases[] = {
      {"\x80", fffd},
      {"\xFF", fffd},
      {"a\xC3", "a" + fffd},
      // A truncated emoji is one unit; an overlong NUL is two.
      {"\xF0\x9F\x98", fffd},
      {"\xF0\x9F\x98x", fffd + "x"},
      {"\xC0\x80", fffd + fffd},
      // Surrogates and code points past U+10FFFF fail at the second byte.
      {"\xED\xA0\x80", fffd + fffd + fffd},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"\xE0\x80\xAF", fffd + fffd + fffd},
      {"\xE2\x82\n", fffd + "\\n"},
      {"ok\xC3\xA9\xE9ok", "ok\xC3\xA9" + fffd + "ok"},
  };
  for (const auto& c : cases) {
    // Declared outside the macro because the assignment happens inside EXPECT_NO_THROW and the
    // next two checks need the result. The table holds the text without quotes, so they are added
    // for the comparison.
    std::string out;
    EXPECT_NO_THROW(out = quoted(c.in)) << testing::PrintToString(c.in);
    EXPECT_EQ(out, "\"" + c.out + "\"") << testing::PrintToString(c.in);
    EXPECT_TRUE(zav_core::utf8::valid(out)) << testing::PrintToString(c.in);
  }

  // nlohmann's own dump throws on these; ours must not, in keys or values.
  Value value = {{"k\xFF", "v\xC0"}};
  EXPECT_EQ(to_compact(value), "{\"k" + fffd + "\":\"v" + fffd + "\"}");
}

TEST_F(JsonWriterTest, CompactRecordKeepsDeclaredOrderAroundSortedValue) {
  // Two orders meet here. The Value sorts its object keys, so b, inserted first, is written after
  // a, while members written through the Writer stay in call order and leave id last.
  Value params = Value::object();
  params["b"] = 1;
  params["a"] = 2;
  Writer w;
  w.begin_object()
      .key("jsonrpc")
      .string("2.0")
      .key("method")
      .string("run")
      .key("params")
      .value(params)
      .key("tags")
      .begin_array()
      .string("x")
      .integer(-1)
      .boolean(false)
      .null()
      .end_array()
      .key("empty")
      .begin_object()
      .end_object()
      .key("id")
      .unsigned_integer(7)
      .end_object();
  EXPECT_EQ(w.text(), R"({"jsonrpc":"2.0","method":"run","params":{"a":2,"b":1},)"
                      R"("tags":["x",-1,false,null],"empty":{},"id":7})");
}

TEST_F(JsonWriterTest, PrettyLayoutIndentsMembersAndKeepsEmptyContainersInline) {
  Writer w(Layout::pretty);
  // Indentation is two spaces for each open level. A container breaks onto new lines once it has
  // an element, and its closing bracket then returns to the indentation of the line that opened
  // it. Empty containers inside the list still get their own line as elements.
  w.begin_object()
      .key("name")
      .string("home")
      .key("sources")
      .begin_array()
      .end_array()
      .key("options")
      .begin_object()
      .end_object()
      .key("nested")
      .begin_object()
      .key("list")
      .begin_array()
      .integer(1)
      .begin_array()
      .end_array()
      .begin_object()
      .key("k")
      .null()
      .end_object()
      .end_array()
      .end_object()
      .end_object();
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"name\": \"home\",\n"
            "  \"sources\": [],\n"
            "  \"options\": {},\n"
            "  \"nested\": {\n"
            "    \"list\": [\n"
            "      1,\n"
            "      [],\n"
            "      {\n"
            "        \"k\": null\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");

  EXPECT_EQ(to_pretty(Value::object()), "{}");
  EXPECT_EQ(to_pretty(Value::array()), "[]");
  // The source has z before a, but the parsed Value sorts them, so the output starts with a.
  EXPECT_EQ(to_pretty(Value::parse(R"({"z":[1,2],"a":{}})")),
            "{\n  \"a\": {},\n  \"z\": [\n    1,\n    2\n  ]\n}");
  EXPECT_EQ(to_pretty(Value("s")), "\"s\"");
}

TEST_F(JsonWriterTest, WritesNumbersInPlainForm) {
  struct Case {
    Value in;
    std::string out;
  };
  // The largest uint64_t lies above the int64_t range and has to be written as unsigned; read as
  // signed, the same bits would print -1. A whole double keeps its fraction, 1.0, which tells it
  // from the integer 1. NaN and infinity have no JSON form and become null.
  const Case cases[] = {
      {Value(0), "0"},
      {Value(-1), "-1"},
      {Value(-42), "-42"},
      {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value(1.5), "1.5"},
      {Value(1.0), "1.0"},
      {Value(-0.25), "-0.25"},
      {Value(1e20), "1e20"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_compact(c.in), c.out);
  }

  Writer w;
  w.begin_array()
      .integer(std::numeric_limits<int64_t>::min())
      .unsigned_integer(std::numeric_limits<uint64_t>::max())
      .end_array();
  EXPECT_EQ(w.text(), "[-9223372036854775808,18446744073709551615]");
}

TEST_F(JsonWriterTest, OptionalWritesNullWhenAbsentAndTheMatchingKindWhenPresent) {
  Writer w;
  // The type inside the optional picks the kind that is written. An absent one still takes its
  // place as null, so eight calls give eight elements.
  w.begin_array()
      .optional(std::optional<std::string>())
      .optional(std::optional<std::string>("s"))
      .optional(std::optional<int64_t>(-3))
      .optional(std::optional<uint64_t>(3))
      .optional(std::optional<int>())
      .optional(std::optional<bool>(true))
      .optional(std::optional<Value>(Value{{"a", 1}}))
      .optional(std::optional<Value>())
      .end_array();
  EXPECT_EQ(w.text(), R"([null,"s",-3,3,null,true,{"a":1},null])");
}

TEST_F(JsonWriterTest, KindsWithoutJsonTextWriteAsNull) {
  // A Value can be binary or discarded although JSON has no text for either. Inside an object such
  // a member keeps its key and gets null, so it is not dropped.
  Value binary = Value::binary({1, 2, 3});
  Value discarded(Value::value_t::discarded);
  Value holder = {{"bin", binary}, {"flag", true}, {"none", nullptr}};
  EXPECT_EQ(to_compact(binary), "null");
  EXPECT_EQ(to_compact(discarded), "null");
  EXPECT_EQ(to_compact(holder), R"({"bin":null,"flag":true,"none":null})");
}

TEST_F(JsonWriterTest, BothLayoutsReadBackAsTheSameValue) {
  // Value::parse decodes the escapes in this raw literal, so the value holds a real newline and a
  // 0x01 byte that the writer must escape again. The two large integers are the ends of the 64-bit
  // ranges and would lose digits if they passed through a double.
  const Value value = Value::parse(R"({
    "text": "line\nnext \"q\" \\ caf\u00e9 \u0001",
    "list": [1, -2, 2.5, true, null, [], {}, [[{"deep": "x"}]]],
    "max": 18446744073709551615, "min": -9223372036854775808
  })");
  for (const std::string& text : {to_compact(value), to_pretty(value)}) {
    auto back = parse(text);
    ASSERT_TRUE(back.ok()) << back.error().message() << "\n" << text;
    EXPECT_EQ(*back, value) << text;
  }
}

TEST_F(JsonWriterTest, TakeLeavesTheWriterReadyForAnotherText) {
  Writer w(Layout::pretty);
  w.begin_array().integer(1).end_array();
  // Taking the text empties the writer but keeps its layout: the second text is still indented,
  // and it starts without a comma or line break left over from the first.
  EXPECT_EQ(w.take(), "[\n  1\n]");
  EXPECT_EQ(w.text(), "");
  w.begin_object().key("a").integer(2).end_object();
  EXPECT_EQ(w.take(), "{\n  \"a\": 2\n}");
}

}  // namespace
}  // namespace zav_protocol::json
