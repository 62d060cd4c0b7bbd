/*
 * Checks how a slash command is run: which texts are accepted, which program is started, and when
 * the text is typed into its terminal. The first two tests call the checking and program-choosing
 * functions directly. The fixture opens a state whose PATH leads to Python scripts named codex and
 * pi, which record their arguments and folder, print a prompt and echo one line. A run answers
 * with the terminal's info while the typing may still be to come, so the tests poll the terminal's
 * recording on disk for what was typed. The waits are real time, because real processes are on the
 * other side.
 */
#include "zavd/slash/run.hpp"

#include "support/async.hpp"
#include "support/temp_dir.hpp"
#include "zav_store/store.hpp"
#include "zavd/app/open_state.hpp"
#include "zavd/rpc/rpc.hpp"
#include "zavd/wire_error.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zavd::slash {
namespace {

namespace fs = std::filesystem;
namespace types = zav_protocol::types;
using types::Harness;
using types::TerminalInfo;
using zav_core::MapEnvironment;
using zav_protocol::rpc::RpcError;
using zav_test::run_sync;
using zav_test::TempDir;
using namespace std::chrono_literals;

TEST(CommandTextTest, OneLineStartingWithSlashAndNoControls) {
  // Each pair holds the raw text and what must come out, or nothing for a refusal. Space at the
  // ends is cut first, so a final newline passes while one inside is refused. Bytes above 0x7f
  // pass, as the UTF-8 letter shows. The case with a NUL gives its length, 8, because without it
  // the string would end at the NUL and become "/model", a valid command.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  /status \n", "/status"},
      {"\t/model gpt-5\t", "/model gpt-5"},
      {"/add-dir a\tb", "/add-dir a\tb"},  // a tab inside is typed as it is
      {"/\xc3\xa9", "/\xc3\xa9"},
      {"status", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"/model\n/login", std::nullopt},
      {"/model\r/login", std::nullopt},  // Enter in a terminal
      {"/model\x1b[A", std::nullopt},
      {"/model\x03", std::nullopt},
      {std::string("/model\0x", 8), std::nullopt},
      {"/model\x7f", std::nullopt},
  };
  for (const auto& [text, checked] : cases) {
    auto got = checked_text(text);
    if (checked) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, *checked);
    } else {
      ASSERT_FALSE(got.ok()) << text;
      EXPECT_EQ(got.error().one_line(), k_not_a_command);
      EXPECT_EQ(got.error().kind(), zav_core::ErrorKind::invalid);
    }
  }
}

TEST(CommandLinesTest, SignInAndHarnessPrograms) {
  TempDir tmp;
  // HOME is the one variable here, and it is what "~" in an agent's folder is resolved against.
  const MapEnvironment env({{"HOME", tmp.path().string()}});
  // The folder has to exist: a missing one, as in the codex case below, gives a spec with no
  // working folder instead of an error.
  fs::create_directories(tmp.path() / "proj");
  const std::string home_proj = (tmp.path() / "proj").string();

  const auto claude = login_spec(Harness::claude, "~/proj", env);
  ASSERT_TRUE(claude);
  EXPECT_EQ(*claude, (SpawnSpec{"claude", {"auth", "login"}, home_proj, {}, "claude auth login"}));
  EXPECT_EQ(login_spec(Harness::codex, "/no/such/dir", env),
            (SpawnSpec{"codex", {"login"}, std::nullopt, {}, "codex login"}));
  // No spec means there is no sign-in program, and a run of "/login" then types the text into the
  // harness itself.
  EXPECT_EQ(login_spec(Harness::pi, home_proj, env), std::nullopt);

  struct Case {
    Harness harness;
    std::optional<std::string> profile;
    std::string display;
  };
  // For hermes, both "default" and an empty profile mean no "-p" argument; "work" becomes "hermes
  // -p work". The cursor and antigravity programs have names that differ from the harness.
  const Case cases[] = {
      {Harness::pi, std::nullopt, "pi"},
      {Harness::hermes, "default", "hermes"},
      {Harness::hermes, "", "hermes"},
      {Harness::hermes, "work", "hermes -p work"},
      {Harness::cursor, std::nullopt, "cursor-agent"},
      {Harness::antigravity, std::nullopt, "agy"},
      {Harness::gemini, std::nullopt, "gemini"},
  };
  for (const auto& c : cases) {
    types::Agent agent;
    agent.harness = c.harness;
    agent.harness_profile = c.profile;
    agent.cwd = home_proj;
    auto cli = harness_cli(agent, env);
    ASSERT_OK(cli);
    EXPECT_EQ(cli->display, c.display);
    EXPECT_EQ(cli->cwd, home_proj);
  }
  types::Agent shell;
  shell.harness = Harness::shell;
  // A shell agent is refused here, and the same text reaches the caller of a run, as the table of
  // refusals further down checks.
  auto refused = harness_cli(shell, env);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().one_line(), "a shell has no slash commands");
}

class CommandsRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(m_bin);
    fs::create_directories(m_project);
    // Uses the system clock, unlike a test that only ages stored data, because settling is
    // measured against the output of running programs.
    auto opened = app::open_state(
        m_tmp.path() / "data", m_pool, zav_core::system_clock(),
        std::make_shared<MapEnvironment>(MapEnvironment(
            {{"PATH", m_bin.string() + ":/usr/bin:/bin"}, {"HOME", m_tmp.path().string()}})));
    ASSERT_OK(opened);
    m_state = *opened;
    // A harness that draws a prompt (once no "<name>.hold" file is beside
    // it), then echoes the line it is given.
    for (const char* name : {"codex", "pi"}) {
      // The arguments and folder are written before the hold loop, so they can be read even while
      // no prompt is drawn. The 0.2 s pause leaves a gap in which text typed too early would show
      // ahead of "ready>". The last sleep keeps the program alive after its echo, so the terminal
      // does not end at once.
      zav_test::write_file(m_bin / name,
                           "#!/usr/bin/python3\n"
                           "import os, sys, time\n"
                           "open(sys.argv[0] + '.argv', 'w').write(' '.join(sys.argv[1:]) + ' @ ' "
                           "+ os.getcwd())\n"
                           "while os.path.exists(sys.argv[0] + '.hold'):\n"
                           "    time.sleep(0.02)\n"
                           "time.sleep(0.2)\n"
                           "print('ready>', flush=True)\n"
                           "line = sys.stdin.readline()\n"
                           "print('got[' + line.strip() + ']', flush=True)\n"
                           "time.sleep(5)\n");
      // The script is started by name through the PATH, which needs the execute bits.
      ASSERT_EQ(::chmod((m_bin / name).c_str(), 0755), 0);
    }
  }

  std::string save_agent(const std::string& name, Harness harness) {
    zav_protocol::params::AgentSaveParams agent;
    agent.name = name;
    agent.harness = harness;
    agent.cwd = m_project.string();
    auto save = [&](zav_core::store::Store& store) { return store.save_agent(agent); };
    auto saved = m_state->call_store(save);
    EXPECT_OK(saved);
    return saved.ok() ? saved->id : "";
  }

  // Runs with the fixture's waits in an 80 by 24 terminal. Leaving out the agent or the thread
  // passes it on as absent, which the refusal cases rely on.
  zav_core::Result<TerminalInfo> run_command(std::optional<std::string> agent, std::string text,
                                             std::optional<std::string> thread = {}) {
    zav_protocol::params::CommandsRunParams params{std::move(thread), std::move(agent),
                                                   std::move(text), 80, 24};
    return run_sync(run(m_state, std::move(params), m_waits));
  }

  // The log holds what the terminal showed, including any echo of typed text, and the tests look
  // for typing there.
  std::string recording(const std::string& id) const {
    return zav_test::read_file(m_tmp.path() / "data/terminals" / (id + ".log"));
  }
  // Waits up to 30 s for the recording to hold `text`.
  bool recorded(const std::string& id, const std::string& text) const {
    for (int i = 0; i < 300; ++i) {
      if (recording(id).find(text) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // m_bin and m_project are built from m_tmp, so it must stay first. The state comes after the
  // pool and is therefore let go before it.
  TempDir m_tmp;
  fs::path m_bin = m_tmp.path() / "bin";
  fs::path m_project = m_tmp.path() / "project";
  runtime::BlockingPool m_pool{4};
  std::shared_ptr<state::AppState> m_state;
  // The prompt comes when it comes: on a busy machine the typing must not go
  // first because its maximum passed.
  TypingWaits m_waits{{300ms, 500ms, 60s}, {200ms, 100ms, 2s}};
};

TEST_F(CommandsRunTest, TypesTheCommandIntoTheAgentsHarnessOnceItSettles) {
  const std::string agent = save_agent("Builder", Harness::codex);
  // The harness draws no prompt until the answer has come, and the typing
  // waits for a prompt far longer than the test does: an answer that waited
  // for the typing would not come.
  const fs::path hold = m_bin / "codex.hold";
  zav_test::write_file(hold, "");
  TypingWaits waits = m_waits;
  waits.before_text.maximum = 600s;
  boost::asio::io_context io;
  // The spaces around the text are there to be cut: the title and the echoed line below hold
  // "/model" alone.
  zav_protocol::params::CommandsRunParams params{std::nullopt, agent, "  /model  ", 80, 24};
  // The run goes on a thread of its own, so that this thread can wait for the answer with a limit
  // and look at the recording while the typing is still pending.
  auto answer = zav_test::spawn_future(io, run(m_state, std::move(params), waits));
  std::thread runner([&io] { io.run(); });
  // The typing goes on after the answer; it ends once the prompt is drawn.
  struct Release {
    const fs::path& hold;
    std::thread& runner;
    // Runs on every way out, also when an ASSERT returns early. The hold file must go before the
    // join: with it in place the script draws no prompt, the typing keeps waiting and the join
    // would wait with it. A thread destroyed without a join would end the whole process. The file
    // is normally gone by now, so the call that reports through an error code is used.
    ~Release() {
      std::error_code ignored;
      fs::remove(hold, ignored);
      runner.join();
    }
  } release{hold, runner};
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << "the answer waits for nothing";
  auto opened = answer.get();
  ASSERT_EQ(failure(opened), std::nullopt) << failure(opened)->message;
  const TerminalInfo& info = opened.value();
  // The script is still held at this point, so finding the text here would mean that it was typed
  // without a prompt.
  EXPECT_EQ(recording(info.id).find("/model"), std::string::npos) << "typed before the prompt";
  fs::remove(hold);
  EXPECT_EQ(info.title, "Builder \u00b7 /model");
  EXPECT_EQ(info.kind, types::TerminalKind::command);
  EXPECT_EQ(info.cwd, m_project.string());
  EXPECT_EQ(info.command, "codex");

  ASSERT_TRUE(recorded(info.id, "got[/model]")) << recording(info.id);
  const std::string log = recording(info.id);
  // The first "/model" in the log can be the terminal's echo of the typing, which comes before the
  // script's own "got[...]" line. Comparing positions therefore catches early typing even though
  // the script reads the line later.
  EXPECT_LT(log.find("ready>"), log.find("/model")) << "typed after the prompt was drawn";
  // Nothing stands before the " @ ", so codex was started without arguments: the command is typed
  // and not passed on the command line.
  EXPECT_EQ(zav_test::read_file(m_bin / "codex.argv"), " @ " + m_project.string());

  // The title cuts a long text; the whole text is typed.
  const std::string long_text = "/" + std::string(49, 'x');
  auto cut = run_command(agent, long_text);
  ASSERT_EQ(failure(cut), std::nullopt);
  // The text is 50 characters long. The title keeps the slash and 38 more and ends in an ellipsis,
  // 40 characters in all.
  EXPECT_EQ(cut.value().title, "Builder \u00b7 /" + std::string(38, 'x') + "\u2026");
  EXPECT_TRUE(recorded(cut.value().id, "got[" + long_text + "]"));
}

TEST_F(CommandsRunTest, LoginOpensTheSignInProgramWhereThereIsOne) {
  const std::string codex = save_agent("C", Harness::codex);
  // The words after "/login" do not matter: the sign-in program is still chosen, and "now" appears
  // neither in its arguments nor in the title.
  auto signin = run_command(codex, "/login now");
  ASSERT_EQ(failure(signin), std::nullopt);
  const TerminalInfo& info = signin.value();
  EXPECT_EQ(info.title, "codex login sign-in");
  EXPECT_EQ(info.command, "codex login");
  ASSERT_TRUE(recorded(info.id, "ready>"));
  // Proving that nothing is typed needs a real pause. The prompt is already drawn, and 1.5 s is
  // well past the 300 ms and 500 ms waits before typing, so text on its way would be in the log by
  // now.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(recording(info.id).find("/login"), std::string::npos) << "nothing is typed";
  EXPECT_EQ(zav_test::read_file(m_bin / "codex.argv"), "login @ " + m_project.string());

  // pi has no sign-in program: its own interface gets "/login" typed.
  const std::string pi = save_agent("P", Harness::pi);
  auto typed = run_command(pi, "/login");
  ASSERT_EQ(failure(typed), std::nullopt);
  EXPECT_EQ(typed.value().title, "P \u00b7 /login");
  EXPECT_TRUE(recorded(typed.value().id, "got[/login]"));
}

TEST_F(CommandsRunTest, RefusalsAndTheirCodes) {
  const std::string shell = save_agent("S", Harness::shell);
  const std::string codex = save_agent("C", Harness::codex);
  struct Case {
    std::optional<std::string> agent;
    std::string text;
    std::optional<std::string> thread;
    int32_t code;
    std::string message;
  };
  // Bad input gives -32602, the JSON-RPC code for invalid params, and an unknown agent or thread
  // gives -32004. The last case names both an agent that exists and a thread that does not; the
  // refusal is about the thread, so a thread goes before an agent.
  const Case cases[] = {
      {codex, "/model\r/login", std::nullopt, -32602, std::string(k_not_a_command)},
      {codex, "status", std::nullopt, -32602, std::string(k_not_a_command)},
      {std::nullopt, "/model", std::nullopt, -32602, "commands.run needs a threadId or an agentId"},
      // A missing target of /login falls through to the agent path.
      {"a-none", "/login", std::nullopt, -32004, "no agent a-none"},
      {shell, "/help", std::nullopt, -32602, "a shell has no slash commands"},
      // A thread's command goes through takeover, which refuses an unknown thread.
      {codex, "/model", "t-1", -32004, "no thread t-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto outcome = run_command(c.agent, c.text, c.thread);
    const auto failed = failure(outcome);
    ASSERT_NE(failed, std::nullopt);
    EXPECT_EQ(failed->code, c.code);
    EXPECT_EQ(failed->message, c.message);
  }
  // All the refusals above must come before a terminal is opened, or one would be left running.
  EXPECT_TRUE(m_state->terminals().list().empty());

  // Over the wire, the params are read first.
  const auto reply = run_sync(rpc::dispatch(m_state, "commands.run", {{"text", "/x"}}));
  ASSERT_TRUE(std::holds_alternative<RpcError>(reply));
  // The call has no agent or thread either, yet the missing field is what is reported: reading the
  // params comes before the checks that a run makes itself.
  EXPECT_EQ(std::get<RpcError>(reply).message, "missing field `cols`");
}

TEST_F(CommandsRunTest, ASilentTerminalIsTypedIntoAtTheMaximumAndAnExitedOneNever) {
  // This program turns the echo off and then waits for a line without printing, so there is never
  // output to settle on.
  const auto quiet =
      m_state->terminals().spawn({"quiet",
                                  SpawnSpec{"/bin/sh",
                                            {"-c", "stty -echo; read l; echo \"got[$l]\"; sleep 5"},
                                            std::nullopt,
                                            {},
                                            "sh"},
                                  std::nullopt, 80, 24, types::TerminalKind::command});
  ASSERT_EQ(failure(quiet), std::nullopt);
  const std::string id = quiet.value().id;
  const auto started = std::chrono::steady_clock::now();
  // With no output the wait still ends in true, meaning that typing may go ahead, but not before
  // the maximum of 700 ms. The check below holds it to that lower bound.
  EXPECT_TRUE(run_sync(
      wait_settled(m_state->terminals(), m_state->clock(), id, Settle{100ms, 100ms, 700ms})));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 700ms);

  const auto gone = m_state->terminals().spawn(
      {"gone", SpawnSpec{"/bin/sh", {"-c", "exit 0"}, std::nullopt, {}, "sh"}, std::nullopt, 80, 24,
       types::TerminalKind::command});
  ASSERT_EQ(failure(gone), std::nullopt);
  // A terminal whose program has ended gives false, and so does an unknown id, so the caller does
  // not type into either.
  EXPECT_FALSE(run_sync(wait_settled(m_state->terminals(), m_state->clock(), gone.value().id,
                                     Settle{100ms, 100ms, 10s})));
  EXPECT_FALSE(run_sync(wait_settled(m_state->terminals(), m_state->clock(), "no-such", Settle{})));
}

}  // namespace
}  // namespace zavd::slash
