/*
 * Checks the JSON forms of stored records: schedules, run statuses, grants and daemon settings. A
 * record can be read straight from store text or, for schedules and settings, from an already
 * parsed value, and the tables run both readers over the same inputs where they should agree.
 * Separate tests hold the inputs where the two differ, such as repeated keys and trailing text.
 * Results pass through expect_read, which takes either a value or an error text. The remaining
 * tests cover the written text and the fallbacks for unreadable input.
 */
#include "protocol/stored.hpp"

#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zav_protocol::types {
namespace {

using Once = ScheduleWhen::Once;
using Every = ScheduleWhen::Every;
using Cron = ScheduleWhen::Cron;

// What a read should give: the value, or the error text. Errors from store
// text are compared without their " at line L column C" suffix, which they
// must have; errors from a value must have none.
template <typename T>
using Expect = std::variant<T, std::string>;

// Compares one read with the alternative that want holds. T must not be std::string, because the
// variant is queried by type and needs two distinct ones. The function returns void since the
// ASSERT macros need that, and a failed ASSERT leaves only this helper, so a calling loop goes on
// with its next case.
template <typename T>
void expect_read(const zav_core::Result<T>& got, const Expect<T>& want, bool from_text) {
  if (const T* value = std::get_if<T>(&want)) {
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, *value);
    return;
  }
  ASSERT_FALSE(got.ok()) << "read " << *got;
  std::string message = got.error().message();
  size_t suffix = message.find(" at line ");
  if (from_text) {
    // If the suffix is missing this fails but does not stop: substr with npos keeps the whole
    // message, and the comparison at the end still shows what was received.
    EXPECT_NE(suffix, std::string::npos) << message;
    message = message.substr(0, suffix);
  } else {
    // A parsed value no longer knows where it stood in the text, so a position here would be
    // wrong.
    EXPECT_EQ(suffix, std::string::npos) << message;
  }
  EXPECT_EQ(message, std::get<std::string>(want));
}

// Parses a table input for the from_value readers. Text that does not parse is recorded as a
// failure and replaced by a default value, so that the caller can go on; ASSERT could not be used
// in a function that returns a value.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : json::Value();
}

// The tail shared by the unknown variant errors. The order of the names is part of the expected
// text.
constexpr std::string_view k_tags = "one of `once`, `every`, `cron`";

