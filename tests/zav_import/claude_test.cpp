/*
 * Tests the importer of Claude session files, from whole home folders down to single JSON lines.
 * The first fixture scans a ready-made home and compares threads, transcripts and context usage
 * with known sessions. The table tests then feed record_items, split_agent_file and short_path
 * directly, and the second fixture writes small folders by hand. Sessions are JSON Lines text,
 * built there with line, user and assistant; a scanned thread carries a session path, which the
 * transcript and context calls read again.
 */
#include "zav_import/claude.hpp"

#include "scan_helpers.hpp"
#include "scratch.hpp"
#include "support/harness_fixture.hpp"
#include "support/temp_dir.hpp"
#include "zav_import/util.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace zav_import::claude {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;
using zav_protocol::live::TranscriptItem;
using zav_protocol::types::Thread;
using Json = nlohmann::json;
using T = TranscriptItem;

// Sessions of the fixture's scenarios.
constexpr std::string_view k_plain = "42103d13-0431-48c6-b08d-b9029643d806";
constexpr std::string_view k_tools = "a16d023e-3757-48df-81bf-b5bd8cb5ad59";
constexpr std::string_view k_subagent = "218850c6-623d-4305-8095-b5d5a11a7227";
// The stem of a sub-agent file inside the k_subagent session; its thread key joins both as
// claude:session/agent.
constexpr std::string_view k_agent = "agent-aa37b7c73c6bdef05";
constexpr std::string_view k_compact = "89dd2a47-153a-4753-8422-014575333d34";
constexpr std::string_view k_apifail = "601d7c56-1c50-4346-9b3a-866879934a49";
constexpr std::string_view k_image = "d21dd1f0-4687-445a-af2f-b80373774c88";
constexpr std::string_view k_interrupt = "3dae3316-e110-499e-9476-1eac36a607cc";
constexpr std::string_view k_named = "f6791df7-598e-400e-afa2-b39efe15f9d3";

std::string key(std::string_view id) { return "claude:" + std::string(id); }

// Fills in the Claude harness. An empty optional stands for a thread without a session path, which
// the importer answers with an error.
Thread thread_at(const std::optional<std::string>& path) {
  return zav_import::thread_at(zav_protocol::types::Harness::claude, path);
}

std::vector<TranscriptItem> items_of(const Json& record) {
  std::vector<TranscriptItem> out;
  record_items(record, out);
  return out;
}

// One session line.
std::string line(Json record) {
  // The default goes in just when the key is missing; a record with a null or malformed timestamp
  // keeps it, which is how tests make lines without a usable time.
  if (!record.contains("timestamp")) {
    record["timestamp"] = "2025-01-02T03:04:05.000Z";
  }
  // Without an indent, dump escapes line breaks inside strings, so a record stays on one line.
  return record.dump() + "\n";
}

// extra adds flags such as isMeta or isSidechain; type and message are set after it and override
// what it holds under those names.
std::string user(const Json& content, Json extra = Json::object()) {
  extra["type"] = "user";
  extra["message"] = {{"role", "user"}, {"content", content}};
  return line(extra);
}

std::string assistant(const Json& content, std::string_view model = "claude-sonnet-4-5",
                      Json extra = Json::object()) {
  extra["type"] = "assistant";
  extra["message"] = {{"role", "assistant"}, {"model", model}, {"content", content}};
  return line(extra);
}

// ---- The real claude home ----

class ClaudeFixtureTest : public HarnessHomeTest {
 protected:
  fs::path config() const { return home() / ".claude"; }
  ClaudeImporter importer() const { return ClaudeImporter(config()); }

  // A fatal assertion needs a void function, so a failed read is recorded with EXPECT_OK and an
  // empty list returned; the caller goes on with that.
  std::vector<TranscriptItem> transcript_of(const ImportedThread& thread) const {
    auto items = importer().transcript(thread_at(thread.session_path));
    EXPECT_OK(items);
    return items.ok() ? *items : std::vector<TranscriptItem>{};
  }
};

