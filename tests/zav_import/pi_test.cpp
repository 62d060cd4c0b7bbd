/*
 * Tests the pi importer, which turns session files with one JSON record per line into threads,
 * transcripts and a default agent. One group runs over a prepared home folder and checks known
 * sessions, another feeds single messages to message_items, and the last writes small files by
 * hand to reach the edge cases. There, header, entry and message build the lines, file() puts them
 * on disk, and scan() or transcript() runs a new importer over them. Both fixtures clear
 * PI_CODING_AGENT_SESSION_DIR, because a value from outside would send the scan to another folder.
 */
#include "zav_import/pi.hpp"

#include "scan_helpers.hpp"
#include "scratch.hpp"
#include "support/harness_fixture.hpp"
#include "support/temp_dir.hpp"
#include "zav_import/util.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace zav_import::pi {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using zav_protocol::live::TranscriptItem;
using zav_protocol::types::Thread;
using Json = nlohmann::json;
using T = TranscriptItem;

// Sessions of the fixture's scenarios.
constexpr std::string_view k_plain = "01a2693d-29fa-73c8-bc1f-ac983adae9f8";
constexpr std::string_view k_tools = "01a2693d-2c2f-77b1-9555-ba7d85775e1b";
constexpr std::string_view k_multi = "01a2693d-3563-7457-a166-1e7c0493d3f1";
constexpr std::string_view k_fork_parent = "01a2693d-3c9b-745e-a3bd-d4528c511f74";
constexpr std::string_view k_fork = "01a2693d-3e8f-75e5-9cfb-87f55278da4e";
constexpr std::string_view k_apifail = "01a2693d-408c-779a-bc12-53b810cde5d3";
constexpr std::string_view k_compact = "01a2693d-4289-72d5-a9d3-05dc463d673d";
constexpr std::string_view k_named_chat = "01a2693f-c459-7212-954c-16eb7429b55a";
constexpr std::string_view k_image = "01a26940-56ba-7000-9895-ca7bf44e9133";

// The import key is "pi:" and the session id. Parent keys have the same form, so a fork's parent
// can be looked up in the scan's results.
std::string key(std::string_view id) { return "pi:" + std::string(id); }

Thread thread_at(const std::optional<std::string>& path) {
  return zav_import::thread_at(zav_protocol::types::Harness::pi, path);
}

// Joins the text of the items, each closed by "|", so a search for a text between two bars matches
// a whole item and not a part of one. Bodies without a text member add nothing.
std::string texts(const std::vector<TranscriptItem>& items) {
  std::string out;
  for (const auto& item : items) {
    std::visit(
        [&](const auto& body) {
          if constexpr (requires { body.text; }) {
            out += body.text + "|";
          }
        },
        item.body);
  }
  return out;
}

// Builds the first line of a session file. The type and id are written over whatever the extra
// members hold.
std::string header(std::string_view id, Json extra = Json::object()) {
  extra["type"] = "session";
  extra["id"] = id;
  // A key that is there with null counts as present, so a test can ask for a header without a
  // usable time.
  if (!extra.contains("timestamp")) {
    extra["timestamp"] = "2025-01-02T03:04:05.000Z";
  }
  return extra.dump() + "\n";
}

std::string entry(Json line) { return line.dump() + "\n"; }

std::string message(std::string_view role, const Json& content, Json extra = Json::object()) {
  extra["role"] = role;
  extra["content"] = content;
  return entry({{"type", "message"}, {"message", extra}});
}

// ---- The real pi home ----

class PiFixtureTest : public HarnessHomeTest {
 protected:
  fs::path agent() const { return home() / ".pi/agent"; }
  PiImporter importer() const { return PiImporter(agent()); }

  std::vector<TranscriptItem> transcript_of(const ImportedThread& thread) const {
    auto items = importer().transcript(thread_at(thread.session_path));
    EXPECT_OK(items);
    return items.ok() ? *items : std::vector<TranscriptItem>{};
  }

  zav_test::ScopedEnv m_sessions{"PI_CODING_AGENT_SESSION_DIR", nullptr};
};

