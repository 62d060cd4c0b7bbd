/*
 * Checks the importer of Codex threads through scans, transcripts, context usage, goals, homes and
 * small text helpers. One fixture runs on a prepared home with exact expected values; the other
 * builds homes by hand, writing JSON-lines rollouts and SQLite tables before it scans them. A scan
 * fills a ScanCtx with threads, agents, warnings and counts, and a transcript or context call then
 * takes a thread's session path. Rescans pass on the fingerprints learned earlier, so an unchanged
 * thread is counted and not returned. In those tests order matters: rollouts and rows first, then
 * the database's time set back, then the scan.
 */
#include "zav_import/codex.hpp"

#include "scratch.hpp"
#include "support/harness_fixture.hpp"
#include "support/temp_dir.hpp"
#include "zav_import/util.hpp"
#include "zav_store/database.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace zav_import::codex {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;
using zav_core::store::Database;
using zav_protocol::live::Goal;
using zav_protocol::live::GoalStatus;
using zav_protocol::live::TranscriptItem;
using zav_protocol::types::Thread;
using Json = nlohmann::json;

// Thread ids of the fixture's scenarios.
constexpr std::string_view k_plain = "01a2693c-a268-7bc2-935d-d171a1632810";
constexpr std::string_view k_tools = "01a2693c-a5e6-7ac1-b522-a9fd5fdb0213";
constexpr std::string_view k_resume = "01a2693c-ab89-73a0-9f17-fe94ebc36f6d";
constexpr std::string_view k_multi = "01a2693c-b61b-7101-812d-813d1bd8ba28";
constexpr std::string_view k_intl = "01a2693c-bcd4-7ea3-8055-a1ab39f7c9ae";
constexpr std::string_view k_spawner = "01a2693c-c326-73f0-bc24-cf1507a529b3";
constexpr std::string_view k_subagent = "01a2693c-c417-7812-8219-68377854e83e";

// Copies the threads into a map so that a test can look one up without relying on the scan's
// order. emplace keeps the first thread of a repeated key, so a duplicate shows as a map smaller
// than ctx.threads and not as a replaced entry.
std::map<std::string, ImportedThread> by_key(const ScanCtx& ctx) {
  std::map<std::string, ImportedThread> out;
  for (const auto& thread : ctx.threads) {
    out.emplace(thread.import_key, thread);
  }
  return out;
}

// Import keys, and the parent keys that refer to them, are the Codex thread id behind a "codex:"
// prefix.
std::string key(std::string_view id) { return "codex:" + std::string(id); }

// Builds the thread that transcript() and context() take. The session id and the thread's own id
// differ on purpose: the error naming t-9 further down shows that messages use the session id. A
// path of nullopt stands for a thread without a rollout.
Thread thread_at(const std::optional<std::string>& path, std::string id = "t-1") {
  Thread thread;
  thread.id = "z-1";
  thread.harness = zav_protocol::types::Harness::codex;
  thread.session.harness = thread.harness;
  thread.session.session_id = std::move(id);
  thread.session.path = path;
  return thread;
}

// One rollout record.
std::string record(std::string_view type, const Json& payload,
                   std::string_view ts = "2025-01-02T03:04:05.000Z") {
  // dump() without an indent gives a single line, so the added newline is what ends the record.
  // nlohmann::json sorts object keys, so the payload, with any "type" of its own, is written
  // before the record's outer "type".
  return Json{{"timestamp", ts}, {"type", type}, {"payload", payload}}.dump() + "\n";
}

// Entries in extra replace the defaults of the same name: {"timestamp", 5} puts a number where the
// payload's time string was, while the record's outer timestamp stays a valid string.
std::string meta(std::string_view id, const Json& extra = Json::object()) {
  Json payload = {{"id", id}, {"timestamp", "2025-01-02T03:04:05.000Z"}, {"cwd", "/w/app"}};
  payload.update(extra);
  return record("session_meta", payload);
}

// The text goes into a one-element content array. The part's type is "input_text" whatever the
// role, so the tests tell speakers apart by role alone.
std::string message(std::string_view role, std::string_view text) {
  return record("response_item",
                {{"type", "message"},
                 {"role", role},
                 {"content", Json::array({{{"type", "input_text"}, {"text", text}}})}});
}

// ---- The real codex home ----

class CodexFixtureTest : public HarnessHomeTest {
 protected:
  fs::path codex() const { return home() / ".codex"; }
  // Each call builds a new importer, so a later scan can't owe what it knows to the importer
  // object. The nullopt is the home's label, which a scan copies to each thread's session_home.
  CodexImporter importer() const { return CodexImporter({CodexHome{codex(), std::nullopt}}); }
};

// Row and rollout are joined here: the row supplies title, times and model, the file supplies the
// first half of the fingerprint. A rewritten rollout or a changed update time therefore both make
// a thread count as new.
TEST_F(CodexFixtureTest, ThreadsComeFromTheStateDatabaseAndOnlyOnce) {
  ScanCtx ctx;
  ASSERT_OK(importer().scan(ctx));
  EXPECT_THAT(ctx.stats.warnings, IsEmpty());
  EXPECT_EQ(ctx.stats.skipped, 0u);
  ASSERT_EQ(ctx.threads.size(), 13u);
  ASSERT_EQ(ctx.agents.size(), 1u);
  const ImportedAgent& agent = ctx.agents.front();
  // The home itself yields one agent, whose model and effort come from config.toml, which is also
  // its import path.
  EXPECT_EQ(agent.import_key, "codex:default");
  EXPECT_EQ(agent.name, "codex (default)");
  EXPECT_EQ(agent.model, "fake-model");
  EXPECT_EQ(agent.effort, "medium");
  EXPECT_EQ(agent.autonomy, 3);
  EXPECT_EQ(agent.import_path, (codex() / "config.toml").string());

  auto threads = by_key(ctx);
  const ImportedThread& plain = threads.at(key(k_plain));
  const fs::path rollout = plain.session_path.value();
  EXPECT_EQ(rollout.parent_path(), codex() / "sessions/2026/12/12");
  // The rollout's own fingerprint, a colon, then the update time in milliseconds: for this thread
  // the suffix is ":1797061911502".
  EXPECT_EQ(plain.fingerprint,
            *util::file_fingerprint(rollout) + ":" + std::to_string(plain.updated_at));
  EXPECT_EQ(plain.import_path, (codex() / "state_5.sqlite").string());
  EXPECT_EQ(plain.session_id, k_plain);
  EXPECT_EQ(plain.session_home, std::nullopt);
  EXPECT_EQ(plain.title, "Hi there! What is a rollout file, in one sentence?");
  EXPECT_EQ(plain.created_at, 1797061911158);
  EXPECT_EQ(plain.updated_at, 1797061911502);
  EXPECT_EQ(plain.model, "fake-model");
  EXPECT_EQ(plain.cwd, (home() / "notes").string());
  EXPECT_EQ(plain.project_root, (home() / "notes").string());
  EXPECT_FALSE(plain.automated);  // an exec thread, but not in a temporary folder

  // Named through the app server; the name wins over the first message.
  EXPECT_EQ(threads.at(key(k_multi)).title, "Build planning");
  // The outermost repository below home holds a nested one.
  EXPECT_EQ(threads.at(key(k_subagent)).project_root, (home() / "code/outer").string());
  EXPECT_EQ(threads.at(key(k_subagent)).parent_key, key(k_spawner));
  EXPECT_EQ(threads.at(key(k_spawner)).parent_key, std::nullopt);
  EXPECT_EQ(threads.at(key(k_resume)).project_root, (home() / "code/alpha").string());
  EXPECT_EQ(threads.at(key(k_intl)).cwd, (home() / "Projets/été 2026").string());

  // With the fingerprints stored, nothing is read again.
  Fingerprints known;
  // The fingerprints are handed back exactly as the scan gave them, under the same import keys;
  // that pair is all the second scan has to recognise a thread by.
  for (const auto& thread : ctx.threads) {
    known.emplace(thread.import_key, thread.fingerprint);
  }
  ScanCtx again(known);
  ASSERT_OK(importer().scan(again));
  EXPECT_THAT(again.threads, IsEmpty());
  // Unchanged threads still count as seen, so both numbers are 13 although no thread is returned.
  EXPECT_EQ(again.stats.threads_seen, 13u);
  EXPECT_EQ(again.stats.threads_unchanged, 13u);
}

