/*
 * Builds small Hermes folders in a scratch directory, from YAML, Markdown and SQLite files, and
 * checks what the importer makes of them. A scan turns profile folders into agents and session
 * rows into threads, and fingerprints from an earlier scan let the next one leave unchanged
 * threads out. Transcripts, the latest turn failure and rejected models are then read from the
 * messages table, with times stored in seconds and reported in milliseconds. The fixture points
 * HOME at the scratch directory before each test, because some of the functions take only a
 * profile name and must find the folder themselves.
 */
#include "zav_import/hermes.hpp"

#include "scratch.hpp"
#include "support/harness_stores.hpp"
#include "support/sqlite.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zav_import::hermes {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using zav_protocol::live::TranscriptItem;
using zav_protocol::types::Harness;
using zav_test::ScopedEnv;
using zav_test::sqlite_exec;
using zav_test::write_file;
using zav_test::hermes_store::k_full_schema;

// The transcript test's SQL repeats this sentence literally in row 12, with a space on each side,
// so the two copies have to change together.
constexpr std::string_view k_not_processed =
    "Your request was not processed. Send it again if you still want me to carry it out.";

// Each test gets a fresh instance, so files, progress and status start empty. Nothing creates the
// Hermes folder up front: a test writes just the files its case needs, and absent ones are part of
// what is tested.
class HermesTest : public ::testing::Test {
 protected:
  fs::path hermes() const { return m_scratch / "home/.hermes"; }
  HermesImporter importer() const { return HermesImporter(hermes()); }

  // Returns the context so that a test can look at agents, threads and stats, and leaves the
  // status in m_status for a separate check. Without an argument no fingerprints are known, so no
  // session can count as unchanged.
  ScanCtx scan(Fingerprints known = {}) {
    // The callback keeps a pointer to the fixture, so the returned context must not outlive the
    // test. The text is copied into a string because a string_view does not own its characters.
    ScanCtx ctx = ScanCtx(std::move(known)).on_progress([this](std::string_view text) {
      m_progress.emplace_back(text);
    });
    m_status = importer().scan(ctx);
    return ctx;
  }

  // Reduces threads to their import keys in scan order, so a comparison checks both which sessions
  // came through and how they are sorted.
  static std::vector<std::string> keys(const ScanCtx& ctx) {
    std::vector<std::string> out;
    for (const auto& thread : ctx.threads) {
      out.push_back(thread.import_key);
    }
    return out;
  }

  Scratch m_scratch;
  // Must stay below m_scratch: members are initialized in declaration order and this one uses the
  // scratch path. It also makes "~/work" in a config resolve inside the scratch directory.
  ScopedEnv m_home{"HOME", (m_scratch / "home").c_str()};
  // Grows across scans, since scan() never clears it; a test that scans twice would see the
  // progress of both.
  std::vector<std::string> m_progress;
  zav_core::Status m_status;
};

// ---- Profiles and agents ----

