/*
 * Tests the importer that turns an Antigravity home folder into an agent, threads and transcripts.
 * The first tests cover the helpers underneath: splitting a protobuf-style message into fields,
 * following field paths, and reading model names and times. The fixture then builds settings and
 * SQLite databases in a scratch folder and scans them; the summary database gives the threads, and
 * a database per conversation gives transcript and context usage.
 */
#include "zav_import/antigravity.hpp"

#include "scratch.hpp"
#include "support/harness_stores.hpp"
#include "support/sqlite.hpp"
#include "support/temp_dir.hpp"
#include "zav_import/util.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zav_import::antigravity {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using zav_protocol::live::ContextUsage;
using zav_protocol::live::TranscriptItem;
using zav_protocol::types::Harness;
using zav_test::ScopedEnv;
using zav_test::sqlite_exec;
using zav_test::write_file;
using zav_test::antigravity_steps::blob;
using zav_test::antigravity_steps::bytes;
using zav_test::antigravity_steps::num;
using zav_test::antigravity_steps::tag;
using zav_test::antigravity_steps::timed;
using zav_test::antigravity_steps::varint;

// ---- The splitter ----

TEST(SplitFieldsTest, ReadsVarintsBytesAndFixedValuesAndRefusesAnythingElse) {
  using K = Field::Kind;
  // The second argument of tag is the wire type: 1 means eight bytes follow, 5 means four. The
  // splitter steps over such values and records their kind without the content, which is why the
  // expected number is 0 and the text empty.
  const std::string fixed64 = tag(2, 1) + "12345678";
  const std::string fixed32 = tag(4, 5) + "1234";
  struct Case {
    const char* name;
    std::string message;
    std::optional<std::vector<Field>> fields;
  };
  // A varint holds seven bits a byte, low bits first: 150 is 96 01, or 22 + (1 << 7). Nine FF
  // bytes give 63 bits and the tenth byte, 7F, supplies the 64th with its lowest bit, the rest
  // being dropped; an eleventh byte is refused. A bad field spoils the good ones before it as
  // well, so a caller gets no partial list.
  const Case cases[] = {
      {"varint", num(1, 150), std::vector<Field>{{1, K::varint, 150, {}}}},
      {"fixed 64", fixed64, std::vector<Field>{{2, K::fixed, 0, {}}}},
      {"bytes", bytes(3, "abc"), std::vector<Field>{{3, K::bytes, 0, "abc"}}},
      {"fixed 32", fixed32, std::vector<Field>{{4, K::fixed, 0, {}}}},
      {"in order", bytes(3, "") + num(1, 0) + fixed32 + fixed64,
       std::vector<Field>{{3, K::bytes, 0, ""},
                          {1, K::varint, 0, {}},
                          {4, K::fixed, 0, {}},
                          {2, K::fixed, 0, {}}}},
      {"empty message", "", std::vector<Field>{}},
      {"ten-byte varint", num(1, std::numeric_limits<uint64_t>::max()),
       std::vector<Field>{{1, K::varint, std::numeric_limits<uint64_t>::max(), {}}}},
      {"bits past 64 dropped", tag(1, 0) + std::string(9, '\xff') + "\x7f",
       std::vector<Field>{{1, K::varint, std::numeric_limits<uint64_t>::max(), {}}}},
      {"large field number", num(uint64_t{1} << 40, 1),
       std::vector<Field>{{uint64_t{1} << 40, K::varint, 1, {}}}},
      {"group start", tag(5, 3), std::nullopt},
      {"group end", tag(5, 4), std::nullopt},
      {"wire type 6", tag(5, 6) + "x", std::nullopt},
      {"wire type 7", tag(5, 7) + "x", std::nullopt},
      {"eleven-byte varint", tag(1, 0) + std::string(10, '\xff') + "\x01", std::nullopt},
      {"eleven-byte tag", std::string(10, '\x88') + "\x01", std::nullopt},
      {"varint cut short", tag(1, 0) + "\x80", std::nullopt},
      {"field number 0", std::string("\x00\x01", 2), std::nullopt},
      {"field number 0, bytes", std::string("\x02\x00", 2), std::nullopt},
      {"length past the end", tag(3, 2) + varint(5) + "ab", std::nullopt},
      {"fixed 64 cut short", tag(2, 1) + "1234567", std::nullopt},
      {"fixed 32 cut short", tag(4, 5) + "123", std::nullopt},
      {"fault after good fields", num(1, 1) + tag(2, 3), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_fields(c.message), c.fields) << c.name;
  }
}