TEST(ScheduleWhenTest, ReadsStoreTextAndWireValuesAlike) {
  struct Case {
    std::string_view text;
    Expect<ScheduleWhen> expected;
  };
  // A std::string copy, because the table joins it to string literals with +.
  const std::string tag_list(k_tags);
  // In the array form the tag comes first and is not counted: ["every"] has length 0 and
  // ["every",15,16] has length 2. In the object form a key of another variant is skipped like an
  // unknown one, so minutes beside a once tag does no harm. The limits are tried from both sides:
  // 4294967295 fits u32 and 4294967296 does not. Zero minutes and an empty cron expression are
  // accepted as they stand.
  const Case cases[] = {
      {R"({"kind":"every","minutes":60})", ScheduleWhen{Every{60}}},
      {R"({"at":1700000000000,"kind":"once"})", ScheduleWhen{Once{1700000000000}}},
      {R"({"kind":"cron","expr":"0 0 * * *","x":[1,{"y":null}]})", ScheduleWhen{Cron{"0 0 * * *"}}},
      {R"({"kind":"once","minutes":3,"at":-9223372036854775808})",
       ScheduleWhen{Once{std::numeric_limits<int64_t>::min()}}},
      {R"({"minutes":4294967295,"kind":"every"})", ScheduleWhen{Every{4294967295u}}},
      {R"({"kind":"every","minutes":0})", ScheduleWhen{Every{0}}},
      {R"({"kind":"cron","expr":""})", ScheduleWhen{Cron{""}}},
      {R"(["every",15])", ScheduleWhen{Every{15}}},
      {R"(["cron","*/5 * * * *"])", ScheduleWhen{Cron{"*/5 * * * *"}}},
      {R"(["every"])",
       "invalid length 0, expected struct variant ScheduleWhen::Every with 1 element"},
      {R"(["once"])",
       "invalid length 0, expected struct variant ScheduleWhen::Once with 1 element"},
      {R"(["cron"])",
       "invalid length 0, expected struct variant ScheduleWhen::Cron with 1 element"},
      {R"(["every",15,16])", "invalid length 2, expected 1 element in sequence"},
      {R"(["cron","a","b"])", "invalid length 2, expected 1 element in sequence"},
      // The field is read before extra elements are counted.
      {R"(["every",-1,16])", "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"every","minutes":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"every","minutes":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"every","minutes":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"kind":"every","minutes":"60"})", "invalid type: string \"60\", expected u32"},
      {R"({"kind":"every","minutes":null})", "invalid type: null, expected u32"},
      {R"({"kind":"once","at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"kind":"once","at":1e3})", "invalid type: floating point `1000.0`, expected i64"},
      // Beyond every 64-bit range the number is read as floating point.
      {R"({"kind":"once","at":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected i64"},
      {R"({"kind":"once","at":[]})", "invalid type: sequence, expected i64"},
      {R"({"kind":"Once","at":1})", "unknown variant `Once`, expected " + tag_list},
      {R"({"kind":"weekly"})", "unknown variant `weekly`, expected " + tag_list},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"kind":null,"minutes":5})", "invalid type: null, expected variant identifier"},
      {R"({"kind":{}})", "invalid type: map, expected variant identifier"},
      {R"([1,2])", "invalid type: integer `1`, expected variant identifier"},
      // A bad tag is reported before anything about the other keys.
      {R"({"at":"x","kind":"nope"})", "unknown variant `nope`, expected " + tag_list},
      {R"({"kind":"cron"})", "missing field `expr`"},
      {R"({"kind":"cron","minutes":5})", "missing field `expr`"},
      {R"({"kind":"cron","expr":5})", "invalid type: integer `5`, expected a string"},
      {R"({"minutes":5})", "missing field `kind`"},
      {"{}", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"("once")", "invalid type: string \"once\", expected internally tagged enum ScheduleWhen"},
      {"60", "invalid type: integer `60`, expected internally tagged enum ScheduleWhen"},
      {"null", "invalid type: null, expected internally tagged enum ScheduleWhen"},
  };
  for (const Case& c : cases) {
    // Adds the input to failure messages, which would otherwise point only at the shared helper.
    SCOPED_TRACE(c.text);
    // Both readers must give the same value or the same error wording; only the presence of a
    // position differs. An input on which they disagree does not belong in this table.
    expect_read(ScheduleWhen::from_store(c.text), c.expected, true);
    expect_read(ScheduleWhen::from_value(parsed(c.text)), c.expected, false);
  }
}