TEST_F(HermesTest, EveryProfileFolderBecomesAnAgentInNameOrderAfterTheDefault) {
  // The loop below uses create_directory, which makes one level only, so the parent has to exist
  // first.
  fs::create_directories(hermes() / "profiles");
  write_file(hermes() / "config.yaml",
             "model:\n  default: claude-sonnet\n  provider: anthropic\n"
             "agent:\n  reasoning_effort: high\nterminal:\n  cwd: ~/work\n");
  write_file(hermes() / "profile.yaml", "description: \"  Main helper  \"\n");
  write_file(hermes() / "SOUL.md", "Be kind.\n");
  // Created out of name order, so the expected alpha before work shows sorting. The hidden folder
  // gives neither an agent nor a warning, while "default" gives a warning.
  for (const char* name : {"work", "alpha", ".hidden", "default"}) {
    fs::create_directory(hermes() / "profiles" / name);
  }
  // The model already contains a slash, so the provider is not put in front: the result is
  // openai/gpt-5, not azure/openai/gpt-5. In the default profile, claude-sonnet has no slash and
  // becomes anthropic/claude-sonnet.
  write_file(hermes() / "profiles/work/config.yaml",
             "model:\n  default: openai/gpt-5\n  provider: azure\n");
  // Neither a plain file nor a symlink to a real profile counts as a profile folder, and both are
  // passed over without a warning. Following the link would import alpha twice.
  write_file(hermes() / "profiles/file", "not a folder");
  fs::create_directory_symlink(hermes() / "profiles/alpha", hermes() / "profiles/link");

  const ScanCtx ctx = scan();
  ASSERT_OK(m_status);
  const std::string home = hermes().string();
  // The description loses its outer spaces, but the SOUL.md text keeps its final newline, and the
  // "~" of the working directory is expanded.
  ImportedAgent main{"hermes:profile:default",
                     home,
                     "hermes (default)",
                     Harness::hermes,
                     "anthropic/claude-sonnet",
                     "high",
                     "Main helper",
                     "Be kind.\n",
                     (m_scratch / "home/work").string(),
                     "default",
                     3,
                     ImportSource::hermes};
  ImportedAgent alpha{"hermes:profile:alpha",
                      home + "/profiles/alpha",
                      "alpha",
                      Harness::hermes,
                      std::nullopt,
                      std::nullopt,
                      std::nullopt,
                      std::nullopt,
                      std::nullopt,
                      "alpha",
                      3,
                      ImportSource::hermes};
  // Copying alpha keeps the fields that work shares with it, among them the empty optionals: a
  // profile without the matching files or keys still gives an agent.
  ImportedAgent work = alpha;
  work.import_key = "hermes:profile:work";
  work.import_path = home + "/profiles/work";
  work.name = "work";
  work.harness_profile = "work";
  work.model = "openai/gpt-5";
  EXPECT_THAT(ctx.agents, ElementsAre(main, alpha, work));
  EXPECT_EQ(ctx.stats.agents_seen, 3u);
  EXPECT_THAT(m_progress,
              ElementsAre("hermes profile default", "hermes profile alpha", "hermes profile work"));
  // A second "default" would overwrite the real default profile's agent.
  EXPECT_EQ(ctx.stats.skipped, 1u);
  EXPECT_THAT(ctx.stats.warnings,
              ElementsAre(fmt::format("hermes profile folder {}/profiles/default skipped: "
                                      "\"default\" names the profile in {}",
                                      home, home)));
  EXPECT_TRUE(ctx.threads.empty());
}

// Values count only if they are YAML strings at model.default, model.provider and
// agent.reasoning_effort. An unquoted 5 or true is not a string, whereas '5' is; blank text counts
// as absent. Tags such as !x do not get in the way, so "m" with provider "p" gives p/m. Broken
// YAML or invalid UTF-8 loses the values but not the agent.
TEST_F(HermesTest, ConfigValuesAreTrimmedStringsAtTwoKeys) {
  struct Case {
    const char* config;
    std::optional<std::string> model;
    std::optional<std::string> effort = std::nullopt;
  };
  const Case cases[] = {
      {"model: gpt-4\n", std::nullopt},
      {"model:\n  default: gpt\n", "gpt"},
      {"model:\n  provider: p\n", std::nullopt},
      {"model:\n  default: a/b\n  provider: p\n", "a/b"},
      {"model:\n  default: 5\n  provider: p\n", std::nullopt},
      {"model:\n  default: '5'\n", "5"},
      {"model:\n  default: '  '\n", std::nullopt},
      {"model:\n  default: [a]\n", std::nullopt},
      {"model: !x\n  default: !!str m \n  provider: !y p\n", "p/m"},
      {"agent:\n  reasoning_effort: true\n", std::nullopt, std::nullopt},
      {"agent:\n  reasoning_effort: \" low \"\n", std::nullopt, "low"},
      {"- model\n- default\n", std::nullopt},
      {"model: {default: gpt\n", std::nullopt},
      {"model:\n  default: gpt\xff\n", std::nullopt},
  };
  fs::create_directories(hermes());
  // Each round overwrites the same config.yaml, so the trace is needed to tell which text failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    write_file(hermes() / "config.yaml", c.config);
    const ScanCtx ctx = scan();
    ASSERT_EQ(ctx.agents.size(), 1u);
    EXPECT_EQ(ctx.agents[0].model, c.model);
    EXPECT_EQ(ctx.agents[0].effort, c.effort);
  }
}