TEST_F(CodexFixtureTest, WithoutTheStateDatabaseTheRolloutsAreWalked) {
  // The log and shared-memory files go with the database, since in WAL mode SQLite may hold
  // committed rows in the log and not yet in the main file.
  for (const char* name : {"state_5.sqlite", "state_5.sqlite-wal", "state_5.sqlite-shm"}) {
    fs::remove(codex() / name);
  }
  ScanCtx ctx;
  ASSERT_OK(importer().scan(ctx));
  EXPECT_THAT(ctx.stats.warnings, IsEmpty());
  ASSERT_EQ(ctx.threads.size(), 13u);
  auto threads = by_key(ctx);
  const ImportedThread& plain = threads.at(key(k_plain));
  EXPECT_EQ(plain.title, "Hi there! What is a rollout file, in one sentence?");
  // Without a row the rollout is its own import path, and the fingerprint has no ":time" suffix. A
  // thread's fingerprint thus differs between the two ways of scanning, even when its file is the
  // same.
  EXPECT_EQ(plain.import_path, plain.session_path);
  EXPECT_EQ(plain.fingerprint, *util::file_fingerprint(*plain.session_path));
  EXPECT_EQ(plain.model, "fake-model");
  EXPECT_EQ(plain.cwd, (home() / "notes").string());
  // session_meta's own time, not the file's.
  EXPECT_EQ(plain.created_at, *util::parse_ts("2026-12-12T07:51:51.160Z"));
  EXPECT_GE(plain.updated_at, plain.created_at);
  EXPECT_EQ(threads.at(key(k_subagent)).parent_key, key(k_spawner));
  // The environment block before the prompt is injected context.
  EXPECT_EQ(threads.at(key(k_tools)).title,
            "TOOLS:git status --short --branch ;; cat does-not-exist.txt");
}

TEST_F(CodexFixtureTest, TranscriptContextAndGoal) {
  ScanCtx ctx;
  ASSERT_OK(importer().scan(ctx));
  auto threads = by_key(ctx);
  const auto transcript_of = [&](std::string_view id) {
    // thread_at leaves the session id at "t-1", which is none of the fixture's threads, so the
    // transcript has to be found by its path.
    auto items = importer().transcript(thread_at(threads.at(key(id)).session_path));
    EXPECT_OK(items);
    return items.ok() ? *items : std::vector<TranscriptItem>{};
  };

  const auto tools = transcript_of(k_tools);
  std::vector<std::string_view> kinds;
  for (const auto& item : tools) {
    kinds.push_back(item.kind());
    EXPECT_TRUE(item.ts.has_value());
  }
  EXPECT_THAT(kinds,
              ElementsAre("user", "toolCall", "toolResult", "toolCall", "toolResult", "assistant"));
  const auto& call = std::get<TranscriptItem::ToolCall>(tools[1].body);
  EXPECT_EQ(call.name, "exec_command");
  // The call's arguments are stored as JSON text; they are parsed and printed again with an indent
  // of two, hence the line breaks.
  EXPECT_EQ(call.input, "{\n  \"cmd\": \"git status --short --branch\"\n}");
  // A result refers to its call by id, which is what lets a reader pair them when several calls
  // are open.
  EXPECT_EQ(std::get<TranscriptItem::ToolResult>(tools[2].body).call_id, call.call_id);
  EXPECT_EQ(std::get<TranscriptItem::Assistant>(tools[5].body).model, "fake-model");

  const auto multi = transcript_of(k_multi);
  EXPECT_TRUE(std::any_of(multi.begin(), multi.end(),
                          [](const TranscriptItem& item) { return item.kind() == "thinking"; }));

  auto usage = importer().context(thread_at(threads.at(key(k_tools)).session_path));
  ASSERT_OK(usage);
  ASSERT_TRUE(usage->has_value());
  EXPECT_EQ((*usage)->used, 1502u);
  EXPECT_EQ((*usage)->window, 258400u);

  auto found = goal(codex().string(), std::string(k_multi));
  ASSERT_OK(found);
  // The fields are objective, status, tokens used, token budget and seconds used, so {} means that
  // no budget was set.
  EXPECT_EQ(*found, (Goal{"Make the build reproducible", GoalStatus::paused, 3855, {}, 0}));
  // Having no goal is a successful, empty answer, both for a thread without a row and for a home
  // without a goals database.
  EXPECT_EQ(*goal(codex().string(), std::string(k_plain)), std::nullopt);
  EXPECT_EQ(*goal((m_dir / "nowhere").string(), std::string(k_multi)), std::nullopt);
}

TEST_F(CodexFixtureTest, OnlyTheShellCallThatExitedNonZeroIsAnError) {
  ScanCtx ctx;
  ASSERT_OK(importer().scan(ctx));
  // Codex reports its shell calls as plain text, not the JSON with an exit code.
  std::vector<std::string> failed;
  // Counting the successes as well proves that results with an exit code were really met, so the
  // list of failures isn't short merely because the header went unrecognised.
  size_t succeeded = 0;
  for (const auto& thread : ctx.threads) {
    auto items = importer().transcript(thread_at(thread.session_path));
    ASSERT_OK(items);
    for (const auto& item : *items) {
      if (const auto* result = std::get_if<TranscriptItem::ToolResult>(&item.body)) {
        if (result->is_error) {
          // The whole output is kept, so that a mismatch below prints the text that was wrongly
          // taken for an error.
          failed.push_back(result->output);
        } else if (result->output.find("Process exited with code 0\n") != std::string::npos) {
          ++succeeded;
        }
      }
    }
  }
  // An assertion and not an expectation, because front() on an empty vector below would be
  // undefined.
  ASSERT_THAT(failed, ElementsAre(HasSubstr("cat: does-not-exist.txt: No such file or directory")));
  EXPECT_THAT(failed.front(), StartsWith("Chunk ID: "));  // the text itself is kept whole
  EXPECT_EQ(succeeded, 7u);
}

// ---- Hand-made homes, for what the real files don't show ----

class CodexHomeTest : public testing::Test {
 protected:
  fs::path codex() const { return m_dir / "codex"; }

  // Writes a file below the home and returns its full path for later comparison. The folder is
  // relative to the home, and creating it creates the home too. The name isn't checked, so tests
  // can also place files that a walk must reject or ignore.
  fs::path rollout(const std::string& name, const std::string& lines,
                   const std::string& folder = "sessions/2025/01/02") {
    const fs::path path = codex() / folder / name;
    fs::create_directories(path.parent_path());
    zav_test::write_file(path, lines);
    return path;
  }

  // Creates the state database, runs the given SQL and hands the open connection to the caller. A
  // test that changes rows later, or needs the write-ahead log to stay beside the database, must
  // hold on to it; the others drop it.
  Database state_db(const std::string& create) {
    fs::create_directories(codex());
    auto db = Database::open((codex() / "state_5.sqlite").string(),
                             Database::OpenMode::read_write_create);
    EXPECT_OK(db);
    EXPECT_OK(db->execute(create));
    return std::move(*db);
  }

  // Dates the state database back to the test's start less a minute, older
  // than a clock tick or two, so that a scan may remember its rows; the
  // same time each call.
  void settle_state_db() {
    const fs::path file = codex() / "state_5.sqlite";
    // The first entry is the access time, the second the modification time. The status change time
    // can't be set this way: the system moves it to the present, and that is how a rewrite with
    // its old size and modification time can still be told.
    const timespec times[2] = {m_settled, m_settled};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }

  // A scan that knows `known`, which then learns the scan's threads.
  ScanCtx rescan(Fingerprints& known, const std::optional<fs::path>& memo) {
    // A memo of nullopt leaves remembered rows to the process, while a folder makes the scan keep
    // them in a file there.
    ScanCtx ctx(known);
    ctx.memo_dir = memo;
    EXPECT_OK(CodexImporter({CodexHome{codex(), std::nullopt}}).scan(ctx));
    for (const auto& thread : ctx.threads) {
      // Assigning matters: emplace would keep the old fingerprint of a changed thread, which would
      // then come back as new in each later scan. Unchanged threads aren't in ctx.threads and so
      // keep the entry they have.
      known.insert_or_assign(thread.import_key, thread.fingerprint);
    }
    return ctx;
  }