TEST_F(PiFixtureTest, SessionsAndTheDefaultAgent) {
  ScanCtx ctx;
  ASSERT_OK(importer().scan(ctx));
  EXPECT_THAT(ctx.stats.warnings, IsEmpty());
  EXPECT_EQ(ctx.stats.skipped, 0u);
  ASSERT_EQ(ctx.threads.size(), 13u);
  ASSERT_EQ(ctx.agents.size(), 1u);
  const ImportedAgent& found = ctx.agents.front();
  EXPECT_EQ(found.import_key, "pi:default");
  EXPECT_EQ(found.name, "pi (default)");
  EXPECT_EQ(found.model, "fake/fake-model");
  EXPECT_EQ(found.effort, "off");
  EXPECT_EQ(found.import_path, (agent() / "settings.json").string());

  auto threads = by_key(ctx);
  const ImportedThread& plain = threads.at(key(k_plain));
  const fs::path file = plain.session_path.value();
  EXPECT_EQ(file.parent_path().parent_path(), agent() / "sessions");
  EXPECT_EQ(plain.import_path, file.string());
  // The fingerprint is that of the session file, so a changed file is what makes the next scan
  // read the thread again.
  EXPECT_EQ(plain.fingerprint, *util::file_fingerprint(file));
  EXPECT_EQ(plain.session_id, k_plain);
  EXPECT_EQ(plain.title, "Hi there! What is a session file, in one sentence?");
  EXPECT_EQ(plain.model, "fake/fake-model");
  // The system prompt message is not counted.
  EXPECT_EQ(plain.message_count, 2);
  EXPECT_EQ(plain.cwd, (home() / "notes").string());
  EXPECT_EQ(plain.project_root, (home() / "notes").string());
  EXPECT_EQ(plain.created_at, *util::parse_ts("2026-12-12T07:52:25.851Z"));
  EXPECT_EQ(plain.parent_key, std::nullopt);

  const ImportedThread& multi = threads.at(key(k_multi));
  EXPECT_EQ(multi.title, "Build planning");
  // The last model change, not an assistant's.
  EXPECT_EQ(multi.model, "fakechat/fake-chat");
  EXPECT_EQ(multi.project_root, (home() / "code/outer").string());
  EXPECT_EQ(threads.at(key(k_fork)).parent_key, key(k_fork_parent));
  EXPECT_EQ(threads.at(key(k_named_chat)).title, "Vendored libz check");

  // Keys and fingerprints from the first scan are given to a second one, which must report no
  // threads. They still count as seen, because the unchanged check counts them.
  Fingerprints known;
  for (const auto& thread : ctx.threads) {
    known.emplace(thread.import_key, thread.fingerprint);
  }
  ScanCtx again(known);
  ASSERT_OK(importer().scan(again));
  EXPECT_THAT(again.threads, IsEmpty());
  EXPECT_EQ(again.stats.threads_seen, 13u);
  EXPECT_EQ(again.stats.threads_unchanged, 13u);
}