// Whitespace alone means no instructions, yet text that has content is kept with its leading
// newlines.
TEST_F(HermesTest, SoulGivesInstructionsClippedAndUntrimmed) {
  fs::create_directories(hermes());
  write_file(hermes() / "SOUL.md", " \n\n  \n");
  EXPECT_EQ(scan().agents.at(0).instructions, std::nullopt);

  const std::string long_soul = "\n\n" + std::string(25000, 'x');
  write_file(hermes() / "SOUL.md", long_soul);
  // The limit is 20000 characters including the ellipsis: the two newlines and 19997 x's stay,
  // then "…" takes the last place.
  EXPECT_EQ(scan().agents.at(0).instructions, long_soul.substr(0, 19999) + "…");
}

// ---- Sessions ----

TEST_F(HermesTest, SessionsBecomeThreadsWithTheirTimesTitlesAndParents) {
  // Each row covers one path: s1 is complete, s2 is left out because its last column is 1, s3 has
  // blank text fields, s4 has a start time that is not a number, and s5 is nearly all NULL. The
  // raw string has no escapes, so char(0) supplies the NUL that marks structured content.
  sqlite_exec(hermes() / "state.db", std::string(k_full_schema) + R"(
    INSERT INTO sessions VALUES
      ('s1', 'First line' || char(10) || 'second', 'm1', NULL, '/proj/a', 0.5, NULL, 4, 0.25, 0),
      ('s2', 'Hidden', NULL, NULL, NULL, 1, NULL, 1, NULL, 1),
      ('s3', '   ', NULL, 's1', '  ', 2, 3, NULL, NULL, NULL),
      ('s4', 'Bad', NULL, NULL, NULL, 'soon', NULL, NULL, NULL, 0),
      ('s5', NULL, '', NULL, NULL, 5, NULL, NULL, NULL, NULL);
    INSERT INTO messages (session_id, role, content, timestamp, display_kind) VALUES
      ('s1', 'user', 'hi', 0.75, NULL),
      ('s3', 'user', 'shown apart', 2.5, 'process_complete'),
      ('s3', 'user', char(0) || 'json:[{"type":"text","text":"From blocks"}]', 2.6, NULL);
  )");

  const ScanCtx first = scan();
  ASSERT_OK(m_status);
  const std::string db = (hermes() / "state.db").string();
  ImportedThread s1;
  s1.import_key = "hermes:default:s1";
  s1.import_path = db;
  // The fingerprint joins the message count, the update time in milliseconds and the title as
  // stored. It holds the whole two-line title, although the thread shows just the first line.
  s1.fingerprint = "4:750:First line\nsecond";
  s1.title = "First line";
  s1.harness = Harness::hermes;
  s1.session_id = "s1";
  s1.session_home = hermes().string();
  s1.session_profile = "default";
  s1.cwd = "/proj/a";
  s1.project_root = "/proj/a";
  s1.model = "m1";
  s1.message_count = 4;
  s1.created_at = 500;
  // The newest message, at 0.75 seconds, sets the update time, since the session row has no end
  // time.
  s1.updated_at = 750;
  s1.source = ImportSource::hermes;
  ASSERT_EQ(keys(first), (std::vector<std::string>{"hermes:default:s1", "hermes:default:s3",
                                                   "hermes:default:s5"}));
  EXPECT_EQ(first.threads[0], s1);
  const ImportedThread& s3 = first.threads[1];
  // A blank title falls back to the first user message. The 'process_complete' row is earlier but
  // does not count as something the user wrote, so the text inside the structured content is used.
  EXPECT_EQ(s3.title, "From blocks");
  EXPECT_EQ(s3.parent_key, "hermes:default:s1");
  EXPECT_EQ(s3.cwd, std::nullopt);
  EXPECT_EQ(s3.message_count, std::nullopt);
  // A missing count is written as 0 here while message_count itself stays empty. The 3000 comes
  // from the row's own 3 seconds, which wins over its newest message at 2.6.
  EXPECT_EQ(s3.fingerprint, "0:3000:   ");
  EXPECT_EQ(s3.created_at, 2000);
  EXPECT_EQ(s3.updated_at, 3000);
  EXPECT_EQ(first.threads[2].title, "Untitled Hermes session");
  EXPECT_EQ(first.threads[2].model, std::nullopt);
  EXPECT_EQ(first.stats.threads_seen, 3u);
  // Just s4 counts as skipped; the left-out s2 adds nothing to the stats. One bad row does not
  // fail the scan.
  EXPECT_EQ(first.stats.skipped, 1u);
  EXPECT_THAT(first.stats.warnings,
              ElementsAre("hermes default: bad session row: column 5 (started_at): expected a "
                          "number, found text"));

  // Unchanged sessions cost nothing; a changed count is read again.
  const ScanCtx again = scan(known_of(first));
  EXPECT_TRUE(again.threads.empty());
  EXPECT_EQ(again.stats.threads_unchanged, 3u);
  EXPECT_EQ(again.stats.threads_seen, 3u);
  // Raising the count changes the fingerprint of s1 from "4:750:…" to "5:750:…", so it alone comes
  // back.
  sqlite_exec(hermes() / "state.db", "UPDATE sessions SET message_count = 5 WHERE id = 's1'");
  const ScanCtx changed = scan(known_of(first));
  EXPECT_EQ(keys(changed), (std::vector<std::string>{"hermes:default:s1"}));
  EXPECT_EQ(changed.stats.threads_unchanged, 2u);

  // Hermes keeps no context usage.
  auto context = importer().context(zav_protocol::types::Thread{});
  ASSERT_OK(context);
  EXPECT_EQ(*context, std::nullopt);
}

