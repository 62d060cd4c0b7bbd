/*
 * Checks that a stored thread becomes the right command for reopening its session in the harness
 * it belongs to. The first table builds threads with one helper, hands each to resume_command and
 * compares both forms of the result: the raw program, arguments and environment, and a one-line
 * display string for a shell. The second table pins shell_quote, whose quoting rules are the ones
 * the display strings show.
 */
#include "zav_import/resume.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zav_import::resume {
namespace {

using zav_protocol::types::Harness;
using zav_protocol::types::SpawnSpec;
using zav_protocol::types::Thread;

// Writes the harness to both the thread and its session so the two agree. The optional fields go
// path, home, profile, so a row that needs a later one passes std::nullopt for those before it.
Thread thread_of(Harness harness, std::optional<std::string> cwd, std::string id,
                 std::optional<std::string> path = std::nullopt,
                 std::optional<std::string> home = std::nullopt,
                 std::optional<std::string> profile = std::nullopt) {
  Thread thread;
  thread.harness = harness;
  thread.cwd = std::move(cwd);
  thread.session.harness = harness;
  thread.session.session_id = std::move(id);
  thread.session.path = std::move(path);
  thread.session.home = std::move(home);
  thread.session.profile = std::move(profile);
  return thread;
}

TEST(ResumeTest, EachHarnessHasItsCommand) {
  struct Case {
    const char* name;
    Thread thread;
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string display;
  };
  // The args and env stay unquoted, while display is quoted word by word: cwd "/w/it's" appears as
  // '/w/it'\''s' after cd. For pi a session path wins over the id, and for hermes the profile
  // "default" gives the same command as no profile.
  const Case cases[] = {
      {"codex with home",
       thread_of(Harness::codex, "/work/my app", "0199", std::nullopt, "/work/codex-home"),
       "codex",
       {"resume", "0199"},
       {{"CODEX_HOME", "/work/codex-home"}},
       "cd '/work/my app' && CODEX_HOME=/work/codex-home codex resume 0199"},
      {"codex without home",
       thread_of(Harness::codex, std::nullopt, "0199"),
       "codex",
       {"resume", "0199"},
       {},
       "codex resume 0199"},
      {"pi by path",
       thread_of(Harness::pi, "/w", "abc", "/h/.pi/s 1.jsonl"),
       "pi",
       {"--session", "/h/.pi/s 1.jsonl"},
       {},
       "cd /w && pi --session '/h/.pi/s 1.jsonl'"},
      {"pi by id",
       thread_of(Harness::pi, std::nullopt, "abc"),
       "pi",
       {"--session", "abc"},
       {},
       "pi --session abc"},
      {"hermes default profile",
       thread_of(Harness::hermes, std::nullopt, "s1", std::nullopt, std::nullopt, "default"),
       "hermes",
       {"--resume", "s1"},
       {},
       "hermes --resume s1"},
      {"hermes work profile",
       thread_of(Harness::hermes, std::nullopt, "s1", std::nullopt, std::nullopt, "work"),
       "hermes",
       {"-p", "work", "--resume", "s1"},
       {},
       "hermes -p work --resume s1"},
      {"hermes no profile",
       thread_of(Harness::hermes, std::nullopt, "s1"),
       "hermes",
       {"--resume", "s1"},
       {},
       "hermes --resume s1"},
      {"claude",
       thread_of(Harness::claude, "/w/it's", "4f2c"),
       "claude",
       {"--resume", "4f2c"},
       {},
       "cd '/w/it'\\''s' && claude --resume 4f2c"},
      {"cursor",
       thread_of(Harness::cursor, std::nullopt, "c1"),
       "cursor-agent",
       {"--resume", "c1"},
       {},
       "cursor-agent --resume c1"},
      {"antigravity",
       thread_of(Harness::antigravity, std::nullopt, "g1"),
       "agy",
       {"--conversation", "g1"},
       {},
       "agy --conversation g1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto spec = resume_command(c.thread);
    // Has to stop the test on failure, since the checks below dereference spec.
    ASSERT_TRUE(spec.has_value());
    EXPECT_EQ(spec->program, c.program);
    EXPECT_EQ(spec->args, c.args);
    EXPECT_EQ(spec->env, c.env);
    // The folder is passed through unchanged, and a thread without one also gets no cd in its
    // display.
    EXPECT_EQ(spec->cwd, c.thread.cwd);
    EXPECT_EQ(spec->display, c.display);
  }
  // These harnesses have no resume command, even when the folder and session id are both known.
  EXPECT_EQ(resume_command(thread_of(Harness::gemini, "/w", "x")), std::nullopt);
  EXPECT_EQ(resume_command(thread_of(Harness::shell, "/w", "x")), std::nullopt);
}

TEST(ResumeTest, ShellQuoteKeepsPlainWordsAndQuotesTheRest) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // A single quote closes the quoted text, adds an escaped quote and opens it again. The empty
  // string needs '' or the argument would vanish from the command line, and a bare ~ would be
  // expanded by the shell.
  const Case cases[] = {
      {"aZ09-_./=:@%+,", "aZ09-_./=:@%+,"},
      {"it's", "'it'\\''s'"},
      {"two words", "'two words'"},
      {"", "''"},
      {"été", "'été'"},
      {"$HOME", "'$HOME'"},
      {"a\nb", "'a\nb'"},
      {"~", "'~'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shell_quote(c.text), c.quoted);
  }
}

}  // namespace
}  // namespace zav_import::resume