TEST_F(PiFixtureTest, TranscriptsAndContext) {
  ScanCtx ctx;
  ASSERT_OK(importer().scan(ctx));
  auto threads = by_key(ctx);

  // The two system items come from the model and thinking level entries ahead of the user's
  // message. After them a call is followed by its result, so index 5 is the second call and 6 its
  // result.
  const auto tools = transcript_of(threads.at(key(k_tools)));
  EXPECT_THAT(kinds(tools), ElementsAre("system", "system", "user", "toolCall", "toolResult",
                                        "toolCall", "toolResult", "assistant"));
  EXPECT_EQ(std::get<T::System>(tools[0].body).text, "Model changed to fake/fake-model");
  EXPECT_EQ(std::get<T::System>(tools[1].body).text, "Thinking level set to off");
  const auto& call = std::get<T::ToolCall>(tools[5].body);
  EXPECT_EQ(call.name, "bash");
  EXPECT_EQ(call.input, "{\n  \"command\": \"cat does-not-exist.txt\"\n}");
  const auto& failed = std::get<T::ToolResult>(tools[6].body);
  EXPECT_EQ(failed.call_id, call.call_id);
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(std::get<T::Assistant>(tools[7].body).model, "fake/fake-model");
  for (const auto& item : tools) {
    EXPECT_TRUE(item.ts.has_value());
  }

  // The owner's shell commands are paired by their entry's id.
  const auto multi = transcript_of(threads.at(key(k_multi)));
  std::vector<T> bash;
  // Keeps just the items whose call id starts with "bash-", which leaves out the model's own tool
  // calls. What remains is two commands, each as a call and then a result, hence four items.
  std::copy_if(multi.begin(), multi.end(), std::back_inserter(bash), [](const T& item) {
    const auto* call_item = std::get_if<T::ToolCall>(&item.body);
    const auto* result = std::get_if<T::ToolResult>(&item.body);
    return (call_item && call_item->call_id && call_item->call_id->starts_with("bash-")) ||
           (result && result->call_id && result->call_id->starts_with("bash-"));
  });
  ASSERT_EQ(bash.size(), 4u);
  EXPECT_EQ(std::get<T::ToolCall>(bash[0].body), (T::ToolCall{"bash-16f4c7a7", "bash", "ls -1"}));
  EXPECT_FALSE(std::get<T::ToolResult>(bash[1].body).is_error);
  EXPECT_EQ(std::get<T::ToolResult>(bash[3].body).call_id, "bash-8bdf7bb7");
  EXPECT_TRUE(std::get<T::ToolResult>(bash[3].body).is_error);
  const std::string shown = texts(multi);
  EXPECT_NE(shown.find("|Session named \"Build planning\"|"), std::string::npos);
  EXPECT_NE(shown.find("|Model changed to fakechat/fake-chat|"), std::string::npos);
  EXPECT_TRUE(std::any_of(multi.begin(), multi.end(),
                          [](const T& item) { return item.kind() == "thinking"; }));

  EXPECT_NE(texts(transcript_of(threads.at(key(k_compact))))
                .find("|Context compacted (1475 tokens summarized)|"),
            std::string::npos);
  const auto apifail = transcript_of(threads.at(key(k_apifail)));
  // A failed request ends the transcript with its error as a system item.
  EXPECT_TRUE(std::get<T::System>(apifail.back().body).text.starts_with("Error: 400 "));
  // The picture itself is not shown; it leaves a marker on a line of its own.
  EXPECT_NE(texts(transcript_of(threads.at(key(k_image)))).find("\n[image]|"), std::string::npos);

  auto usage = importer().context(thread_at(threads.at(key(k_tools)).session_path));
  ASSERT_OK(usage);
  ASSERT_TRUE(usage->has_value());
  EXPECT_EQ((*usage)->model, "fake/fake-model");
  EXPECT_GT((*usage)->used, 1000u);
}

// ---- message_items ----