TEST(SplitFieldsTest, PathsLeadThroughTheFirstFieldOfEachNumber) {
  // Field 19 occurs twice; a path step takes the first, so the answer is hi and not second. Field
  // 7 holds the byte FF, which cannot occur in UTF-8.
  const std::string message =
      bytes(19, bytes(2, "hi")) + num(3, 9) + bytes(19, bytes(2, "second")) + bytes(7, "\xff");
  EXPECT_EQ(string_at(message, {19, 2}), "hi");
  EXPECT_EQ(string_at(message, {3}), std::nullopt);  // a varint, not text
  EXPECT_EQ(string_at(message, {7}), std::nullopt);  // not UTF-8
  EXPECT_EQ(string_at(message, {19, 4}), std::nullopt);
  EXPECT_EQ(varint_at(message, {3}), 9u);
  EXPECT_EQ(varint_at(message, {19, 2}), std::nullopt);
  EXPECT_EQ(varint_at(message, {}), std::nullopt);

  // A group anywhere on the way spoils the path; one in a field not on the
  // way is never looked at.
  EXPECT_EQ(string_at(message + tag(9, 3), {19, 2}), std::nullopt);
  // The group sits after the wanted text inside field 19, yet it still spoils the result: a level
  // on the path has to be readable to its end.
  EXPECT_EQ(string_at(bytes(19, bytes(2, "x") + tag(9, 3)), {19, 2}), std::nullopt);
  EXPECT_EQ(string_at(bytes(19, bytes(2, "x")) + bytes(20, tag(9, 3)), {19, 2}), "x");
}

// ---- Names and times ----

TEST(AntigravityTextTest, ModelSlugsAndSummaryTimes) {
  // White space runs become one hyphen, parentheses vanish without leaving one, and letters are
  // lowered by Unicode rules. Claude(Opus) has no space to turn into a hyphen and gives
  // claudeopus. A name made of spaces and parentheses alone leaves nothing, not a row of hyphens.
  const std::pair<const char*, const char*> slugs[] = {
      {"Gemini 3 Pro (High)", "gemini-3-pro-high"},
      {" ( )\t()", ""},
      {"ÉCOLE  Ünï\tX", "école-ünï-x"},
      {"A\u00a0B\u2003c", "a-b-c"},
      {"Claude(Opus)", "claudeopus"},
      {"İSTANBUL", "i̇stanbul"},
  };
  for (const auto& [name, slug] : slugs) {
    EXPECT_EQ(model_slug(name), slug) << name;
  }

  // 12:30:45.123456 at +02:00 is 10:30:45.123 UTC: the offset is subtracted and the digits past
  // milliseconds are dropped. A time without an offset is refused rather than taken as local or
  // UTC.
  const std::pair<const char*, std::optional<int64_t>> times[] = {
      {"2025-06-01 12:30:45.123456+02:00", 1748773845123},
      {" 2025-06-02T00:00:00Z\n", 1748822400000},
      {"2025-06-02 00:00:00z", 1748822400000},
      {"2025-06-01 12:30:45", std::nullopt},
      {"2025-06-01", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, ms] : times) {
    EXPECT_EQ(parse_time(text), ms) << text;
  }
}

// ---- Scan ----

class AntigravityTest : public ::testing::Test {
 protected:
  fs::path root() const { return m_scratch / "home/.gemini/antigravity-cli"; }
  AntigravityImporter importer() const { return AntigravityImporter(root()); }

  // The context is returned and the status kept in m_status, so that a test can look at both after
  // a failed scan. m_progress is not cleared, so progress texts add up over the scans of one test.
  ScanCtx scan(Fingerprints known = {}) {
    ScanCtx ctx = ScanCtx(std::move(known)).on_progress([this](std::string_view text) {
      m_progress.emplace_back(text);
    });
    m_status = importer().scan(ctx);
    return ctx;
  }

  zav_protocol::types::Thread conversation(const std::string& id) const {
    zav_protocol::types::Thread thread;
    thread.session.session_id = id;
    return thread;
  }

  // Declared before m_home, whose initialiser reads it; members are set up in declaration order.
  Scratch m_scratch;
  ScopedEnv m_home{"HOME", (m_scratch / "home").c_str()};
  std::vector<std::string> m_progress;
  zav_core::Status m_status;
};