TEST(ScheduleWhenTest, StoreTextRefusesRepeatsAndTrailingText) {
  struct Case {
    std::string_view text;
    Expect<ScheduleWhen> expected;
  };
  // These inputs go to the text reader only. Most of the bad ones are not valid JSON at all, and a
  // parsed object cannot show that a key was repeated. A skipped key still has to hold valid JSON,
  // as the broken list under x shows.
  const Case cases[] = {
      {R"({"kind":"once","kind":"once","at":1})", "duplicate field `kind`"},
      {R"({"kind":"once","at":1,"at":2})", "duplicate field `at`"},
      // The first value is read before the repeat is seen.
      {R"({"kind":"once","at":"x","at":2})", "invalid type: string \"x\", expected i64"},
      // Keys are compared after unescaping.
      {R"({"\u006bind":"every","minutes":5})", ScheduleWhen{Every{5}}},
      {" \n{\"kind\":\"every\",\"minutes\":60}\t\r\n ", ScheduleWhen{Every{60}}},
      {R"({"kind":"every","minutes":60} x)", "trailing characters"},
      {R"({"kind":"every","minutes":60}{})", "trailing characters"},
      {R"({"kind":"every","minutes":60)", "EOF while parsing an object"},
      {R"({"x":[}, "kind":"every","minutes":60})", "expected value"},
      {"", "EOF while parsing a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    expect_read(ScheduleWhen::from_store(c.text), c.expected, true);
  }
  // A parsed value keeps the last of a repeated key.
  expect_read(ScheduleWhen::from_value(parsed(R"({"kind":"once","at":1,"at":2})")),
              Expect<ScheduleWhen>(ScheduleWhen{Once{2}}), false);
}

// Pins both written forms. Store text puts kind before the variant's field, while the wire value
// sorts its keys, so at and expr move ahead of kind. For every the two agree, because kind sorts
// before minutes anyway.
TEST(ScheduleWhenTest, StoreTextHasTagFirstAndWireValueHasSortedKeys) {
  struct Case {
    ScheduleWhen when;
    std::string_view store;
    std::string_view wire;
  };
  // The last case covers escaping: the quote, the backslash and the control characters are
  // escaped, while the slash and the two UTF-8 bytes of é are written unchanged.
  const Case cases[] = {
      {ScheduleWhen{Every{60}}, R"({"kind":"every","minutes":60})",
       R"({"kind":"every","minutes":60})"},
      {ScheduleWhen{Cron{"0 0 * * *"}}, R"({"kind":"cron","expr":"0 0 * * *"})",
       R"({"expr":"0 0 * * *","kind":"cron"})"},
      {ScheduleWhen{Once{-5}}, R"({"kind":"once","at":-5})", R"({"at":-5,"kind":"once"})"},
      {ScheduleWhen{Once{std::numeric_limits<int64_t>::min()}},
       R"({"kind":"once","at":-9223372036854775808})",
       R"({"at":-9223372036854775808,"kind":"once"})"},
      {ScheduleWhen{Cron{"a\"b\\c\x01\n/\xC3\xA9"}},
       R"({"kind":"cron","expr":"a\"b\\c\u0001\n/é"})",
       R"({"expr":"a\"b\\c\u0001\n/é","kind":"cron"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store);
    EXPECT_EQ(c.when.to_store(), c.store);
    EXPECT_EQ(json::to_compact(c.when.to_value()), c.wire);
    // Reads back what was just written, so a change to a writer that its own reader cannot follow
    // fails here.
    expect_read(ScheduleWhen::from_store(c.when.to_store()), Expect<ScheduleWhen>(c.when), true);
    expect_read(ScheduleWhen::from_value(c.when.to_value()), Expect<ScheduleWhen>(c.when), false);
  }
}

TEST(ScheduleWhenTest, UnreadableStoreTextMeansEverySixtyMinutes) {
  // Broken JSON, an unknown tag and empty text are treated alike: the error is dropped and the 60
  // minute schedule is returned. Tags are case sensitive, so Once counts as unknown.
  EXPECT_EQ(ScheduleWhen::from_store_or_default("not json"), ScheduleWhen{Every{60}});
  EXPECT_EQ(ScheduleWhen::from_store_or_default(R"({"kind":"Once","at":1})"),
            ScheduleWhen{Every{60}});
  EXPECT_EQ(ScheduleWhen::from_store_or_default(""), ScheduleWhen{Every{60}});
  // Readable text is not replaced by the default. The expression is kept as text, and a form
  // without five fields is not refused at this stage.
  EXPECT_EQ(ScheduleWhen::from_store_or_default(R"({"kind":"cron","expr":"@daily"})"),
            ScheduleWhen{Cron{"@daily"}});
}