// Columns that the tables lack are treated like NULL instead of failing the query, so a minimal
// schema still works. Times become 0, the count stays empty, and the title comes from the first
// user message, not from the assistant's earlier one.
TEST_F(HermesTest, ASessionsTableWithOnlyIdsStillGivesThreads) {
  sqlite_exec(hermes() / "state.db", R"(
    CREATE TABLE sessions (id TEXT);
    CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content TEXT);
    INSERT INTO sessions VALUES ('a'), ('b');
    INSERT INTO messages (session_id, role, content) VALUES
      ('a', 'assistant', 'not this'), ('a', 'user', 'Fix the door'), ('a', 'user', 'later');
  )");
  const ScanCtx ctx = scan();
  ASSERT_OK(m_status);
  ASSERT_EQ(ctx.threads.size(), 2u);
  for (const auto& thread : ctx.threads) {
    EXPECT_EQ(thread.fingerprint, "0:0:");
    EXPECT_EQ(thread.created_at, 0);
    EXPECT_EQ(thread.updated_at, 0);
    EXPECT_EQ(thread.message_count, std::nullopt);
  }
  EXPECT_EQ(ctx.threads[0].title, "Fix the door");
  EXPECT_EQ(ctx.threads[1].title, "Untitled Hermes session");
}

// A scan fails only when no profile could be read. The warning is recorded in both situations, so
// the caller learns which profile was the problem even when the scan succeeds.
TEST_F(HermesTest, AProfileWhoseSessionsCannotBeReadIsAWarningUnlessItIsTheOnlyOne) {
  sqlite_exec(hermes() / "state.db", "CREATE TABLE other (x)");
  ScanCtx alone = scan();
  ASSERT_FALSE(m_status.ok());
  EXPECT_EQ(m_status.error().one_line(), "no sessions table");
  EXPECT_THAT(alone.stats.warnings, ElementsAre("hermes profile default: no sessions table"));

  // This database has no messages table either, which does not stop its session from being listed.
  sqlite_exec(hermes() / "profiles/work/state.db",
              "CREATE TABLE sessions (id TEXT); INSERT INTO sessions VALUES ('w');");
  const ScanCtx both = scan();
  ASSERT_OK(m_status);
  EXPECT_EQ(keys(both), (std::vector<std::string>{"hermes:work:w"}));
  // The default profile keeps its agent even though its sessions were unreadable, because agents
  // do not depend on the database.
  EXPECT_EQ(both.agents.size(), 2u);
  EXPECT_THAT(both.stats.warnings, ElementsAre("hermes profile default: no sessions table"));
}