TEST_F(ClaudeFixtureTest, SessionsSubagentsAndTheDefaultAgent) {
  ScanCtx ctx;
  ASSERT_OK(importer().scan(ctx));
  EXPECT_THAT(ctx.stats.warnings, IsEmpty());
  EXPECT_EQ(ctx.stats.skipped, 0u);
  ASSERT_EQ(ctx.threads.size(), 17u);
  ASSERT_EQ(ctx.agents.size(), 1u);
  const ImportedAgent& agent = ctx.agents.front();
  EXPECT_EQ(agent.import_key, "claude:default");
  EXPECT_EQ(agent.name, "claude (default)");
  EXPECT_EQ(agent.model, "claude-sonnet-4-5");
  EXPECT_EQ(agent.effort, "medium");
  EXPECT_EQ(agent.autonomy, 3);
  EXPECT_EQ(agent.import_path, (config() / "settings.json").string());

  auto threads = by_key(ctx);
  const ImportedThread& plain = threads.at(key(k_plain));
  const fs::path file = plain.session_path.value();
  EXPECT_EQ(file.filename(), std::string(k_plain) + ".jsonl");
  EXPECT_EQ(plain.import_path, file.string());
  EXPECT_EQ(plain.fingerprint, *util::file_fingerprint(file));
  EXPECT_EQ(plain.session_id, k_plain);
  EXPECT_EQ(plain.title, "Hi there! What is a session file, in one sentence?");
  EXPECT_EQ(plain.model, "claude-sonnet-4-5");
  EXPECT_EQ(plain.message_count, 2);
  EXPECT_EQ(plain.cwd, (home() / "notes").string());
  EXPECT_EQ(plain.project_root, (home() / "notes").string());
  EXPECT_EQ(plain.parent_key, std::nullopt);
  EXPECT_FALSE(plain.automated);
  EXPECT_GT(plain.created_at, 0);
  EXPECT_LE(plain.created_at, plain.updated_at);

  const ImportedThread& child = threads.at(fmt::format("claude:{}/{}", k_subagent, k_agent));
  EXPECT_EQ(child.parent_key, key(k_subagent));
  // A sub-agent has no session id of its own here; it takes that of the session whose folder holds
  // it.
  EXPECT_EQ(child.session_id, k_subagent);
  EXPECT_EQ(child.title, "↳ Check the folder");
  // Every record of a sub-agent is a side conversation, and counts there.
  EXPECT_EQ(child.message_count, 4);
  EXPECT_EQ(child.project_root, (home() / "code/outer").string());
  // An API error is a synthetic assistant record: no model.
  EXPECT_EQ(threads.at(key(k_apifail)).model, std::nullopt);
  // The caveat and the /compact command wrappers do not title a session.
  EXPECT_EQ(threads.at(key(k_compact)).title, "LONG:6000 tell me everything about the project");
  // Started with --name: the owner's name, not the first prompt.
  EXPECT_EQ(threads.at(key(k_named)).title, "Release checklist");

  // With the fingerprints stored, no session file is read again.
  Fingerprints known;
  for (const auto& thread : ctx.threads) {
    known.emplace(thread.import_key, thread.fingerprint);
  }
  ScanCtx again(known);
  ASSERT_OK(importer().scan(again));
  EXPECT_THAT(again.threads, IsEmpty());
  // Seen counts the unchanged threads as well, so both numbers are 17 although no thread is
  // returned.
  EXPECT_EQ(again.stats.threads_seen, 17u);
  EXPECT_EQ(again.stats.threads_unchanged, 17u);
  EXPECT_EQ(again.agents.size(), 1u);
}

TEST_F(ClaudeFixtureTest, TranscriptsAndContext) {
  ScanCtx ctx;
  ASSERT_OK(importer().scan(ctx));
  auto threads = by_key(ctx);

  const auto tools = transcript_of(threads.at(key(k_tools)));
  // One prompt with two commands: each call is followed by its result, and the closing answer
  // comes last. The second command fails, which items 3 and 4 show.
  EXPECT_THAT(kinds(tools),
              ElementsAre("user", "toolCall", "toolResult", "toolCall", "toolResult", "assistant"));
  for (const auto& item : tools) {
    EXPECT_TRUE(item.ts.has_value());
  }
  EXPECT_EQ(std::get<T::User>(tools[0].body).text,
            "TOOLS:git log --oneline -1 ;; cat does-not-exist.txt");
  const auto& call = std::get<T::ToolCall>(tools[3].body);
  EXPECT_EQ(call.name, "Bash");
  // Arguments are shown as JSON indented by two spaces.
  EXPECT_EQ(call.input, "{\n  \"command\": \"cat does-not-exist.txt\"\n}");
  const auto& failed = std::get<T::ToolResult>(tools[4].body);
  EXPECT_EQ(failed.call_id, call.call_id);
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.output, "Exit code 1\ncat: does-not-exist.txt: No such file or directory");
  EXPECT_FALSE(std::get<T::ToolResult>(tools[2].body).is_error);
  EXPECT_EQ(std::get<T::Assistant>(tools[5].body).model, "claude-sonnet-4-5");

  // The compaction: its boundary, then its summary; the caveat is left out
  // and the command wrappers are shown as the owner's messages.
  const auto compact = transcript_of(threads.at(key(k_compact)));
  // The kind is checked before std::get, which throws when the variant holds another type.
  const auto boundary = std::find_if(compact.begin(), compact.end(), [](const T& item) {
    return item.kind() == "system" && std::get<T::System>(item.body).text == "Context compacted";
  });
  // This must end the test on failure, as the lines after it step on from the iterator.
  ASSERT_NE(boundary, compact.end());
  ASSERT_EQ(std::next(boundary)->kind(), "system");
  EXPECT_THAT(std::get<T::System>(std::next(boundary)->body).text,
              StartsWith("Compaction summary: This session is being continued"));
  EXPECT_EQ(std::next(boundary, 2)->kind(), "user");

  // The main session leaves the sub-agent's records to its own thread.
  const auto parent = transcript_of(threads.at(key(k_subagent)));
  EXPECT_THAT(kinds(parent), ElementsAre("user", "toolCall", "toolResult", "assistant"));
  const auto child = transcript_of(threads.at(fmt::format("claude:{}/{}", k_subagent, k_agent)));
  EXPECT_THAT(kinds(child), ElementsAre("user", "toolCall", "toolResult", "assistant"));

  const auto image = transcript_of(threads.at(key(k_image)));
  ASSERT_FALSE(image.empty());
  // An image block is shown by a placeholder, joined to the text with a line break.
  EXPECT_EQ(std::get<T::User>(image[0].body).text, "What colour is this picture?\n[image]");
  const auto apifail = transcript_of(threads.at(key(k_apifail)));
  ASSERT_EQ(apifail.size(), 2u);
  EXPECT_EQ(std::get<T::Assistant>(apifail[1].body).model, std::nullopt);
  const auto interrupt = transcript_of(threads.at(key(k_interrupt)));
  EXPECT_TRUE(std::any_of(interrupt.begin(), interrupt.end(), [](const T& item) {
    return item.kind() == "user" &&
           std::get<T::User>(item.body).text.starts_with("[Request interrupted");
  }));

  auto usage = importer().context(thread_at(threads.at(key(k_tools)).session_path));
  ASSERT_OK(usage);
  ASSERT_TRUE(usage->has_value());
  EXPECT_EQ((*usage)->model, "claude-sonnet-4-5");
  EXPECT_GT((*usage)->used, 1000u);
  EXPECT_EQ((*usage)->window, std::nullopt);
  // The sub-agent's own usage comes from its side-conversation records.
  auto side = importer().context(
      thread_at(threads.at(fmt::format("claude:{}/{}", k_subagent, k_agent)).session_path));
  ASSERT_OK(side);
  EXPECT_TRUE(side->has_value());
}

