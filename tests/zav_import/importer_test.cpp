/*
 * Checks what importers have in common: the scan context that collects results, the interface's
 * default methods, the registry that maps a source to its importer, and the path helpers. Much of
 * the code is tables of cases run through one loop, with a trace or label naming the row that
 * failed. The path tests first set or clear environment variables and only then ask an importer
 * for its folders, since the answers depend on them. Path lists are compared in order, so their
 * order is part of what is tested.
 */
#include "zav_import/importer.hpp"

#include "support/temp_dir.hpp"
#include "zav_import/claude.hpp"
#include "zav_import/codex.hpp"
#include "zav_import/pi.hpp"
#include "zav_import/util.hpp"
#include "zav_import/varne.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zav_import {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using zav_test::ScopedEnv;
using zav_test::TempDir;
using zav_test::write_file;

// ---- Scan context ----

TEST(ScanCtxTest, UnchangedOnlyForAnEqualStoredFingerprint) {
  struct Case {
    const char* name;
    Fingerprints known;
    std::string key;
    std::string fingerprint;
    bool unchanged;
  };
  // Just the last row matches. The row with "12" against "1" rules out a prefix comparison, and
  // the row with a stored key but no fingerprint shows that knowing the key is not enough to skip
  // a thread.
  const Case cases[] = {
      {"nothing stored", {}, "codex:a", "1", false},
      {"key not stored", {{"codex:b", "1"}}, "codex:a", "1", false},
      {"stored without fingerprint", {{"codex:a", ""}}, "codex:a", "1", false},
      {"different fingerprint", {{"codex:a", "1"}}, "codex:a", "2", false},
      {"prefix is not equal", {{"codex:a", "12"}}, "codex:a", "1", false},
      {"equal fingerprint", {{"codex:a", "1"}}, "codex:a", "1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScanCtx ctx(c.known);
    EXPECT_EQ(ctx.is_unchanged(c.key, c.fingerprint), c.unchanged);
    // The query has a side effect: a match counts the thread as seen and unchanged at once,
    // because the scan can then pass over it without handing it to thread(). A miss counts nothing
    // and leaves that to thread(); counting in both places would give two for one changed thread.
    EXPECT_EQ(ctx.stats.threads_seen, c.unchanged ? 1u : 0u);
    EXPECT_EQ(ctx.stats.threads_unchanged, c.unchanged ? 1u : 0u);
    EXPECT_TRUE(ctx.threads.empty());
  }
}

TEST(ScanCtxTest, CountsRecordsAndKeepsTheFirstTwentyWarnings) {
  ScanCtx ctx;
  ImportedThread thread;
  thread.import_key = "pi:1";
  ctx.thread(thread);
  thread.import_key = "pi:2";
  ctx.thread(thread);
  ImportedAgent agent;
  agent.import_key = "pi:default";
  ctx.agent(agent);
  ctx.stats.skipped += 1;
  // Numbers 0 to 24 are sent. The cap keeps the earliest ones, so number 19 is the last to survive
  // and the final five are dropped.
  for (int i = 0; i < 25; ++i) {
    ctx.warn("warning " + std::to_string(i));
  }

  EXPECT_EQ(ctx.stats.threads_seen, 2u);
  EXPECT_EQ(ctx.stats.agents_seen, 1u);
  EXPECT_EQ(ctx.stats.threads_unchanged, 0u);
  ASSERT_EQ(ctx.threads.size(), 2u);
  EXPECT_EQ(ctx.threads[1].import_key, "pi:2");
  ASSERT_EQ(ctx.stats.warnings.size(), k_max_warnings);
  EXPECT_EQ(ctx.stats.warnings.front(), "warning 0");
  EXPECT_EQ(ctx.stats.warnings.back(), "warning 19");
}

TEST(ScanCtxTest, ProgressGoesToTheLatestCallbackOnly) {
  ScanCtx quiet;
  quiet.report_progress("nobody listens");  // no callback: nothing happens

  std::vector<std::string> first;
  std::vector<std::string> second;
  // Setting a callback replaces the one before it, so the text reaches the second list once and
  // the first list not at all.
  ScanCtx ctx = ScanCtx()
                    .on_progress([&](std::string_view text) { first.emplace_back(text); })
                    .on_progress([&](std::string_view text) { second.emplace_back(text); });
  ctx.report_progress("codex home /x");
  EXPECT_TRUE(first.empty());
  EXPECT_THAT(second, ElementsAre("codex home /x"));
}

// ---- The interface's defaults ----

class FixedPaths final : public Importer {
 public:
  // A bare importer whose path list the test chooses. It does not override present() or context(),
  // so calls to those reach the interface's own versions.
  explicit FixedPaths(std::vector<fs::path> paths) : m_paths(std::move(paths)) {}
  ImportSource kind() const override { return ImportSource::pi; }
  std::vector<fs::path> paths() const override { return m_paths; }
  zav_core::Status scan(ScanCtx&) const override { return zav_core::ok(); }
  zav_core::Result<std::vector<zav_protocol::live::TranscriptItem>> transcript(
      const zav_protocol::types::Thread&) const override {
    return std::vector<zav_protocol::live::TranscriptItem>();
  }

 private:
  std::vector<fs::path> m_paths;
};

TEST(ImporterTest, PresentWhenAnyPathExistsFollowingLinks) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  fs::create_directory(tmp / "dir");
  fs::create_symlink(tmp / "dir", tmp / "link");
  // The link itself exists but its target was not created, so a check that looked at the link
  // rather than through it would report the importer as present.
  fs::create_symlink(tmp / "gone", tmp / "dangling");

  EXPECT_FALSE(FixedPaths({}).present());
  EXPECT_FALSE(FixedPaths({tmp / "missing", tmp / "dangling"}).present());
  EXPECT_TRUE(FixedPaths({tmp / "missing", tmp / "file"}).present());
  EXPECT_TRUE(FixedPaths({tmp / "dir"}).present());
  EXPECT_TRUE(FixedPaths({tmp / "link"}).present());

  // The default is success with no usage, not an error: a source without usage figures must not
  // look like a failed read.
  auto context = FixedPaths({}).context(zav_protocol::types::Thread{});
  ASSERT_OK(context);
  EXPECT_EQ(*context, std::nullopt);
}