TEST_F(AntigravityTest, SummaryRowsBecomeThreadsAndBadOnesAreSkipped) {
  fs::create_directories(root());
  write_file(root() / "settings.json", R"js({"model": "Gemini 3 Pro (High)"})js");
  sqlite_exec(root() / "conversations/c5.db", "CREATE TABLE steps (x)");
  // Ten rows: c1, c2, c3 and c5 become threads, and six are skipped, c4 for its NULL title and
  // five for ids that cannot serve as a file name. c2 counts as automated by its parent id, c3 by
  // its nesting depth alone.
  sqlite_exec(root() / "conversation_summaries.db", R"(
    CREATE TABLE conversation_summaries (conversation_id TEXT, title TEXT, preview TEXT,
      step_count INTEGER, last_modified_time TEXT, workspace_uris TEXT,
      parent_conversation_id TEXT, nesting_depth INTEGER, last_user_input_time TEXT);
    INSERT INTO conversation_summaries VALUES
      ('c1', '  Fix bug  ', 'preview', 3, '2025-06-01 12:30:45.123456+02:00',
       '["vscode-remote://x/y", "file:///Users/me/My%20Project", "file:///other"]', '', 0,
       '2025-06-01T10:00:00Z'),
      ('c2', '', '  Preview title ', 5, 'bad', '["file://relative", "file:///later"]', 'c1', 0,
       '2025-06-02T00:00:00Z'),
      ('c3', '', '', 1, 'x', 'not json', '', 2, 'y'),
      ('c4', NULL, '', 1, 'x', '[]', '', 0, 'y'),
      ('c5', 't', '', 1, '2999-01-01T00:00:00Z', '["file:///a%zz%41"]', '', 0, ''),
      ('../evil', 't', '', 1, 'x', '[]', '', 0, ''),
      ('.', 't', '', 1, 'x', '[]', '', 0, ''),
      ('..', 't', '', 1, 'x', '[]', '', 0, ''),
      ('a/b', 't', '', 1, 'x', '[]', '', 0, ''),
      ('x' || char(0) || 'y', 't', '', 1, 'x', '[]', '', 0, '');
  )");

  const ScanCtx ctx = scan();
  ASSERT_OK(m_status);
  ImportedAgent agent;
  agent.import_key = "antigravity:default";
  agent.import_path = (root() / "settings.json").string();
  agent.name = "antigravity (default)";
  agent.harness = Harness::antigravity;
  agent.model = "gemini-3-pro-high";
  agent.autonomy = 3;
  agent.source = ImportSource::antigravity;
  EXPECT_THAT(ctx.agents, ElementsAre(agent));
  EXPECT_THAT(m_progress, ElementsAre("antigravity conversations"));

  ASSERT_EQ(ctx.threads.size(), 4u);
  ImportedThread c1;
  c1.import_key = "antigravity:c1";
  c1.import_path = (root() / "conversations/c1.db").string();
  // The last-modified text as stored, then a colon and the step count 3, so a change in either
  // makes the thread count as changed.
  c1.fingerprint = "2025-06-01 12:30:45.123456+02:00:3";
  c1.title = "Fix bug";
  c1.harness = Harness::antigravity;
  c1.session_id = "c1";
  c1.session_path = c1.import_path;
  // The remote URI is passed over and the first file URI is taken, with %20 decoded to a space.
  c1.cwd = "/Users/me/My Project";
  c1.project_root = "/Users/me/My Project";
  // There is no c1.db to take a creation time from, so the update time stands in.
  c1.created_at = 1748773845123;
  c1.updated_at = 1748773845123;
  c1.source = ImportSource::antigravity;
  EXPECT_EQ(ctx.threads[0], c1);

  const ImportedThread& c2 = ctx.threads[1];
  EXPECT_EQ(c2.title, "Preview title");
  // The last-modified time is the text bad, so the last user input time is used instead.
  EXPECT_EQ(c2.updated_at, 1748822400000);
  EXPECT_EQ(c2.cwd, std::nullopt);  // the first file URI is not absolute
  EXPECT_EQ(c2.parent_key, "antigravity:c1");
  EXPECT_TRUE(c2.automated);

  const ImportedThread& c3 = ctx.threads[2];
  EXPECT_EQ(c3.title, "Antigravity conversation");
  EXPECT_EQ(c3.created_at, 0);
  EXPECT_EQ(c3.updated_at, 0);
  EXPECT_EQ(c3.parent_key, std::nullopt);
  EXPECT_TRUE(c3.automated);  // nested, even without a parent

  // The conversation database's creation time, when earlier than the update.
  const ImportedThread& c5 = ctx.threads[3];
  auto meta = util::metadata(root() / "conversations/c5.db");
  ASSERT_OK(meta);
  // The row's update time is in the year 2999, 32472144000000 in milliseconds, so that the file's
  // time is sure to be the earlier one; the fallback covers a file system that reports no creation
  // time.
  EXPECT_EQ(c5.created_at, util::ctime_ms(*meta).value_or(32472144000000));
  // %zz is not a hex pair and stays as written, while %41 becomes A.
  EXPECT_EQ(c5.cwd, "/a%zzA");
  EXPECT_FALSE(c5.automated);

  // Ids that would name a file outside the conversations folder are skipped.
  EXPECT_EQ(ctx.stats.skipped, 6u);
  EXPECT_THAT(ctx.stats.warnings,
              ElementsAre("antigravity: unreadable summary row",
                          "antigravity: conversation id \"../evil\" cannot name a file",
                          "antigravity: conversation id \".\" cannot name a file",
                          "antigravity: conversation id \"..\" cannot name a file",
                          "antigravity: conversation id \"a/b\" cannot name a file",
                          "antigravity: conversation id \"x\\0y\" cannot name a file"));

  // Threads with a known fingerprint are counted but not returned; the agent has no such shortcut
  // and comes back again.
  const ScanCtx again = scan(known_of(ctx));
  EXPECT_TRUE(again.threads.empty());
  EXPECT_EQ(again.stats.threads_unchanged, 4u);
  EXPECT_EQ(again.agents.size(), 1u);
}

