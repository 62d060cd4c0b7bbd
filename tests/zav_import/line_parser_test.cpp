/*
 * Tests the parser that reads one line as a JSON object and hands its members to a callback one at
 * a time. The callback decides what to take from a field: its kind, a string, a number, a flag,
 * the raw text, or the members of a nested object. A line is accepted only if it is one whole
 * object and the callback does not refuse a member. The same parser goes on to further lines, also
 * after a refused one.
 */
#include "zav_import/line_parser.hpp"

#include "zav_import/util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace zav_import::util {
namespace {

using Kind = JsonField::Kind;

// The line's members read the way a scan reads them: strings taken, the rest
// only named by kind.
bool read_all(LineParser& parser, std::string_view line, std::map<std::string, std::string>& out) {
  out.clear();
  return parser.read_object(line, [&](std::string_view key, JsonField& field) {
    Kind kind;
    if (!field.kind(kind)) {
      return false;
    }
    // Other kinds keep this marker and their value is not looked at, which is why a line such as
    // {"a":tru} passes below.
    std::string_view text = "<other>";
    if (kind == Kind::string && !field.get_string(text)) {
      return false;
    }
    out[std::string(key)] = std::string(text);
    return true;
  });
}

TEST(LineParserTest, AcceptsWholeObjectsOnly) {
  struct Case {
    std::string line;
    bool parses;
  };
  const Case cases[] = {
      {R"({"type":"user","message":{"content":[1,{"a":null}]}})", true},
      {R"({})", true},
      {R"({"a":"b\"c\u00e9"} )", true},
      // A record cut off while it was being written.
      {R"({"type":"user","message":{"content":"unfinished)", false},
      {R"({"type":"user","message":{"content":[1,2)", false},
      {R"({"type":"user")", false},
      {R"({"a":1} trailing)", false},
      {R"({"a":1}{"b":2})", false},
      {R"([1,2])", false},
      {R"("text")", false},
      {R"(12)", false},
      {"", false},
      {"{\"a\":\"\xff\"}", false},
      {R"({"a":"\x"})", false},
      // A value the caller only names by kind is checked for its brackets and
      // strings, not its syntax.
      {R"({"a":tru})", true},
      {R"({"a":[1 2]})", true},
      {R"({"a" 1})", false},
      {R"({"a":1,})", false},
  };
  // Shared by the rows, so a broken line that spoiled the parser would make later rows fail.
  LineParser parser;
  std::map<std::string, std::string> members;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(read_all(parser, c.line, members), c.parses);
  }
}

TEST(LineParserTest, ReadsNamedValuesAndSkipsTheRest) {
  LineParser parser;
  const std::string line =
      R"({"type":"assistant","isSidechain":true,"n":18446744073709551615,"neg":-1,)"
      R"("message":{"model":"claude-\u00e9","content":[{"text":"x\ny"}],"model2":null},)"
      R"("cwd":"/w/a b"})";
  std::string type, model, cwd, raw;
  bool sidechain = false;
  uint64_t n = 0;
  bool neg_read = true;
  const bool ok = parser.read_object(line, [&](std::string_view key, JsonField& field) {
    std::string_view text;
    if (key == "type" && field.get_string(text)) {
      type = text;
    } else if (key == "isSidechain") {
      return field.get_bool(sidechain);
    } else if (key == "n") {
      return field.get_u64(n);
    } else if (key == "neg") {
      // The failure is kept in a flag and the callback still returns true, so a field of the wrong
      // type need not fail the line. The n checked later must still be the value read before, so a
      // failed read leaves its output alone.
      neg_read = field.get_u64(n);
    } else if (key == "message") {
      return field.members([&](std::string_view inner, JsonField& value) {
        if (inner == "model") {
          // The comma expression copies the view into the string and yields true, but only after a
          // successful read.
          return value.get_string(text) && (model = text, true);
        }
        if (inner == "content") {
          std::string_view json;
          // Raw text keeps its escapes: the \n stays a backslash and an n, while model above is
          // decoded.
          return value.get_raw(json) && (raw = json, true);
        }
        return true;
      });
    } else if (key == "cwd" && field.get_string(text)) {
      cwd = text;
    }
    return true;
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(type, "assistant");
  EXPECT_TRUE(sidechain);
  EXPECT_EQ(n, 18446744073709551615u);
  EXPECT_FALSE(neg_read);
  EXPECT_EQ(model, "claude-é");
  EXPECT_EQ(raw, R"([{"text":"x\ny"}])");
  EXPECT_EQ(cwd, "/w/a b");
}

TEST(LineParserTest, RawNumbersReadAsTheJsonReaderReadsThem) {
  struct Case {
    std::string number;
    bool reads;
  };
  // An exponent far below zero rounds to 0 and is accepted, as is 0 with a huge exponent. 1e400 is
  // above the largest double, about 1.8e308, and is refused.
  const Case cases[] = {
      {"-0.5e-3", true},
      // Exponents past what simdjson reads are still JSON.
      {"6e-99999999999999999999", true},
      {"0e99999999999999999999", true},
      {"6e-99999999999999999999 ", true},
      // A vertical tab is no JSON white space.
      {"6e-99999999999999999999\v", false},
      {"1\f", false},
      {"1e400", false},
      {"1e99999999999999999999", false},
      {"1.", false},
      {"01", false},
      {"-", false},
  };
  LineParser parser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    std::string raw;
    std::string after;
    // The member after the number shows that the parser found where the number ends.
    const bool ok = parser.read_object(R"({"n":)" + c.number + R"(,"after":"x"})",
                                       [&](std::string_view key, JsonField& field) {
                                         std::string_view text;
                                         if (key == "after") {
                                           return field.get_string(text) && (after = text, true);
                                         }
                                         return field.get_raw(text) && (raw = text, true);
                                       });
    EXPECT_EQ(ok, c.reads);
    if (c.reads) {
      EXPECT_EQ(raw, trim_ascii(c.number));
      EXPECT_EQ(after, "x");
    }
  }
}

TEST(LineParserTest, CallerRefusalFailsTheLine) {
  LineParser parser;
  // A record naming one of its keys twice is refused by the caller.
  std::vector<std::string> keys;
  const bool ok =
      parser.read_object(R"({"type":"a","type":"b"})", [&](std::string_view key, JsonField&) {
        // The first "type" is new and accepted; the second is found in the list, so the callback
        // returns false and the line fails although its JSON is well formed.
        const bool repeated = std::find(keys.begin(), keys.end(), key) != keys.end();
        keys.emplace_back(key);
        return !repeated;
      });
  EXPECT_FALSE(ok);
  // The parser is fine for the next line.
  std::map<std::string, std::string> members;
  EXPECT_TRUE(read_all(parser, R"({"k":"v"})", members));
  EXPECT_EQ(members.at("k"), "v");
}

}  // namespace
}  // namespace zav_import::util
