/*
 * Checks the enumerations shared by the store and the clients: their member order, wire names,
 * printing and parsing. A template helper compares a list of names with the members of an
 * enumeration, and a table of function pointers sends JSON values through several wire readers. A
 * compile-time check fixes which enumerations have such a reader. The remaining tests cover the
 * plain text parsers, which differ in strictness: some match exactly, one ignores case and
 * separators, and one falls back to a default.
 */
#include "protocol/types.hpp"

#include "protocol/json_reader.hpp"
#include "protocol/live.hpp"
#include "protocol/stored.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace zav_protocol::types {
namespace {

using live::GoalStatus;

// Members must keep their declared positions and wire names: the store and
// clients depend on both.
template <typename E>
void expect_wire_names(std::initializer_list<std::string_view> names) {
  // Labels failures with the first name in the list, which therefore must not be empty.
  SCOPED_TRACE(*names.begin());
  // Has to stop the helper on a mismatch, since the loop indexes all by position and a longer name
  // list would run past its end. It also catches a member added without a name here.
  ASSERT_EQ(E::all.size(), names.size());
  size_t position = 0;
  for (std::string_view name : names) {
    E member = E::all[position];
    // The numeric value must equal the index in all: claude, third in Harness, has to be 2.
    // Reordering either one breaks this.
    EXPECT_EQ(static_cast<size_t>(member), position);
    EXPECT_EQ(member.wire_name(), name);
    EXPECT_EQ(member.to_value(), json::Value(std::string(name)));
    ++position;
  }
}

TEST(EnumerationTest, WireNamesInDeclaredOrder) {
  expect_wire_names<Harness>(
      {"pi", "hermes", "claude", "codex", "gemini", "cursor", "antigravity", "shell"});
  // This set overlaps with Harness but is not the same. Positions differ too: antigravity is 5
  // here and 6 in Harness, so a number from one must not be used for the other.
  expect_wire_names<ImportSource>({"pi", "hermes", "claude", "codex", "varne", "antigravity"});
  expect_wire_names<ThreadStatus>({"idle", "running", "needs-input", "done", "failed"});
  expect_wire_names<GoalStatus>(
      {"active", "paused", "blocked", "usage-limited", "budget-limited", "complete"});
  expect_wire_names<SendMode>({"prompt", "steer", "follow-up"});
  expect_wire_names<TerminalKind>({"shell", "resume", "command"});
  expect_wire_names<TerminalState>({"running", "exited"});
  expect_wire_names<CommandRun>({"chat", "native", "terminal"});
  expect_wire_names<QuestionKind>({"select", "confirm", "input", "editor"});
  expect_wire_names<LiveOwner>({"none", "driver", "terminal"});
  expect_wire_names<PartialKind>({"assistant", "thinking", "tool"});
  expect_wire_names<ServerKind>({"dev", "service", "agent", "app"});
  expect_wire_names<ScheduleRunStatus>({"running", "done", "failed", "skipped", "stopped"});
}

TEST(EnumerationTest, PrintsAndComparesByMember) {
  Harness harness = Harness::claude;
  EXPECT_EQ(testing::PrintToString(harness), "claude");
  EXPECT_EQ(testing::PrintToString(SendMode::follow_up), "follow-up");
  // The parentheses come from GoogleTest, which puts them around the content of an optional; the
  // member itself prints as its wire name.
  EXPECT_EQ(testing::PrintToString(std::optional<GoalStatus>(GoalStatus::usage_limited)),
            "(usage-limited)");
  EXPECT_EQ(harness, Harness(Harness::claude));
  EXPECT_NE(harness, Harness(Harness::codex));
  // A default-constructed member is the first one declared, so moving another name to the front
  // would change this default.
  EXPECT_EQ(Harness(), Harness(Harness::pi));
}

// Turns the outcome of a wire read into one string, either the member's name or the error text.
// This gives the readers of different enumerations the same signature, so that one table can hold
// them.
template <typename E>
std::string read_as(const json::Value& value) {
  auto result = E::from_value(value);
  return result.ok() ? std::string(result->wire_name()) : result.error().message();
}

TEST(EnumerationTest, WireReaderAcceptsNameOrUnitMapAndNamesWhatIsWrong) {
  struct Case {
    std::string (*read)(const json::Value&);
    const char* json;
    std::string expected;  // the member's wire name, or the error text
  };
  // A member may be sent as a string or as an object with that single key and a null value. Names
  // must match exactly: follow_up is the spelling of the C++ member, but only follow-up is
  // accepted from the wire.
  const Case cases[] = {
      {read_as<Harness>, R"("antigravity")", "antigravity"},
      {read_as<SendMode>, R"("follow-up")", "follow-up"},
      {read_as<CommandRun>, R"({"native":null})", "native"},
      {read_as<TerminalKind>, R"({"resume":null})", "resume"},
      {read_as<SendMode>, R"("Steer")",
       "unknown variant `Steer`, expected one of `prompt`, `steer`, `follow-up`"},
      {read_as<SendMode>, R"("follow_up")",
       "unknown variant `follow_up`, expected one of `prompt`, `steer`, `follow-up`"},
      {read_as<ImportSource>, R"("cursor")",
       "unknown variant `cursor`, expected one of `pi`, `hermes`, `claude`, `codex`, `varne`, "
       "`antigravity`"},
      {read_as<Harness>, R"("varne")",
       "unknown variant `varne`, expected one of `pi`, `hermes`, `claude`, `codex`, `gemini`, "
       "`cursor`, `antigravity`, `shell`"},
      // The found text is shown as sent, without quotes or escapes.
      {read_as<CommandRun>, R"("a\"b")",
       "unknown variant `a\"b`, expected one of `chat`, `native`, `terminal`"},
      {read_as<TerminalKind>, R"({"resume":1})", "invalid type: integer `1`, expected unit"},
      {read_as<TerminalKind>, R"({"resume":{}})", "invalid type: map, expected unit"},
      {read_as<TerminalKind>, R"({})", "invalid value: map, expected map with a single key"},
      {read_as<TerminalKind>, R"({"resume":null,"shell":null})",
       "invalid value: map, expected map with a single key"},
      // The key is checked before its value.
      {read_as<TerminalKind>, R"({"Resume":1})",
       "unknown variant `Resume`, expected one of `shell`, `resume`, `command`"},
      {read_as<CommandRun>, "null", "invalid type: null, expected string or map"},
      {read_as<CommandRun>, "5", "invalid type: integer `5`, expected string or map"},
      {read_as<CommandRun>, R"(["chat"])", "invalid type: sequence, expected string or map"},
      {read_as<ImportSource>, "true", "invalid type: boolean `true`, expected string or map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto value = json::parse(c.json);
    ASSERT_TRUE(value.ok()) << value.error().message();
    EXPECT_EQ(c.read(*value), c.expected);
  }
}

// A params record can hold only an enumeration with a wire reader; the ones
// that are only ever written must not gain one.
template <typename E>
constexpr bool has_reader = requires(const json::Value& value) {
  // Only asks whether this call would compile; it is not run. For a type without from_value the
  // constant is false instead of a build error.
  E::from_value(value);
};

TEST(EnumerationTest, OnlyEnumerationsReadFromTheWireHaveAReader) {
  // These checks are settled at compile time, so adding or removing a reader breaks the build of
  // this test and does not wait for a run.
  static_assert(has_reader<Harness> && has_reader<ImportSource> && has_reader<SendMode> &&
                has_reader<TerminalKind> && has_reader<CommandRun>);
  // Having another parser does not count: GoalStatus has parse and ThreadStatus has from_stored,
  // yet neither may be read from a wire value.
  static_assert(!has_reader<ThreadStatus> && !has_reader<TerminalState> &&
                !has_reader<QuestionKind> && !has_reader<LiveOwner> && !has_reader<PartialKind> &&
                !has_reader<ServerKind> && !has_reader<GoalStatus> &&
                !has_reader<ScheduleRunStatus>);
}

TEST(EnumerationTest, HarnessAndImportSourceParseExactly) {
  for (Harness harness : Harness::all) {
    EXPECT_EQ(Harness::parse(harness.wire_name()), harness);
  }
  for (ImportSource source : ImportSource::all) {
    EXPECT_EQ(ImportSource::parse(source.wire_name()), source);
  }
  // cursor-agent is that harness's program, not its name.
  for (const char* text : {"Claude", "cursor-agent", "", " pi", "pi ", "varne"}) {
    EXPECT_EQ(Harness::parse(text), std::nullopt) << text;
  }
  for (const char* text : {"Pi", "", "cursor", "codex "}) {
    EXPECT_EQ(ImportSource::parse(text), std::nullopt) << text;
  }
}

TEST(EnumerationTest, GoalStatusParseIgnoresSeparatorsAndAsciiCase) {
  struct Case {
    const char* text;
    std::optional<GoalStatus> expected;
  };
  // Hyphens and underscores are dropped wherever they stand, so b-u_d-getlimited becomes
  // budgetlimited and matches. A space is not a separator, and text made only of separators
  // matches nothing. The literal that starts with two bytes in hex is split because the c after
  // them would be read as another hex digit.
  const Case cases[] = {
      {"active", GoalStatus::active},
      {"Complete", GoalStatus::complete},
      {"-blocked-", GoalStatus::blocked},
      {"PAUSED", GoalStatus::paused},
      {"usageLimited", GoalStatus::usage_limited},
      {"USAGE_LIMITED", GoalStatus::usage_limited},
      {"usage-limited", GoalStatus::usage_limited},
      {"budget_limited", GoalStatus::budget_limited},
      {"b-u_d-getlimited", GoalStatus::budget_limited},
      {"", std::nullopt},
      {"-_-", std::nullopt},
      {"done", std::nullopt},
      {"usage limited", std::nullopt},
      // Only A to Z fold: a non-ASCII letter is left as it is.
      {"\xC3\x80"
       "ctive",
       std::nullopt},
      {"active\xC2\xA0", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GoalStatus::parse(c.text), c.expected) << c.text;
  }
}

// This reader cannot report an error: a word it does not know gives the same result as a stored
// idle. Matching is exact, so Running and needs_input also end up as idle.
TEST(EnumerationTest, StoredThreadStatusFallsBackToIdle) {
  struct Case {
    const char* text;
    ThreadStatus expected;
  };
  const Case cases[] = {
      {"running", ThreadStatus::running}, {"needs-input", ThreadStatus::needs_input},
      {"done", ThreadStatus::done},       {"failed", ThreadStatus::failed},
      {"idle", ThreadStatus::idle},       {"", ThreadStatus::idle},
      {"Running", ThreadStatus::idle},    {"needs_input", ThreadStatus::idle},
      {"paused", ThreadStatus::idle},     {"done ", ThreadStatus::idle},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThreadStatus::from_stored(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace zav_protocol::types