TEST(PiMessageItemsTest, MessagesBecomeItems) {
  struct Case {
    std::string name;
    Json message;
    // The id of the entry around the message, used to name shell commands. A message from the
    // driver has none, and its call and result then carry no id.
    std::optional<std::string> entry_id;
    std::vector<T> expected;
  };
  // The time an item gets when its message has no timestamp of its own, or one too large for a
  // signed 64-bit number. A negative time is kept.
  const std::optional<int64_t> fallback = 1000;
  // Long texts are cut so that the closing mark fits inside the limit: 600 e's become 499 and the
  // mark, 500 after the prefix; "p/" with 300 m's becomes "p/", 197 m's and the mark, 200 in all;
  // 4001 o's become 3999 and the mark. Flags count only as real booleans, so isError or display
  // given as the text "true" is false. A shell command is an error when cancelled or when its exit
  // code is a whole number other than 0, so 2.5 is not. Blank thinking and empty text give no
  // item.
  const std::vector<Case> cases = {
      {"assistant blocks, then the error",
       {{"role", "assistant"},
        {"provider", "anthropic"},
        {"model", "claude"},
        {"timestamp", 7},
        {"stopReason", "error"},
        {"errorMessage", std::string(600, 'e')},
        {"content", Json::array({{{"type", "thinking"}, {"thinking", " plan "}},
                                 {{"type", "thinking"}, {"thinking", " \n "}},
                                 {{"type", "text"}, {"text", "Answer"}},
                                 {{"type", "text"}, {"text", ""}},
                                 {{"type", "toolCall"}, {"id", "t1"}, {"arguments", {{"a", 1}}}},
                                 {{"type", "toolCall"}, {"name", ""}, {"id", 5}},
                                 "stray",
                                 {{"type", "image"}}})}},
       std::nullopt,
       {{T::Thinking{" plan "}, 7},
        {T::Assistant{"Answer", "anthropic/claude"}, 7},
        {T::ToolCall{"t1", "tool", "{\n  \"a\": 1\n}"}, 7},
        {T::ToolCall{std::nullopt, "", "null"}, 7},
        {T::System{"Error: " + std::string(499, 'e') + "…"}, 7}}},
      {"aborted is no error",
       {{"role", "assistant"},
        {"stopReason", "aborted"},
        {"errorMessage", "x"},
        {"content", Json::array({{{"type", "text"}, {"text", "Part"}}})}},
       std::nullopt,
       {{T::Assistant{"Part", std::nullopt}, fallback}}},
      {"long model clipped",
       {{"role", "assistant"},
        {"provider", "p"},
        {"model", std::string(300, 'm')},
        {"content", Json::array({{{"type", "text"}, {"text", "a"}}})}},
       std::nullopt,
       {{T::Assistant{"a", "p/" + std::string(197, 'm') + "…"}, fallback}}},
      {"user text and image",
       {{"role", "user"},
        {"timestamp", -5},
        {"content", Json::array({{{"type", "text"}, {"text", "look"}}, {{"type", "image"}}})}},
       std::nullopt,
       {{T::User{"look\n[image]"}, -5}}},
      {"user empty", {{"role", "user"}, {"content", Json::array()}}, std::nullopt, {}},
      {"user time too large",
       {{"role", "user"}, {"content", "hi"}, {"timestamp", 18446744073709551615ull}},
       std::nullopt,
       {{T::User{"hi"}, fallback}}},
      {"custom shown",
       {{"role", "custom"}, {"display", true}, {"content", "note"}},
       std::nullopt,
       {{T::System{"note"}, fallback}}},
      {"custom hidden", {{"role", "custom"}, {"display", "true"}, {"content", "note"}}, "e", {}},
      {"tool result",
       {{"role", "toolResult"},
        {"toolCallId", "t1"},
        {"isError", "true"},
        {"content", Json::array({{{"type", "text"}, {"text", std::string(4001, 'o')}}})}},
       std::nullopt,
       {{T::ToolResult{"t1", std::string(3999, 'o') + "…", false}, fallback}}},
      {"tool result empty",
       {{"role", "toolResult"}, {"isError", true}},
       std::nullopt,
       {{T::ToolResult{std::nullopt, "", true}, fallback}}},
      {"bash ok",
       {{"role", "bashExecution"},
        {"command", "ls"},
        {"output", "a"},
        {"exitCode", 0},
        {"cancelled", false}},
       "e1",
       {{T::ToolCall{"bash-e1", "bash", "ls"}, fallback},
        {T::ToolResult{"bash-e1", "a", false}, fallback}}},
      {"bash failed, from the driver",
       {{"role", "bashExecution"}, {"command", "false"}, {"exitCode", 2}},
       std::nullopt,
       {{T::ToolCall{std::nullopt, "bash", "false"}, fallback},
        {T::ToolResult{std::nullopt, "", true}, fallback}}},
      {"bash cancelled",
       {{"role", "bashExecution"}, {"cancelled", true}, {"exitCode", 2.5}},
       "e2",
       {{T::ToolCall{"bash-e2", "bash", ""}, fallback},
        {T::ToolResult{"bash-e2", "", true}, fallback}}},
      {"bash fractional code",
       {{"role", "bashExecution"}, {"exitCode", 2.5}},
       "e3",
       {{T::ToolCall{"bash-e3", "bash", ""}, fallback},
        {T::ToolResult{"bash-e3", "", false}, fallback}}},
      {"system role", {{"role", "system"}, {"content", "x"}}, std::nullopt, {}},
      {"no role", {{"content", "x"}}, std::nullopt, {}},
      {"not an object", "text", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_items(c.message, c.entry_id, fallback), c.expected) << c.name;
  }
  EXPECT_EQ(block_text(Json("plain")), "plain");
  // Parts are joined with a line break. The empty text still counts as a part, so the break before
  // the marker stays, while the stray 3 is dropped. A lone block outside an array gives no text.
  EXPECT_EQ(block_text(Json::array({{{"type", "text"}, {"text", ""}}, {{"type", "image"}}, 3})),
            "\n[image]");
  EXPECT_EQ(block_text(Json{{"type", "text"}}), "");
}

