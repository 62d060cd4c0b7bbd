// A home holding small hermes, antigravity and varne stores, imported with
// `import.run` and read over the daemon's socket: each source's transcript,
// context usage and resume command, and the errors once its data is gone.

#include "daemon_fixture.hpp"
#include "support/harness_fixture.hpp"
#include "support/harness_stores.hpp"
#include "support/run_program.hpp"
#include "support/sqlite.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace zavd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zav_test::LineClient;
using zav_test::sqlite_exec;
using zav_test::antigravity_steps::blob;
using zav_test::antigravity_steps::bytes;
using zav_test::antigravity_steps::num;
using zav_test::antigravity_steps::timed;

// Seeds three stores with hand-written SQL, then checks what the daemon or the `zavd` program
// reports against values worked out from those rows. Every store path hangs off the virtual
// store_home(), so the derived fixture reuses this SetUp over a relocated home. The socket test
// imports first, finds each thread's id through the list, reads every thread, and only then
// deletes source data, since the deletions make later reads fail. The derived fixture's test
// starts no daemon: it runs the program twice on one data directory and compares the two reports.
class OtherSourcesTest : public zav_test::DaemonTest {
 protected:
  void SetUp() override {
    // Nothing of the test runner's own claude or codex folders: varne looks
    // there for the sessions it mirrors.
    m_extra_env["CLAUDE_CONFIG_DIR"] = std::nullopt;
    m_extra_env["CODEX_HOME"] = std::nullopt;

    // Four message rows become six transcript items: the first assistant row carries reasoning,
    // content and a tool call, which come out as three items sharing one time. Times here are in
    // seconds and are expected in milliseconds, so 1700000004.5 must come out as 1700000004500.
    sqlite_exec(store_home() / ".hermes/state.db",
                std::string(zav_test::hermes_store::k_full_schema) + R"(
      INSERT INTO sessions VALUES
        ('s1', 'Read the notes', 'm1', NULL, '/proj/h', 1700000000, NULL, 4, NULL, 0);
      INSERT INTO messages (session_id, role, content, tool_calls, tool_call_id, reasoning,
                            timestamp) VALUES
        ('s1', 'user', 'Read the notes', NULL, NULL, NULL, 1700000001),
        ('s1', 'assistant', 'Reading.',
         '[{"id":"c1","function":{"name":"read","arguments":"{\"path\":\"notes\"}"}}]', NULL,
         'look first', 1700000002),
        ('s1', 'tool', 'line one', NULL, 'c1', NULL, 1700000003),
        ('s1', 'assistant', 'It says line one.', NULL, NULL, NULL, 1700000004.5);
    )");

    fs::create_directories(antigravity());
    zav_test::write_file(antigravity() / "settings.json",
                         R"js({"model": "Gemini 3 Pro (High)"})js");
    sqlite_exec(antigravity() / "conversation_summaries.db", R"(
      CREATE TABLE conversation_summaries (conversation_id TEXT, title TEXT, preview TEXT,
        step_count INTEGER, last_modified_time TEXT, workspace_uris TEXT,
        parent_conversation_id TEXT, nesting_depth INTEGER, last_user_input_time TEXT);
      INSERT INTO conversation_summaries VALUES
        ('c1', 'Tidy the build', '', 4, '2023-11-14T22:15:03Z', '["file:///proj/ag"]', '', 0,
         '2023-11-14T22:15:00Z');
    )");
    // Fields 1, 2 and 3 are the call's id, name and JSON input. The id "k1" is expected on both
    // the call and its result, though the result's bytes below don't repeat it.
    const std::string tool_call =
        bytes(1, "k1") + bytes(2, "run_command") + bytes(3, R"({"cmd":"make"})");
    // Each pair is a step type and its payload. Four steps give six items: the second yields
    // thinking and a reply, the third a tool call and its failed result. The usage numbers in the
    // second step add up to the expected context, 1000 + 50 + 7 = 1057.
    const std::string steps[][2] = {
        {"14", timed(1700000100, 0) + bytes(19, bytes(2, "Tidy the build"))},
        // Its usage is the newest: the later answer step carries none.
        {"15", timed(1700000101, 0, bytes(9, num(2, 1000) + num(3, 50) + num(5, 7))) +
                   bytes(20, bytes(3, "thinking it over") + bytes(1, "Running make."))},
        {"132", timed(1700000102, 0, bytes(4, tool_call)) +
                    bytes(140, bytes(2, bytes(1, "Command exited with code 2\nerror")))},
        {"15", timed(1700000103, 0) + bytes(20, bytes(1, "The build fails."))},
    };
    // step_type and step_payload have no declared type, so SQLite stores the integer and the blob
    // as they are given.
    std::string sql = "CREATE TABLE steps (idx INTEGER, step_type, step_payload);";
    for (size_t i = 0; i < std::size(steps); ++i) {
      // The type goes in without quotes, so SQLite sees the number 14 although the array holds it
      // as text. The loop index becomes idx and gives the steps their order.
      sql +=
          fmt::format("INSERT INTO steps VALUES ({}, {}, {});", i, steps[i][0], blob(steps[i][1]));
    }
    sqlite_exec(conversation(), sql);

    // Times here are already milliseconds and are expected unchanged. The three messages differ on
    // purpose: one has plain content, one has blocks, and the tool one has no createdAt, so it is
    // expected as a system item with a null time.
    sqlite_exec(varne_db(), R"(
      CREATE TABLE projects (id TEXT, root_path TEXT);
      INSERT INTO projects VALUES ('p1', '/proj/v');
      CREATE TABLE chats (id TEXT, title TEXT, session_id TEXT, created_at INTEGER,
        updated_at INTEGER, messages_json TEXT, origin TEXT, project_id TEXT);
      INSERT INTO chats VALUES
        ('ch1', 'Plan the trip', NULL, 1700000200000, 1700000300000,
         '[{"role":"user","content":"Plan a trip","createdAt":1700000200000},
           {"role":"assistant","blocks":[{"type":"text","text":"Where to?"}],
            "createdAt":1700000201000},
           {"role":"tool","content":"searched"}]',
         'claude', 'p1');
    )");
  }

  // Where the three stores are made: the daemon's home.
  virtual fs::path store_home() const { return home(); }
  fs::path antigravity() const { return store_home() / ".gemini/antigravity-cli"; }
  fs::path conversation() const { return antigravity() / "conversations/c1.db"; }
  fs::path varne_db() const {
    return store_home() / "Library/Application Support/com.dresk.varne-terminal/varne.db";
  }
};