  // Scans with no known fingerprints, so each readable thread is returned. An empty list of homes
  // means the fixture's own home, not a scan of nothing.
  ScanCtx scan(std::vector<CodexHome> homes = {}) {
    if (homes.empty()) {
      homes.push_back(CodexHome{codex(), std::nullopt});
    }
    ScanCtx ctx;
    EXPECT_OK(CodexImporter(std::move(homes)).scan(ctx));
    return ctx;
  }

  Scratch m_dir;
  // Taken once when the fixture object is built. GoogleTest builds a new one for each test, so the
  // time is constant within a test, where two calls to settle_state_db must agree to the
  // nanosecond.
  const timespec m_settled{::time(nullptr) - 60, 0};
};

TEST(CodexConfigTest, OnlyQuotedTopLevelValuesCount) {
  struct Case {
    std::string text;
    CodexConfig expected;
  };
  // Either kind of quote will do, and the last assignment wins even when it is unusable: "a"
  // followed by a bare b leaves no model, not "a". Only the first equals sign splits a line, so
  // "a=b" survives as a value. The first section header ends the search, which is why a model
  // under [x] doesn't replace the one above it.
  const std::vector<Case> cases = {
      {"model = \"gpt-5\"\nmodel_reasoning_effort = 'high'\n", {"gpt-5", "high"}},
      {"model = gpt-5\n", {}},
      {"model = 'gpt-5'\r\n", {"gpt-5", std::nullopt}},
      {"model = \"a\"\nmodel = \"b\"\n", {"b", std::nullopt}},
      {"model = \"a\"\nmodel = b\n", {}},
      {"model = \"unclosed\n", {}},
      {"model = \"a\" # note\n", {"a", std::nullopt}},
      {"  model=\"a=b\"  \n", {"a=b", std::nullopt}},
      {"[profiles.fast]\nmodel = \"late\"\n", {}},
      {"model = \"a\"\n[x]\nmodel = \"b\"\n", {"a", std::nullopt}},
      {"no equals here\nmodel_reasoning_effort = \"low\"", {std::nullopt, "low"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_config(c.text), c.expected) << c.text;
  }
}

TEST_F(CodexHomeTest, StateRowsAreReadStrictlyAndStayInsideTheHome) {
  // The columns have no declared type, so SQLite stores each value as it is given and the number
  // 42 stays a number instead of turning into text. There is also no created_at, title or model
  // column, which a scan must put up with.
  Database db = state_db(
      "CREATE TABLE threads (id, rollout_path, updated_at, source, cwd, thread_source);"
      "INSERT INTO threads VALUES"
      " ('t-rel', 'sessions/2025/rollout-x.jsonl', 1700000000, NULL, NULL, NULL),"
      " ('t-gone', 'sessions/missing.jsonl', NULL, NULL, '  ', NULL),"
      " ('t-null', NULL, 1, NULL, NULL, NULL),"
      " ('t-out', '/etc/hostname', 1, NULL, NULL, NULL),"
      " ('t-dots', 'sessions/../../x.jsonl', 1, NULL, NULL, NULL),"
      " (42, 'sessions/2025/rollout-x.jsonl', 1, NULL, NULL, NULL),"
      " ('t-exec', 'sessions/a.jsonl', 1, 'exec', '/private/tmp/x', 'user'),"
      " ('t-quoted', 'sessions/a.jsonl', 1, '\"exec\"', '/tmp/y', NULL),"
      " ('t-zav', 'sessions/a.jsonl', 1, 'exec', '/tmp/y', 'zav'),"
      " ('t-here', 'sessions/a.jsonl', 1, 'exec', '/work/y', NULL);");
  // This is the one rollout that exists for these rows; sessions/a.jsonl is never written. Rows
  // naming an absent file are still imported, from the row alone.
  const fs::path file = rollout("rollout-x.jsonl", "{}\n", "sessions/2025");
  // The same file by its absolute path.
  db.execute(
        fmt::format("UPDATE threads SET rollout_path = '{}' WHERE id = 't-exec'", file.string()))
      .value();

  const ScanCtx ctx = scan();
  // Ten rows, four of them bad: a null path, a path outside the home, one that climbs out with
  // "..", and a numeric id. Six threads remain, and the warnings follow the order of the rows.
  EXPECT_EQ(ctx.stats.skipped, 4u);
  ASSERT_EQ(ctx.stats.warnings.size(), 4u);
  EXPECT_THAT(ctx.stats.warnings[0], StartsWith("codex: bad threads row: column 1"));
  EXPECT_EQ(ctx.stats.warnings[1],
            "codex: bad threads row: /etc/hostname is outside " + codex().string());
  EXPECT_THAT(ctx.stats.warnings[2], HasSubstr("sessions/../../x.jsonl is outside"));
  EXPECT_THAT(ctx.stats.warnings[3], StartsWith("codex: bad threads row: column 0"));

  auto threads = by_key(ctx);
  ASSERT_EQ(threads.size(), 6u);
  const ImportedThread& relative = threads.at("codex:t-rel");
  EXPECT_EQ(relative.session_path, file.string());
  // The row's time is in seconds and is multiplied by 1000: 1700000000 becomes 1700000000000, in
  // the fingerprint as in the fields. With no creation time to read, created_at takes the same
  // value.
  EXPECT_EQ(relative.fingerprint, *util::file_fingerprint(file) + ":1700000000000");
  EXPECT_EQ(relative.created_at, 1700000000000);
  EXPECT_EQ(relative.updated_at, 1700000000000);
  EXPECT_EQ(relative.title, k_untitled);
  EXPECT_EQ(relative.cwd, std::nullopt);
  EXPECT_EQ(relative.project_root, std::nullopt);
  const ImportedThread& gone = threads.at("codex:t-gone");
  // With no file to fingerprint, the text "db" takes its place, and a null update time counts as
  // 0.
  EXPECT_EQ(gone.fingerprint, "db:0");
  // A working directory made up of blanks is treated as if there were none.
  EXPECT_EQ(gone.cwd, std::nullopt);

  EXPECT_EQ(threads.at("codex:t-exec").session_path, file.string());
  // A thread is automated when its source is exec, plain or as a quoted JSON string, and it ran in
  // a temporary folder. A thread_source of 'zav' lifts the mark, and exec in an ordinary folder
  // such as /work/y doesn't earn it.
  EXPECT_TRUE(threads.at("codex:t-exec").automated);
  // For a thread in a temporary folder the project root is that folder itself, not the subfolder x
  // it ran in.
  EXPECT_EQ(threads.at("codex:t-exec").project_root, "/private/tmp");
  EXPECT_TRUE(threads.at("codex:t-quoted").automated);
  EXPECT_FALSE(threads.at("codex:t-zav").automated);
  EXPECT_FALSE(threads.at("codex:t-here").automated);
}

TEST_F(CodexHomeTest, StateRowsTitlesParentsAndTimes) {
  // None of these rollouts exist, so whatever is checked below comes from the two tables. The rows
  // are built to leave out one source after another, which shows the order in which titles, times
  // and parents are looked for.
  state_db(
      "CREATE TABLE threads (id, rollout_path, created_at_ms, updated_at_ms, name, title,"
      " first_user_message, agent_nickname, source, model);"
      "CREATE TABLE thread_spawn_edges (parent_thread_id, child_thread_id);"
      "INSERT INTO thread_spawn_edges VALUES ('a', 'c'), ('a', 'd'), (1, 'b');"
      "INSERT INTO threads VALUES"
      " ('a', 'sessions/a', 5, 3, ' \n  Named \t thread \n', 'T', 'F', NULL, 'exec', ''),"
      " ('b', 'sessions/b', NULL, 7, NULL, 'Title', 'F', 'N', 'vscode', 'gpt-5'),"
      " ('c', 'sessions/c', NULL, NULL, NULL, NULL, '   ', 'Noether', NULL, NULL),"
      " ('d', 'sessions/d', NULL, NULL, NULL, NULL, NULL, NULL,"
      "  '{\"subagent\":{\"thread_spawn\":{\"parent_thread_id\":\"b\"}}}', NULL),"
      " ('e', 'sessions/e', NULL, NULL, NULL, NULL, ' [System instructions] go', NULL,"
      "  '{\"subagent\":{\"thread_spawn\":{\"parent_thread_id\":\"\"}}}', NULL);");
  auto threads = by_key(scan());
  ASSERT_EQ(threads.size(), 5u);
  // The name comes first, then the title, the first user message and the agent's nickname; blank
  // text is passed over. Runs of white space, line breaks included, shrink to one space.
  EXPECT_EQ(threads.at("codex:a").title, "Named thread");
  EXPECT_EQ(threads.at("codex:a").model, std::nullopt);
  EXPECT_EQ(threads.at("codex:a").created_at, 5);
  // The row says created 5 and updated 3; an update can't precede the creation, so it is raised to
  // 5. In row b the creation time is null and takes the update time, 7.
  EXPECT_EQ(threads.at("codex:a").updated_at, 5);
  EXPECT_EQ(threads.at("codex:b").title, "Title");
  EXPECT_EQ(threads.at("codex:b").model, "gpt-5");
  EXPECT_EQ(threads.at("codex:b").created_at, 7);
  // The spawn edge for b names its parent with the number 1, which is no thread id. The edge is
  // dropped without costing b its place among the threads.
  EXPECT_EQ(threads.at("codex:b").parent_key, std::nullopt);
  EXPECT_EQ(threads.at("codex:c").title, "Subagent: Noether");
  EXPECT_EQ(threads.at("codex:c").parent_key, "codex:a");
  // The source names the parent before the spawn edges do.
  EXPECT_EQ(threads.at("codex:d").parent_key, "codex:b");
  EXPECT_EQ(threads.at("codex:d").title, k_untitled);
  // An empty parent id in the source counts as no parent, and no spawn edge names e either.
  EXPECT_EQ(threads.at("codex:e").parent_key, std::nullopt);
  // A first message opening with "[System instructions]" marks the thread as automated, whatever
  // blanks precede it. Thread a shows that an exec source alone isn't enough when no working
  // directory is known.
  EXPECT_TRUE(threads.at("codex:e").automated);
  EXPECT_FALSE(threads.at("codex:a").automated);
}

// A large table is read in slices of row ids at once, each slice handed on as
// soon as those before it were; what comes out is what one read in the
// table's order gives, whether the file is read in place or copied with its
// log, and whether the slices are read one after another or at once and out
// of order.
class CodexLargeTableTest : public CodexHomeTest, public testing::WithParamInterface<bool> {};

TEST_P(CodexLargeTableTest, ComesOutInTheTablesOrderWithItsBadRow) {
  const bool with_log = GetParam();
  // Most rows name their rollout plainly; every third by a relative name,
  // which is looked up on its own.
  const fs::path plain = codex() / "sessions" / "a.jsonl";
  Database db = state_db(fmt::format(
      "{}CREATE TABLE threads (id, rollout_path, updated_at);"
      // Row ids from below zero to far above, with a gap.
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
      "WHERE i < 9999) INSERT INTO threads (rowid, id, rollout_path, updated_at)"
      " SELECT CASE WHEN i < 8000 THEN i - 7000 ELSE i + 20000 END, 't' || i,"
      " CASE WHEN i % 3 = 0 THEN 'sessions/a.jsonl' ELSE '{}' END, i FROM n;"
      "UPDATE threads SET id = 42 WHERE id = 't6000';",
      with_log ? "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;" : "", plain.string()));
  rollout("a.jsonl", "{}\n", "sessions");
  // With automatic checkpoints off the rows stay in the log. SQLite folds the log into the
  // database when the last connection closes, so db has to stay open until the scans are done.
  if (with_log) {
    ASSERT_GT(fs::file_size(codex() / "state_5.sqlite-wal"), 0u);
  }
  const ScanCtx ctx = scan();
  ASSERT_EQ(ctx.stats.warnings.size(), 1u);
  EXPECT_THAT(ctx.stats.warnings[0], StartsWith("codex: bad threads row: column 0"));
  ASSERT_EQ(ctx.threads.size(), 9999u);
  // Two counters, because the rejected row leaves no gap in the result: t6001 is found at index
  // 6000, and from there on the index trails i by one.
  for (size_t at = 0, i = 0; i < 10000; ++i) {
    if (i != 6000) {
      ASSERT_EQ(ctx.threads[at++].import_key, "codex:t" + std::to_string(i));
    }
  }

  // Collects the parts in the order they are handed over. A part that came before an earlier slice
  // was done would put threads in the wrong place here.
  std::vector<ImportedThread> handed;
  ScanCtx spread = ScanCtx()
                       .on_spread([](size_t n, const std::function<void(size_t)>& job) {
                         // Backwards and on other threads: the order must come from the table.
                         std::vector<std::thread> threads;
                         // The test and the decrement are one step, so the unsigned counter runs
                         // n-1 down to 0 and stops before it could wrap round.
                         for (size_t i = n; i-- > 0;) {
                           // The job can be captured by reference because the threads are joined
                           // before this function returns; i must be copied, as the loop changes
                           // it while they run.
                           threads.emplace_back([&job, i] { job(i); });
                         }
                         for (auto& thread : threads) {
                           thread.join();
                         }
                       })
                       .on_part([&](std::vector<ImportedThread> part) {
                         // Only before the first part is handed empty, so that part is held to its
                         // own minimum size and the later ones to the general one.
                         EXPECT_GE(part.size(), handed.empty() ? k_first_part_size : k_part_size);
                         std::move(part.begin(), part.end(), std::back_inserter(handed));
                       });
  ASSERT_OK(CodexImporter({CodexHome{codex(), std::nullopt}}).scan(spread));
  EXPECT_FALSE(handed.empty());
  // Threads left over after the last part stay in the context. Added at the end, they complete the
  // list, which must then equal the plain scan's in content and order.
  std::move(spread.threads.begin(), spread.threads.end(), std::back_inserter(handed));
  EXPECT_EQ(handed, ctx.threads);
  EXPECT_EQ(spread.stats, ctx.stats);
}

// False reads the database in place; true turns on the write-ahead log, so that the file is copied
// together with it.
INSTANTIATE_TEST_SUITE_P(InPlaceAndCopied, CodexLargeTableTest, testing::Bool());

TEST_F(CodexHomeTest, RowIdsFarApartAreReadInTheirOrder) {
  // The rows are inserted out of order, with ids from -2^62 to the largest 64-bit integer. The
  // distance between those two is itself too large for a signed 64-bit number, so slices can't be
  // laid out by plain signed subtraction.
  state_db(
      "CREATE TABLE threads (id, rollout_path, updated_at);"
      "INSERT INTO threads (rowid, id, rollout_path, updated_at) VALUES"
      " (4611686018427387904, 'c', 'sessions/a.jsonl', 1),"
      " (-4611686018427387904, 'a', 'sessions/a.jsonl', 1),"
      " (9223372036854775807, 'd', 'sessions/a.jsonl', 1),"
      " (0, 'b', 'sessions/a.jsonl', 1);");
  rollout("a.jsonl", "{}\n", "sessions");
  const ScanCtx ctx = scan();
  std::vector<std::string> keys;
  for (const auto& thread : ctx.threads) {
    keys.push_back(thread.import_key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"codex:a", "codex:b", "codex:c", "codex:d"}));
}