// ---- record_items ----

TEST(ClaudeRecordItemsTest, RecordsBecomeItems) {
  const auto ts = util::parse_ts("2025-01-02T03:04:05Z");
  const Json tool_use = {
      {"type", "tool_use"}, {"id", "c1"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}};
  struct Case {
    std::string name;
    Json record;
    std::vector<T> expected;
  };
  // Both strings are over their limit. The ellipsis counts towards it: output keeps 3999
  // characters plus one, 4000 in all, and a model name 199 plus one, 200.
  const std::string long_output(5000, 'x');
  const std::string long_model(300, 'm');
  const std::string clipped_model = std::string(199, 'm') + "…";
  // In an assistant record, empty text, blank thinking, the bare 7 and redacted_thinking give no
  // item; a tool use without a name is called tool, and a missing input prints as null. In a user
  // record the tool results come out first, whatever their place among the blocks, then the texts
  // and images joined by line breaks; the empty last block still adds its break. is_error counts
  // when it is the boolean true, not the string.
  const std::vector<Case> cases = {
      {"assistant content as a string",
       {{"type", "assistant"}, {"message", {{"content", "hi"}}}},
       {}},
      {"text, blank thinking, tool use",
       {{"type", "assistant"},
        {"timestamp", "2025-01-02T03:04:05Z"},
        {"message",
         {{"model", "claude-opus-4"},
          {"content", Json::array({{{"type", "text"}, {"text", "Hello"}},
                                   {{"type", "thinking"}, {"thinking", " \n\t "}},
                                   {{"type", "text"}, {"text", ""}},
                                   tool_use,
                                   7,
                                   {{"type", "redacted_thinking"}}})}}}},
       {{T::Assistant{"Hello", "claude-opus-4"}, ts},
        {T::ToolCall{"c1", "Bash", "{\n  \"command\": \"ls\"\n}"}, ts}}},
      {"thinking kept whole, synthetic model, server tools",
       {{"type", "assistant"},
        {"message",
         {{"model", "<synthetic>"},
          {"content", Json::array({{{"type", "thinking"}, {"thinking", "  plan  "}},
                                   {{"type", "text"}, {"text", "API Error: 400"}},
                                   {{"type", "server_tool_use"}, {"id", 3}, {"name", ""}},
                                   {{"type", "tool_use"}}})}}}},
       {{T::Thinking{"  plan  "}, std::nullopt},
        {T::Assistant{"API Error: 400", std::nullopt}, std::nullopt},
        {T::ToolCall{std::nullopt, "", "null"}, std::nullopt},
        {T::ToolCall{std::nullopt, "tool", "null"}, std::nullopt}}},
      {"empty model",
       {{"type", "assistant"},
        {"message",
         {{"model", ""}, {"content", Json::array({{{"type", "text"}, {"text", "x"}}})}}}},
       {{T::Assistant{"x", ""}, std::nullopt}}},
      // Each block repeats the model, so a long one must not be copied whole.
      {"long model clipped in every block",
       {{"type", "assistant"},
        {"message",
         {{"model", long_model},
          {"content",
           Json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}})}}}},
       {{T::Assistant{"a", clipped_model}, std::nullopt},
        {T::Assistant{"b", clipped_model}, std::nullopt}}},
      {"user: results first, then the text",
       {{"type", "user"},
        {"timestamp", "not a time"},
        {"message",
         {{"content",
           Json::array({{{"type", "text"}, {"text", "see this"}},
                        {{"type", "image"}, {"source", {}}},
                        {{"type", "tool_result"}, {"tool_use_id", "c1"}, {"content", "done"}},
                        {{"type", "tool_result"},
                         {"is_error", true},
                         {"content", Json::array({{{"type", "text"}, {"text", "a"}},
                                                  {{"type", "image"}},
                                                  {{"type", "tool_reference"}},
                                                  "bare"})}},
                        {{"type", "tool_result"}, {"content", long_output}, {"is_error", "true"}},
                        {{"type", "text"}, {"text", ""}}})}}}},
       {{T::ToolResult{"c1", "done", false}, std::nullopt},
        {T::ToolResult{std::nullopt, "a\n[image]", true}, std::nullopt},
        {T::ToolResult{std::nullopt, std::string(3999, 'x') + "…", false}, std::nullopt},
        {T::User{"see this\n[image]\n"}, std::nullopt}}},
      {"user string",
       {{"type", "user"}, {"message", {{"content", "  as typed \n"}}}},
       {{T::User{"  as typed \n"}, std::nullopt}}},
      {"user empty string", {{"type", "user"}, {"message", {{"content", ""}}}}, {}},
      {"user only results",
       {{"type", "user"},
        {"message", {{"content", Json::array({{{"type", "tool_result"}, {"content", nullptr}}})}}}},
       {{T::ToolResult{std::nullopt, "", false}, std::nullopt}}},
      {"meta", {{"type", "user"}, {"isMeta", true}, {"message", {{"content", "caveat"}}}}, {}},
      {"compaction summary",
       {{"type", "user"},
        {"isCompactSummary", true},
        {"message",
         {{"content", Json::array({{{"type", "text"}, {"text", "We did"}},
                                   {{"type", "text"}, {"text", "things"}}})}}}},
       {{T::System{"Compaction summary: We did\nthings"}, std::nullopt}}},
      {"user content object", {{"type", "user"}, {"message", {{"content", {{"a", 1}}}}}}, {}},
      {"api error",
       {{"type", "system"}, {"subtype", "api_error"}},
       {{T::System{"API error"}, std::nullopt}}},
      {"api error text",
       {{"type", "system"}, {"subtype", "api_error"}, {"content", std::string(600, 'e')}},
       {{T::System{"API error: " + std::string(499, 'e') + "…"}, std::nullopt}}},
      {"compact boundary",
       {{"type", "system"}, {"subtype", "compact_boundary"}},
       {{T::System{"Context compacted"}, std::nullopt}}},
      {"other system", {{"type", "system"}, {"subtype", "informational"}}, {}},
      {"system without subtype", {{"type", "system"}, {"subtype", 1}}, {}},
      {"summary", {{"type", "summary"}, {"summary", "S"}}, {}},
      {"ai-title", {{"type", "ai-title"}, {"aiTitle", "A"}}, {}},
      {"no type", {{"message", {{"content", "x"}}}}, {}},
      {"not an object", Json::array({1}), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(items_of(c.record), c.expected) << c.name;
  }
  // Items already in the list stay as they are.
  std::vector<T> out = {{T::System{"before"}, 1}};
  record_items(Json{{"type", "user"}, {"message", {{"content", "after"}}}}, out);
  EXPECT_EQ(out, (std::vector<T>{{T::System{"before"}, 1}, {T::User{"after"}, std::nullopt}}));
}

