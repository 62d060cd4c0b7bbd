#include "zavd/harnesses/harnesses.hpp"

#include "zav_import/resume.hpp"
#include "zavd/models/models.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zavd::harnesses {
namespace {

using zav_protocol::types::Thread;

// The resume commands are built in zav_import, which cannot see this table:
// the row must point at the very command zav_import uses, and that command
// must run the program the doctor looks for.
TEST(HarnessesTest, RowsAgreeWithTheResumeCommands) {
  ASSERT_EQ(all().size(), Harness::all.size());
  for (const Harness harness : Harness::all) {
    SCOPED_TRACE(harness.wire_name());
    const HarnessInfo& row = harness_info(harness);
    EXPECT_EQ(row.harness, harness);
    EXPECT_EQ(row.resume, zav_import::resume::harness_command(harness));
    Thread thread;
    thread.harness = harness;
    thread.session.session_id = "s1";
    const auto command = zav_import::resume::resume_command(thread);
    if (row.resume != nullptr) {
      ASSERT_TRUE(command.has_value());
      EXPECT_EQ(command->program, row.program);
    } else {
      EXPECT_FALSE(command.has_value());
    }
  }
  EXPECT_EQ(harness_info(Harness::cursor).program, "cursor-agent");
  EXPECT_EQ(harness_info(Harness::antigravity).program, "agy");
  EXPECT_EQ(harness_info(Harness::shell).program, "");
}

// A harness's sessions come from the source of the same name; varne, a
// terminal application rather than a harness, is nobody's.
TEST(HarnessesTest, ImportSourcesAreTheHarnessesOfTheSameName) {
  std::set<std::string> sources;
  for (const HarnessInfo& row : all()) {
    if (row.import_source) {
      EXPECT_EQ(row.import_source->wire_name(), row.harness.wire_name());
      sources.insert(std::string(row.import_source->wire_name()));
    }
  }
  EXPECT_EQ(sources, (std::set<std::string>{"pi", "hermes", "claude", "codex", "antigravity"}));
}

TEST(HarnessesTest, OnlyClaudeHasWindowChoicesForNow) {
  for (const Harness harness : Harness::all) {
    SCOPED_TRACE(harness.wire_name());
    if (harness == Harness::claude) {
      EXPECT_EQ(window_choices(harness), models::claude_models());
      EXPECT_FALSE(window_choices(harness).empty());
    } else {
      EXPECT_TRUE(window_choices(harness).empty());
    }
  }
}

}  // namespace
}  // namespace zavd::harnesses