// A state database left alone is read once, its key rows then kept by the
// process or, given a memo folder, in a file for the next process; yet a
// written rollout and a row changed under a file whose size and modification
// time were put back both show in the next scan, and a damaged memo file is
// passed over.
class CodexMemoTest : public CodexHomeTest, public testing::WithParamInterface<bool> {};

TEST_P(CodexMemoTest, AStateDatabaseLeftAloneIsReadOnceButEveryChangeShows) {
  const std::optional<fs::path> memo =
      GetParam() ? std::optional<fs::path>(m_dir / "memo") : std::nullopt;
  // The connection stays open for the update near the end of the test.
  Database db = state_db(
      "CREATE TABLE threads (id, rollout_path, updated_at);"
      "INSERT INTO threads VALUES ('a', 'sessions/a.jsonl', 1), ('b', 'sessions/b.jsonl', 1);");
  rollout("a.jsonl", "{}\n", "sessions");
  const fs::path b = rollout("b.jsonl", "{}\n", "sessions");
  const fs::path file = codex() / "state_5.sqlite";
  settle_state_db();

  Fingerprints known;
  // Hides the fixture's function of the same name, so the body has to name the class; a bare
  // rescan there would mean this very variable.
  const auto rescan = [&] { return CodexHomeTest::rescan(known, memo); };
  EXPECT_EQ(rescan().threads.size(), 2u);
  const ScanCtx same = rescan();
  EXPECT_THAT(same.threads, IsEmpty());
  EXPECT_EQ(same.stats.threads_unchanged, 2u);

  if (memo) {
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(*memo)) {
      kept.push_back(entry.path());
    }
    // Exactly one memo belongs to one database, so kept[0] is the file the scans read and write.
    ASSERT_EQ(kept.size(), 1u);
    // Read once, so that each damaged copy starts from the good content and not from what the
    // previous round left behind. The copies are cut short, too long, foreign, empty and zeroed at
    // full length.
    const std::string whole = zav_test::read_file(kept[0]);
    // Written without waiting for the disk, a power cut may also leave it
    // empty or zeroed.
    for (const std::string& damaged :
         {whole.substr(0, whole.size() - 3), whole + "x", std::string("garbage"), std::string(),
          std::string(whole.size(), '\0')}) {
      zav_test::write_file(kept[0], damaged);
      const ScanCtx again = rescan();
      // Empty and still two unchanged: the rows were read from the table again and matched the
      // known fingerprints, and the damaged memo caused neither an error nor a lost row.
      EXPECT_THAT(again.threads, IsEmpty());
      EXPECT_EQ(again.stats.threads_unchanged, 2u);
    }
  }

  // The rollout grows from three bytes to six while the database is untouched. Remembered rows may
  // be reused, but each rollout's fingerprint has to be taken anew, so b alone comes back.
  zav_test::write_file(b, "{}\n{}\n");
  const ScanCtx written = rescan();
  ASSERT_EQ(written.threads.size(), 1u);
  EXPECT_EQ(written.threads[0].import_key, "codex:b");
  EXPECT_EQ(written.stats.threads_unchanged, 1u);

  const auto size = fs::file_size(file);
  // The status change time is all that tells the rewrite; let it move.
  ::usleep(20'000);
  ASSERT_OK(db.execute("UPDATE threads SET updated_at = 2 WHERE id = 'a'"));
  settle_state_db();
  // Guards the premise of this step: if the update had changed the size, the scan could notice the
  // change by that and the check below would prove nothing about the status change time.
  ASSERT_EQ(fs::file_size(file), size);
  const ScanCtx changed = rescan();
  ASSERT_EQ(changed.threads.size(), 1u);
  EXPECT_EQ(changed.threads[0].import_key, "codex:a");
  // The update time of 2 seconds appears as 2000 milliseconds, the value now in the table and not
  // the remembered 1.
  EXPECT_THAT(changed.threads[0].fingerprint, testing::EndsWith(":2000"));
  EXPECT_THAT(rescan().threads, IsEmpty());
}