TEST(ClaudeAgentFileTest, FrontMatterAndBody) {
  struct Case {
    std::string text;
    std::optional<AgentFile> expected;
  };
  // The opening fence must be three dashes and a line end, after byte order marks if there are
  // some, while the closing one may have text after it. A null, a bare key and an empty string
  // leave a field unset, and 5 is read as text. The key tools may hold a list, but a list for name
  // or a map for model refuses the file, as do a repeated key, an unclosed quote and a front
  // matter that is itself a list.
  const std::vector<Case> cases = {
      {"---\nname: Reviewer\ndescription: Reads code\nmodel: opus\n---\nBe strict.\n",
       AgentFile{{"Reviewer", "Reads code", "opus"}, "Be strict.\n"}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF---\r\nname: x\r\n---   trailing\r\nbody",
       AgentFile{{"x", std::nullopt, std::nullopt}, "body"}},
      {"---\n---\n", AgentFile{{}, ""}},
      {"---\nname: ~\nmodel:\ndescription: ''\ntools: [a, b]\n---", AgentFile{{}, ""}},
      {"---\nname: 5\n---\nb", AgentFile{{"5", std::nullopt, std::nullopt}, "b"}},
      {"--- \nname: x\n---\n", std::nullopt},
      {"---\nname: x\n", std::nullopt},
      {"name: x\n---\n", std::nullopt},
      {"---\nname: x\nname: y\n---\n", std::nullopt},
      {"---\nname: [x]\n---\n", std::nullopt},
      {"---\nmodel: {a: 1}\n---\n", std::nullopt},
      {"---\n- a\n- b\n---\n", std::nullopt},
      {"---\nname: \"unclosed\n---\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_agent_file(c.text), c.expected) << c.text;
  }
}

TEST(ClaudeShortPathTest, LastTwoComponents) {
  // Empty components from a leading, doubled or trailing slash do not count, so a//b/ gives a/b.
  // The byte FF is not UTF-8 and comes back as U+FFFD, so the result can be shown but not used to
  // open the file.
  EXPECT_EQ(short_path("/a/proj-a/4f2c.jsonl"), "proj-a/4f2c.jsonl");
  EXPECT_EQ(short_path("4f2c.jsonl"), "4f2c.jsonl");
  EXPECT_EQ(short_path("/4f2c.jsonl"), "4f2c.jsonl");
  EXPECT_EQ(short_path("a//b/"), "a/b");
  EXPECT_EQ(short_path("/x\xff/y.jsonl"), "x\xEF\xBF\xBD/y.jsonl");
}

// ---- Hand-made folders, for what the real files don't show ----

class ClaudeHomeTest : public testing::Test {
 protected:
  fs::path config() const { return m_dir / "claude"; }

  fs::path file(const std::string& relative, const std::string& text) {
    const fs::path path = config() / relative;
    fs::create_directories(path.parent_path());
    zav_test::write_file(path, text);
    return path;
  }

  // Fails the test on an error but still returns the context; a test that expects the scan to fail
  // calls the importer itself.
  ScanCtx scan(Fingerprints known = {}) {
    ScanCtx ctx(std::move(known));
    EXPECT_OK(ClaudeImporter(config()).scan(ctx));
    return ctx;
  }

  Scratch m_dir;
};

TEST_F(ClaudeHomeTest, OnlySessionFilesAndSubagentTranscriptsAreRead) {
  const std::string one = user("Hi");
  file("projects/p/s1.jsonl", one);
  file("projects/p/s1/subagents/agent-7.jsonl", user("Do the sub task"));
  // Sits beside the transcript with the same stem. The title takes the first line of the
  // description, trimmed: Look around.
  file("projects/p/s1/subagents/agent-7.meta.json", R"({"description":"  Look around\nmore"})");
  file("projects/p/s1/subagents/agent-8.jsonl", user("No meta"));
  file("projects/p/s1/subagents/agent-9.jsonl", "");
  file("projects/p/s1/subagents/agent-9.meta.json", R"({"description":5})");
  // From here on no entry may become a thread; they break one rule at a time: wrong depth, wrong
  // folder name, upper-case or longer extension, and a symbolic link. Following the link would
  // import s1 a second time under another key.
  file("projects/top.jsonl", one);
  file("projects/p/s1/deep.jsonl", one);
  file("projects/p/s1/other/agent-1.jsonl", one);
  file("projects/p/s1/subagents/x/too-deep.jsonl", one);
  file("projects/p/upper.JSONL", one);
  file("projects/p/s2.jsonl.bak", one);
  fs::create_symlink(config() / "projects/p/s1.jsonl", config() / "projects/p/linked.jsonl");
  const ScanCtx ctx = scan();
  EXPECT_THAT(ctx.stats.warnings, IsEmpty());
  auto threads = by_key(ctx);
  std::vector<std::string> keys;
  for (const auto& [k, thread] : threads) {
    keys.push_back(k);
  }
  EXPECT_THAT(keys, ElementsAre("claude:s1", "claude:s1/agent-7", "claude:s1/agent-8",
                                "claude:s1/agent-9"));
  // Titles fall back step by step: the description, then the first prompt as for agent-8, then the
  // fixed word Subagent, since agent-9 has a number for a description and no prompt.
  EXPECT_EQ(threads.at("claude:s1/agent-7").title, "↳ Look around");
  EXPECT_EQ(threads.at("claude:s1/agent-7").parent_key, "claude:s1");
  EXPECT_EQ(threads.at("claude:s1/agent-7").session_id, "s1");
  EXPECT_EQ(threads.at("claude:s1/agent-8").title, "↳ No meta");
  EXPECT_EQ(threads.at("claude:s1/agent-9").title, "Subagent");
  EXPECT_EQ(threads.at("claude:s1/agent-9").message_count, 0);
}

TEST_F(ClaudeHomeTest, TitlesModelsCountsAndTimes) {
  // The null and the numeric timestamp keep line from adding a good one, so the thread has to fall
  // back to the file's modification time.
  const fs::path meta_only =
      file("projects/p/meta.jsonl",
           user("<local-command-caveat>x", {{"isMeta", true}, {"timestamp", nullptr}}) +
               line({{"type", "queue-operation"}, {"timestamp", 5}}));
  // The title search passes over the command wrapper, the two bracketed notices and the side
  // conversation and stops at Real question, with its spaces collapsed; the later prompt does not
  // replace it. The first cwd with content wins, /w/app. The model is the last real one of the
  // main conversation, so claude-opus-4 survives the synthetic, blank and side ones after it. Nine
  // records count as messages: five prompts and four assistant records, without the two marked as
  // side conversation.
  file("projects/p/prompts.jsonl",
       line({{"type", "queue-operation"}, {"cwd", ""}, {"timestamp", "bad"}}) +
           line({{"type", "attachment"}, {"cwd", "/w/app"}}) + line({{"cwd", "/w/other"}}) +
           user("  <command-name>/clear</command-name>") +
           user(Json::array({{{"type", "text"}, {"text", "\n [Request interrupted by user]"}}})) +
           user("  [Usage limit reached") + user("From the side", {{"isSidechain", true}}) +
           user(Json::array({{{"type", "input_text"}, {"text", " \n  Real   question \n"}}})) +
           user("Later question") + assistant(Json::array(), "claude-opus-4") +
           assistant(Json::array(), "<synthetic>") + assistant(Json::array(), "") +
           assistant(Json::array(), "side-model", {{"isSidechain", true}}) +
           line({{"type", "assistant"}, {"message", nullptr}}));
  // The blank summary comes last and must not wipe out the title found before it.
  file("projects/p/titled.jsonl", line({{"type", "summary"}, {"summary", "Old summary"}}) +
                                      user("Prompt") +
                                      line({{"type", "ai-title"}, {"aiTitle", "  AI title  "}}) +
                                      line({{"type", "summary"}, {"summary", " \n "}}));
  // The owner's names win over summaries, AI titles and prompts; the last
  // rename counts, and a blank one is no name.
  file("projects/p/renamed.jsonl",
       line({{"type", "custom-title"}, {"customTitle", "First name"}}) + user("Prompt") +
           line({{"type", "custom-title"}, {"customTitle", "  Second   name "}}) +
           line({{"type", "summary"}, {"summary", "Summary"}}) +
           line({{"type", "ai-title"}, {"aiTitle", "AI title"}}) +
           line({{"type", "custom-title"}, {"customTitle", "  "}}) +
           line({{"type", "custom-title"}, {"customTitle", 7}}) +
           line({{"type", "summary"}, {"customTitle", "Not a rename"}}));
  file("projects/p/blank-summary.jsonl",
       line({{"type", "summary"}, {"summary", "   "}}) + user("Prompt wins"));
  // Six lines are refused: the plain text, a numeric type, a repeated type key, a message that is
  // a string, a repeated model key, and the last line, cut off in the middle. Blank lines are
  // passed over without being counted. What is left is the first prompt, so the message count is
  // 1.
  file("projects/p/broken.jsonl",
       user("Hello") + "not json\n" + R"({"type":5})" + "\n" + R"({"type":"user","type":"user"})" +
           "\n" + R"({"type":"user","message":"text"})" + "\n\n   \n" +
           R"({"type":"assistant","message":{"model":"m1","model":"m2"}})" + "\n" +
           R"({"type":"user","message":)");
  const ScanCtx ctx = scan();
  auto threads = by_key(ctx);
  ASSERT_EQ(threads.size(), 6u);

  const ImportedThread& meta = threads.at("claude:meta");
  EXPECT_EQ(meta.title, "Untitled Claude session");
  // The meta record still counts as a message, though it gives no title.
  EXPECT_EQ(meta.message_count, 1);
  // No time that parses: the file's own.
  EXPECT_EQ(meta.created_at, meta.updated_at);
  EXPECT_EQ(meta.updated_at, util::mtime_ms(*util::metadata(meta_only)));
  EXPECT_EQ(meta.cwd, std::nullopt);
  EXPECT_EQ(meta.project_root, std::nullopt);

  const ImportedThread& prompts = threads.at("claude:prompts");
  EXPECT_EQ(prompts.title, "Real question");
  EXPECT_EQ(prompts.cwd, "/w/app");
  EXPECT_EQ(prompts.project_root, "/w/app");
  EXPECT_EQ(prompts.model, "claude-opus-4");
  EXPECT_EQ(prompts.message_count, 9);
  EXPECT_EQ(prompts.created_at, *util::parse_ts("2025-01-02T03:04:05.000Z"));

  EXPECT_EQ(threads.at("claude:titled").title, "AI title");
  EXPECT_EQ(threads.at("claude:blank-summary").title, "Prompt wins");
  EXPECT_EQ(threads.at("claude:renamed").title, "Second name");

  const ImportedThread& broken = threads.at("claude:broken");
  EXPECT_EQ(broken.title, "Hello");
  EXPECT_EQ(broken.message_count, 1);
  // One skip for the file, however many lines were refused; the warning carries the number.
  EXPECT_EQ(ctx.stats.skipped, 1u);
  EXPECT_THAT(ctx.stats.warnings, ElementsAre("claude: 6 unparseable line(s) in p/broken.jsonl"));
}

TEST_F(ClaudeHomeTest, AgentsFolder) {
  file("settings.json", R"({"model":"","effortLevel":"high"})");
  // Written before a.md, yet expected after it: the agents come out sorted by file name.
  file("agents/b.md", "---\nname: Bee\n---\n");
  // The blank name gives way to the file stem a, and the description is trimmed. The body is
  // trimmed and then cut: 30000 letters become 19999 and an ellipsis, 20000 characters in all.
  file("agents/a.md",
       "---\nname: '  '\ndescription: \"  Reviews code  \"\nmodel: sonnet\n---\n\n  " +
           std::string(30000, 'i') + "\n");
  file("agents/notes.txt", "---\nname: x\n---\n");
  file("agents/c.md", "--- \nname: x\n---\n");
  file("agents/d.md", "---\nname: x\n");
  file("agents/e.md", "---\nname: \xff\n---\n");
  // A folder with the right extension is passed over without a warning.
  fs::create_directories(config() / "agents/dir.md");
  // Unlike a linked session file, a linked agent file is read; its key comes from the link's name,
  // so one file gives two agents.
  fs::create_symlink(config() / "agents/b.md", config() / "agents/linked.md");
  const ScanCtx ctx = scan();
  ASSERT_EQ(ctx.agents.size(), 4u);
  const ImportedAgent& fallback = ctx.agents[0];
  EXPECT_EQ(fallback.import_key, "claude:default");
  EXPECT_EQ(fallback.model, std::nullopt);
  EXPECT_EQ(fallback.effort, "high");
  const ImportedAgent& a = ctx.agents[1];
  EXPECT_EQ(a.import_key, "claude:agent:a");
  EXPECT_EQ(a.import_path, (config() / "agents/a.md").string());
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.role, "Reviews code");
  EXPECT_EQ(a.model, "sonnet");
  // The effort high from the settings belongs to the default agent and is not passed on to agents
  // from files.
  EXPECT_EQ(a.effort, std::nullopt);
  EXPECT_EQ(a.instructions, std::string(19999, 'i') + "…");
  EXPECT_EQ(a.autonomy, 3);
  EXPECT_EQ(ctx.agents[2].import_key, "claude:agent:b");
  EXPECT_EQ(ctx.agents[2].name, "Bee");
  EXPECT_EQ(ctx.agents[2].instructions, std::nullopt);
  EXPECT_EQ(ctx.agents[2].role, std::nullopt);
  EXPECT_EQ(ctx.agents[3].import_key, "claude:agent:linked");
  EXPECT_EQ(ctx.stats.agents_seen, 4u);
  EXPECT_EQ(ctx.stats.skipped, 3u);
  EXPECT_THAT(
      ctx.stats.warnings,
      ElementsAre("claude: no frontmatter in agents/c.md", "claude: no frontmatter in agents/d.md",
                  "claude: agents/e.md: stream did not contain valid UTF-8"));
}