// Only content that starts with a NUL byte and "json:" is parsed. Text blocks are joined by
// newlines and other blocks dropped; a bare JSON string gives its value. Anything else, such as
// unparsable JSON after the marker or the same array without it, comes back unchanged.
TEST(HermesMessageTest, StructuredContentGivesItsTextBlocks) {
  const auto structured = [](std::string_view rest) {
    // The length 6 is needed because the literal begins with a NUL: without it, the string would
    // be built as empty.
    return std::string("\0json:", 6) + std::string(rest);
  };
  const std::pair<std::string, std::string> cases[] = {
      {structured(R"([{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}])"),
       "a\nb"},
      {R"([{"type":"text","text":"a"}])", R"([{"type":"text","text":"a"}])"},
      {structured("{oops"), structured("{oops")},
      {structured(R"("s")"), "s"},
      {std::string("\0jso", 4), std::string("\0jso", 4)},
      {"", ""},
  };
  for (const auto& [content, text] : cases) {
    EXPECT_EQ(message_text(content), text) << content;
  }
}

// ---- Transcripts ----

TEST_F(HermesTest, TranscriptShowsWhatHermesShowsInPositionOrder) {
  // Rows 2 and 3 share position 2 and rows 4 and 5 share position 3; one message per position
  // survives, here 3 and 5. Rows 6, 7, 9, 14, 15 and 16 are dropped for being hidden, model-only,
  // blank, of an unknown role, from another session and inactive.
  sqlite_exec(hermes() / "state.db", std::string(k_full_schema) + R"(
    INSERT INTO messages (id, session_id, role, content, timestamp, active, compacted,
                          display_order, display_kind, display_metadata, reasoning, tool_calls,
                          tool_call_id) VALUES
      (1, 't', 'user', 'hello', 1, 1, 0, 1, NULL, NULL, NULL, NULL, NULL),
      (2, 't', 'assistant', 'old answer', 2, 0, 1, 2, NULL, NULL, NULL, NULL, NULL),
      (3, 't', 'assistant', 'new answer', 3, 1, 0, 2, NULL, NULL, NULL, NULL, NULL),
      (4, 't', 'user', 'later', 4, 1, 0, 3, NULL, NULL, NULL, NULL, NULL),
      (5, 't', 'user', 'later again', 5, 1, 0, 3, NULL, NULL, NULL, NULL, NULL),
      (6, 't', 'user', 'secret', 6, 1, 0, NULL, 'hidden', NULL, NULL, NULL, NULL),
      (7, 't', 'assistant', 'for the model', 7, 1, 0, NULL, NULL, '{"model_only":true}', NULL,
          NULL, NULL),
      (8, 't', 'user', 'job done', 8, 1, 0, NULL, 'process_complete', NULL, NULL, NULL, NULL),
      (9, 't', 'user', '  ', 9, 1, 0, NULL, NULL, NULL, NULL, NULL, NULL),
      (10, 't', 'assistant', '', 10.5, 1, 0, NULL, NULL, NULL, 'pondering',
          '[{"id":"c1","function":{"name":"read","arguments":"{\"path\":\"a\"}"}},
            {"call_id":"c2","name":"ls","arguments":"not json"}]', NULL),
      (11, 't', 'tool', NULL, 11, 1, 0, NULL, NULL, NULL, NULL, NULL, 'c1'),
      (12, 't', 'assistant', ' Your request was not processed. Send it again if you still want me to carry it out. ',
          12, 1, 0, NULL, NULL,
          '{"error":"E","error_surface":{"provider_label":"P","provider":"Q","model":"M"}}',
          'ignored', '[{"name":"ignored"}]', NULL),
      (13, 't', 'system', 'note', 13, 1, 0, 0, NULL, NULL, NULL, NULL, NULL),
      (14, 't', 'other', 'x', 14, 1, 0, NULL, NULL, NULL, NULL, NULL, NULL),
      (15, 'u', 'user', 'elsewhere', 15, 1, 0, NULL, NULL, NULL, NULL, NULL, NULL),
      (16, 't', 'user', 'dropped', 16, 0, 0, NULL, NULL, NULL, NULL, NULL, NULL);
  )");
  zav_protocol::types::Thread thread;
  thread.session.session_id = "t";
  thread.model = "m9";
  auto items = importer().transcript(thread);  // no session home: the hermes folder
  ASSERT_OK(items);
  using T = TranscriptItem;
  // Row 13 has position 0 and comes first despite its high id; rows without a position follow the
  // positioned ones in id order. Row 10 has no text, so it gives its reasoning and then its two
  // calls, all with one time. Row 12 becomes a system notice, and its reasoning and calls are left
  // out.
  EXPECT_THAT(
      *items,
      ElementsAre(
          T{T::System{"note"}, 13000}, T{T::User{"hello"}, 1000},
          T{T::Assistant{"new answer", "m9"}, 3000}, T{T::User{"later again"}, 5000},
          T{T::System{"job done"}, 8000}, T{T::Thinking{"pondering"}, 10500},
          T{T::ToolCall{"c1", "read", "{\n  \"path\": \"a\"\n}"}, 10500},
          T{T::ToolCall{"c2", "ls", "not json"}, 10500}, T{T::ToolResult{"c1", "", false}, 11000},
          T{T::System{"Hermes request failed (P · M): E\n " + std::string(k_not_processed) + " "},
            12000}));
}