// False leaves the rows with the process, true keeps them in the memo folder.
INSTANTIATE_TEST_SUITE_P(KeptByProcessOrFile, CodexMemoTest, testing::Bool());

// A memo file is read a piece at a time. Its rows are believed while its
// stamp matches: a memo that leaves out a row of the table, yet reads back
// whole (many rows, and one longer than any piece), is taken as it stands,
// while one cut short anywhere is passed over for the table.
TEST_F(CodexHomeTest, AMemoLargerThanItsReadsComesBackWhole) {
  const fs::path memo = m_dir / "memo";
  // Named plainly inside the home, where a status call settles an unchanged row.
  const fs::path a = rollout("a.jsonl", "{}\n", "sessions");
  // The first statement adds 3000 rows with short ids. The second adds one whose id joins the
  // numbers 0 to 19999 without separators: 10 + 180 + 2700 + 36000 + 50000 = 88890 digits.
  // Together that makes 3001 rows, all naming the same rollout.
  state_db(
      fmt::format("CREATE TABLE threads (id, rollout_path, updated_at);"
                  "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999)"
                  " INSERT INTO threads SELECT printf('t%d-%040d', i, i * 7919), '{0}', i FROM n;"
                  // Digits that differ along the row, so that a piece read out of place shows.
                  "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999)"
                  " INSERT INTO threads SELECT group_concat(i, ''), '{0}', 1 FROM n;",
                  a.string()));
  settle_state_db();

  Fingerprints known;
  // How many rows the scan saw, and how many were new.
  const auto rescan = [&] {
    // The pair tells the two sources apart: the count of rows seen shows whether memo or table was
    // read, and the count of new threads shows whether the ids came through undamaged.
    const ScanCtx ctx = CodexHomeTest::rescan(known, memo);
    return std::pair{ctx.stats.threads_seen, ctx.threads.size()};
  };
  EXPECT_EQ(rescan(), std::pair(3001u, size_t{3001}));
  EXPECT_EQ(rescan(), std::pair(3001u, size_t{0}));

  // The memo without its first row: the magic line, the database's path,
  // its two stamps, the count of rows, then each row's id, rollout and time.
  const fs::path kept = fs::directory_iterator(memo)->path();
  const std::string whole = zav_test::read_file(kept);
  // The memo's numbers are 64-bit values in the machine's own byte order at offsets that needn't
  // be aligned, so they are copied out and not read through a cast pointer.
  const auto number_at = [&](size_t at) {
    int64_t value = 0;
    std::memcpy(&value, whole.data() + at, sizeof value);
    return static_cast<size_t>(value);
  };
  // After the magic line come the path's length in eight bytes, the path itself and the two
  // stamps, 16 numbers of eight bytes or 128 bytes in all. With the newline at p and a path of L
  // bytes, the count is at p + 1 + 8 + L + 128.
  const size_t count_at = whole.find('\n') + 1 + 8 + number_at(whole.find('\n') + 1) + 16 * 8;
  // Ties these offsets to the real layout: if the memo's format changes, the test stops here
  // instead of forging nonsense.
  ASSERT_EQ(number_at(count_at), 3001u);
  const size_t first_row = count_at + 8;
  const size_t id_size = number_at(first_row);
  // A row is a length and the id, a length and the rollout path, then an eight-byte time. Skipping
  // 8 + id + 8 + path + 8 bytes lands on the next row.
  const size_t second_row = first_row + 8 + id_size + 8 + number_at(first_row + 8 + id_size) + 8;
  const int64_t fewer = 3000;
  // The part before the count is kept byte for byte, so the stamps still match the database. The
  // count is lowered with the row, since the memo has to agree with itself to be accepted.
  std::string forged = whole.substr(0, count_at);
  forged.append(reinterpret_cast<const char*>(&fewer), sizeof fewer);
  forged += whole.substr(second_row);
  ASSERT_GT(forged.size(), 200'000u);

  zav_test::write_file(kept, forged);
  // Seeing 3000 rows and not 3001 proves that the memo was used, and no new thread among them
  // proves that each id, the longest included, was read back intact.
  EXPECT_EQ(rescan(), std::pair(3000u, size_t{0}));
  // The cuts fall early, in the middle and at the last byte. Each is made from the forged text, so
  // a scan that went on to believe the memo would report fewer than the table's 3001 rows.
  for (const size_t cut : {size_t{70'000}, forged.size() / 2, forged.size() - 1}) {
    zav_test::write_file(kept, forged.substr(0, cut));
    EXPECT_EQ(rescan(), std::pair(3001u, size_t{0})) << cut;
  }
}

// Most rows name a plain file below the home, whose status alone settles an
// unchanged thread; a missing file, a link and a relative name must come out
// the same, and a change to any of them must show.
TEST_F(CodexHomeTest, EveryKindOfRolloutNameIsUnchangedUntilItsFileChanges) {
  const fs::path day = codex() / "sessions/2025/01/02";
  const fs::path plain = rollout("p.jsonl", "{}\n");
  const fs::path target = rollout("target.jsonl", "{}\n", "sessions");
  const fs::path relative = rollout("r.jsonl", "{}\n", "sessions");
  // This link stays within the home and must work like a plain file; the next one leads out of it
  // and must be refused.
  fs::create_symlink(target, day / "l.jsonl");
  fs::create_symlink("/etc/hostname", day / "out.jsonl");
  Database db = state_db(fmt::format(
      "CREATE TABLE threads (id, rollout_path, updated_at);"
      "INSERT INTO threads VALUES ('plain', '{0}/p.jsonl', 1), ('gone', '{0}/gone.jsonl', 1);",
      day.string()));
  Fingerprints known;
  size_t rows = 2;
  size_t bad = 0;
  // Runs one scan and returns the keys of new or changed threads, learning their fingerprints on
  // the way. It reads rows and bad by reference, so a test step that adds rows must set both
  // before the next call.
  const auto changed = [&] {
    ScanCtx ctx(known);
    EXPECT_OK(CodexImporter({CodexHome{codex(), std::nullopt}}).scan(ctx));
    EXPECT_EQ(ctx.stats.skipped, bad);
    std::vector<std::string> keys;
    for (const auto& thread : ctx.threads) {
      known.insert_or_assign(thread.import_key, thread.fingerprint);
      keys.push_back(thread.import_key);
    }
    EXPECT_EQ(ctx.stats.threads_seen, rows);
    // Each row is either returned or unchanged: with 4 rows and 2 keys, 2 must be counted as
    // unchanged.
    EXPECT_EQ(ctx.stats.threads_unchanged, rows - keys.size());
    return keys;
  };
  EXPECT_THAT(changed(), ElementsAre("codex:plain", "codex:gone"));
  EXPECT_EQ(known.at("codex:plain"), *util::file_fingerprint(plain) + ":1000");
  // The row's file doesn't exist yet, so the fingerprint rests on the update time alone, 1 second
  // as 1000 milliseconds.
  EXPECT_EQ(known.at("codex:gone"), "db:1000");
  EXPECT_THAT(changed(), IsEmpty());

  // Names that need more than a status call, and one that leads out.
  ASSERT_OK(
      db.execute(fmt::format("INSERT INTO threads VALUES ('linked', '{0}/l.jsonl', 1), "
                             "('rel', 'sessions/r.jsonl', 1), ('out', '{0}/out.jsonl', 1);",
                             day.string())));
  // The table now holds five rows, but the one leading out of the home is skipped and not counted
  // as seen, which leaves four.
  rows = 4;
  bad = 1;
  EXPECT_THAT(changed(), ElementsAre("codex:linked", "codex:rel"));
  EXPECT_THAT(changed(), IsEmpty());

  // Each step touches one thread and names the key it must bring back. Writing gone.jsonl turns a
  // "db:" fingerprint into a file's, and writing the link's target must show through the link. The
  // last step leaves the files alone and changes a row.
  const std::vector<std::pair<std::function<void()>, std::string>> changes = {
      {[&] { zav_test::write_file(plain, "{}\n{}\n"); }, "codex:plain"},
      {[&] { zav_test::write_file(day / "gone.jsonl", "{}\n"); }, "codex:gone"},
      {[&] { zav_test::write_file(target, "{}\n{}\n"); }, "codex:linked"},
      {[&] { zav_test::write_file(relative, "{}\n{}\n"); }, "codex:rel"},
      {[&] { ASSERT_OK(db.execute("UPDATE threads SET updated_at = 2 WHERE id = 'plain'")); },
       "codex:plain"},
  };
  for (const auto& [change, key] : changes) {
    change();
    EXPECT_THAT(changed(), ElementsAre(key));
    // A second scan with nothing changed must be quiet, which shows that the new fingerprint is
    // stable and not just different.
    EXPECT_THAT(changed(), IsEmpty()) << key;
  }
}

TEST_F(CodexHomeTest, AnUnusableStateDatabaseFallsBackToTheRollouts) {
  const std::string id = "0199aaaa-bbbb-7ccc-8ddd-eeeeeeeeeeee";
  rollout("rollout-2025-01-02T03-04-05-" + id + ".jsonl", meta(id) + message("user", "Hi"));
  // The table exists but has no rollout_path column, so its rows can't be tied to files. The scan
  // warns and walks the sessions folder instead.
  state_db("CREATE TABLE threads (id, title);");
  // A usable but empty database hides the rollouts of its home.
  const fs::path other = m_dir / "other";
  fs::create_directories(other / "sessions");
  const std::string name = "rollout-2025-01-02T03-04-05-" + id + ".jsonl";
  fs::copy_file(codex() / "sessions/2025/01/02" / name, other / "sessions" / name);
  {
    auto empty =
        Database::open((other / "state_5.sqlite").string(), Database::OpenMode::read_write_create);
    ASSERT_OK(empty);
    ASSERT_OK(empty->execute("CREATE TABLE threads (id, rollout_path);"));
  }

  const ScanCtx ctx = scan({CodexHome{codex(), std::nullopt}, CodexHome{other, "elsewhere"}});
  EXPECT_THAT(ctx.stats.warnings,
              ElementsAre("codex " + (codex() / "state_5.sqlite").string() +
                          ": no usable threads table; walking rollouts instead"));
  ASSERT_EQ(ctx.threads.size(), 1u);
  EXPECT_EQ(ctx.threads[0].title, "Hi");
  // Both homes hold a rollout with the same thread id, so the count alone wouldn't show which one
  // was read. A thread from the second home would carry the label "elsewhere".
  EXPECT_EQ(ctx.threads[0].session_home, std::nullopt);
}

TEST_F(CodexHomeTest, RolloutWalkNamesHeadsAndLinks) {
  const std::string id = "0199aaaa-bbbb-7ccc-8ddd-000000000001";
  const std::string parent = "0199aaaa-bbbb-7ccc-8ddd-000000000000";
  // One file that joins several rules: the empty parent_thread_id gives way to the one nested in
  // source, a line that isn't JSON is stepped over, the environment block is no prompt, and the
  // first turn context sets the model. The extra folder level shows that the walk goes deeper than
  // the dated folders.
  const fs::path good = rollout(
      "rollout-2025-01-02T03-04-05-" + id + ".jsonl",
      meta(id, {{"parent_thread_id", ""},
                {"source", {{"subagent", {{"thread_spawn", {{"parent_thread_id", parent}}}}}}}}) +
          "not json\n" + message("user", "  <environment_context>\n</environment_context>") +
          message("user", "\n  Real   prompt\nsecond line") +
          record("turn_context", {{"model", "gpt-5"}}) +
          record("turn_context", {{"model", "later"}}),
      "sessions/2025/01/02/deeper");
  const std::string automated = "0199aaaa-bbbb-7ccc-8ddd-000000000002";
  rollout("rollout-" + automated + ".jsonl",
          meta(automated, {{"timestamp", 5}}) + message("user", "[System instructions] x"));
  const std::string silent = "0199aaaa-bbbb-7ccc-8ddd-000000000003";
  rollout("rollout-" + silent + ".jsonl", meta(silent));
  // Neither name yields a thread id: the first is too short, the second has the 36 characters of
  // an id but not its dashes. Each is skipped with a warning.
  rollout("rollout-abc.jsonl", meta("x"));
  rollout("rollout-" + std::string(36, 'a') + ".jsonl", meta("y"));
  rollout("rollout-2025-01-02T03-04-05-0199aaaa-bbbb-7ccc-8ddd-000000000009.jsonl",
          record("turn_context", {{"model", "m"}}));
  // A file not named like a rollout is passed over in silence, and so is the link made below,
  // though its name carries a proper id. Neither adds a thread, a warning or a skip.
  rollout("notes.txt", meta("z"));
  fs::create_symlink(good, codex() / "sessions/rollout-0199aaaa-bbbb-7ccc-8ddd-00000000000a.jsonl");

  const ScanCtx ctx = scan({CodexHome{codex(), "varne-home"}});
  EXPECT_EQ(ctx.stats.skipped, 3u);
  // The order is left open because directory entries come in no fixed order.
  EXPECT_THAT(ctx.stats.warnings,
              testing::UnorderedElementsAre(
                  "codex: no thread id in rollout-abc.jsonl",
                  "codex: no thread id in rollout-" + std::string(36, 'a') + ".jsonl",
                  "codex rollout-2025-01-02T03-04-05-0199aaaa-bbbb-7ccc-8ddd-000000000009.jsonl: "
                  "no session_meta record"));
  auto threads = by_key(ctx);
  ASSERT_EQ(threads.size(), 3u);
  const ImportedThread& head = threads.at(key(id));
  // The title is the first line of the prompt that has text, with its inner blanks collapsed;
  // "second line" is left out.
  EXPECT_EQ(head.title, "Real prompt");
  EXPECT_EQ(head.model, "gpt-5");
  EXPECT_EQ(head.parent_key, key(parent));
  EXPECT_EQ(head.cwd, "/w/app");
  EXPECT_EQ(head.created_at, *util::parse_ts("2025-01-02T03:04:05.000Z"));
  EXPECT_EQ(head.session_home, "varne-home");
  EXPECT_EQ(head.session_path, good.string());
  EXPECT_FALSE(head.automated);
  // A time that is no string leaves the file's own time.
  const ImportedThread& bot = threads.at(key(automated));
  EXPECT_TRUE(bot.automated);
  EXPECT_EQ(bot.created_at, bot.updated_at);
  EXPECT_EQ(threads.at(key(silent)).title, k_untitled);
  EXPECT_EQ(threads.at(key(silent)).model, std::nullopt);
}

TEST_F(CodexHomeTest, TranscriptFollowsTheRecordRules) {
  // The outer "type" comes last here, after more than 300 characters and after a nested payload
  // that looks like a user message. The record must be judged by the outer event_msg, so "hidden"
  // may not appear among the items.
  const std::string long_event =
      R"({"timestamp":"2025-01-02T03:04:05Z","payload":{"pad":")" + std::string(300, 'x') +
      R"(","type":"message","role":"user","content":"hidden"},"type":"event_msg"})" + "\n";
  const std::string lines =
      meta("t") + message("user", "  <environment_context>x</environment_context>") +
      message("assistant", "<environment_context> kept") + message("developer", "rules") +
      message("user", "  ") + record("turn_context", {{"model", "gpt-5"}}) +
      message("user", "Do it") +
      record("response_item", {{"type", "reasoning"},
                               {"summary", Json::array()},
                               {"content", Json::array({{{"text", "a"}}, {{"text", "b"}}, 1})}}) +
      record("response_item", {{"type", "function_call"},
                               {"id", "fc-1"},
                               {"name", "shell"},
                               {"arguments", R"({"cmd":["ls"]})"}}) +
      record("response_item",
             {{"type", "function_call_output"},
              {"call_id", "fc-1"},
              {"output", R"({"output":"no such file","metadata":{"exit_code":1}})"}}) +
      record("response_item", {{"type", "function_call"}, {"arguments", "not json"}}) +
      record("response_item", {{"type", "function_call_output"},
                               {"output", R"({"output":"fine","metadata":{"exit_code":0}})"}}) +
      record("response_item", {{"type", "custom_tool_call"},
                               {"call_id", "c-2"},
                               {"name", "apply_patch"},
                               {"input", "*** Begin"}}) +
      record("response_item", {{"type", "custom_tool_call_output"},
                               {"call_id", "c-2"},
                               {"output", {{"success", false}, {"b", 1}}}}) +
      record("response_item", {{"type", "local_shell_call"}, {"action", {{"cmd", "pwd"}}}}) +
      record("response_item", {{"type", "function_call_output"},
                               {"output", Json::array({{{"type", "text"}, {"text", "x"}}})}}) +
      record("response_item", {{"type", "function_call_output"}, {"output", 42}}) +
      record("response_item", {{"type", "agent_message"},
                               {"recipient", "worker"},
                               {"content", Json::array({{{"type", "text"}, {"text", "hi"}}})}}) +
      record("response_item", {{"type", "agent_message"},
                               {"author", "lead"},
                               {"recipient", Json{{"id", 2}}},
                               {"content", "go"}}) +
      record("compacted", {{"message", ""}}, "2025-01-02T03:04:06Z") +
      message("assistant", "Done") + long_event +
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":"no time"}})" +
      "\n" + record("event_msg", {{"type", "token_count"}}) + "{\"type\": 3}\n" +
      record("turn_context", {{"model", std::string(300, 'm')}}) + message("assistant", "Long");
  const fs::path file = rollout("rollout-t.jsonl", lines);

  auto items =
      CodexImporter({CodexHome{codex(), std::nullopt}}).transcript(thread_at(file.string()));
  ASSERT_OK(items);
  const auto ts = util::parse_ts("2025-01-02T03:04:05.000Z");
  using T = TranscriptItem;
  // Injected context, developer messages and blank text give no item, though an assistant's text
  // may begin like context. A call without call_id falls back to id, and one without a name is
  // called "tool" or "shell" by its kind. A result is an error for a non-zero exit code or a false
  // success. The "lead → ..." prefix needs an author; without one the text stands alone. The first
  // assistant item has no model because no turn context came before it.
  const std::vector<T> expected = {
      {T::Assistant{"<environment_context> kept", std::nullopt}, ts},
      {T::User{"Do it"}, ts},
      {T::Thinking{"a\nb"}, ts},
      {T::ToolCall{"fc-1", "shell", "{\n  \"cmd\": [\n    \"ls\"\n  ]\n}"}, ts},
      {T::ToolResult{"fc-1", "no such file", true}, ts},
      {T::ToolCall{std::nullopt, "tool", "not json"}, ts},
      {T::ToolResult{std::nullopt, "fine", false}, ts},
      {T::ToolCall{"c-2", "apply_patch", "*** Begin"}, ts},
      {T::ToolResult{"c-2", "{\n  \"b\": 1,\n  \"success\": false\n}", true}, ts},
      {T::ToolCall{std::nullopt, "shell", "{\n  \"cmd\": \"pwd\"\n}"}, ts},
      {T::ToolResult{std::nullopt, "x", false}, ts},
      {T::ToolResult{std::nullopt, "42", false}, ts},
      {T::System{"hi"}, ts},
      {T::System{"lead → {\"id\":2}: go"}, ts},
      {T::System{"Context compacted"}, util::parse_ts("2025-01-02T03:04:06Z")},
      {T::Assistant{"Done", "gpt-5"}, ts},
      {T::User{"no time"}, std::nullopt},
      // Every item after a turn context repeats its model: a long one is clipped.
      {T::Assistant{"Long", std::string(199, 'm') + "…"}, ts},
  };
  // The sizes must agree before the loop indexes both lists by the same number.
  ASSERT_EQ(items->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*items)[i], expected[i]) << "item " << i;
  }
}