TEST_F(ClaudeHomeTest, PresenceAndFolders) {
  file("settings.json", R"({"model":"opus"})");
  const ClaudeImporter importer(config());
  // Settings alone do not count as a Claude home; the agents folder does. The same importer object
  // answers both times, so presence is looked up on each call and not kept from construction.
  EXPECT_FALSE(importer.present());
  fs::create_directories(config() / "agents");
  EXPECT_TRUE(importer.present());
  const ScanCtx ctx = scan();
  // There is no projects folder here, which is an empty result and not an error.
  EXPECT_THAT(ctx.threads, IsEmpty());
  ASSERT_EQ(ctx.agents.size(), 1u);
  EXPECT_EQ(ctx.agents[0].model, "opus");
  EXPECT_THAT(importer.paths(), ElementsAre(config() / "projects", config() / "agents"));

  zav_test::ScopedEnv home("HOME", "/u");
  {
    zav_test::ScopedEnv env("CLAUDE_CONFIG_DIR", "");
    EXPECT_EQ(ClaudeImporter().config_dir(), "/u/.claude");
  }
  {
    // A leading tilde is resolved against HOME, here /u.
    zav_test::ScopedEnv env("CLAUDE_CONFIG_DIR", "~/conf/claude");
    EXPECT_EQ(ClaudeImporter().config_dir(), "/u/conf/claude");
  }
  zav_test::ScopedEnv env("CLAUDE_CONFIG_DIR", "/elsewhere");
  EXPECT_EQ(ClaudeImporter().config_dir(), "/elsewhere");
  // A folder passed to the constructor wins over the environment, which still holds /elsewhere.
  EXPECT_EQ(ClaudeImporter(config()).config_dir(), config());
}