// A label needs a model. When the provider is empty or not a string the model stands alone;
// without a model there is no label, even with a provider.
TEST(PiModelLabelTest, ProviderAndModel) {
  EXPECT_EQ(model_label(Json("openai"), Json("gpt-5")), "openai/gpt-5");
  EXPECT_EQ(model_label(Json(""), Json("gpt-5")), "gpt-5");
  EXPECT_EQ(model_label(Json(3), Json("gpt-5")), "gpt-5");
  EXPECT_EQ(model_label(Json("openai"), Json("")), std::nullopt);
  EXPECT_EQ(model_label(Json("openai"), Json(nullptr)), std::nullopt);
}

// ---- Hand-made folders ----

class PiHomeTest : public testing::Test {
 protected:
  fs::path agent() const { return m_dir / "agent"; }
  fs::path sessions() const { return agent() / "sessions"; }

  fs::path file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    zav_test::write_file(path, text);
    return path;
  }

  ScanCtx scan() {
    ScanCtx ctx;
    EXPECT_OK(PiImporter(agent()).scan(ctx));
    return ctx;
  }

  // The file lies outside the session folder and is overwritten by each call: a transcript is read
  // from the path in the thread and needs no scan first.
  std::vector<T> transcript(const std::string& lines) {
    const fs::path path = file(m_dir / "t.jsonl", lines);
    auto items = PiImporter(agent()).transcript(thread_at(path.string()));
    EXPECT_OK(items);
    return items.ok() ? *items : std::vector<T>{};
  }

  Scratch m_dir;
  zav_test::ScopedEnv m_sessions{"PI_CODING_AGENT_SESSION_DIR", nullptr};
};

TEST_F(PiHomeTest, SessionFilesHeadersAndTitles) {
  file(sessions() / "top.jsonl", header("s-top"));
  // The last usable name wins: "Name two" replaces "Name one", and the number 5 does not replace
  // it. The model stays openai/gpt-5, since the later assistant message has an empty one. The null
  // timestamp leaves the thread without a creation time of its own.
  file(sessions() / "p/one.jsonl",
       header("s-one", {{"cwd", "/w/app"}, {"timestamp", nullptr}}) + message("system", "prompt") +
           message("user", Json::array({{{"type", "text"}, {"text", " [acp_delegate x"}}})) +
           message("user", "  First real\nsecond") + message("user", "Later") +
           message("assistant", Json::array(), {{"provider", "openai"}, {"model", "gpt-5"}}) +
           message("assistant", Json::array(), {{"model", ""}}) + message("", "no role") +
           entry({{"type", "message"}, {"message", {{"content", "no role"}}}}) +
           entry({{"type", "message"}, {"message", nullptr}}) +
           entry({{"type", "session_info"}, {"name", "  Name one "}}) +
           entry({{"type", "session_info"}, {"name", "Name two"}}) +
           entry({{"type", "session_info"}, {"name", 5}}) + "not json\n" +
           R"({"type":"message","message":"text"})" + "\n" + R"({"type":7})" + "\n");
  // The model change comes first and names a/m, the assistant's message comes later and names b/n.
  // The change wins, so this is not decided by order.
  file(sessions() / "p/changed.jsonl",
       header("s-changed") +
           entry({{"type", "model_change"}, {"provider", "a"}, {"modelId", "m"}}) +
           message("assistant", Json::array(), {{"provider", "b"}, {"model", "n"}}));
  // None of these three is picked up: one lies a folder too deep, one has its extension in
  // capitals, one ends in .bak. They are passed over without a warning.
  file(sessions() / "p/deeper/too-deep.jsonl", header("s-deep"));
  file(sessions() / "p/upper.JSONL", header("s-upper"));
  file(sessions() / "p/old.jsonl.bak", header("s-bak"));
  // The next three are session files without a usable header: no line at all, an empty id, and a
  // cwd of the wrong type. They give a warning and no thread.
  file(sessions() / "p/empty.jsonl", "");
  file(sessions() / "p/no-id.jsonl", header(""));
  file(sessions() / "p/wrong.jsonl", R"({"type":"session","id":"x","cwd":5})"
                                     "\n");
  const ScanCtx ctx = scan();
  auto threads = by_key(ctx);
  std::vector<std::string> keys;
  for (const auto& [k, thread] : threads) {
    keys.push_back(k);
  }
  EXPECT_THAT(keys, ElementsAre("pi:s-changed", "pi:s-one", "pi:s-top"));
  // Four is the number of files warned about, not of bad lines. one.jsonl has three such lines but
  // adds one warning and is still imported.
  EXPECT_EQ(ctx.stats.skipped, 4u);
  // Matched in any order, as the order in which a folder is listed is not fixed.
  EXPECT_THAT(ctx.stats.warnings,
              testing::UnorderedElementsAre("pi: no session header in empty.jsonl",
                                            "pi: no session header in no-id.jsonl",
                                            "pi: no session header in wrong.jsonl",
                                            "pi: 3 unparseable line(s) in one.jsonl"));

  const ImportedThread& top = threads.at("pi:s-top");
  EXPECT_EQ(top.title, "Untitled pi session");
  EXPECT_EQ(top.message_count, 0);
  EXPECT_EQ(top.model, std::nullopt);
  EXPECT_EQ(top.cwd, std::nullopt);
  EXPECT_EQ(top.created_at, *util::parse_ts("2025-01-02T03:04:05.000Z"));

  const ImportedThread& one = threads.at("pi:s-one");
  EXPECT_EQ(one.title, "Name two");
  EXPECT_EQ(one.model, "openai/gpt-5");
  EXPECT_EQ(one.message_count, 7);
  EXPECT_EQ(one.cwd, "/w/app");
  // With no usable timestamp in the header the creation time falls back to the update time.
  EXPECT_EQ(one.created_at, one.updated_at);
  EXPECT_EQ(threads.at("pi:s-changed").model, "a/m");
}