// Without a display_order column, the compacted row 2 is dropped for being inactive, and the
// model_only flag does not hide row 3. There is no timestamp column and the thread names no model,
// so both stay empty.
TEST_F(HermesTest, TranscriptWithoutPositionsKeepsActiveMessagesInIdOrder) {
  const fs::path other = m_scratch / "other";
  sqlite_exec(other / "state.db", R"(
    CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content TEXT,
      active INTEGER, compacted INTEGER, display_metadata TEXT);
    INSERT INTO messages VALUES
      (1, 't', 'user', 'a', 1, 0, NULL),
      (2, 't', 'assistant', 'folded', 0, 1, NULL),
      (3, 't', 'assistant', 'c', 1, 0, '{"model_only":true}');
  )");
  zav_protocol::types::Thread thread;
  thread.session.session_id = "t";
  // A session home on the thread decides which database is opened, even one outside the importer's
  // own folder.
  thread.session.home = other.string();
  auto items = importer().transcript(thread);
  ASSERT_OK(items);
  using T = TranscriptItem;
  EXPECT_THAT(*items, ElementsAre(T{T::User{"a"}, std::nullopt},
                                  T{T::Assistant{"c", std::nullopt}, std::nullopt}));

  sqlite_exec(other / "state.db", "DROP TABLE messages");
  auto missing = importer().transcript(thread);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().one_line(), "no messages table");
}