TEST_F(CodexHomeTest, PlainShellOutputFailsOnlyOnAHeaderExitCodeOtherThanZero) {
  // The header lines are the ones codex 0.171 writes.
  const auto shell = [](std::string_view exit_line, std::string_view output) {
    // The exit line brings its own newline, so an empty one leaves the rest of the header intact,
    // as if no exit code had been reported.
    return fmt::format(
        "Chunk ID: 87234f\nWall time: 0.0000 seconds\n{}Original token count: 13\nOutput:\n{}",
        exit_line, output);
  };
  std::string many_lines;
  for (int i = 0; i < 8; ++i) {
    many_lines += fmt::format("Note {}: x\n", i);
  }
  // The header is the text before the first "Output:" line, and the exit code must stand on a line
  // of its own there as a whole number. "2.5", "two" and a value of twenty digits, too large for
  // 64 bits, are no exit codes, so these results don't count as failed.
  const std::vector<std::pair<std::string, bool>> cases = {
      {shell("Process exited with code 1\n", "cat: x: No such file or directory\n"), true},
      {shell("Process exited with code 2\n", ""), true},
      {shell("Process exited with code -1\n", "killed\n"), true},
      {shell("Process exited with code 0\n", "ok\n"), false},
      // Still running: no exit code yet.
      {shell("Process running with session ID 5\n", "building\n"), false},
      // The command's own output saying so is not codex's header.
      {shell("Process exited with code 0\n", "Process exited with code 2\nOutput:\n"), false},
      {shell("", "Process exited with code 2\n"), false},
      {"The log says: Process exited with code 2\n", false},
      {"Process exited with code 2\n", false},  // no header without "Output:"
      {"Process exited with code 2\nOutput:\n", true},
      {shell("Process exited with code 2.5\n", ""), false},
      {shell("Process exited with code two\n", ""), false},
      {shell("Process exited with code 99999999999999999999\n", ""), false},
      // A header far longer than codex's is some other text.
      {shell("Process exited with code 2\n" + many_lines, ""), false},
  };
  // The session_meta record gives no item and each output gives one, so item i belongs to case i.
  std::string lines = meta("t");
  for (const auto& [text, failed] : cases) {
    lines += record("response_item", {{"type", "function_call_output"}, {"output", text}});
  }
  auto items = CodexImporter({CodexHome{codex(), std::nullopt}})
                   .transcript(thread_at(rollout("rollout-t.jsonl", lines).string()));
  ASSERT_OK(items);
  ASSERT_EQ(items->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& result = std::get<TranscriptItem::ToolResult>((*items)[i].body);
    EXPECT_EQ(result.output, cases[i].first);
    EXPECT_EQ(result.is_error, cases[i].second) << cases[i].first;
  }
}

