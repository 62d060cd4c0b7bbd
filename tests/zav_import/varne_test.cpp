/*
 * Runs the varne importer against a throwaway home folder that holds a small SQLite database and
 * empty session files, then compares what it reports. The fixture points the environment at that
 * home, the tests write varne.db, and scan() builds a fresh importer, returns the filled context
 * and leaves the outcome in a member. Files and tables must therefore be in place before scan() or
 * transcript() is called, and the stored status belongs to the latest scan. A scan yields agents,
 * threads, warnings and counts, while a transcript is read separately from the chat's own row.
 */
#include "zav_import/varne.hpp"

#include "scratch.hpp"
#include "support/sqlite.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zav_import::varne {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using zav_protocol::live::TranscriptItem;
using zav_protocol::types::Harness;
using zav_test::ScopedEnv;
using zav_test::sqlite_exec;
using zav_test::write_file;

// The SQL text below repeats these ids as literals in ch4, ch8 and ch9, so a changed constant
// needs its row changed too. Each id ends a rollout file name in a different place: codex's home,
// the codex home inside the app folder, and a folder reached through a link.
constexpr const char* k_codex_id = "0199a213-81c0-7800-8aa1-bc14b3b1a001";
constexpr const char* k_varne_codex_id = "0199a213-81c0-7800-8aa1-bc14b3b1a002";
constexpr const char* k_linked_codex_id = "0199a213-81c0-7800-8aa1-bc14b3b1a003";

class VarneTest : public ::testing::Test {
 protected:
  fs::path home() const { return m_scratch / "home"; }
  fs::path app() const { return home() / k_app_folder; }
  fs::path db() const { return app() / "varne.db"; }

  // The context is returned even when the scan fails, so a test must check m_status before it
  // relies on the result. Threads whose fingerprint matches an entry in `known` are counted as
  // unchanged instead of being returned.
  ScanCtx scan(Fingerprints known = {}) {
    ScanCtx ctx(std::move(known));
    m_status = VarneImporter::from_env().scan(ctx);
    return ctx;
  }

  // Keys keep the scan's order, so comparing the list checks the order as well as the selection.
  static std::vector<std::string> thread_keys(const ScanCtx& ctx) {
    std::vector<std::string> out;
    for (const auto& thread : ctx.threads) {
      out.push_back(thread.import_key);
    }
    return out;
  }

  static std::vector<std::string> agent_keys(const ScanCtx& ctx) {
    std::vector<std::string> out;
    for (const auto& agent : ctx.agents) {
      out.push_back(agent.import_key);
    }
    return out;
  }

  // A chat is looked up by the session id alone, so no other field is set. It is the bare chat id,
  // such as "ch1", not the prefixed import key.
  zav_core::Result<std::vector<TranscriptItem>> transcript(const std::string& chat) const {
    zav_protocol::types::Thread thread;
    thread.session.session_id = chat;
    return VarneImporter::from_env().transcript(thread);
  }

  // Declared first because members are initialised in this order and m_home takes its path from
  // it.
  Scratch m_scratch;
  ScopedEnv m_home{"HOME", (m_scratch / "home").c_str()};
  // The claude folder in the home folder, written the way people write it;
  // codex's variable set but empty, which codex ignores.
  ScopedEnv m_claude{"CLAUDE_CONFIG_DIR", "~/cl"};
  // Rollouts are therefore looked for in .codex under the home folder, where the first test puts
  // them.
  ScopedEnv m_codex{"CODEX_HOME", ""};
  zav_core::Status m_status;
};