// Each array element gives one call, even a 7, which falls back to the name "tool" with no
// arguments. An empty id gives way to call_id. A name inside "function" goes before the outer one,
// so a 5 there gives "tool" and not "top", while an empty string is kept. Arguments that parse as
// JSON are printed indented; a JSON string loses its quotes.
TEST(HermesToolCallsTest, EachElementBecomesACall) {
  struct Case {
    const char* calls;
    std::vector<TranscriptItem::ToolCall> expected;
  };
  const std::string long_text(5000, 'y');
  // The case table keeps just a pointer to these characters, so the string must be a named
  // variable that lives as long as the table.
  const std::string long_calls = R"([{"name":"w","arguments":")" + long_text + R"("}])";
  const Case cases[] = {
      {"[7, {}]", {{std::nullopt, "tool", ""}, {std::nullopt, "tool", ""}}},
      {R"([{"name":"x","arguments":{"b":1,"a":[true]}}])",
       {{std::nullopt, "x", "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}"}}},
      {R"([{"id":"","call_id":"k","function":{"arguments":"1"},"name":"top"}])",
       {{"k", "top", "1"}}},
      {R"([{"id":"i","function":{"name":5},"name":"top"}])", {{"i", "tool", ""}}},
      {R"([{"name":"","arguments":"\"quoted\""}])", {{std::nullopt, "", "quoted"}}},
      {long_calls.c_str(), {{std::nullopt, "w", long_text.substr(0, 3999) + "…"}}},
      {R"({"name":"not a list"})", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calls);
    std::vector<TranscriptItem> items;
    tool_call_items(items, c.calls, 42);
    std::vector<TranscriptItem> expected;
    for (const auto& call : c.expected) {
      // The time passed in is stamped on each call, as the elements carry none of their own.
      expected.push_back(TranscriptItem{call, 42});
    }
    EXPECT_EQ(items, expected);
  }
}

// ---- Turn failures ----

TEST(HermesFailureTest, TextNamesTheProviderAndModelWhenTheErrorSaysSo) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {R"({"error":"E","error_surface":{"provider_label":"P","provider":"Q","model":"M"}})",
       "Hermes request failed (P · M): E\nmsg"},
      {R"({"error":"E","error_surface":{"provider":"Q","model":"M"}})",
       "Hermes request failed (Q · M): E\nmsg"},
      {R"({"error":"E","error_surface":{"model":"M"}})", "Hermes request failed (M): E\nmsg"},
      {R"({"error":" E ","error_surface":{"provider":7}})", "Hermes request failed:  E \nmsg"},
      {R"({"error":"E","error_surface":"Q"})", "Hermes request failed: E\nmsg"},
      {R"({"error":"  "})", "Hermes request failed. msg"},
      {R"({"error_surface":{"provider":"Q"}})", "Hermes request failed. msg"},
      {"not json", "Hermes request failed. msg"},
      {std::nullopt, "Hermes request failed. msg"},
  };
  for (const auto& [metadata, text] : cases) {
    EXPECT_EQ(failure_text("msg", metadata), text) << metadata.value_or("none");
  }
  // The error is cut to 2000 characters with the ellipsis; the message after it stays on its own
  // line.
  const std::string long_error = std::string(R"({"error":")") + std::string(2500, 'e') + "\"}";
  EXPECT_EQ(failure_text("m", long_error),
            "Hermes request failed: " + std::string(1999, 'e') + "…\nm");
}

// Puts the messages in the "work" profile, so the lookups have to go through the profiles folder;
// the default profile has no database until a test makes one.
class HermesProfileDbTest : public HermesTest {
 protected:
  // Session b ends in an inactive row that is newer than the failure and must not hide it. Session
  // d holds near misses for the rejected models: no provider, only a label, another error, or
  // metadata that is not JSON, plus one true rejection at 50 seconds.
  void SetUp() override {
    sqlite_exec(hermes() / "profiles/work/state.db", std::string(k_full_schema) + R"(
      INSERT INTO messages (session_id, role, content, timestamp, display_kind, display_metadata,
                            active) VALUES
        ('a', 'assistant', 'ok', 90, NULL, NULL, 1),
        ('a', 'user', 'again?', 100, NULL, NULL, 1),
        ('b', 'assistant', 'boom', 100, 'failed_turn',
            '{"error":"Model_NOT_Supported","error_surface":{"provider":"Q","model":"M"}}', 1),
        ('b', 'assistant', 'newer but inactive', 101, NULL, NULL, 0),
        ('c', 'assistant', 'This turn did not complete. Some actions may already have run; verify their effects before resending.',
            NULL, NULL, NULL, 1),
        ('d', 'assistant', 'x', 120, 'failed_turn',
            '{"error":"the model is not supported","error_surface":{"provider_label":"P","model":"N"}}', 1),
        ('d', 'assistant', 'x', 121, 'failed_turn',
            '{"error":"model_not_supported","error_surface":{"model":"X"}}', 1),
        ('d', 'assistant', 'x', 122, 'failed_turn',
            '{"error":"overloaded","error_surface":{"provider":"Q","model":"Z"}}', 1),
        ('d', 'assistant', 'x', 123, 'failed_turn', 'not json', 1),
        ('d', 'assistant', 'x', 50, 'failed_turn',
            '{"error":"model is not supported","error_surface":{"provider":"R","model":"O"}}', 1);
    )");
  }
};