// This status is stored as a bare word, not as JSON, so a word in quotes is refused just like one
// with a trailing space or a capital letter. There is no fallback here: an unknown word gives
// nullopt and the caller has to handle it.
TEST(ScheduleRunStatusTest, StoredWordMatchesExactly) {
  // Going through the full member list means that a status added later is tested for its round
  // trip as well.
  for (ScheduleRunStatus status : ScheduleRunStatus::all) {
    EXPECT_EQ(ScheduleRunStatus::from_store(status.to_store()), status);
  }
  EXPECT_EQ(ScheduleRunStatus(ScheduleRunStatus::done).to_store(), "done");
  for (const char* word : {"Done", "", "done ", "\"done\"", "ok"}) {
    EXPECT_EQ(ScheduleRunStatus::from_store(word), std::nullopt) << word;
  }
}

TEST(GrantsTest, ReadsStoreText) {
  struct Case {
    std::string_view text;
    Expect<Grants> expected;
  };
  // Either list may be missing and then reads as empty, in the object and in the array form, but
  // an explicit null is an error. The j in some raw strings is needed because Bash(ls) is followed
  // by a quote, and that pair would end a plain raw string early.
  const Case cases[] = {
      {R"j({"dirs":["/a","/b"],"rules":["Bash(ls)"]})j", Grants{{"/a", "/b"}, {"Bash(ls)"}}},
      {R"({"rules":["r"]})", Grants{{}, {"r"}}},
      {R"({"rules":["r"],"dirs":["/a"],"other":{"x":[1,2]}})", Grants{{"/a"}, {"r"}}},
      {"{}", Grants{}},
      {"[]", Grants{}},
      {R"([["/a"]])", Grants{{"/a"}, {}}},
      {R"([["/a"],["r"]])", Grants{{"/a"}, {"r"}}},
      {R"([["/a"],["r"],[]])", "trailing characters"},
      {R"({"dirs":["/a"],"dirs":[]})", "duplicate field `dirs`"},
      {R"({"rules":[],"rules":[]})", "duplicate field `rules`"},
      {R"({"dirs":"/a"})", "invalid type: string \"/a\", expected a sequence"},
      {R"({"dirs":{}})", "invalid type: map, expected a sequence"},
      {R"({"rules":null})", "invalid type: null, expected a sequence"},
      {R"({"dirs":["/a",1]})", "invalid type: integer `1`, expected a string"},
      {R"([["/a"],[[]]])", "invalid type: sequence, expected a string"},
      {R"("dirs")", "invalid type: string \"dirs\", expected struct Grants"},
      {"null", "invalid type: null, expected struct Grants"},
      {R"({"dirs":[]} [])", "trailing characters"},
      {R"({"dirs":[)", "EOF while parsing a list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    expect_read(Grants::from_store(c.text), c.expected, true);
  }
}

TEST(GrantsTest, WritesBothKeysAndFallsBackToEmpty) {
  EXPECT_EQ(Grants{}.to_store(), R"({"dirs":[],"rules":[]})");
  // The outer parentheses keep the commas inside the braces from being taken as separators between
  // macro arguments.
  EXPECT_EQ((Grants{{"/a", "/b \"c\""}, {"Bash(ls)"}}.to_store()),
            R"j({"dirs":["/a","/b \"c\""],"rules":["Bash(ls)"]})j");
  // A value read with a key missing is written back whole.
  EXPECT_EQ(Grants::from_store_or_empty(R"({"rules":["r"]})").to_store(),
            R"({"dirs":[],"rules":["r"]})");
  // One list item of the wrong type fails the read, and the fallback then gives empty grants, not
  // an error.
  EXPECT_EQ(Grants::from_store_or_empty(R"({"dirs":[1]})"), Grants{});
  EXPECT_EQ(Grants::from_store_or_empty(""), Grants{});
}