TEST_F(PiHomeTest, UserTitlesAndParents) {
  // The name says parent-id but the header says real-parent-id. The scan reads this file, so the
  // header's id is used for the child's parent key.
  const fs::path parent =
      file(sessions() / "p/2025-01-01T00-00-00_parent-id.jsonl", header("real-parent-id"));
  // The first user message starts with "[acp_delegate", after a space, and is passed over for the
  // title; the next one gives it.
  file(sessions() / "p/a.jsonl",
       header("s-a", {{"parentSession", parent.string()}}) +
           message("user", Json::array({{{"type", "text"}, {"text", " [acp_delegate x"}}})) +
           message("user", "Titled"));
  // The parent is not on disk, so its id is taken from the name: what follows the underscore,
  // without the extension, here "gone".
  file(sessions() / "p/b.jsonl",
       header("s-b",
              {{"parentSession", (sessions() / "p/2025-01-01T00-00-00_gone.jsonl").string()}}));
  // Two names that yield no id: this one without an underscore and the next with nothing after it.
  // The thread is kept, without a parent.
  file(sessions() / "p/c.jsonl", header("s-c", {{"parentSession", "/elsewhere/noid.jsonl"}}));
  file(sessions() / "p/d.jsonl", header("s-d", {{"parentSession", "/elsewhere/x_.jsonl"}}));
  // A file outside the session folder is not read: its name decides.
  const fs::path outside = file(m_dir / "2025_named-by-file.jsonl", header("header-id"));
  file(sessions() / "p/e.jsonl", header("s-e", {{"parentSession", outside.string()}}));
  auto threads = by_key(scan());
  EXPECT_EQ(threads.at("pi:s-a").title, "Titled");
  EXPECT_EQ(threads.at("pi:s-a").parent_key, "pi:real-parent-id");
  EXPECT_EQ(threads.at("pi:s-b").parent_key, "pi:gone");
  EXPECT_EQ(threads.at("pi:s-c").parent_key, std::nullopt);
  EXPECT_EQ(threads.at("pi:s-d").parent_key, std::nullopt);
  EXPECT_EQ(threads.at("pi:s-e").parent_key, "pi:named-by-file");
}