// The newest active message decides: it must be a failure, have a time and be no older than the
// limit. The limit is inclusive, so the row at 100 seconds passes for 100000 and not for 100001.
TEST_F(HermesProfileDbTest, LatestTurnFailureOnlyForARecentFailedLastMessage) {
  struct Case {
    const char* session;
    int64_t since;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"a", 0, std::nullopt},  // the latest message is the owner's
      {"b", 100'000, "Hermes request failed (Q · M): Model_NOT_Supported\nboom"},
      {"b", 100'001, std::nullopt},  // older than asked for
      {"c", 0, std::nullopt},        // no time
      {"none", 0, std::nullopt},     // no messages
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    auto failure = latest_turn_failure("work", c.session, c.since);
    ASSERT_OK(failure);
    EXPECT_EQ(*failure, c.failure);
  }

  // The file now exists but lacks the table, which is reported as an error and not as "no
  // failure". An empty or unknown profile name is an error too.
  sqlite_exec(hermes() / "state.db", "CREATE TABLE sessions (id TEXT)");
  EXPECT_FALSE(latest_turn_failure("default", "a", 0).ok());  // no messages table
  EXPECT_FALSE(latest_turn_failure("", "a", 0).ok());
  EXPECT_FALSE(latest_turn_failure("gone", "a", 0).ok());
  // A name with path parts is refused as a name, so it cannot lead the lookup out of the profiles
  // folder.
  auto outside = latest_turn_failure("../../x", "a", 0);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().one_line(), "\"../../x\" is not a hermes profile name");
}

// Entries have the form provider:model, and a label does not stand in for a missing provider. The
// error is matched without regard to case, so "Model_NOT_Supported" counts.
TEST_F(HermesProfileDbTest, RejectedModelsAreTheUnsupportedOnesWithProviderAndModel) {
  auto rejected = rejected_models("work", 60'000);
  ASSERT_OK(rejected);
  EXPECT_EQ(*rejected, (std::set<std::string>{"Q:M"}));
  // With the limit at 0, the row at 50 seconds is included and adds R:O; the earlier limit of
  // 60000 had left it out.
  auto all = rejected_models("work", 0);
  ASSERT_OK(all);
  EXPECT_EQ(*all, (std::set<std::string>{"Q:M", "R:O"}));

  // Without the columns it needs, or the table, nothing was rejected.
  sqlite_exec(hermes() / "state.db", "CREATE TABLE messages (id INTEGER, session_id, role)");
  auto old = rejected_models("default", 0);
  ASSERT_OK(old);
  EXPECT_TRUE(old->empty());
  sqlite_exec(hermes() / "profiles/bare/state.db", "CREATE TABLE sessions (id TEXT)");
  auto bare = rejected_models("bare", 0);
  ASSERT_OK(bare);
  EXPECT_TRUE(bare->empty());
  // The leniency covers missing tables and columns only. A profile that does not exist, or a name
  // containing a slash, is still an error.
  EXPECT_FALSE(rejected_models("gone", 0).ok());
  EXPECT_FALSE(rejected_models("a/b", 0).ok());
}

}  // namespace
}  // namespace zav_import::hermes