TEST_F(VarneTest, ProfilesAndChatsBecomeAgentsAndThreadsExceptMirroredSessions) {
  // Ranks 'commander' (p3) and NULL (p4) are passed over without a warning, while p5 has a NULL
  // model where text is required. A chat whose session_id names a session file found for claude or
  // codex is a mirror of that session and is dropped, so ch3, ch4 and ch8 go. ch7 fails on its
  // NULL messages.
  sqlite_exec(db(), R"(
    CREATE TABLE tessarc_profiles (id TEXT, name TEXT, rank TEXT, division TEXT,
      brain_model TEXT, wiki_root TEXT, charter TEXT, autonomy_level INTEGER, position INTEGER);
    INSERT INTO tessarc_profiles VALUES
      ('p1', '', 'lead', '', ' gpt-5 ', 'notes/team', '  Lead well.  ', -2, 1),
      ('p2', 'Ops', 'lead', 'ops', '', '~/team', '', 7, 2),
      ('p3', 'Boss', 'commander', '', '', '', '', 3, 3),
      ('p4', 'Nobody', NULL, '', '', '', '', 3, 4),
      ('p5', 'Bad', 'x', 'y', NULL, '', '', 1, 5),
      ('p6', 'Blank', '', 'ops', 'm', '  ', 'c', 1, 6),
      ('p7', 'Abs', '', '', '', '/srv/wiki', '', 2, 0);
    CREATE TABLE projects (id TEXT, root_path TEXT);
    INSERT INTO projects VALUES ('pr1', '/w/trip');
    CREATE TABLE chats (id TEXT, title TEXT, session_id TEXT, created_at INTEGER,
      updated_at INTEGER, messages_json TEXT, origin TEXT, project_id TEXT);
    INSERT INTO chats VALUES
      ('ch1', 'Plan the trip', NULL, 1000, 2000, '[{"role":"user","content":"go"}]', 'claude',
       'pr1'),
      ('ch2', '', NULL, 1, 2, '[]', NULL, NULL),
      ('ch3', 't', 'claude-session', 1, 2, '[]', '', NULL),
      ('ch4', 't', '0199a213-81c0-7800-8aa1-bc14b3b1a001', 1, 2, '[]', '', NULL),
      ('ch5', 't', 'shallow', 1, 2, '[]', '', NULL),
      ('ch6', 't', 'deep', 1, 2, '[]', '', NULL),
      ('ch7', 't', NULL, 1, 2, NULL, '', NULL),
      ('ch8', 't', '0199a213-81c0-7800-8aa1-bc14b3b1a002', 1, 2, '[]', '', NULL),
      ('ch9', 't', '0199a213-81c0-7800-8aa1-bc14b3b1a003', 1, 2, '[]', '', NULL);
  )");
  // Session files: claude's at depth two of its projects folder (only there),
  // codex's rollouts anywhere below each home's "sessions", links not
  // followed.
  fs::create_directories(home() / "cl/projects/p/x");
  // Two levels down is the depth that counts, so ch3 is a mirror. The next two files sit one level
  // too high and one too low, which is why ch5 and ch6 are imported.
  write_file(home() / "cl/projects/p/claude-session.jsonl", "");
  write_file(home() / "cl/projects/shallow.jsonl", "");
  write_file(home() / "cl/projects/p/x/deep.jsonl", "");
  fs::create_directories(home() / ".codex/sessions/2025/06/01");
  // The session id is the tail of the rollout's name, after the timestamp, and matches ch4.
  write_file(home() / ".codex/sessions/2025/06/01" /
                 (std::string("rollout-2025-06-01T10-00-00-") + k_codex_id + ".jsonl"),
             "");
  // This name is too short to end in a full session id, and the scan has to get past it without
  // failing.
  write_file(home() / ".codex/sessions/rollout-short.jsonl", "");
  fs::create_directories(app() / "cli-engines/codex-home/sessions/2025");
  // The app folder has a codex home of its own, which is searched as well, so ch8 is a mirror too.
  write_file(app() / "cli-engines/codex-home/sessions/2025" /
                 (std::string("rollout-x-") + k_varne_codex_id + ".jsonl"),
             "");
  fs::create_directories(home() / "elsewhere");
  write_file(home() / "elsewhere" / (std::string("rollout-x-") + k_linked_codex_id + ".jsonl"), "");
  // The rollout for ch9 can be reached only through this link. Since the link isn't followed, no
  // mirror is found and ch9 is imported.
  fs::create_directory_symlink(home() / "elsewhere", home() / ".codex/sessions/link");

  const ScanCtx ctx = scan();
  ASSERT_OK(m_status);
  const std::string path = db().string();

  // Ordered by the position column: p7 has 0, p1 has 1, p2 has 2 and p6 has 6.
  EXPECT_EQ(agent_keys(ctx), (std::vector<std::string>{"varne:tessarc:p7", "varne:tessarc:p1",
                                                       "varne:tessarc:p2", "varne:tessarc:p6"}));
  // The empty name falls back to "Tessarc agent", model and charter are trimmed, autonomy -2 is
  // raised to 0, and the relative wiki_root is resolved against the app folder.
  const ImportedAgent p1{"varne:tessarc:p1",
                         path,
                         "Tessarc agent",
                         Harness::pi,
                         "gpt-5",
                         std::nullopt,
                         "Varne Tessarc lead",
                         "Lead well.",
                         (app() / "notes/team").string(),
                         std::nullopt,
                         0,
                         ImportSource::varne};
  EXPECT_EQ(ctx.agents[1], p1);
  const ImportedAgent& p2 = ctx.agents[2];
  EXPECT_EQ(p2.role, "Varne Tessarc lead · ops");
  EXPECT_EQ(p2.model, std::nullopt);
  EXPECT_EQ(p2.instructions, std::nullopt);
  // A leading ~ stands for the home folder. Below, a blank root (p6) gives no cwd and an absolute
  // one (p7) is kept as it is.
  EXPECT_EQ(p2.cwd, (home() / "team").string());
  // Autonomy is clamped to 0..3, so 7 becomes 3.
  EXPECT_EQ(p2.autonomy, 3);
  EXPECT_EQ(ctx.agents[3].role, "Varne Tessarc ops");
  EXPECT_EQ(ctx.agents[3].cwd, std::nullopt);
  // With neither rank nor division, the prefix keeps its trailing space.
  EXPECT_EQ(ctx.agents[0].role, "Varne Tessarc ");
  EXPECT_EQ(ctx.agents[0].cwd, "/srv/wiki");

  EXPECT_EQ(thread_keys(ctx),
            (std::vector<std::string>{"varne:chat:ch1", "varne:chat:ch2", "varne:chat:ch5",
                                      "varne:chat:ch6", "varne:chat:ch9"}));
  ImportedThread ch1;
  ch1.import_key = "varne:chat:ch1";
  ch1.import_path = path;
  // Made of updated_at and the length of messages_json, which for ch1 are 2000 and 32 characters.
  ch1.fingerprint = "2000:32";
  ch1.title = "Plan the trip";
  ch1.harness = Harness::claude;
  ch1.session_id = "ch1";
  ch1.session_path = path;
  ch1.session_profile = "varne:claude";
  ch1.cwd = "/w/trip";
  ch1.project_root = "/w/trip";
  ch1.created_at = 1000;
  ch1.updated_at = 2000;
  ch1.source = ImportSource::varne;
  EXPECT_EQ(ctx.threads[0], ch1);
  // ch2 has an empty title and a NULL origin. The origin falls back to "varne", which then appears
  // in both the made-up title and the profile.
  EXPECT_EQ(ctx.threads[1].title, "Varne varne chat");
  EXPECT_EQ(ctx.threads[1].session_profile, "varne:varne");
  EXPECT_EQ(ctx.threads[1].cwd, std::nullopt);

  // These are p5 and ch7, the rows that couldn't be read. Unwanted ranks and mirrored chats aren't
  // counted.
  EXPECT_EQ(ctx.stats.skipped, 2u);
  // Column numbers in the messages count from zero.
  EXPECT_THAT(ctx.stats.warnings,
              ElementsAre("tessarc_profiles row: column 4 (brain_model): expected text, found NULL",
                          "chats row: column 5 (length(c.messages_json)): expected integer, found "
                          "NULL"));

  // Threads are compared by fingerprint, so the five from the first scan drop out. Agents carry no
  // fingerprint and are reported in full again.
  const ScanCtx again = scan(known_of(ctx));
  EXPECT_TRUE(again.threads.empty());
  EXPECT_EQ(again.stats.threads_unchanged, 5u);
  EXPECT_EQ(again.agents.size(), 4u);
}