// An unlistable projects folder stops the whole scan: the good agent file is not reported either,
// so the caller sees a failure and not a partial result.
TEST_F(ClaudeHomeTest, AProjectsFolderThatCannotBeListedFailsTheScan) {
  file("projects", "not a folder");
  file("agents/a.md", "---\nname: A\n---\n");
  ScanCtx ctx;
  auto status = ClaudeImporter(config()).scan(ctx);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().one_line(),
            "read " + (config() / "projects").string() + ": Not a directory (os error 20)");
  EXPECT_THAT(ctx.agents, IsEmpty());
}

TEST_F(ClaudeHomeTest, BadFilesAndFolders) {
  // Root may read files whatever their mode, so the errors this test needs would not occur.
  if (::geteuid() == 0) {
    GTEST_SKIP() << "permissions do not bind root";
  }
  file("projects/p/ok.jsonl", user("Fine"));
  const fs::path locked = file("projects/p/locked.jsonl", user("Secret"));
  fs::permissions(locked, fs::perms::none);
  fs::create_directories(config() / "projects/q");
  fs::permissions(config() / "projects/q", fs::perms::none);
  ScanCtx ctx = scan();
  // Given back right after the scan and before the assertions, one of which may end the test and
  // leave a folder behind that cannot be listed.
  fs::permissions(config() / "projects/q", fs::perms::owner_all);
  ASSERT_EQ(ctx.threads.size(), 1u);
  // The locked file and the closed folder both warn, but together they count as one skip. The
  // order of the warnings is left open.
  EXPECT_EQ(ctx.stats.skipped, 1u);
  EXPECT_THAT(
      ctx.stats.warnings,
      testing::UnorderedElementsAre(
          StartsWith("claude: open " + (config() / "projects/q").string()),
          "claude: p/locked.jsonl: open " + locked.string() + ": Permission denied (os error 13)"));
}