// ---- The registry ----

TEST(RegistryTest, ListsSixImportersInOrderAndFindsEachKind) {
  std::vector<ImportSource> kinds;
  for (const auto& importer : all()) {
    kinds.push_back(importer->kind());
  }
  EXPECT_EQ(kinds, (std::vector<ImportSource>{ImportSource::pi, ImportSource::hermes,
                                              ImportSource::claude, ImportSource::codex,
                                              ImportSource::antigravity, ImportSource::varne}));
  for (const ImportSource kind : ImportSource::all) {
    EXPECT_EQ(by_kind(kind)->kind(), kind) << kind;
  }
}

// A cached transcript is read again when one of these changes: a database's
// log counts, and a file-per-session source names only its file.
TEST(RegistryTest, EachImporterNamesTheFilesItsTranscriptIsReadFrom) {
  struct Case {
    ImportSource source;
    std::optional<std::string> session;
    std::string import_path;
    std::vector<fs::path> files;
  };
  // Codex has three shapes. Imported from its session file, a thread depends on that file alone;
  // imported from the database, on the session file, the write-ahead log and the database; with no
  // session path, on the last two. SQLite can hold committed changes in the -wal file while the
  // main file stays the same, so watching the main file alone would miss them. Varne's session
  // path equals its database path, and the database is still listed just once.
  const std::vector<Case> cases = {
      {ImportSource::pi, "/s.jsonl", "/s.jsonl", {"/s.jsonl"}},
      {ImportSource::claude, "/s.jsonl", "/s.jsonl", {"/s.jsonl"}},
      {ImportSource::antigravity, "/c.pb", "/c.pb", {"/c.pb"}},
      {ImportSource::codex, "/r.jsonl", "/r.jsonl", {"/r.jsonl"}},
      {ImportSource::codex,
       "/r.jsonl",
       "/state_5.sqlite",
       {"/r.jsonl", "/state_5.sqlite-wal", "/state_5.sqlite"}},
      {ImportSource::codex,
       std::nullopt,
       "/state_5.sqlite",
       {"/state_5.sqlite-wal", "/state_5.sqlite"}},
      {ImportSource::hermes, std::nullopt, "/state.db", {"/state.db-wal", "/state.db"}},
      {ImportSource::varne, "/varne.db", "/varne.db", {"/varne.db-wal", "/varne.db"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " " << c.import_path);
    zav_protocol::types::Thread thread;
    thread.session.path = c.session;
    thread.imported_from = zav_protocol::types::ImportRef{c.source, "key", c.import_path};
    EXPECT_EQ(by_kind(c.source)->data_files(thread), c.files);
  }
}

// ---- Where each importer looks ----

// Paths written with a leading "HOME/" stand for the test's home folder.
struct PathCase {
  const char* name;
  // A variable that is missing here, or present without a value, is cleared for the row; an empty
  // string is set as such, which is a different case.
  std::map<std::string, std::optional<std::string>> env;
  ImportSource kind;
  std::vector<std::string> paths;
  // settings.json for pi's agent folder, when the case needs one.
  std::optional<std::string> pi_settings = std::nullopt;
};

TEST(ImporterPathsTest, FollowTheHomeFolderAndEachHarnessesOverrides) {
  const std::string varne_codex = "HOME/" + std::string(codex::k_varne_codex_home);
  const std::string varne_db = "HOME/" + std::string(varne::k_app_folder) + "/varne.db";
  // An empty variable counts as unset in the codex, claude and pi rows. Claude and pi expand a
  // leading "~/", codex takes the text as it is. CODEX_HOME replaces the first codex home only;
  // Varne's stays second. For pi's sessions the variable comes first, then sessionDir from the
  // settings, then the agent folder's sessions; an empty, non-string or unparseable setting falls
  // through to the last. Moving the session folder does not move settings.json. A claude value
  // that is not UTF-8 is ignored.
  const PathCase cases[] = {
      {"codex default", {}, ImportSource::codex, {"HOME/.codex", varne_codex}},
      {"codex override",
       {{"CODEX_HOME", "/opt/cx"}},
       ImportSource::codex,
       {"/opt/cx", varne_codex}},
      {"codex override is not expanded",
       {{"CODEX_HOME", "~/cx"}},
       ImportSource::codex,
       {"~/cx", varne_codex}},
      {"codex empty override",
       {{"CODEX_HOME", ""}},
       ImportSource::codex,
       {"HOME/.codex", varne_codex}},
      {"claude default",
       {},
       ImportSource::claude,
       {"HOME/.claude/projects", "HOME/.claude/agents"}},
      {"claude override",
       {{"CLAUDE_CONFIG_DIR", "/etc/cl"}},
       ImportSource::claude,
       {"/etc/cl/projects", "/etc/cl/agents"}},
      {"claude override in home",
       {{"CLAUDE_CONFIG_DIR", "~/cl"}},
       ImportSource::claude,
       {"HOME/cl/projects", "HOME/cl/agents"}},
      {"claude empty override",
       {{"CLAUDE_CONFIG_DIR", ""}},
       ImportSource::claude,
       {"HOME/.claude/projects", "HOME/.claude/agents"}},
      {"claude override not UTF-8",
       {{"CLAUDE_CONFIG_DIR", "/x\xff"}},
       ImportSource::claude,
       {"HOME/.claude/projects", "HOME/.claude/agents"}},
      {"pi default",
       {},
       ImportSource::pi,
       {"HOME/.pi/agent/sessions", "HOME/.pi/agent/settings.json"}},
      {"pi agent folder",
       {{"PI_CODING_AGENT_DIR", "~/pa"}},
       ImportSource::pi,
       {"HOME/pa/sessions", "HOME/pa/settings.json"}},
      {"pi session folder",
       {{"PI_CODING_AGENT_SESSION_DIR", "/var/ps"}},
       ImportSource::pi,
       {"/var/ps", "HOME/.pi/agent/settings.json"}},
      {"pi session folder from settings",
       {},
       ImportSource::pi,
       {"HOME/from-settings", "HOME/.pi/agent/settings.json"},
       R"({"sessionDir": "~/from-settings"})"},
      {"pi variable beats settings",
       {{"PI_CODING_AGENT_SESSION_DIR", "/var/ps"}},
       ImportSource::pi,
       {"/var/ps", "HOME/.pi/agent/settings.json"},
       R"({"sessionDir": "~/from-settings"})"},
      {"pi empty variable lets settings apply",
       {{"PI_CODING_AGENT_SESSION_DIR", ""}},
       ImportSource::pi,
       {"HOME/from-settings", "HOME/.pi/agent/settings.json"},
       R"({"sessionDir": "~/from-settings"})"},
      {"pi empty sessionDir",
       {},
       ImportSource::pi,
       {"HOME/.pi/agent/sessions", "HOME/.pi/agent/settings.json"},
       R"({"sessionDir": ""})"},
      {"pi sessionDir not a string",
       {},
       ImportSource::pi,
       {"HOME/.pi/agent/sessions", "HOME/.pi/agent/settings.json"},
       R"({"sessionDir": 7})"},
      {"pi settings not JSON",
       {},
       ImportSource::pi,
       {"HOME/.pi/agent/sessions", "HOME/.pi/agent/settings.json"},
       R"({"sessionDir": )"},
      {"hermes ignores HERMES_HOME",
       {{"HERMES_HOME", "/elsewhere"}},
       ImportSource::hermes,
       {"HOME/.hermes", "HOME/.hermes/profiles"}},
      {"antigravity", {}, ImportSource::antigravity, {"HOME/.gemini/antigravity-cli"}},
      {"varne", {{"CLAUDE_CONFIG_DIR", "/c"}}, ImportSource::varne, {varne_db}},
  };

  // The variables used in the rows are listed here, so a value from the shell that runs the tests
  // is cleared too. A new variable in a row must be added, or the row's value is silently not
  // applied.
  const char* variables[] = {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "PI_CODING_AGENT_DIR",
                             "PI_CODING_AGENT_SESSION_DIR", "HERMES_HOME"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    ScopedEnv home_env("HOME", home.path().c_str());
    // Held in a vector so that the overrides last until the row ends; a plain local in the inner
    // loop would be gone before paths() runs.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* name : variables) {
      const auto it = c.env.find(name);
      env.push_back(std::make_unique<ScopedEnv>(
          name, it != c.env.end() && it->second ? it->second->c_str() : nullptr));
    }
    // Written to the default agent folder, so a row that uses settings must not move that folder
    // with PI_CODING_AGENT_DIR.
    if (c.pi_settings) {
      fs::create_directories(home / ".pi/agent");
      write_file(home / ".pi/agent/settings.json", *c.pi_settings);
    }
    std::vector<std::string> expected;
    for (const auto& path : c.paths) {
      // The five characters of "HOME/" go, slash included: "HOME/.codex" becomes ".codex" under
      // the temporary home. With the slash left on, the right side would be absolute and the path
      // operator would drop the home.
      expected.push_back(path.starts_with("HOME/") ? (home.path() / path.substr(5)).string()
                                                   : path);
    }
    std::vector<std::string> actual;
    for (const auto& path : by_kind(c.kind)->paths()) {
      actual.push_back(path.string());
    }
    EXPECT_EQ(actual, expected);
  }
}