TEST_F(AntigravityTest, MissingPiecesLeaveLessAndABrokenSummaryDatabaseFails) {
  // Not a folder: nothing at all.
  fs::create_directories(root().parent_path());
  write_file(root(), "");
  ScanCtx file = scan();
  ASSERT_OK(m_status);
  EXPECT_TRUE(file.agents.empty());
  fs::remove(root());

  // No summary database: the agent alone, without a model when the settings
  // give no usable one.
  fs::create_directories(root());
  // Settings that parse badly or hold no usable name, such as one whose slug comes out empty, cost
  // the model and not the agent.
  for (const char* settings : {"", R"({"model": " ( ) "})", R"({"model": 3})", "[]"}) {
    write_file(root() / "settings.json", settings);
    const ScanCtx ctx = scan();
    ASSERT_OK(m_status);
    ASSERT_EQ(ctx.agents.size(), 1u);
    EXPECT_EQ(ctx.agents[0].model, std::nullopt) << settings;
    EXPECT_TRUE(m_progress.empty());
  }

  // A summary database that is there but lacks its table is an error, unlike a missing one, so it
  // cannot pass for a home without conversations.
  sqlite_exec(root() / "conversation_summaries.db", "CREATE TABLE other (x)");
  scan();
  ASSERT_FALSE(m_status.ok());
  EXPECT_EQ(m_status.error().one_line(), "no such table: conversation_summaries");
}

// ---- Transcripts and context ----

