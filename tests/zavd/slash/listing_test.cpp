/*
 * Checks which slash commands are listed for a harness and how lists reported by the harness are
 * merged with the built-in ones, kept and dropped. The fixture opens a state on a temp data
 * directory with a fake clock and a PATH that starts in a temp bin directory, so a test decides
 * whether a pi script is there to be asked. Most checks go through list_of; one test calls ask_pi
 * directly to see errors that a listing hides. The script's record of its starts tells a kept
 * answer from a fresh one, and advancing the clock ages kept answers without sleeping.
 */
#include "zavd/slash/listing.hpp"

#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "zav_store/store.hpp"
#include "zavd/app/open_state.hpp"
#include "zavd/commands/commands_cache.hpp"
#include "zavd/rpc/rpc.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zavd::slash {
namespace {

namespace fs = std::filesystem;
namespace types = zav_protocol::types;
using types::CommandRun;
using types::Harness;
using zav_core::MapEnvironment;
using zav_protocol::json::Value;
using zav_test::FakeClock;
using zav_test::run_sync;
using zav_test::TempDir;

std::vector<std::string> names(const std::vector<SlashCommand>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) {
    out.push_back(c.name);
  }
  return out;
}

// The pointer goes into the caller's list, so it holds while that list lives and is not changed;
// it is null when no entry has the name.
const SlashCommand* find(const std::vector<SlashCommand>& list, std::string_view name) {
  const auto found =
      std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.name == name; });
  return found == list.end() ? nullptr : &*found;
}

class CommandsListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(m_bin);
    fs::create_directories(m_home);
    // The temp bin directory comes first on the PATH, so a script installed there is found before
    // a system program of the same name. HOME is a separate folder, which lets a test tell a start
    // in the home folder from one in an agent's folder.
    auto opened = app::open_state(
        m_tmp.path() / "data", m_pool, m_clock,
        std::make_shared<MapEnvironment>(MapEnvironment(
            {{"PATH", m_bin.string() + ":/usr/bin:/bin"}, {"HOME", m_home.string()}})));
    ASSERT_OK(opened);
    m_state = *opened;
  }

  // Puts the script on the PATH as "pi" and its behaviour in "pi.mode" beside it. Tests rewrite
  // that file later to change the answers without installing again.
  void install_pi(const std::string& mode = "ok") {
    // The script is taken from beside this source file, so the source tree must be present when
    // the test runs.
    fs::copy_file(fs::path(__FILE__).parent_path() / "fake_pi_commands.py", m_bin / "pi",
                  fs::copy_options::overwrite_existing);
    zav_test::write_file(m_bin / "pi.mode", mode);
  }
  // Gives one entry per recorded start, oldest first, and an empty list when no start has been
  // recorded. The loop relies on a newline after each record: "a\nb\n" gives "a" and "b".
  std::vector<std::string> pi_starts() const {
    std::vector<std::string> out;
    if (!fs::exists(m_bin / "pi.starts")) {
      return out;
    }
    const std::string text = zav_test::read_file(m_bin / "pi.starts");
    size_t at = 0;
    while (at < text.size()) {
      const size_t end = text.find('\n', at);
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

  // A failed listing is recorded as a test failure and then returned as an empty list, so the
  // caller's size checks fail too instead of reading a missing value.
  std::vector<SlashCommand> list_of(Harness harness, std::optional<std::string> agent = {}) {
    zav_protocol::params::CommandsListParams params{harness, std::move(agent)};
    auto listed = run_sync(list(m_state, params, std::chrono::milliseconds(2000)));
    EXPECT_OK(listed);
    return listed.ok() ? *listed : std::vector<SlashCommand>();
  }

  // Returns the new agent's id, or an empty string after recording a failure. A missing profile is
  // stored as absent, which is a different case from a named one.
  std::string save_agent(const std::string& name, Harness harness, std::optional<std::string> cwd,
                         std::optional<std::string> profile = std::nullopt) {
    zav_protocol::params::AgentSaveParams agent;
    agent.name = name;
    agent.harness = harness;
    agent.cwd = std::move(cwd);
    agent.harness_profile = std::move(profile);
    auto save = [&](zav_core::store::Store& store) { return store.save_agent(agent); };
    auto saved = m_state->call_store(save);
    EXPECT_OK(saved);
    return saved.ok() ? saved->id : "";
  }

  // The order of these members matters: m_bin and m_home are built from m_tmp, and destruction
  // runs backwards, so the state is let go before the pool and the directory.
  TempDir m_tmp;
  fs::path m_bin = m_tmp.path() / "bin";
  fs::path m_home = m_tmp.path() / "home";
  std::shared_ptr<FakeClock> m_clock = std::make_shared<FakeClock>();
  runtime::BlockingPool m_pool{4};
  std::shared_ptr<state::AppState> m_state;
};

TEST_F(CommandsListTest, BuiltInTablesComeSortedByName) {
  const auto codex = list_of(Harness::codex);
  EXPECT_EQ(names(codex),
            (std::vector<std::string>{"compact", "copy", "diff", "goal", "init", "login", "logout",
                                      "mcp", "model", "new", "rename", "review", "status"}));
  for (const auto& c : codex) {
    EXPECT_EQ(c.source, "built-in");
  }
  EXPECT_EQ(find(codex, "goal")->run, CommandRun::native);
  EXPECT_EQ(find(codex, "review")->run, CommandRun::terminal);

  const auto claude = list_of(Harness::claude);
  ASSERT_EQ(claude.size(), 13u);
  EXPECT_EQ(claude.front().name, "add-dir");
  EXPECT_EQ(claude.back().name, "terminal-setup");
  for (const auto& c : claude) {
    EXPECT_EQ(c.run, c.name == "add-dir" ? CommandRun::native : CommandRun::terminal) << c.name;
  }

  // No pi on the path: its built-ins alone, and nothing is cached.
  const auto pi = list_of(Harness::pi);
  ASSERT_EQ(pi.size(), 19u);
  EXPECT_TRUE(std::is_sorted(pi.begin(), pi.end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; }));
  EXPECT_EQ(find(pi, "thinking")->run, CommandRun::native);
  EXPECT_EQ(find(pi, "changelog")->description, "What's new in pi");

  // These have no built-in table and nothing has been reported for them yet. The answer is an
  // empty list and not an error, since list_of also checks that the call succeeded.
  for (Harness harness :
       {Harness::gemini, Harness::cursor, Harness::antigravity, Harness::shell, Harness::hermes}) {
    EXPECT_TRUE(list_of(harness).empty());
  }

  // Over the wire: an array of records, keys sorted, absent values null.
  const auto reply = run_sync(rpc::dispatch(m_state, "commands.list", {{"harness", "codex"}}));
  ASSERT_TRUE(std::holds_alternative<Value>(reply));
  // Entry 1 is "copy" because "compact" sorts before it.
  EXPECT_EQ(
      std::get<Value>(reply)[1].dump(),
      R"({"description":"Copy the last reply","name":"copy","run":"native","source":"built-in"})");
}