TEST(ImporterPathsTest, CodexKeepsOneHomeWhenTheOverrideIsVarnesOwn) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().c_str());
  const fs::path varne_home = home.path() / codex::k_varne_codex_home;
  {
    // The trailing slash makes the text differ from Varne's own home while the folder is the same.
    // A comparison as text would list the home twice, and its sessions would be read twice.
    ScopedEnv codex_env("CODEX_HOME", (varne_home.string() + "/").c_str());
    const auto importer = codex::CodexImporter::from_env();
    ASSERT_EQ(importer.homes().size(), 1u);
    // The single home is the one from the override, so it carries no session home, unlike Varne's
    // own entry further down.
    EXPECT_EQ(importer.homes()[0].session_home, std::nullopt);
  }
  ScopedEnv codex_env("CODEX_HOME", nullptr);
  const auto importer = codex::CodexImporter::from_env();
  EXPECT_EQ(importer.homes(), (std::vector<codex::CodexHome>{{home.path() / ".codex", std::nullopt},
                                                             {varne_home, varne_home.string()}}));
  EXPECT_EQ(importer.config(), home.path() / ".codex/config.toml");
}

// Varne passes over chats whose claude or codex session file is on disk; it
// must look where those importers look, or one conversation comes in twice.
TEST(ImporterPathsTest, VarneFindsClaudeAndCodexWhereTheirImportersDo) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().c_str());
  const fs::path app = home.path() / varne::k_app_folder;
  const std::optional<std::string> values[] = {std::nullopt, "", "~", "~/x", "/abs", "rel"};
  for (const auto& claude_value : values) {
    for (const auto& codex_value : values) {
      SCOPED_TRACE(fmt::format("CLAUDE_CONFIG_DIR={} CODEX_HOME={}", claude_value.value_or("-"),
                               codex_value.value_or("-")));
      ScopedEnv claude_env("CLAUDE_CONFIG_DIR", claude_value ? claude_value->c_str() : nullptr);
      ScopedEnv codex_env("CODEX_HOME", codex_value ? codex_value->c_str() : nullptr);
      const auto folders = varne::VarneImporter::from_env().folders();
      EXPECT_EQ(folders.app, app);
      // The expected folder is asked of the claude importer instead of being written out, so a
      // rule changed on one side only fails here.
      EXPECT_EQ(folders.claude_projects, claude::ClaudeImporter().paths().front());
      ASSERT_EQ(folders.codex_homes.size(), 2u);
      EXPECT_EQ(folders.codex_homes[0], codex::CodexImporter::from_env().homes().front().path);
      EXPECT_EQ(folders.codex_homes[1], app / "cli-engines/codex-home");
    }
  }
  // The rules themselves: claude expands "~" and ignores an empty value,
  // codex ignores an empty value and expands nothing.
  ScopedEnv claude_env("CLAUDE_CONFIG_DIR", "~/cl");
  // The loop compares two sides that could both be wrong in the same way, so one pair is spelled
  // out in full.
  ScopedEnv codex_env("CODEX_HOME", "~/cx");
  EXPECT_EQ(varne::VarneImporter::from_env().folders(),
            (varne::VarneFolders{
                app, home.path() / "cl/projects", {"~/cx", app / "cli-engines/codex-home"}}));
}

