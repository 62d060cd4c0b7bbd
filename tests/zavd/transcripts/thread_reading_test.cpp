// Transcript pages and context windows by model: the pieces of thread
// reading that need neither a daemon nor files.

#include "zavd/transcripts/thread_reading.hpp"

#include "support/temp_dir.hpp"
#include "zav_core/environment.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zavd::transcripts {
namespace {

using zav_protocol::live::TranscriptItem;

// Numbers the messages from "0", so that an item's text is also its index in the transcript.
Transcript items(size_t n) {
  std::vector<TranscriptItem> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(TranscriptItem{TranscriptItem::User{std::to_string(i)}, std::nullopt});
  }
  return std::make_shared<const zav_import::ItemList>(std::move(out));
}

TEST(TranscriptPageTest, OffsetAndLimitRules) {
  const Transcript all = items(1500);
  struct Case {
    std::optional<uint32_t> offset;
    std::optional<uint32_t> limit;
    size_t count;
    uint32_t start;
  };
  // Covers the default of 200, the bounds of 1 and 1000 on the limit, and offsets at and past the
  // end, which both report 1500. With offset 700 the limit is capped at 1000 but only 800 items
  // are left.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 200, 0}, {10, 5, 5, 10},
      {1498, std::nullopt, 2, 1498},        {1500, 10, 0, 1500},
      {4000000000u, 10, 0, 1500},           {std::nullopt, 0, 1, 0},
      {std::nullopt, 5000, 1000, 0},        {700, 4294967295u, 800, 700},
  };
  for (const auto& c : cases) {
    const auto page = cut_page(*all, c.offset, c.limit);
    EXPECT_EQ(page.total, 1500u);
    EXPECT_EQ(page.offset, c.start);
    ASSERT_EQ(page.items.size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(page.items.front(), (*all)[c.start]);
    }
  }
  // With nothing to page through, offset 3 is pulled back to 0, the total.
  EXPECT_EQ(cut_page(zav_import::ItemList(), 3, 3), (zav_protocol::live::TranscriptPage{{}, 0, 0}));
}

// A claude line of one user message.
std::string said(std::string_view text) {
  // Doubled braces are fmt's escape for single ones. The text goes in without JSON escaping, so it
  // must hold no quotes or backslashes. The closing newline lets a later append start a line of
  // its own.
  return fmt::format(R"({{"type":"user","message":{{"role":"user","content":"{}"}}}})", text) +
         "\n";
}

// Follows one thread through four stages: a first read, a read resumed after an append, a whole
// read once the reader is gone, and a switch to another file. The stages share the cache and build
// on each other, so their order matters.
TEST(ThreadTranscriptTest, AGrownSessionIsReadOnByTheReaderCachedWithIt) {
  namespace types = zav_protocol::types;
  zav_test::TempDir dir;
  const auto path = dir / "s.jsonl";
  zav_test::write_file(path, said("one") + said("two"));
  types::Thread thread;
  thread.id = "t-1";
  thread.harness = types::Harness::claude;
  thread.session.path = path.string();
  thread.imported_from = types::ImportRef{types::ImportSource::claude, "claude:s", path.string()};
  // HOME lies in the temporary directory, so a path resolved through it does not depend on the
  // machine's real home.
  const auto env = std::make_shared<zav_core::MapEnvironment>(
      zav_core::MapEnvironment{{"HOME", dir.path().string()}});
  TranscriptCache cache;
  const auto texts = [&](const types::Thread& t) {
    auto page = transcript(cache, t, std::nullopt, std::nullopt, env);
    EXPECT_OK(page);
    std::string out;
    // A failed read yields an empty list here, so the text comparison fails too instead of
    // reaching into an error. std::get would throw on an item that is not a user message.
    for (const auto& item : page.ok() ? page->items : std::vector<TranscriptItem>{}) {
      out += std::get<TranscriptItem::User>(item.body).text + "|";
    }
    return out;
  };
  // Taking the reader removes it from the cache, so this check also changes state: the next read
  // finds no reader to carry on. The result is the byte offset where the last read began, 0 for a
  // whole read and -1 if no reader is held.
  const auto resumed_at = [&]() -> int64_t {
    auto reader = cache.take_reader("t-1");
    return reader ? static_cast<int64_t>(reader->resumed_at()) : -1;
  };

  EXPECT_EQ(texts(thread), "one|two|");
  // The size before the append is the offset at which the next read should pick up.
  const auto first = static_cast<int64_t>(std::filesystem::file_size(path));
  // The temporary stream closes at the end of the statement, so the line is in the file before the
  // next read.
  std::ofstream(path, std::ios::app) << said("three");
  EXPECT_EQ(texts(thread), "one|two|three|");
  // Only the third message was read anew; the first two came from the earlier read.
  EXPECT_EQ(resumed_at(), first);

  // Its reader taken (as by a read in flight), the next read is whole.
  std::ofstream(path, std::ios::app) << said("four");
  EXPECT_EQ(texts(thread), "one|two|three|four|");
  EXPECT_EQ(resumed_at(), 0);

  // The reader of another file is not carried on, though this one is longer.
  thread.updated_at = 2;
  // The file is unchanged, but the new update time makes another key, so this is a real read and
  // not a cache hit. It puts a reader of the old file back in the cache, which the next stage
  // needs: without one, a start at 0 would prove nothing.
  EXPECT_EQ(texts(thread), "one|two|three|four|");
  const auto moved = dir / "moved.jsonl";
  // Begins with the same four lines and is longer, so by size and content it could pass for the
  // old file grown by one line. Only the path tells them apart.
  zav_test::write_file(moved,
                       said("one") + said("two") + said("three") + said("four") + said("five"));
  thread.session.path = moved.string();
  EXPECT_EQ(texts(thread), "one|two|three|four|five|");
  EXPECT_EQ(resumed_at(), 0);
}