TEST_F(ClaudeHomeTest, TranscriptOfASessionAndASubagent) {
  const std::string side = user("From the side", {{"isSidechain", true}});
  const fs::path main = file("projects/p/s.jsonl", user("Main") + side + "{oops\n");
  // Same prompt and side record as the main file. The location under subagents is what makes the
  // importer show the side record here, so the child gives two items where the main session gives
  // one. The broken line in the main file is dropped without failing the read.
  const fs::path child = file("projects/p/s/subagents/a.jsonl", user("Main") + side);
  const ClaudeImporter importer(config());
  EXPECT_THAT(kinds(*importer.transcript(thread_at(main.string()))), ElementsAre("user"));
  EXPECT_THAT(kinds(*importer.transcript(thread_at(child.string()))), ElementsAre("user", "user"));

  auto none = importer.transcript(thread_at(std::nullopt));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "Claude thread has no session path");
  EXPECT_EQ(importer.context(thread_at(std::nullopt)).error().message(),
            "Claude thread has no session path");
  fs::remove(main);
  auto gone = importer.transcript(thread_at(main.string()));
  ASSERT_FALSE(gone.ok());
  // message gives the outermost text alone; the cause from the system is not part of it.
  EXPECT_EQ(gone.error().message(), "open " + main.string());
}