TEST_F(OtherSourcesTest, ImportedThreadsReadOverTheSocket) {
  auto daemon = start();
  LineClient c = authenticated();

  const json report = call(c, "import.run");
  // Looking up an absent key in a const json is undefined behaviour, so the reply must be known to
  // hold a result before the loop reads it.
  ASSERT_TRUE(report.contains("result")) << report;
  std::map<std::string, json> runs;
  for (const auto& run : report["result"]["sources"]) {
    runs[run["source"].get<std::string>()] = run;
  }
  for (const char* source : {"hermes", "antigravity", "varne"}) {
    EXPECT_EQ(runs[source]["error"], nullptr) << source;
    // Indexing the map makes a null entry for a source the report lacks, and its error then also
    // reads as null; this count is what catches an absent source.
    EXPECT_EQ(runs[source]["stats"]["threadsAdded"], 1) << runs[source];
    EXPECT_EQ(runs[source]["stats"]["warnings"], json::array()) << source;
  }

  const json list = call(c, "threads.list", {{"includeAutomated", true}});
  ASSERT_EQ(list["result"]["total"], 3) << list;
  std::map<std::string, std::string> by_source;
  for (const auto& thread : list["result"]["items"]) {
    by_source[thread["importedFrom"]["source"].get<std::string>()] = thread["id"];
  }

  // The items are kept as JSON text and parsed in the loop, so spacing and key order don't matter
  // in the comparison. A null context or resume means that the call succeeds with a null result.
  struct Case {
    const char* source;
    // The transcript's items, in order.
    const char* items;
    json context;
    json resume;
  };
  // Tool inputs are expected re-indented by two spaces, whatever their stored form:
  // {"path":"notes"} becomes three lines.
  const Case cases[] = {
      {"hermes",
       R"([
         {"kind":"user","text":"Read the notes","ts":1700000001000},
         {"kind":"thinking","text":"look first","ts":1700000002000},
         {"kind":"assistant","text":"Reading.","model":"m1","ts":1700000002000},
         {"kind":"toolCall","callId":"c1","name":"read","input":"{\n  \"path\": \"notes\"\n}",
          "ts":1700000002000},
         {"kind":"toolResult","callId":"c1","output":"line one","isError":false,
          "ts":1700000003000},
         {"kind":"assistant","text":"It says line one.","model":"m1","ts":1700000004500}])",
       nullptr,
       {{"program", "hermes"},
        {"args", {"--resume", "s1"}},
        {"cwd", "/proj/h"},
        {"env", json::array()},
        {"display", "cd /proj/h && hermes --resume s1"}}},
      {"antigravity",
       R"([
         {"kind":"user","text":"Tidy the build","ts":1700000100000},
         {"kind":"thinking","text":"thinking it over","ts":1700000101000},
         {"kind":"assistant","text":"Running make.","model":null,"ts":1700000101000},
         {"kind":"toolCall","callId":"k1","name":"run_command","input":"{\n  \"cmd\": \"make\"\n}",
          "ts":1700000102000},
         {"kind":"toolResult","callId":"k1","output":"Command exited with code 2\nerror",
          "isError":true,"ts":1700000102000},
         {"kind":"assistant","text":"The build fails.","model":null,"ts":1700000103000}])",
       // No window of its own: the default agent's model gives it.
       {{"used", 1057}, {"window", 1048576}, {"model", nullptr}},
       {{"program", "agy"},
        {"args", {"--conversation", "c1"}},
        {"cwd", "/proj/ag"},
        {"env", json::array()},
        {"display", "cd /proj/ag && agy --conversation c1"}}},
      {"varne", R"([
         {"kind":"user","text":"Plan a trip","ts":1700000200000},
         {"kind":"assistant","text":"Where to?","model":null,"ts":1700000201000},
         {"kind":"system","text":"searched","ts":null}])",
       nullptr,
       // Continued inside varne, not from a shell.
       nullptr},
  };
  for (const auto& expected : cases) {
    SCOPED_TRACE(expected.source);
    // Without this check, the lookup below would insert an empty id and the calls would ask for a
    // thread that doesn't exist.
    ASSERT_TRUE(by_source.count(expected.source));
    const std::string id = by_source[expected.source];
    const json items = json::parse(expected.items);
    const json page = call(c, "threads.transcript", {{"threadId", id}});
    // The whole page is compared, so an extra or missing field fails too, as does a total that
    // differs from the number of items.
    EXPECT_EQ(page["result"], json({{"items", items}, {"total", items.size()}, {"offset", 0}}))
        << page;
    EXPECT_EQ(call(c, "threads.context", {{"threadId", id}})["result"], expected.context);
    EXPECT_EQ(call(c, "threads.resumeCommand", {{"threadId", id}})["result"], expected.resume);
  }

  // Their data gone, the transcripts fail with the importer's reason, and
  // antigravity's context usage is no longer there.
  fs::remove(conversation());
  // The expected message holds the path twice: once to name the conversation and once for the file
  // not found.
  const std::string path = conversation().string();
  // -32603 is JSON-RPC's internal error code. This transcript was read successfully above and no
  // import has run since, so the failure also shows that no earlier copy is served.
  EXPECT_EQ(
      call(c, "threads.transcript", {{"threadId", by_source["antigravity"]}})["error"],
      json({{"code", -32603},
            {"message", fmt::format("antigravity conversation {}: {} not found", path, path)}}));
  // Unlike the transcript, the context must answer with a result that is null, not with an error.
  const json context = call(c, "threads.context", {{"threadId", by_source["antigravity"]}});
  EXPECT_TRUE(context.contains("result") && context["result"].is_null()) << context;

  // Only the row goes while the database stays, so the reason names the chat and not a missing
  // file.
  sqlite_exec(varne_db(), "DELETE FROM chats WHERE id = 'ch1'");
  EXPECT_EQ(call(c, "threads.transcript", {{"threadId", by_source["varne"]}})["error"],
            json({{"code", -32603}, {"message", "chat no longer exists in varne.db"}}));
}

