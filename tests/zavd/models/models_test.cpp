/*
 * Tests the model catalogue from its line parsers up to whole listings. The early tests pass ids
 * and text straight to the helpers. The fixture tests go through list() with a temporary home,
 * fake programs on PATH, a clock moved by hand and slots that last for the whole test. Each fake
 * logs its starts, so an answer from a slot shows as a count that does not grow. Steps within a
 * fixture test depend on order, because an earlier listing can answer a later one.
 */
#include "zavd/models/models.hpp"

#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/harness_stores.hpp"
#include "support/sqlite.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zavd::models {
namespace {

namespace fs = std::filesystem;
using zav_core::MapEnvironment;
using zav_protocol::types::Harness;
using zav_test::FakeClock;
using zav_test::run_sync;
using zav_test::TempDir;

// Writes a file, making its folders first.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  zav_test::write_file(path, text);
}

// A context left out means that no window is known, which the tests keep apart from a window of 0.
ModelChoice choice(std::string id, std::string label, std::optional<std::string> group,
                   std::optional<uint64_t> context = std::nullopt) {
  return {std::move(id), std::move(label), std::move(group), context};
}

std::vector<std::string> ids(const std::vector<ModelChoice>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) {
    out.push_back(c.id);
  }
  return out;
}

TEST(ModelsTest, ContextWindowByModelId) {
  // Case is ignored, but a short alias must be the whole id: "OPUS" has a window and "opus-4" has
  // none. Longer ids such as "gemini-2.5-pro" have their own figures, here 1,048,576 and not a
  // rounded million.
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"Opus[1M]", 1'000'000},   {"claude-sonnet-4-5", 200'000}, {"OPUS", 200'000},
      {"opus-4", std::nullopt},  {"sonnet-x", std::nullopt},     {"gemini-2.5-pro", 1'048'576},
      {"gpt-oss-120b", 131'072}, {"gpt-5", std::nullopt},        {"", std::nullopt},
  };
  for (const auto& [id, window] : cases) {
    EXPECT_EQ(context_window(id), window) << id;
  }
  const auto claude = claude_models();
  std::vector<std::optional<uint64_t>> windows;
  for (const auto& c : claude) {
    EXPECT_EQ(c.group, "anthropic");
    windows.push_back(c.context);
  }
  EXPECT_EQ(ids(claude), (std::vector<std::string>{"fable", "opus", "opus[1m]", "sonnet",
                                                   "sonnet[1m]", "haiku"}));
  EXPECT_EQ(windows, (std::vector<std::optional<uint64_t>>{200'000, 200'000, 1'000'000, 200'000,
                                                           1'000'000, 200'000}));
}

TEST(ModelsTest, ProvidersAndTheCopilotWord) {
  EXPECT_EQ(provider_of("gemini-2.5"), "google");
  EXPECT_EQ(provider_of("claude-x"), "anthropic");
  EXPECT_EQ(provider_of("gpt-5"), "openai");
  EXPECT_EQ(provider_of("GPT-5"), "other");  // case counts
  EXPECT_EQ(provider_of("gp"), "other");

  // The word counts in any case, but not with an ASCII letter or digit beside it; the bytes of an
  // accented letter do end it. That literal is in two pieces because the "c" of "copilot" is a hex
  // digit and would otherwise join the escape before it.
  const std::pair<std::string, bool> cases[] = {
      {"github-copilot", true},
      {"GitHub Copilot", true},
      {"copilot", true},
      {"x/COPILOT:y", true},
      {"copilots", false},
      {"copilot2", false},
      {"xcopilot", false},
      {"co pilot", false},
      {"\xc3\xa9"
       "copilot\xc3\xa9",
       true},
  };
  for (const auto& [text, mentions] : cases) {
    EXPECT_EQ(mentions_copilot(text), mentions) << text;
  }
}

TEST(ModelsTest, ParsesPiAndAgyLines) {
  // Fields split on runs of blanks: provider, model, then context. "1.5M" is 1.5 times 1,000,000,
  // and K means 1,000, not 1,024. Text without a number gives no context, while a number out of
  // range is clamped: "-5K" to 0 and "1e30M" to UINT64_MAX. One word alone is no model.
  const std::pair<std::string, std::optional<ModelChoice>> pi_cases[] = {
      {"anthropic claude-x 200K 64K",
       choice("anthropic/claude-x", "claude-x", "anthropic", 200'000)},
      {"  openai\tgpt-5   1.5M", choice("openai/gpt-5", "gpt-5", "openai", 1'500'000)},
      {"local m 131072", choice("local/m", "m", "local", 131'072)},
      {"local m 2k", choice("local/m", "m", "local", 2'000)},
      {"local m -", choice("local/m", "m", "local")},
      {"local m K", choice("local/m", "m", "local")},
      {"local m -5K", choice("local/m", "m", "local", 0)},
      {"local m 1e30M", choice("local/m", "m", "local", UINT64_MAX)},
      {"local m", choice("local/m", "m", "local")},
      {"lonely", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [line, parsed] : pi_cases) {
    EXPECT_EQ(parse_model_line(line), parsed) << line;
  }

  // Rows count only after the header, and blank or one-word rows are skipped without ending the
  // list. The carriage return must not spoil the last field, so "1M\r" still gives 1,000,000.
  EXPECT_EQ(parse_model_list("provider model context\nfake fake-model 200K\n\nbad\r\n"
                             "x y 1M\r\n"),
            (std::vector<ModelChoice>{choice("fake/fake-model", "fake-model", "fake", 200'000),
                                      choice("x/y", "y", "x", 1'000'000)}));
  EXPECT_TRUE(parse_model_list("fake fake-model 200K\n").empty()) << "no header";
  EXPECT_TRUE(parse_model_list("Provider model\nfake m\n").empty()) << "the header is lower-case";

  // Only the first tab divides the line, so the second one stays inside the label. Provider and
  // context are worked out from the trimmed id.
  EXPECT_EQ(parse_agy_line(" gemini-2.5-pro \t Gemini 2.5 Pro \t x"),
            choice("gemini-2.5-pro", "Gemini 2.5 Pro \t x", "google", 1'048'576));
  // An empty id is still accepted; it is the missing tab that makes a line invalid.
  EXPECT_EQ(parse_agy_line("\tNameless"), choice("", "Nameless", "other"));
  EXPECT_EQ(parse_agy_line("no tab here"), std::nullopt);
}

TEST(ModelsTest, CopilotFilterLooksAtTheProviderPartAndTheGroup) {
  const std::vector<ModelChoice> list = {
      choice("copilot:gpt-5", "a", "GitHub Copilot"),
      choice("github-copilot/claude", "b", "github-copilot"),
      choice("openai/copilot", "c", "openai"),  // only the part before "/" counts
      choice("x", "d", "Copilot picks"),
      choice("copilots:y", "e", std::nullopt),
  };
  // "x" is dropped for its group alone. "copilots:y" stays because its provider part merely begins
  // with the word and it has no group.
  EXPECT_EQ(ids(without_copilot(list)), (std::vector<std::string>{"openai/copilot", "copilots:y"}));
}

class ModelCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(m_bin); }

  MapEnvironment env() const {
    // The fakes' folder comes first so that they win over installed programs. The system folders
    // are still needed for "env" to find python3.
    return MapEnvironment({{"PATH", m_bin.string() + ":/usr/bin:/bin"}, {"HOME", m_home.string()}});
  }

  // A fake program that notes each start in "<name>.starts" and prints `out`.
  void fake(const std::string& name, const std::string& out, const std::string& extra = "") {
    // `out` is pasted in as a Python expression, so callers pass it with its quotes. `extra` runs
    // after the start is noted, so a fake that hangs there is still counted. Writing a fake again
    // under the same name leaves its log, and counts run on across versions.
    const fs::path path = m_bin / name;
    write_file(path,
               "#!/usr/bin/env python3\nimport sys, time\n"
               "open(sys.argv[0] + '.starts', 'a').write(' '.join(sys.argv[1:]) + '\\n')\n" +
                   extra + "sys.stdout.write(" + out + ")\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  size_t starts(const std::string& name) const {
    const fs::path file = m_bin / (name + ".starts");
    // The log appears with the first start, so no file means zero starts.
    if (!fs::exists(file)) {
      return 0;
    }
    const std::string text = zav_test::read_file(file);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  zav_core::Result<std::vector<ModelChoice>> call(Harness harness,
                                                  std::optional<std::string> profile = {},
                                                  std::chrono::milliseconds limit = k_pi_limit) {
    const MapEnvironment environment = env();
    // One limit fills both time limits, so a test can shorten the wait for whichever program it
    // calls. The clock and slots belong to the fixture and carry over to the next call.
    Sources sources{environment, m_clock, m_pool, m_slots, limit, limit};
    return run_sync(list(sources, harness, std::move(profile)));
  }

  // Must stay ahead of m_bin and m_home, which are initialised from its path in declaration order.
  TempDir m_tmp;
  fs::path m_bin = m_tmp.path() / "bin";
  fs::path m_home = m_tmp.path() / "home";
  FakeClock m_clock;
  runtime::BlockingPool m_pool{2};
  ModelSlots m_slots;
};

TEST_F(ModelCatalogueTest, CodexReadsItsCacheFile) {
  // An entry needs a slug, and the slug stands in for a missing display name. A context counts
  // only when written as a non-negative integer: 5.0, 1e5 and -1 leave the entry in the list
  // without a window.
  write_file(m_home / ".codex/models_cache.json", R"({"models": [
    {"slug": "gpt-5", "display_name": "GPT-5", "context_window": 272000},
    {"slug": "gpt-5-auto-review-x", "display_name": "hidden"},
    {"slug": "bare"},
    {"slug": "frac", "context_window": 5.0},
    {"slug": "expo", "context_window": 1e5},
    {"slug": "neg", "context_window": -1},
    {"display_name": "no slug"}, 7
  ]})");
  auto listed = call(Harness::codex);
  ASSERT_OK(listed);
  EXPECT_EQ(*listed, (std::vector<ModelChoice>{
                         choice("gpt-5", "GPT-5", "openai", 272'000),
                         choice("bare", "bare", "openai"),
                         choice("frac", "frac", "openai"),
                         choice("expo", "expo", "openai"),
                         choice("neg", "neg", "openai"),
                     }));

  // CODEX_HOME wins over ~/.codex; an unreadable file is an empty list.
  write_file(m_tmp.path() / "other/models_cache.json", R"({"models": [{"slug": "o"}]})");
  EXPECT_EQ(ids(codex_models(MapEnvironment(
                {{"HOME", m_home.string()}, {"CODEX_HOME", (m_tmp.path() / "other").string()}}))),
            std::vector<std::string>{"o"});
  // The clock has not moved since the first call, so this also shows that the earlier codex list
  // is not reused.
  write_file(m_home / ".codex/models_cache.json", "{\"models\": [");
  EXPECT_TRUE(call(Harness::codex)->empty());
}

TEST_F(ModelCatalogueTest, HermesReadsAProfileCacheLessRejectedAndCopilotModels) {
  // Only "openai-codex" and "anthropic" survive from this file. The others fall to the fallback
  // flag, the copilot filter, a "models" value that is not an array, or a provider that is not an
  // object; the number 5 is skipped within its array.
  const std::string cache = R"({
    "openai-codex": {"models": ["gpt-5", "gpt-4"]},
    "anthropic": {"models": ["sonnet", 5]},
    "zeta": {"models": ["z1"], "fallback": true},
    "copilot": {"models": ["gpt-5"]},
    "custom": {"models": "nope"},
    "broken": 3
  })";
  write_file(m_home / ".hermes/provider_models_cache.json", cache);
  write_file(m_home / ".hermes/profiles/work/provider_models_cache.json",
             R"({"local": {"models": ["a", "b"]}, "anthropic": {"models": ["opus"]}})");
  // hermes reported "local:b" unsupported 10 minutes ago and "local:a" two hours ago.
  const int64_t now_s = FakeClock::k_start_ms / 1000;
  zav_test::sqlite_exec(
      m_home / ".hermes/profiles/work/state.db",
      std::string(zav_test::hermes_store::k_full_schema) +
          "INSERT INTO messages (session_id, role, content, timestamp, display_kind, "
          "display_metadata, active) VALUES ('s', 'assistant', 'x', " +
          std::to_string(now_s - 600) +
          ", 'failed_turn', '{\"error\":\"model is not supported\",\"error_surface\":"
          "{\"provider\":\"local\",\"model\":\"b\"}}', 1), ('s', 'assistant', 'x', " +
          std::to_string(now_s - 7200) +
          ", 'failed_turn', '{\"error\":\"model is not supported\",\"error_surface\":"
          "{\"provider\":\"local\",\"model\":\"a\"}}', 1);");

  // The order differs from the file, where gpt-5 precedes gpt-4. No choice has a context, although
  // context_window knows "sonnet".
  const std::vector<ModelChoice> root = {
      choice("anthropic:sonnet", "sonnet \u00b7 Anthropic API", "Anthropic API"),
      choice("openai-codex:gpt-4", "gpt-4 \u00b7 ChatGPT", "ChatGPT"),
      choice("openai-codex:gpt-5", "gpt-5 \u00b7 ChatGPT", "ChatGPT"),
  };
  // No profile, an empty name and "default" all mean the root cache.
  for (const std::optional<std::string>& profile :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("default")}) {
    auto listed = call(Harness::hermes, profile);
    ASSERT_OK(listed);
    EXPECT_EQ(*listed, root) << profile.value_or("none");
  }
  // "local:b" is hidden by its recent rejection, while "local:a" is back because its own is old
  // enough. Nothing from the root cache is mixed in.
  EXPECT_EQ(ids(*call(Harness::hermes, "work")),
            (std::vector<std::string>{"anthropic:opus", "local:a"}));

  // HERMES_HOME names one profile for cron jobs; the catalogue keeps ~/.hermes.
  const MapEnvironment elsewhere(
      {{"HOME", m_home.string()}, {"HERMES_HOME", (m_home / ".hermes/profiles/work").string()}});
  // Four, not three: hermes_models itself still returns "copilot:gpt-5", which list() filters out
  // later. The work profile would have given two.
  EXPECT_EQ(hermes_models(elsewhere, std::nullopt, FakeClock::k_start_ms).size(), 4u);
  EXPECT_TRUE(call(Harness::hermes, "nobody")->empty());
}

TEST_F(ModelCatalogueTest, PiListsAreCachedFor600SecondsEvenWhenEmpty) {
  fake("pi",
       "'provider  model  context  max-out\\nfake  fake-model  200K  8K\\n"
       "github-copilot  gpt-5  128K  16K\\n'");
  const std::vector<ModelChoice> expected = {
      choice("fake/fake-model", "fake-model", "fake", 200'000)};
  auto first = call(Harness::pi);
  ASSERT_OK(first);
  EXPECT_EQ(*first, expected);
  // The whole log is compared, which checks the exact argument as well as the single start.
  EXPECT_EQ(zav_test::read_file(m_bin / "pi.starts"), "--list-models\n");

  // At 599 seconds the slot still answers, even for another profile, so the pi list is shared by
  // all profiles. One second later its age is 600 and the program is started again.
  m_clock.advance(std::chrono::seconds(599));
  EXPECT_EQ(*call(Harness::pi, "another-profile"), expected);
  EXPECT_EQ(starts("pi"), 1u);
  m_clock.advance(std::chrono::seconds(1));
  fake("pi", "'no header here\\n'");
  EXPECT_TRUE(call(Harness::pi)->empty());
  EXPECT_EQ(starts("pi"), 2u);
  EXPECT_TRUE(call(Harness::pi)->empty());
  EXPECT_EQ(starts("pi"), 2u) << "an empty list is kept too";
}

TEST_F(ModelCatalogueTest, AgyKeepsOnlyListsWithEntries) {
  fake("agy", "'plain line\\n'");
  // The line has no tab and gives no entries. The clock stands still between the two calls, so the
  // second start can only come from the empty list not being kept.
  EXPECT_TRUE(call(Harness::antigravity)->empty());
  EXPECT_TRUE(call(Harness::antigravity)->empty());
  EXPECT_EQ(starts("agy"), 2u) << "an empty answer is asked again";

  fake("agy", "'gemini-3-pro\\tGemini 3 Pro\\nclaude-x\\tClaude X\\r\\n'");
  const std::vector<ModelChoice> expected = {
      choice("gemini-3-pro", "Gemini 3 Pro", "google", 1'048'576),
      choice("claude-x", "Claude X", "anthropic", 200'000)};
  EXPECT_EQ(*call(Harness::antigravity), expected);
  EXPECT_EQ(*call(Harness::antigravity), expected);
  // Two starts for the empty answers and one for the full list; the fourth call was served from
  // the slot.
  EXPECT_EQ(zav_test::read_file(m_bin / "agy.starts"), "models\nmodels\nmodels\n");
}

TEST_F(ModelCatalogueTest, MissingSlowOrBrokenProgramsAndHarnessesWithoutLists) {
  // No fake exists yet. A program that is not found gives a successful empty list, the same as a
  // harness that has no list at all.
  for (Harness harness :
       {Harness::pi, Harness::antigravity, Harness::gemini, Harness::cursor, Harness::shell}) {
    auto listed = call(harness);
    ASSERT_OK(listed);
    EXPECT_TRUE(listed->empty());
  }

  // Too slow: the call fails, the child is killed, and the slot keeps its list.
  fake("pi", "'provider model\\na b\\n'");
  // The clock has not moved since pi was missing, so one entry here shows that the empty list for
  // a missing program did not occupy the slot for 600 seconds.
  ASSERT_EQ(call(Harness::pi)->size(), 1u);
  // Ages the stored list to its limit; otherwise the next call would be answered from the slot and
  // never reach the slow program.
  m_clock.advance(std::chrono::seconds(600));
  fake("pi", "''", "time.sleep(30)\n");
  auto slow = call(Harness::pi, std::nullopt, std::chrono::milliseconds(300));
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().one_line(), "deadline has elapsed");
  // The entry from before the timeout must survive the failed call, neither cleared nor replaced
  // by an empty list.
  ASSERT_TRUE(m_slots.pi.has_value());
  EXPECT_EQ(m_slots.pi->list.size(), 1u);

  // A program that cannot be started fails the call too.
  write_file(m_bin / "agy", "#!/nonexistent/interpreter\n");
  ASSERT_EQ(::chmod((m_bin / "agy").c_str(), 0755), 0);
  EXPECT_FALSE(call(Harness::antigravity).ok());
}

}  // namespace
}  // namespace zavd::models