TEST_F(CommandsListTest, ReportedListsFollowTheBuiltInsAndHermesGoesByProfile) {
  // Of the three reported names, "help" is also built in and loses to the built-in entry, while
  // "review" and "my-plugin:deploy" are new: 13 + 2 = 15.
  m_state->commands().put("claude",
                          {{"review", std::nullopt, CommandRun::chat, "skill"},
                           {"help", std::nullopt, CommandRun::chat, "command"},
                           {"my-plugin:deploy", std::nullopt, CommandRun::chat, "plugin"}});
  const auto claude = list_of(Harness::claude);
  ASSERT_EQ(claude.size(), 15u);
  EXPECT_EQ(find(claude, "help")->source, "built-in");
  EXPECT_EQ(find(claude, "review")->source, "skill");
  // Place 8 of 15 shows that the merged list is sorted as a whole; entries put after the 13
  // built-ins would start at place 13.
  EXPECT_EQ(names(claude)[8], "my-plugin:deploy");
  EXPECT_TRUE(fs::exists(m_tmp.path() / "data/commands.json"));

  // The key for hermes carries the profile. An agent with profile "work" reads "hermes:work"; an
  // agent without a profile, or no agent, reads "hermes:default". The two lists hold different
  // names, so a mix-up shows.
  m_state->commands().put("hermes:work", {{"compress", std::nullopt, CommandRun::chat, "hermes"}});
  m_state->commands().put("hermes:default", {{"x", std::nullopt, CommandRun::chat, "hermes"}});
  const std::string work = save_agent("w", Harness::hermes, std::nullopt, "work");
  const std::string plain = save_agent("p", Harness::hermes, std::nullopt);
  EXPECT_EQ(names(list_of(Harness::hermes, work)), std::vector<std::string>{"compress"});
  EXPECT_EQ(names(list_of(Harness::hermes, plain)), std::vector<std::string>{"x"});
  EXPECT_EQ(names(list_of(Harness::hermes)), std::vector<std::string>{"x"});
  // An agent that does not exist is no error.
  EXPECT_EQ(names(list_of(Harness::hermes, "a-missing")), std::vector<std::string>{"x"});
}