TEST(ThreadContextTest, WindowCompletedFromLiveUsageModelsAndClaudeRule) {
  using zav_protocol::live::ContextUsage;
  using zav_protocol::types::Harness;
  using zav_protocol::types::ModelChoice;
  const auto choice = [](std::string id, std::optional<uint64_t> context) {
    return ModelChoice{std::move(id), "label", std::nullopt, context};
  };
  // Distinct small contexts show which entry was used: 2 for the exact id, 1 for the first with
  // the same last part.
  const std::vector<ModelChoice> choices = {choice("openai/gpt-5", 1), choice("gpt-5", 2),
                                            choice("x/claude-haiku", std::nullopt)};
  struct Case {
    std::string name;
    Harness harness;
    ContextUsage usage;
    std::optional<ContextUsage> live;
    std::optional<std::string> thread_model;
    std::optional<std::string> agent_model;
    std::optional<uint64_t> window;
  };
  // In "thread model" the agent's "x" is passed over because the thread names a model, and
  // "other/gpt-5" then matches by its last part. In "claude over 200k" the model "m" gives no
  // window, so the used count alone decides.
  const std::vector<Case> cases = {
      {"own window", Harness::codex, {5, 9, std::nullopt}, ContextUsage{1, 7, {}}, {}, {}, 9},
      {"live window", Harness::codex, {5, {}, "gpt-5"}, ContextUsage{1, 7, {}}, {}, {}, 7},
      {"exact id first", Harness::codex, {5, {}, "gpt-5"}, {}, {}, {}, 2},
      {"same last part", Harness::codex, {5, {}, "azure:gpt-5"}, {}, {}, {}, 1},
      {"no context: implied", Harness::codex, {5, {}, "y/claude-haiku"}, {}, {}, {}, 200000},
      {"thread model", Harness::codex, {5, {}, {}}, {}, "other/gpt-5", "x", 1},
      {"agent model", Harness::codex, {5, {}, {}}, {}, {}, "gemini-pro", 1048576},
      {"no model", Harness::codex, {5, {}, {}}, {}, {}, {}, std::nullopt},
      {"claude over 200k", Harness::claude, {250000, {}, "m"}, {}, {}, {}, 1000000},
      // Typed: in braces alone g++ 12 -O3 warns falsely of an uninitialised model.
      {"claude agent 1m",
       Harness::claude,
       ContextUsage{5, 200000, "m"},
       {},
       {},
       "opus[1m]",
       1000000},
      {"claude small", Harness::claude, {200000, {}, "sonnet"}, {}, {}, {}, 200000},
  };
  for (const auto& c : cases) {
    zav_protocol::types::Thread thread;
    thread.harness = c.harness;
    thread.model = c.thread_model;
    const ContextUsage got = complete_window(c.usage, c.live, thread, c.agent_model, choices);
    EXPECT_EQ(got.window, c.window) << c.name;
    // The live usage may lend its window but not its count, which is 1 in the rows that have one.
    EXPECT_EQ(got.used, c.usage.used) << c.name;
    EXPECT_EQ(got.model, c.usage.model) << c.name;
  }
}

}  // namespace
}  // namespace zavd::transcripts