TEST_F(CodexHomeTest, ThreadFilesOutsideTheHomeAreNeverRead) {
  const CodexImporter importer({CodexHome{codex(), std::nullopt}});
  const fs::path outside = m_dir / "secret.jsonl";
  zav_test::write_file(outside, message("user", "secret"));
  fs::create_directories(codex() / "sessions");
  fs::create_symlink(outside, codex() / "sessions/link.jsonl");
  // The three spellings all lead to the same existing file: directly, through a link inside
  // sessions, and by climbing out with "..". The calls must therefore fail because of where the
  // file is, not because it can't be found.
  for (const std::string& path : {outside.string(), (codex() / "sessions/link.jsonl").string(),
                                  (codex() / "sessions/../../secret.jsonl").string()}) {
    auto items = importer.transcript(thread_at(path));
    ASSERT_FALSE(items.ok()) << path;
    EXPECT_THAT(items.error().message(), HasSubstr(" is outside ")) << path;
    EXPECT_FALSE(importer.context(thread_at(path)).ok()) << path;
  }
  // A sessions folder that is itself a link is the home's own.
  const fs::path elsewhere = m_dir / "disk";
  fs::create_directories(elsewhere);
  zav_test::write_file(elsewhere / "r.jsonl", message("user", "mine"));
  const fs::path linked_home = m_dir / "linked";
  fs::create_directories(linked_home);
  fs::create_directory_symlink(elsewhere, linked_home / "sessions");
  auto mine = CodexImporter({CodexHome{linked_home, std::nullopt}})
                  .transcript(thread_at((linked_home / "sessions/r.jsonl").string()));
  ASSERT_OK(mine);
  // Paths are compared after links are resolved on both sides: the rollout really lies in the
  // folder "disk", and so does this home's sessions folder.
  EXPECT_EQ(mine->size(), 1u);

  auto none = importer.transcript(thread_at(std::nullopt, "t-9"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "codex thread t-9 has no rollout path");
  // A thread with no path is an error for transcript() but an empty success for context().
  EXPECT_EQ(*importer.context(thread_at(std::nullopt)), std::nullopt);
}

TEST_F(CodexHomeTest, GoalRows) {
  fs::create_directories(codex());
  {
    auto db = Database::open((codex() / "goals_1.sqlite").string(),
                             Database::OpenMode::read_write_create);
    ASSERT_OK(db);
    // Again columns without types, so that the '1' in row c stays text and -5 stays a negative
    // number.
    ASSERT_OK(db->execute(
        "CREATE TABLE thread_goals (thread_id, objective, status, tokens_used, token_budget,"
        " time_used_seconds);"
        "INSERT INTO thread_goals VALUES ('a', 'Ship', 'usage_limited', -5, NULL, 7),"
        " ('b', 'Ship', 'dreaming', 1, 2, 3), ('c', 'Ship', 'active', '1', 2, 3),"
        " ('d', 'Ship', 'complete', 10, 20, 30);"));
  }
  const std::string home = codex().string();
  // Negative token use is raised to 0, while a null budget stays absent and isn't turned into 0.
  EXPECT_EQ(*goal(home, "a"), (Goal{"Ship", GoalStatus::usage_limited, 0, std::nullopt, 7}));
  EXPECT_EQ(*goal(home, "d"), (Goal{"Ship", GoalStatus::complete, 10, 20, 30}));
  // A status that isn't known gives no goal, the same answer as a thread without a row. Row c,
  // whose token count is text, is an error: a value of the wrong type isn't passed over.
  EXPECT_EQ(*goal(home, "b"), std::nullopt);
  EXPECT_EQ(*goal(home, "zz"), std::nullopt);
  EXPECT_FALSE(goal(home, "c").ok());

  zav_test::ScopedEnv env("CODEX_HOME", home.c_str());
  // With no home given, goal() looks in the folder that CODEX_HOME names.
  EXPECT_EQ(*goal(std::nullopt, "d"), (Goal{"Ship", GoalStatus::complete, 10, 20, 30}));

  fs::remove(codex() / "goals_1.sqlite");
  auto db =
      Database::open((codex() / "goals_1.sqlite").string(), Database::OpenMode::read_write_create);
  ASSERT_OK(db->execute("CREATE TABLE other (x);"));
  // A goals database that lacks the thread_goals table is an error, unlike a goals database that
  // doesn't exist, which means no goal.
  EXPECT_FALSE(goal(home, "a").ok());
}

TEST(CodexHomesTest, FromTheEnvironment) {
  zav_test::ScopedEnv home("HOME", "/u");
  {
    // An empty CODEX_HOME counts as unset, so both default homes are listed. The first has no
    // label and the second is labelled with its own path, which its threads then carry as
    // session_home.
    zav_test::ScopedEnv env("CODEX_HOME", "");
    EXPECT_EQ(CodexImporter::from_env().homes(),
              (std::vector<CodexHome>{
                  {"/u/.codex", std::nullopt},
                  {fs::path("/u") / k_varne_codex_home, "/u/" + std::string(k_varne_codex_home)}}));
  }
  // The second default folder again, now with a doubled and a trailing slash. The spelling mustn't
  // make it a different folder: one home remains, and being the chosen one it has no label.
  zav_test::ScopedEnv env("CODEX_HOME", ("/u//" + std::string(k_varne_codex_home) + "/").c_str());
  ASSERT_EQ(CodexImporter::from_env().homes().size(), 1u);
  EXPECT_EQ(CodexImporter::from_env().homes()[0].session_home, std::nullopt);
}

TEST(CodexTextTest, InjectedContextAndValueText) {
  // Leading white space is ignored, but the opening must match exactly, including its case;
  // another tag that merely ends in "context" is ordinary text.
  EXPECT_TRUE(is_injected_context(" \n<environment_context>"));
  EXPECT_TRUE(is_injected_context("# AGENTS.md for x"));
  EXPECT_FALSE(is_injected_context("<codex_internal_context source=\"goal\">"));
  EXPECT_FALSE(is_injected_context("<Environment_context>"));
  // A string comes out bare, without quotes; other values become compact JSON with sorted keys.
  EXPECT_EQ(value_text(Json("a b")), "a b");
  EXPECT_EQ(value_text(Json{{"b", 1}, {"a", nullptr}}), R"({"a":null,"b":1})");
  EXPECT_EQ(
      subagent_parent_id(Json::parse(R"({"subagent":{"thread_spawn":{"parent_thread_id":"p"}}})")),
      "p");
  // A source that is a plain string has no nested object to search, and the answer is empty
  // instead of a JSON type error.
  EXPECT_EQ(subagent_parent_id(Json("exec")), std::nullopt);
}

}  // namespace
}  // namespace zav_import::codex