TEST_F(CommandsListTest, PiIsAskedPerFolderAndItsAnswerKept600Seconds) {
  install_pi();
  const fs::path project = m_tmp.path() / "project";
  // This folder is made, but "gone" below is not: the second agent points at a missing folder on
  // purpose.
  fs::create_directories(project);
  const std::string agent = save_agent("a", Harness::pi, project.string());
  const std::string lost = save_agent("b", Harness::pi, (m_tmp.path() / "gone").string());

  const auto first = list_of(Harness::pi, agent);
  // The three extra entries are "deploy", "fix" and "plain". The script's "model" collides with a
  // built-in and adds nothing to the count.
  ASSERT_EQ(first.size(), 19u + 3u);
  EXPECT_EQ(*find(first, "deploy"),
            (SlashCommand{"deploy", "Ship it", CommandRun::terminal, "extension"}));
  EXPECT_EQ(*find(first, "fix"), (SlashCommand{"fix", std::nullopt, CommandRun::chat, "prompt"}));
  EXPECT_EQ(*find(first, "plain"),
            (SlashCommand{"plain", std::nullopt, CommandRun::terminal, "extension"}));
  EXPECT_EQ(find(first, "model")->source, "built-in") << "the built-in wins the merge";
  // A record holds the arguments, then " @ " and the working folder, so this also proves that pi
  // was started in the agent's own folder.
  EXPECT_EQ(pi_starts(), std::vector<std::string>{"--mode rpc --no-session @ " + project.string()});

  // One second before the limit the same list must come back with no second start.
  m_clock->advance(std::chrono::seconds(599));
  EXPECT_EQ(list_of(Harness::pi, agent), first);
  EXPECT_EQ(pi_starts().size(), 1u);
  // Another folder (a missing one means home) is asked on its own.
  EXPECT_EQ(list_of(Harness::pi, lost).size(), 22u);
  EXPECT_EQ(pi_starts().back(), "--mode rpc --no-session @ " + m_home.string());

  // At 600 seconds pi is asked again; a failure gives the built-ins alone,
  // not the old list, and is not remembered.
  m_clock->advance(std::chrono::seconds(1));
  zav_test::write_file(m_bin / "pi.mode", "refuse");
  EXPECT_EQ(list_of(Harness::pi, agent).size(), 19u);
  EXPECT_EQ(list_of(Harness::pi, agent).size(), 19u);
  // Four starts: one for the project, one for home, and two for the refusals. The last two prove
  // that a failure is asked again and not kept.
  EXPECT_EQ(pi_starts().size(), 4u);
}

// Calls ask_pi without the listing around it, because a listing turns these failures into the
// plain built-ins and their text would be lost.
TEST_F(CommandsListTest, PiFailuresCarryTheirOwnText) {
  install_pi("refuse");
  auto asked = [&] {
    const zav_core::Environment& env = m_state->environment();
    // The captures live in the temporary lambda, which lasts until the whole return expression is
    // done. The coroutine may use them because run_sync finishes it within that expression.
    return run_sync([&]() -> boost::asio::awaitable<zav_core::Result<std::vector<SlashCommand>>> {
      const auto executor = co_await boost::asio::this_coro::executor;
      co_return co_await ask_pi(executor, env, m_home.string(), std::chrono::milliseconds(1500));
    }());
  };
  auto refused = asked();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().one_line(), R"(pi get_commands: "not now")");

  // Both modes must end in the same text. The limit given is 1500 ms, so 5 s leaves room for a
  // slow machine and still catches a wait that ignores the limit.
  for (const char* mode : {"silent", "exit"}) {
    zav_test::write_file(m_bin / "pi.mode", mode);
    const auto started = std::chrono::steady_clock::now();
    auto quiet = asked();
    ASSERT_FALSE(quiet.ok()) << mode;
    EXPECT_EQ(quiet.error().one_line(), "pi didn't list its commands") << mode;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << mode;
  }

  // With the script gone the search of the PATH must find nothing, so this needs a machine without
  // a pi in /usr/bin or /bin.
  fs::remove(m_bin / "pi");
  auto missing = asked();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().one_line(), "pi is not installed");
}

}  // namespace
}  // namespace zavd::slash