TEST_F(PiHomeTest, FoldersAndSettings) {
  zav_test::ScopedEnv home("HOME", m_dir.path().c_str());
  file(agent() / "settings.json", R"({"defaultProvider":"p","sessionDir":"~/elsewhere"})");
  file(m_dir / "elsewhere/s.jsonl", header("s-1"));
  {
    zav_test::ScopedEnv env("PI_CODING_AGENT_SESSION_DIR", "");
    const PiImporter importer(agent());
    EXPECT_EQ(importer.session_dir(), m_dir / "elsewhere");
    EXPECT_THAT(importer.paths(), ElementsAre(m_dir / "elsewhere", agent() / "settings.json"));
    const ScanCtx ctx = scan();
    ASSERT_EQ(ctx.threads.size(), 1u);
    ASSERT_EQ(ctx.agents.size(), 1u);
    // The settings name a provider but no model, and a provider alone makes no label.
    EXPECT_EQ(ctx.agents[0].model, std::nullopt);
    EXPECT_EQ(ctx.agents[0].effort, std::nullopt);
  }
  {
    // The variable beats the sessionDir in the settings, and its tilde is expanded.
    zav_test::ScopedEnv env("PI_CODING_AGENT_SESSION_DIR", "~/other");
    EXPECT_EQ(PiImporter(agent()).session_dir(), m_dir / "other");
  }
  EXPECT_EQ(PiImporter(agent(), m_dir / "o").session_dir(), m_dir / "o");
  {
    // This agent folder holds no settings.json, so the sessions folder inside it is used.
    zav_test::ScopedEnv env("PI_CODING_AGENT_DIR", "~/pi");
    EXPECT_EQ(PiImporter().agent_dir(), m_dir / "pi");
    EXPECT_EQ(PiImporter().session_dir(), m_dir / "pi/sessions");
  }

  // Without sessionDir the default folder applies. It does not exist yet, and the scan still
  // succeeds: a missing session folder is not an error.
  file(agent() / "settings.json", R"({"defaultModel":"m","defaultThinkingLevel":""})");
  ScanCtx ctx = scan();
  ASSERT_EQ(ctx.agents.size(), 1u);
  EXPECT_EQ(ctx.agents[0].model, "m");
  EXPECT_EQ(ctx.agents[0].effort, std::nullopt);

  // Valid JSON that is not an object still gives an agent, just without a model.
  file(agent() / "settings.json", "[1]");
  ctx = scan();
  ASSERT_EQ(ctx.agents.size(), 1u);
  EXPECT_EQ(ctx.agents[0].model, std::nullopt);

  // Text that is not JSON costs the agent and gives one warning, but the sessions are still read
  // and nothing counts as skipped.
  file(agent() / "settings.json", "{not json");
  file(sessions() / "s.jsonl", header("s-2"));
  ctx = scan();
  EXPECT_THAT(ctx.agents, IsEmpty());
  EXPECT_EQ(ctx.threads.size(), 1u);
  EXPECT_THAT(ctx.stats.warnings,
              ElementsAre("pi: unreadable " + (agent() / "settings.json").string()));
  EXPECT_EQ(ctx.stats.skipped, 0u);

  fs::remove(agent() / "settings.json");
  fs::remove_all(sessions());
  EXPECT_FALSE(PiImporter(agent()).present());
  // A plain file where the folder should be makes the whole scan fail. The scan() helper is not
  // used here, as it expects success.
  file(sessions(), "not a folder");
  ScanCtx failed;
  auto status = PiImporter(agent()).scan(failed);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "read " + sessions().string());
}

