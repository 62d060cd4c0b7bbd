// The pieces of the thread-reading methods that need no daemon: the
// transcript cache, transcript pages and context windows by model.

#include "zavd/models.hpp"
#include "zavd/rpc.hpp"
#include "zavd/transcript_cache.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zavd {
namespace {

using state::FileStamp;
using state::Transcript;
using state::TranscriptCache;
using state::TranscriptKey;
using zav_protocol::live::TranscriptItem;

// Item i is a user message whose text is i in decimal, so the first item of a page tells where the
// page starts. Each call allocates a new vector, and Transcripts compare as shared pointers: two
// results of items(1) are not equal.
Transcript items(size_t n) {
  std::vector<TranscriptItem> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(TranscriptItem{TranscriptItem::User{std::to_string(i)}, std::nullopt});
  }
  return std::make_shared<const std::vector<TranscriptItem>>(std::move(out));
}

// The defaults make one fixed key per id, so a test spells out only the part it wants to differ.
TranscriptKey key(const std::string& id, int64_t updated = 1,
                  std::vector<FileStamp> stamps = {{10, 5, 7}}) {
  return TranscriptKey{id, updated, std::move(stamps)};
}

TEST(TranscriptCacheTest, FindsOnlyAnEqualKey) {
  TranscriptCache cache;
  const Transcript a = items(1);
  cache.insert(key("a"), a);
  EXPECT_EQ(cache.lookup(key("a")), a);
  // From here each lookup differs from the stored key in one part: the id, the update time, a
  // field of the stamp, a stamp more, no stamps. A cache that ignored one of them would hand out a
  // transcript that no longer matches its thread or files.
  EXPECT_EQ(cache.lookup(key("b")), nullptr);
  EXPECT_EQ(cache.lookup(key("a", 2)), nullptr);
  EXPECT_EQ(cache.lookup(key("a", 1, {{10, 5, 8}})), nullptr);
  EXPECT_EQ(cache.lookup(key("a", 1, {{10, 5, 7}, {}})), nullptr);
  EXPECT_EQ(cache.lookup(key("a", 1, {})), nullptr);

  // A newer read of the same thread replaces its entry.
  const Transcript newer = items(2);
  cache.insert(key("a", 2), newer);
  // The old key misses though the cache is nearly empty: a thread id holds one entry, and the
  // second insert took its place.
  EXPECT_EQ(cache.lookup(key("a")), nullptr);
  EXPECT_EQ(cache.lookup(key("a", 2)), newer);
}

TEST(TranscriptCacheTest, KeepsTheEightNewestInsertsWhateverWasReadSince) {
  TranscriptCache cache;
  cache.insert(key("old"), items(1));
  for (int i = 0; i < 7; ++i) {
    cache.insert(key(std::to_string(i)), items(1));
  }
  // With "old" and "0" to "6" the cache holds eight entries. This read would save "old" under a
  // least-recently-used policy; the ninth id evicts it all the same, because only the order of
  // inserts counts.
  ASSERT_NE(cache.lookup(key("old")), nullptr);
  cache.insert(key("7"), items(1));
  EXPECT_EQ(cache.lookup(key("old")), nullptr);
  for (int i = 0; i < 8; ++i) {
    EXPECT_NE(cache.lookup(key(std::to_string(i))), nullptr) << i;
  }
}

TEST(TranscriptPageTest, OffsetAndLimitRules) {
  // Longer than the largest page of 1000, so the row with limit 5000 is cut by that cap and not by
  // the end of the list.
  const Transcript all = items(1500);
  struct Case {
    std::optional<uint32_t> offset;
    std::optional<uint32_t> limit;
    size_t count;
    uint32_t start;
  };
  // No limit means 200, and a given one is held between 1 and 1000, so 0 still yields one item. An
  // offset past the end becomes the total, 1500, with no items. In the last row 800 items remain
  // after 700; adding offset and uncapped limit in 32 bits would wrap to 699, before the start.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 200, 0}, {10, 5, 5, 10},
      {1498, std::nullopt, 2, 1498},        {1500, 10, 0, 1500},
      {4000000000u, 10, 0, 1500},           {std::nullopt, 0, 1, 0},
      {std::nullopt, 5000, 1000, 0},        {700, 4294967295u, 800, 700},
  };
  for (const auto& c : cases) {
    const auto page = rpc::cut_page(*all, c.offset, c.limit);
    EXPECT_EQ(page.total, 1500u);
    EXPECT_EQ(page.offset, c.start);
    // Stops the test on a wrong count, since front() on an empty page is undefined.
    ASSERT_EQ(page.items.size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(page.items.front(), (*all)[c.start]);
    }
  }
  EXPECT_EQ(rpc::cut_page({}, 3, 3), (zav_protocol::live::TranscriptPage{{}, 0, 0}));
}

TEST(ThreadContextTest, WindowCompletedFromLiveUsageModelsAndClaudeRule) {
  using zav_protocol::live::ContextUsage;
  using zav_protocol::types::Harness;
  using zav_protocol::types::ModelChoice;
  const auto choice = [](std::string id, std::optional<uint64_t> context) {
    return ModelChoice{std::move(id), "label", std::nullopt, context};
  };
  // The contexts 1 and 2 serve as marks of which choice matched. "gpt-5" must give 2, its exact
  // id, though "openai/gpt-5" comes first and shares its last part; "azure:gpt-5" has no exact
  // match and gives 1. The haiku entry has no context, so its window has to come from the id.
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
  // The rows follow the order of sources: the usage's own window, the live one, then the model
  // named by the usage, the thread or the agent. Claude adds a rule: 250000 tokens used cannot fit
  // in 200000, so the window is 1000000, while exactly 200000 used stays at 200000. An agent model
  // with [1m] overrides even a reported window of 200000.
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
    const ContextUsage got = rpc::complete_window(c.usage, c.live, thread, c.agent_model, choices);
    EXPECT_EQ(got.window, c.window) << c.name;
    // Only the window is filled in: the live usage's count of 1 must not replace 5 or 9's
    // neighbour, and a model found on the thread or agent is not copied into the result.
    EXPECT_EQ(got.used, c.usage.used) << c.name;
    EXPECT_EQ(got.model, c.usage.model) << c.name;
  }
}

TEST(ModelsTest, ContextWindowByModelId) {
  // Ids match without regard to case, and the [1m] suffix outranks the 200'000 of plain opus. An
  // id that implies no window gives nullopt, not zero, so callers can tell unknown from known.
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"Opus[1M]", 1'000'000},
      {"claude-sonnet-4-5", 200'000},
      {"OPUS", 200'000},
      {"sonnet-x", std::nullopt},
      {"gemini-2.5-pro", 1'048'576},
      {"gpt-oss-120b", 131'072},
      {"gpt-5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [id, window] : cases) {
    EXPECT_EQ(models::context_window(id), window) << id;
  }
  const auto claude = models::claude_models();
  // Fatal on a mismatch, because the lines below index into the list.
  ASSERT_EQ(claude.size(), 6u);
  EXPECT_EQ(claude[2].id, "opus[1m]");
  EXPECT_EQ(claude[2].context, 1'000'000u);
  EXPECT_EQ(claude[0].group, "anthropic");
}

}  // namespace
}  // namespace zavd