TEST_F(VarneTest, MissingTablesGiveLessButOnlyAMissingChatsTableWarns) {
  sqlite_exec(db(),
              "CREATE TABLE tessarc_profiles (id TEXT, name TEXT, rank TEXT, division TEXT,"
              " brain_model TEXT, wiki_root TEXT, charter TEXT, autonomy_level INTEGER,"
              " position INTEGER);"
              "INSERT INTO tessarc_profiles VALUES ('p', 'P', '', '', '', '', '', 1, 1);");
  const ScanCtx profiles_only = scan();
  ASSERT_OK(m_status);
  EXPECT_EQ(agent_keys(profiles_only), (std::vector<std::string>{"varne:tessarc:p"}));
  EXPECT_THAT(profiles_only.stats.warnings, ElementsAre("varne.db has no chats table"));

  // Starts over with a new file, as the old profiles table would bring its agent back.
  fs::remove(db());
  sqlite_exec(db(),
              "CREATE TABLE projects (id TEXT, root_path TEXT);"
              "CREATE TABLE chats (id TEXT, title TEXT, session_id TEXT, created_at INTEGER,"
              " updated_at INTEGER, messages_json TEXT, origin TEXT, project_id TEXT);");
  const ScanCtx chats_only = scan();
  ASSERT_OK(m_status);
  EXPECT_TRUE(chats_only.agents.empty());
  EXPECT_TRUE(chats_only.stats.warnings.empty());

  // Each chat is read together with its project's root_path, so a chats table without a projects
  // table makes the scan fail instead of warn.
  sqlite_exec(db(), "DROP TABLE projects");
  scan();
  ASSERT_FALSE(m_status.ok());
  EXPECT_EQ(m_status.error().one_line(), "no such table: projects");
}