// The walk starts at the last entry and follows parentId upwards; the result is shown oldest
// first. In the first case d leads to a, so b and c drop out, and the garbage line is passed over.
// In the cycle b leads to a and a back to b, which is already taken, so the walk stops with both
// shown once.
TEST_F(PiHomeTest, TranscriptFollowsTheCurrentBranch) {
  const auto line = [](std::string_view id, std::optional<std::string_view> parent,
                       std::string_view text) {
    Json out = {{"type", "message"},
                {"id", id},
                {"timestamp", "2025-01-02T03:04:05Z"},
                {"message", {{"role", "user"}, {"content", text}}}};
    if (parent) {
      out["parentId"] = *parent;
    }
    return entry(out);
  };
  // Branched back to "a": "b" and "c" were abandoned.
  EXPECT_EQ(texts(transcript(header("s") + line("a", std::nullopt, "A") + line("b", "a", "B") +
                             line("c", "b", "C") + "garbage\n" + line("d", "a", "D"))),
            "A|D|");
  // Without ids every entry counts.
  EXPECT_EQ(texts(transcript(header("s") + message("user", "one") + message("user", "two"))),
            "one|two|");
  // A last line without a parent stands alone.
  EXPECT_EQ(texts(transcript(line("a", std::nullopt, "A") + line("b", std::nullopt, "B"))), "B|");
  // A repeated id: the later entry is the parent.
  EXPECT_EQ(texts(transcript(line("a", std::nullopt, "A1") + line("a", std::nullopt, "A2") +
                             line("b", "a", "B"))),
            "A2|B|");
  // A cycle ends the walk.
  EXPECT_EQ(texts(transcript(line("a", "b", "A") + line("b", "a", "B"))), "A|B|");
  EXPECT_THAT(transcript(header("s")), IsEmpty());

  const auto ts = util::parse_ts("2025-01-02T03:04:05Z");
  const auto at = [&](Json line_value) {
    line_value["timestamp"] = "2025-01-02T03:04:05Z";
    return entry(line_value);
  };
  // These entries have no ids, so the whole file counts. Of the 14, four give nothing: the model
  // change without a model, the session info without a name, the custom message not marked for
  // display, and the label. The shell command gives two items, which makes 11.
  const std::vector<T> entries = transcript(
      at({{"type", "compaction"}, {"tokensBefore", 300}}) +
      at({{"type", "compaction"}, {"tokensBefore", 2.5}}) + at({{"type", "compaction"}}) +
      at({{"type", "model_change"}, {"provider", "p"}, {"modelId", "m"}}) +
      at({{"type", "model_change"}, {"provider", "p"}}) +
      at({{"type", "session_info"}, {"name", "N"}}) + at({{"type", "session_info"}}) +
      at({{"type", "branch_summary"}, {"summary", 5}}) +
      at({{"type", "custom_message"}, {"display", true}, {"customType", "k"}, {"content", "hi"}}) +
      at({{"type", "custom_message"}, {"display", true}, {"content", ""}}) +
      at({{"type", "custom_message"}, {"content", "hidden"}}) +
      at({{"type", "thinking_level_change"}, {"thinkingLevel", "high"}}) +
      at({{"type", "label"}, {"label", "x"}}) +
      entry({{"type", "message"}, {"message", {{"role", "bashExecution"}}}}));
  // A token count that is missing or not whole is left out of the text. A summary that is not a
  // string leaves the bare prefix. customType goes in front in brackets, and a displayed message
  // with empty content still gives an item. The last entry has no timestamp, id or exit code: its
  // items have no time and no call id, and the result is not an error.
  const std::vector<T> expected = {
      {T::System{"Context compacted (300 tokens summarized)"}, ts},
      {T::System{"Context compacted"}, ts},
      {T::System{"Context compacted"}, ts},
      {T::System{"Model changed to p/m"}, ts},
      {T::System{"Session named \"N\""}, ts},
      {T::System{"Branch summary: "}, ts},
      {T::System{"[k] hi"}, ts},
      {T::System{""}, ts},
      {T::System{"Thinking level set to high"}, ts},
      {T::ToolCall{std::nullopt, "bash", ""}, std::nullopt},
      {T::ToolResult{std::nullopt, "", false}, std::nullopt},
  };
  EXPECT_EQ(entries, expected);

  // A missing session path is an error for the transcript and the context alike, with the same
  // message.
  const PiImporter importer(agent());
  auto none = importer.transcript(thread_at(std::nullopt));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "pi thread has no session path");
  EXPECT_EQ(importer.context(thread_at(std::nullopt)).error().message(),
            "pi thread has no session path");
  auto gone = importer.transcript(thread_at((m_dir / "gone.jsonl").string()));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "open " + (m_dir / "gone.jsonl").string());
}

}  // namespace
}  // namespace zav_import::pi