// The real codex, claude and pi homes with the three small stores beside
// them: one `zavd import` of every source, then a second that changes nothing.
class AllSourcesTest : public OtherSourcesTest {
 protected:
  void SetUp() override {
    fs::create_directories(ZAVD_SCRATCH);
    // Set before the TempDir is made, so that the directory lands under the scratch folder; it
    // lasts until SetUp returns.
    zav_test::ScopedEnv tmp("TMPDIR", ZAVD_SCRATCH);
    m_fixture = std::make_unique<zav_test::TempDir>();
    // Returns the reason for a failure, or an empty string when the home is in place.
    const std::string why = zav_test::relocate_harness_home(ZAV_HARNESS_HOMES, store_home());
    if (!why.empty()) {
      SKIP_OR_FAIL_WITHOUT_FIXTURES(why);
    }
    // Must come after m_fixture is set, because the base writes its stores through store_home(),
    // and before the lines below, because the base clears the claude and codex folders that they
    // set.
    OtherSourcesTest::SetUp();
    // The stores are not in the daemon fixture's own home here, so the program has to be pointed
    // at them.
    m_extra_env["HOME"] = store_home().string();
    m_extra_env["CLAUDE_CONFIG_DIR"] = (store_home() / ".claude").string();
    m_extra_env["CODEX_HOME"] = (store_home() / ".codex").string();
    m_extra_env["PI_CODING_AGENT_DIR"] = (store_home() / ".pi/agent").string();
    m_extra_env["PI_CODING_AGENT_SESSION_DIR"] = std::nullopt;
  }

