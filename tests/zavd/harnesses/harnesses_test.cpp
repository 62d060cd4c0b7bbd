#include "zavd/harnesses/harnesses.hpp"

#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "zav_import/resume.hpp"
#include "zavd/models/models.hpp"
#include "zavd/transcripts/thread_reading.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zavd::harnesses {
namespace {

namespace fs = std::filesystem;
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

// Every harness with a catalogue has its threads' windows looked up in it,
// hermes included only by the id's own window: its cache tells none. A
// program that fails counts as no choices rather than failing the lookup.
TEST(HarnessesTest, WindowChoicesComeFromTheCatalogueOfPiCodexAgyAndClaude) {
  const zav_test::TempDir tmp;
  const fs::path bin = tmp.path() / "bin";
  const fs::path home = tmp.path() / "home";
  const auto write = [](const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    zav_test::write_file(path, text);
  };
  const auto program = [&](const std::string& name, const std::string& body) {
    write(bin / name, "#!/usr/bin/env python3\nimport sys\n" + body);
    ASSERT_EQ(::chmod((bin / name).c_str(), 0755), 0);
  };
  program("pi", "print('provider model context\\nfake fake-model 200K')\n");
  program("agy", "print('gemini-3-pro\\tGemini 3 Pro')\n");
  write(home / ".codex/models_cache.json",
        R"({"models": [{"slug": "gpt-5", "context_window": 272000}]})");
  write(home / ".hermes/provider_models_cache.json", R"({"anthropic": {"models": ["sonnet"]}})");
  const zav_core::MapEnvironment env(
      {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"HOME", home.string()}});
  zav_test::FakeClock clock;
  runtime::BlockingPool pool{2};

  const std::vector<std::pair<Harness, std::vector<std::string>>> cases = {
      {Harness::pi, {"fake/fake-model"}},
      {Harness::hermes, {}},
      {Harness::claude, {"fable", "opus", "opus[1m]", "sonnet", "sonnet[1m]", "haiku"}},
      {Harness::codex, {"gpt-5"}},
      {Harness::gemini, {}},
      {Harness::cursor, {}},
      {Harness::antigravity, {"gemini-3-pro"}},
      {Harness::shell, {}},
  };
  ASSERT_EQ(cases.size(), Harness::all.size());
  for (const auto& [harness, ids] : cases) {
    SCOPED_TRACE(harness.wire_name());
    models::ModelSlots slots;
    const models::Sources sources{env, clock, pool, slots};
    const std::vector<ModelChoice> choices = zav_test::run_sync(window_choices(sources, harness));
    std::vector<std::string> got;
    for (const ModelChoice& choice : choices) {
      got.push_back(choice.id);
    }
    EXPECT_EQ(got, ids);
    if (harness == Harness::claude) {
      EXPECT_EQ(choices, models::claude_models());
    }
  }

  // The lookup a pi thread's window then takes: the listed context.
  models::ModelSlots slots;
  const models::Sources sources{env, clock, pool, slots};
  EXPECT_EQ(transcripts::window_for(zav_test::run_sync(window_choices(sources, Harness::pi)),
                                    "fake/fake-model"),
            200'000u);

  // Too slow, and unable to start: both fail the listing, so no choices.
  program("pi", "import time\ntime.sleep(30)\n");
  write(bin / "agy", "#!/nonexistent/interpreter\n");
  for (const Harness harness : {Harness::pi, Harness::antigravity}) {
    models::ModelSlots fresh;
    const models::Sources failing{
        env, clock, pool, fresh, std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
    ASSERT_FALSE(zav_test::run_sync(models::list(failing, harness, std::nullopt)).ok());
    EXPECT_TRUE(zav_test::run_sync(window_choices(failing, harness)).empty())
        << harness.wire_name();
  }
}

}  // namespace
}  // namespace zavd::harnesses