TEST_F(VarneTest, TranscriptTakesEachMessageWithTextInOrder) {
  // Two columns are enough, as a transcript needs nothing else of the chat. In 'mixed', the bare
  // 1, the blank content and the entry whose blocks is a number give no item.
  sqlite_exec(db(), R"(
    CREATE TABLE chats (id TEXT, messages_json TEXT);
    INSERT INTO chats VALUES
      ('mixed', '[1, {"role":"user","content":"  "}, {"role":"tool","content":"ran"},
        {"role":"assistant","content":5,"blocks":[{"type":"text","text":"from blocks"}],
         "createdAt":1.5},
        {"role":"user","content":"hi","createdAt":1700000000000}, {"content":"sys"},
        {"role":"assistant","content":" a ","createdAt":-5},
        {"role":"user","content":"big","createdAt":18446744073709551615}, {"blocks":7}]'),
      ('object', '{}'),
      ('broken', '[{'),
      ('gone', NULL);
  )");
  auto mixed = transcript("mixed");
  ASSERT_OK(mixed);
  using T = TranscriptItem;
  // A role of "tool", or none, becomes a System item. Content 5 isn't text, so the blocks supply
  // it. Times must be whole numbers that fit a signed 64-bit integer: 1.5 and 18446744073709551615
  // are dropped while their messages stay, and -5 is kept. The spaces in " a " survive, as
  // blankness only decides whether a message counts.
  EXPECT_THAT(
      *mixed,
      ElementsAre(T{T::System{"ran"}, std::nullopt},
                  T{T::Assistant{"from blocks", std::nullopt}, std::nullopt},
                  T{T::User{"hi"}, 1700000000000}, T{T::System{"sys"}, std::nullopt},
                  T{T::Assistant{" a ", std::nullopt}, -5}, T{T::User{"big"}, std::nullopt}));
  // JSON that isn't a list, or that can't be parsed, reads as an empty transcript and not as an
  // error.
  for (const char* empty : {"object", "broken"}) {
    auto items = transcript(empty);
    ASSERT_OK(items);
    EXPECT_TRUE(items->empty()) << empty;
  }
  // A NULL messages_json and a missing row give the same error.
  for (const char* gone : {"gone", "deleted"}) {
    auto items = transcript(gone);
    ASSERT_FALSE(items.ok());
    EXPECT_EQ(items.error().one_line(), "chat no longer exists in varne.db");
  }

  // Varne keeps no context usage.
  auto context = VarneImporter::from_env().context(zav_protocol::types::Thread{});
  ASSERT_OK(context);
  EXPECT_EQ(*context, std::nullopt);
}

}  // namespace
}  // namespace zav_import::varne
