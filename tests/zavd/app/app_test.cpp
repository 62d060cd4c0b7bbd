// The doctor and import commands, run as the real program on a fresh data
// directory and home folder.

#include "protocol/json_reader.hpp"
#include "support/run_program.hpp"
#include "support/sqlite.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

namespace zavd::app {
namespace {

namespace fs = std::filesystem;
using zav_test::run_program;

// gtest builds a new fixture for each test, so tests share no files. Runs within one test use the
// same data directory and see what earlier runs stored.
class CommandsTest : public ::testing::Test {
 protected:
  // Puts the data directory ahead of the command word and points HOME into the temporary folder.
  // The variables for other harness folders are given no value, so that settings in the tester's
  // shell do not steer a run to real files.
  zav_test::ProgramResult zavd(std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", data_dir()});
    return run_program(ZAVD_PROGRAM, args,
                       {{"HOME", (m_tmp / "home").string()},
                        {"PATH", "/usr/bin:/bin"},
                        {"CODEX_HOME", std::nullopt},
                        {"CLAUDE_CONFIG_DIR", std::nullopt},
                        {"PI_CODING_AGENT_DIR", std::nullopt},
                        {"ZAV_DATA_DIR", std::nullopt}});
  }
  // Only names the folder. Nothing here creates it, so unless a test does, the program makes it on
  // its first run.
  std::string data_dir() const { return (m_tmp / "data").string(); }
  zav_test::TempDir m_tmp;
};

// Keeps the nine permission bits and drops the file type, so a directory and a file compare alike.
// If stat fails, the zeroed struct gives 0 along with the recorded failure.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST_F(CommandsTest, DoctorReportsEveryHarnessAndSourceInOrder) {
  fs::create_directories(m_tmp / "home");
  auto r = zavd({"doctor"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  // Finding the text at position 0 makes this a prefix check. It pins key order and indentation,
  // which the parsed report below no longer shows.
  EXPECT_EQ(r.out.rfind("{\n  \"daemonVersion\": \"0.1.0\",\n  \"dataDir\": ", 0), 0u) << r.out;
  auto report = zav_protocol::json::parse(r.out);
  ASSERT_OK(report);
  std::vector<std::string> harnesses;
  for (const auto& row : (*report)["harnesses"]) {
    harnesses.push_back(row["harness"].get<std::string>());
  }
  EXPECT_EQ(harnesses, (std::vector<std::string>{"pi", "hermes", "claude", "codex", "gemini",
                                                 "cursor", "antigravity", "shell"}));
  std::vector<std::string> sources;
  for (const auto& row : (*report)["sources"]) {
    sources.push_back(row["source"].get<std::string>());
  }
  EXPECT_EQ(sources,
            (std::vector<std::string>{"pi", "hermes", "claude", "codex", "varne", "antigravity"}));

  // The doctor run itself created this folder and the files in it, so these checks cover their
  // first creation. The owner alone may enter the folder or read the token.
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  const std::string token = zav_test::read_file(fs::path(data_dir()) / "token");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(mode_of(fs::path(data_dir()) / "token"), 0600u);
  // Pins the exact size of the file as written, so a change to its text needs a new number here.
  EXPECT_EQ(fs::file_size(fs::path(data_dir()) / "tavo/AGENTS.md"), 3237u);
}

TEST_F(CommandsTest, ImportRunsTheNamedSourcesAndRefusesUnknownWords) {
  fs::create_directories(m_tmp / "home");
  auto codex = zavd({"import", "codex"});
  ASSERT_EQ(codex.status, 0) << codex.err;
  auto report = zav_protocol::json::parse(codex.out);
  ASSERT_OK(report);
  ASSERT_EQ((*report)["sources"].size(), 1u);
  EXPECT_EQ((*report)["sources"][0]["source"], "codex");
  // The home folder is empty, yet the source still gets its entry, with zero threads.
  EXPECT_EQ((*report)["sources"][0]["stats"]["threadsSeen"], 0);
  EXPECT_EQ(codex.out.rfind("{\n  \"sources\": [\n    {\n      \"source\": \"codex\",", 0), 0u);

  // Each word is a run of its own: naming a source twice gives two entries and not one.
  auto twice = zavd({"import", "pi", "pi"});
  ASSERT_EQ(twice.status, 0);
  EXPECT_EQ((*zav_protocol::json::parse(twice.out))["sources"].size(), 2u);

  // Source names are matched with their case, so "Pi" is refused although "pi" is known.
  auto bad = zavd({"import", "Pi"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error: unknown source \"Pi\" (pi, hermes, claude, codex, varne)\n");
}

// An import that changed nothing leaves a small write-ahead log beside the
// store for the next process, but copies a large one into the store as it
// closes; either way every commit is there for the next reader.
TEST_F(CommandsTest, AnImportThatChangedNothingKeepsOnlyASmallLog) {
  // pi's folder, empty: each run finds the source and leaves its run row.
  fs::create_directories(m_tmp / "home/.pi/agent/sessions");
  const fs::path db = fs::path(data_dir()) / "zav.db";
  const fs::path log = fs::path(data_dir()) / "zav.db-wal";
  // The one number `sql` reads, as a new reader of the store sees it.
  const auto number = [&](const char* sql) {
    sqlite3* conn = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(conn, sql, -1, &stmt, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const int value = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
    return value;
  };
  const auto runs = [&] { return number("SELECT count(*) FROM import_runs"); };

  // The second round starts with the log left by the first, and must keep it small as well.
  for (int run = 1; run <= 2; ++run) {
    ASSERT_EQ(zavd({"import", "pi"}).status, 0);
    // SQLite normally removes the log when the last connection closes, so finding it after the
    // program has ended shows that this copy was skipped.
    ASSERT_TRUE(fs::exists(log));
    EXPECT_GT(fs::file_size(log), 0u);
    EXPECT_LE(fs::file_size(log), 1u << 20);
  }
  // Both run rows are readable, though the log has not been copied into the store at exit.
  EXPECT_EQ(runs(), 2);

  // More than a mebibyte of log, left by another writer.
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  ASSERT_EQ(sqlite3_db_config(conn, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(conn,
                         "PRAGMA wal_autocheckpoint = 0; CREATE TABLE pad (x);"
                         "INSERT INTO pad VALUES (randomblob(2000000));",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(conn);
  // The 2,000,000 random bytes must have put the log above the limit of 1,048,576, or the next
  // import would prove nothing.
  ASSERT_GT(fs::file_size(log), 1u << 20);

  ASSERT_EQ(zavd({"import", "pi"}).status, 0);
  // A log that is gone and one cut to zero length both count as copied.
  EXPECT_TRUE(!fs::exists(log) || fs::file_size(log) == 0);
  EXPECT_EQ(runs(), 3);
  // The row written by the other connection has to survive the copy at full length.
  EXPECT_EQ(number("SELECT length(x) FROM pad"), 2000000);
}

// One small store of each of hermes, antigravity and varne in the home
// folder: each source reports what it found, and a second run finds it all
// unchanged.
TEST_F(CommandsTest, ImportReadsHermesAntigravityAndVarneAndARerunChangesNothing) {
  const fs::path home = m_tmp / "home";
  zav_test::sqlite_exec(home / ".hermes/state.db",
                        "CREATE TABLE sessions (id TEXT, title TEXT, started_at REAL);"
                        "INSERT INTO sessions VALUES ('s1', 'One', 1.5), ('s2', 'Two', 2);");
  // Adds a profile folder with no sessions. The counts below expect two agents from hermes,
  // besides its two threads.
  fs::create_directories(home / ".hermes/profiles/work");
  const fs::path agy = home / ".gemini/antigravity-cli";
  fs::create_directories(agy);
  zav_test::write_file(agy / "settings.json", R"({"model": "Gemini Flash"})");
  zav_test::sqlite_exec(
      agy / "conversation_summaries.db",
      "CREATE TABLE conversation_summaries (conversation_id TEXT, title TEXT, preview TEXT,"
      " step_count INTEGER, last_modified_time TEXT, workspace_uris TEXT,"
      " parent_conversation_id TEXT, nesting_depth INTEGER, last_user_input_time TEXT);"
      "INSERT INTO conversation_summaries VALUES"
      " ('c1', 'Hello', '', 2, '2025-06-01T10:00:00Z', '[]', '', 0, '');");
  zav_test::sqlite_exec(
      home / "Library/Application Support/com.dresk.varne-terminal/varne.db",
      "CREATE TABLE tessarc_profiles (id TEXT, name TEXT, rank TEXT, division TEXT,"
      " brain_model TEXT, wiki_root TEXT, charter TEXT, autonomy_level INTEGER, position INTEGER);"
      "INSERT INTO tessarc_profiles VALUES ('p', 'Scout', 'lead', '', '', '', '', 2, 1);"
      "CREATE TABLE projects (id TEXT, root_path TEXT);"
      "CREATE TABLE chats (id TEXT, title TEXT, session_id TEXT, created_at INTEGER,"
      " updated_at INTEGER, messages_json TEXT, origin TEXT, project_id TEXT);"
      "INSERT INTO chats VALUES ('a', 'A', NULL, 1, 2, '[]', NULL, NULL),"
      " ('b', 'B', NULL, 1, 3, '[]', NULL, NULL);");

  // source: threadsSeen, threadsAdded, threadsUnchanged, agentsSeen.
  const auto counts = [&]() {
    // With no source named, the import runs all of them. Each call changes the store, so the first
    // and second results depend on the order of the calls.
    auto r = zavd({"import"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto report = zav_protocol::json::parse(r.out);
    EXPECT_TRUE(report.ok()) << r.out;
    // Keyed by source, so the comparison does not depend on the order of the report.
    std::map<std::string, std::vector<int>> out;
    for (const auto& run : (*report)["sources"]) {
      EXPECT_TRUE(run["error"].is_null()) << run.dump();
      const auto& stats = run["stats"];
      out[run["source"].get<std::string>()] = {
          stats["threadsSeen"].get<int>(), stats["threadsAdded"].get<int>(),
          stats["threadsUnchanged"].get<int>(), stats["agentsSeen"].get<int>()};
    }
    return out;
  };
  const std::map<std::string, std::vector<int>> first = {
      {"pi", {0, 0, 0, 0}},    {"hermes", {2, 2, 0, 2}}, {"claude", {0, 0, 0, 0}},
      {"codex", {0, 0, 0, 0}}, {"varne", {2, 2, 0, 1}},  {"antigravity", {1, 1, 0, 1}},
  };
  EXPECT_EQ(counts(), first);
  // The threads added before now count as unchanged: hermes goes from 2 added and 0 unchanged to 0
  // and 2. Agents are counted as seen, so their number stays the same.
  const std::map<std::string, std::vector<int>> second = {
      {"pi", {0, 0, 0, 0}},    {"hermes", {2, 0, 2, 2}}, {"claude", {0, 0, 0, 0}},
      {"codex", {0, 0, 0, 0}}, {"varne", {2, 0, 2, 1}},  {"antigravity", {1, 0, 1, 1}},
  };
  EXPECT_EQ(counts(), second);
}

TEST_F(CommandsTest, ANewerDatabaseStopsEveryCommand) {
  // sqlite3_open creates a missing file but not a missing folder.
  fs::create_directories(data_dir());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((fs::path(data_dir()) / "zav.db").c_str(), &db), SQLITE_OK);
  // The version is one above what the build knows. When the build's schema moves on, this number
  // and both numbers in the message below have to move with it.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 16", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // All three commands must stop with the same message, so the version is checked whichever one is
  // run.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"doctor"}, {"import"}, {"serve", "--no-initial-import"}}) {
    auto r = zavd(args);
    EXPECT_EQ(r.status, 1) << args.front();
    EXPECT_EQ(r.err, "Error: zav.db schema v16 is newer than this build (v15)\n") << args.front();
  }
}

}  // namespace
}  // namespace zavd::app