TEST(DaemonSettingsTest, ReadsStoreTextAndWireValuesAlike) {
  // The largest count that can be read. One more, 18446744073709551616, is taken as floating point
  // and refused for its type, not for its range.
  constexpr uint64_t k_max = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::string_view text;
    Expect<DaemonSettings> expected;
  };
  // A missing key, an explicit null and an empty array give the default settings. Zero is a valid
  // number and reads as DaemonSettings{0}.
  const Case cases[] = {
      {"{}", DaemonSettings{}},
      {"[]", DaemonSettings{}},
      {R"({"compactAt":null})", DaemonSettings{}},
      {"[null]", DaemonSettings{}},
      {R"({"compactAt":120000,"other":true,"z":[1]})", DaemonSettings{120000}},
      {R"({"a":"b","compactAt":0})", DaemonSettings{0}},
      {"[7]", DaemonSettings{7}},
      {R"({"compactAt":18446744073709551615})", DaemonSettings{k_max}},
      {R"({"compactAt":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"compactAt":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"compactAt":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"compactAt":"5"})", "invalid type: string \"5\", expected u64"},
      {R"({"compactAt":false})", "invalid type: boolean `false`, expected u64"},
      {R"({"compactAt":[5]})", "invalid type: sequence, expected u64"},
      {"[{}]", "invalid type: map, expected u64"},
      {"5", "invalid type: integer `5`, expected struct DaemonSettings"},
      {"null", "invalid type: null, expected struct DaemonSettings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    expect_read(DaemonSettings::from_store(c.text), c.expected, true);
    expect_read(DaemonSettings::from_value(parsed(c.text)), c.expected, false);
  }
}

TEST(DaemonSettingsTest, StoreTextAndWireValueDifferOnRepeatsAndExtras) {
  using E = Expect<DaemonSettings>;
  // The text reader meets the second key while reading and refuses it, whereas a parsed value has
  // kept only the last one, here 2. The expected side is wrapped in E because the helper deduces
  // its type from a variant and would not accept a bare value or string.
  expect_read(DaemonSettings::from_store(R"({"compactAt":1,"compactAt":2})"),
              E("duplicate field `compactAt`"), true);
  expect_read(DaemonSettings::from_value(parsed(R"({"compactAt":1,"compactAt":2})")),
              E(DaemonSettings{2}), false);
  // An extra element fails in both readers but in different words: the text reader finds
  // characters it did not expect, while the value reader knows the whole length.
  expect_read(DaemonSettings::from_store("[1,2]"), E("trailing characters"), true);
  expect_read(DaemonSettings::from_value(parsed("[1,2]")),
              E("invalid length 2, expected fewer elements in array"), false);
  // The element is read before the extras are counted.
  expect_read(DaemonSettings::from_value(parsed(R"(["x",2])")),
              E("invalid type: string \"x\", expected u64"), false);
  expect_read(DaemonSettings::from_store(R"({"compactAt":5}x)"), E("trailing characters"), true);
}

TEST(DaemonSettingsTest, AlwaysWritesTheKeyAndFallsBackToDefaults) {
  // An unset value is written as null, so the key is present in either case. Reading null gives
  // the default back.
  EXPECT_EQ(DaemonSettings{}.to_store(), R"({"compactAt":null})");
  EXPECT_EQ(DaemonSettings{150000}.to_store(), R"({"compactAt":150000})");
  EXPECT_EQ(DaemonSettings{std::numeric_limits<uint64_t>::max()}.to_store(),
            R"({"compactAt":18446744073709551615})");
  EXPECT_EQ(json::to_compact(DaemonSettings{}.to_value()), R"({"compactAt":null})");
  EXPECT_EQ(json::to_compact(DaemonSettings{42}.to_value()), R"({"compactAt":42})");
  // A negative number is an error for the strict reader, and here it turns into the default
  // settings.
  EXPECT_EQ(DaemonSettings::from_store_or_default(R"({"compactAt":-5})"), DaemonSettings{});
  EXPECT_EQ(DaemonSettings::from_store_or_default(R"({"compactAt":9000})"), DaemonSettings{9000});
}

}  // namespace
}  // namespace zav_protocol::types