// An unchanged file keeps its path only for its progress text: with someone
// listening each file still shows, and with nobody the scan counts the same.
TEST_F(ClaudeHomeTest, UnchangedFilesShowInProgressOnlyWhenSomeoneListens) {
  file("projects/p/s1.jsonl", user("One"));
  file("projects/p/s2.jsonl", user("Two"));
  Fingerprints known;
  // The loop binds to a member of the temporary that scan returns, which keeps the whole context
  // alive until the loop ends.
  for (const auto& thread : scan().threads) {
    known.emplace(thread.import_key, thread.fingerprint);
  }
  for (const bool listening : {true, false}) {
    std::vector<std::string> texts;
    // The second callback answers whether progress is being watched. With false the unchanged
    // files yield no text, though the first callback is still set.
    ScanCtx ctx = ScanCtx(known).on_progress(
        [&](std::string_view text) { texts.emplace_back(text); }, [&] { return listening; });
    ASSERT_OK(ClaudeImporter(config()).scan(ctx));
    EXPECT_THAT(ctx.threads, IsEmpty());
    EXPECT_EQ(ctx.stats.threads_unchanged, 2u);
    // Other progress texts may come as well, so the count looks for the two file names.
    const auto files = std::count_if(texts.begin(), texts.end(), [](const std::string& text) {
      return text.ends_with("s1.jsonl") || text.ends_with("s2.jsonl");
    });
    EXPECT_EQ(files, listening ? 2 : 0) << testing::PrintToString(texts);
  }
}

TEST_F(ClaudeHomeTest, ParallelReadingKeepsTheWalkOrder) {
  // Folders of more files than one thread takes at once.
  for (int i = 0; i < 100; ++i) {
    // The files go to three folders in turn. Numbers divisible by 7 get a bad line, 15 of them,
    // and those divisible by 5 get a sub-agent file with nothing but a bad line, 20 more: 120
    // threads and 35 files that warn.
    file(fmt::format("projects/p{}/s{}.jsonl", i % 3, i),
         user(fmt::format("Prompt {}", i)) + (i % 7 == 0 ? "bad\n" : ""));
    if (i % 5 == 0) {
      file(fmt::format("projects/p{}/s{}/subagents/a{}.jsonl", i % 3, i, i), "bad\n");
    }
  }
  const ScanCtx one_by_one = scan();
  // The callback is handed n jobs by index; this one starts a thread apiece and returns after
  // joining them, so the results are complete when the scan goes on.
  ScanCtx spread = ScanCtx().on_spread([](size_t n, const std::function<void(size_t)>& job) {
    // Backwards and on other threads: the order must come from the walk.
    std::vector<std::thread> threads;
    // The test comes before the decrement, so n = 3 gives 2, 1, 0 and the unsigned counter ends
    // the loop there.
    for (size_t i = n; i-- > 0;) {
      // i is copied because the loop goes on changing it; job can be held by reference since the
      // threads are joined before the callback returns.
      threads.emplace_back([&job, i] { job(i); });
    }
    for (auto& thread : threads) {
      thread.join();
    }
  });
  ASSERT_OK(ClaudeImporter(config()).scan(spread));
  EXPECT_EQ(spread.threads, one_by_one.threads);
  // The stats hold the warnings in order. With 35 candidates the list is cut at k_max_warnings, so
  // which ones remain depends on the order too, and equal stats show that the result does not
  // follow the thread timing.
  EXPECT_EQ(spread.stats, one_by_one.stats);
  EXPECT_EQ(one_by_one.stats.warnings.size(), k_max_warnings);
  EXPECT_EQ(one_by_one.threads.size(), 120u);
}

}  // namespace
}  // namespace zav_import::claude