  // Dereferences m_fixture, so it must not be called before SetUp has made it.
  fs::path store_home() const override { return m_fixture->path() / "home"; }

  // Each source's stats, by source name.
  std::map<std::string, json> import_all() {
    // Both runs share data_dir(), which is how the second one meets the threads stored by the
    // first.
    auto run =
        zav_test::run_program(ZAVD_PROGRAM, {"--data-dir", data_dir().string(), "import"}, env());
    // EXPECT and not ASSERT: gtest's fatal checks return without a value, which a function
    // returning a map can't do.
    EXPECT_EQ(run.status, 0) << run.err;
    const json report = json::parse(run.out);
    std::map<std::string, json> out;
    for (const auto& source : report["sources"]) {
      EXPECT_EQ(source["error"], nullptr) << source;
      out[source["source"]] = source["stats"];
    }
    return out;
  }

  std::unique_ptr<zav_test::TempDir> m_fixture;
};

TEST_F(AllSourcesTest, EverySourceImportsOnceThenStaysUnchanged) {
  const auto first = import_all();
  // Six sources: codex, claude and pi from the relocated home, plus hermes, antigravity and varne
  // from the base SetUp.
  ASSERT_EQ(first.size(), 6u);
  for (const auto& [source, stats] : first) {
    EXPECT_GT(stats["threadsAdded"].get<int>(), 0) << source << stats;
  }
  const auto again = import_all();
  for (const auto& [source, stats] : again) {
    EXPECT_EQ(stats["threadsAdded"], 0) << source << stats;
    EXPECT_EQ(stats["threadsUpdated"], 0) << source << stats;
    // If the first run added 5 threads, the second must report 5 unchanged, so none is lost or
    // counted twice.
    EXPECT_EQ(stats["threadsUnchanged"], first.at(source)["threadsAdded"]) << source << stats;
  }
}

}  // namespace
}  // namespace zavd