// The daemon hands its importers an environment; what the process itself
// holds must not leak in.
TEST(ImporterPathsTest, ImportersReadTheEnvironmentTheyAreGiven) {
  ScopedEnv home_env("HOME", "/process-home");
  ScopedEnv codex_env("CODEX_HOME", "/process-codex");
  ScopedEnv claude_env("CLAUDE_CONFIG_DIR", "/process-claude");
  ScopedEnv pi_env("PI_CODING_AGENT_DIR", "/process-pi");
  // The map has no PI_CODING_AGENT_DIR although the process does, so pi must fall back to the
  // folder under "/m" and not to the process's value.
  const auto given = std::make_shared<const zav_core::MapEnvironment>(zav_core::MapEnvironment{
      {"HOME", "/m"}, {"CODEX_HOME", "/m/cx"}, {"CLAUDE_CONFIG_DIR", "~/cl"}});
  const std::pair<ImportSource, std::vector<fs::path>> cases[] = {
      {ImportSource::codex, {"/m/cx", "/m" / fs::path(codex::k_varne_codex_home)}},
      {ImportSource::claude, {"/m/cl/projects", "/m/cl/agents"}},
      {ImportSource::pi, {"/m/.pi/agent/sessions", "/m/.pi/agent/settings.json"}},
      {ImportSource::hermes, {"/m/.hermes", "/m/.hermes/profiles"}},
      {ImportSource::antigravity, {"/m/.gemini/antigravity-cli"}},
  };
  for (const auto& [kind, paths] : cases) {
    EXPECT_EQ(by_kind(kind, given)->paths(), paths) << kind;
  }
  const auto folders = varne::VarneImporter::from_env(given).folders();
  EXPECT_EQ(folders.claude_projects, "/m/cl/projects");
  EXPECT_EQ(folders.codex_homes.front(), "/m/cx");
}