TEST_F(AntigravityTest, StepsBecomeTranscriptItemsAndTheNewestUsageCounts) {
  // Field 1 is the call id and field 3 the arguments; field 2, the tool name, is left out, so the
  // item shows the name tool.
  const std::string call = bytes(1, "call1") + bytes(3, R"({"cmd":"ls"})");
  // Type and payload are pasted into the SQL as they stand, which lets a row hold text or NULL
  // where the importer expects a number or a blob. Row 2 comes before row 1 to show that idx gives
  // the order, not insertion.
  const struct {
    int idx;
    std::string type;
    std::string payload;
  } steps[] = {
      {2, "15", blob(timed(101, 0) + bytes(20, bytes(3, "  ") + bytes(1, "Done")))},
      {1, "14", blob(timed(100, 500'000'000) + bytes(19, bytes(2, "hello")))},
      {3, "15",
       blob(bytes(20, bytes(3, "hmm") + bytes(1, " ok ")) +
            bytes(5, bytes(9, num(2, 1000) + num(3, 50) + num(5, 7))))},
      {4, "17", blob(bytes(24, bytes(3, bytes(1, "sys note"))))},
      {5, "23", blob(tag(1, 3))},
      {6, "132",
       blob(timed(102, 0, bytes(4, call)) +
            bytes(140, bytes(2, bytes(1, "Command exited with code 0\nfiles"))))},
      {7, "132",
       blob(bytes(5, bytes(4, bytes(3, "not json"))) +
            bytes(140, bytes(2, bytes(1, "Command exited with code 1"))))},
      {8, "132",
       blob(bytes(5, bytes(4, bytes(2, "run"))) +
            bytes(140, bytes(2, bytes(1, "Command exited with code"))))},
      {9, "132", blob(timed(103, 0))},
      {10, "99", blob(bytes(19, bytes(2, "unknown type")))},
      {11, "15", blob(bytes(5, bytes(9, num(3, 999))))},
      {12, "'text'", blob(bytes(19, bytes(2, "bad type")))},
      {13, "14", "'a text payload'"},
      {14, "14", "NULL"},
  };
  // The last two columns have no declared type, so SQLite stores their values unconverted.
  std::string sql = "CREATE TABLE steps (idx INTEGER, step_type, step_payload);";
  for (const auto& step : steps) {
    sql += fmt::format("INSERT INTO steps VALUES ({}, {}, {});", step.idx, step.type, step.payload);
  }
  sqlite_exec(root() / "conversations/c1.db", sql);

  auto items = importer().transcript(conversation("c1"));
  ASSERT_OK(items);
  using T = TranscriptItem;
  // Step 1's time, 100 s and 500,000,000 ns, becomes 100500 ms. Blank thinking in step 2 is
  // dropped, and in step 3 thinking comes before the answer. Step 5 yields its marker although its
  // payload cannot be split. Exit code 0 is no error, code 1 is, and so is step 8, where the
  // number is absent. Steps 9 to 14 leave no item: they have no content, an unknown type, usage
  // figures alone, or a type or payload of the wrong kind.
  EXPECT_EQ(
      *items,
      (std::vector<T>{
          T{T::User{"hello"}, 100500}, T{T::Assistant{"Done", std::nullopt}, 101000},
          T{T::Thinking{"hmm"}, std::nullopt}, T{T::Assistant{" ok ", std::nullopt}, std::nullopt},
          T{T::System{"sys note"}, std::nullopt},
          T{T::System{"Conversation compacted."}, std::nullopt},
          T{T::ToolCall{"call1", "tool", "{\n  \"cmd\": \"ls\"\n}"}, 102000},
          T{T::ToolResult{"call1", "Command exited with code 0\nfiles", false}, 102000},
          T{T::ToolCall{std::nullopt, "tool", "not json"}, std::nullopt},
          T{T::ToolResult{std::nullopt, "Command exited with code 1", true}, std::nullopt},
          T{T::ToolCall{std::nullopt, "run", ""}, std::nullopt},
          T{T::ToolResult{std::nullopt, "Command exited with code", true}, std::nullopt}}));

  // Step 11 is newer but carries no input count; step 3's figures stand.
  auto usage = importer().context(conversation("c1"));
  ASSERT_OK(usage);
  // Fields 2, 3 and 5 of step 3 are added up: 1000 + 50 + 7.
  EXPECT_EQ(*usage, (ContextUsage{1057, std::nullopt, std::nullopt}));

  // The stored session path wins over the id.
  zav_protocol::types::Thread moved = conversation("elsewhere");
  moved.session.path = (root() / "conversations/c1.db").string();
  auto by_path = importer().transcript(moved);
  ASSERT_OK(by_path);
  EXPECT_EQ(by_path->size(), items->size());
}

TEST_F(AntigravityTest, AConversationThatCannotBeOpenedFailsWithItsPath) {
  // A conversation without steps is valid: the call succeeds with no usage, which a caller can
  // tell from a failure.
  sqlite_exec(root() / "conversations/empty.db",
              "CREATE TABLE steps (idx INTEGER, step_type, step_payload)");
  auto none = importer().context(conversation("empty"));
  ASSERT_OK(none);
  EXPECT_EQ(*none, std::nullopt);

  const std::string path = (root() / "conversations/gone.db").string();
  auto gone = importer().transcript(conversation("gone"));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().one_line(),
            fmt::format("antigravity conversation {}: {} not found", path, path));
  EXPECT_FALSE(importer().context(conversation("gone")).ok());

  // The id itself is refused here, so the error names the id and not a path.
  auto outside = importer().transcript(conversation("../empty"));
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().one_line(),
            "antigravity conversation id \"../empty\" cannot name a file");
}

}  // namespace
}  // namespace zav_import::antigravity