// ---- Path helpers ----

TEST(UtilTest, ExpandHomeOnlyForTildeAloneOrTildeSlash) {
  ScopedEnv home_env("HOME", "/home/o");
  // A tilde counts only when alone or before a slash. "~x", which a shell would read as the home
  // of user x, stays as it is, and so does a tilde further inside. "~/" keeps its final slash,
  // which path comparison tells apart from no slash.
  const std::pair<const char*, const char*> cases[] = {
      {"~", "/home/o"}, {"~/x/y", "/home/o/x/y"}, {"~/", "/home/o/"},       {"~x", "~x"},
      {"~x/y", "~x/y"}, {"/abs/~/p", "/abs/~/p"}, {"rel/path", "rel/path"}, {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(util::expand_home(text), fs::path(expected)) << text;
  }
}

TEST(UtilTest, SamePathComparesComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Trailing slashes, doubled slashes and an inner "." do not matter. A leading "./" does, and
  // ".." is not resolved: if a were a symlink, "/a/../b" could lead somewhere other than "/b".
  // "/a/b" against "/a/bc" shows that whole components are compared, not prefixes.
  const Case cases[] = {
      {"/a/b", "/a/b", true},   {"/a/b/", "/a/b", true},  {"/a//b", "/a/b", true},
      {"/a/./b", "/a/b", true}, {"./a", "./a", true},     {"./a", "a", false},
      {"/a/b", "a/b", false},   {"/a/../b", "/b", false}, {"/a/b", "/a/bc", false},
      {"/", "//", true},        {"", ".", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace zav_import
