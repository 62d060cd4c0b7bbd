#include "zavd/servers/harness_processes.hpp"

#include "platform/listing.hpp"
#include "zav_core/utf8.hpp"
#include "zavd/servers/stopping.hpp"

#include <climits>
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zavd::servers {
namespace {

using zav_protocol::live::SessionHolder;
using zav_protocol::types::Harness;
using zav_protocol::types::SessionRef;

TEST(HarnessProcessesTest, RecognisesHarnessPrograms) {
  const struct {
    const char* args;
    bool harness;
  } cases[] = {
      {"claude --resume 0b7c", true},
      {"/opt/homebrew/bin/pi --mode rpc", true},
      {"node /usr/local/bin/codex resume abc", true},
      {"bun /x/cursor-agent", true},
      {"Python3.12 /y/hermes chat", true},
      {"node /usr/local/lib/codex.js resume abc", false},
      {"node", false},
      {"vim claude", false},
      {"/usr/bin/zavd serve", false},
      {"Claude", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_harness_process(ProcessInfo{"x", c.args}), c.harness) << c.args;
  }
}

TEST(HarnessProcessesTest, EllipsizeShortensCommandLines) {
  EXPECT_EQ(ellipsize("node /usr/local/bin/codex resume  abc"), "codex resume abc");
  EXPECT_EQ(ellipsize("/opt/bin/claude --resume x"), "claude --resume x");
  EXPECT_EQ(ellipsize("/usr/bin/node"), "node");
  EXPECT_EQ(ellipsize("  "), "");

  const std::string long_line = "claude " + std::string(193, 'x');
  ASSERT_EQ(long_line.size(), 200u);
  const std::string short_form = ellipsize(long_line);
  EXPECT_EQ(short_form, long_line.substr(0, 119) + "\u2026");

  const std::string exactly = "pi " + std::string(117, 'y');
  EXPECT_EQ(ellipsize(exactly), exactly);
  // Characters, not bytes.
  std::string accents = "pi ";
  for (int i = 0; i < 117; ++i) {
    accents += "\u00e9";
  }
  EXPECT_EQ(ellipsize(accents), accents);
}

// A terminal application with a shell running claude on the session, which
// started a helper naming the session again; a second window with the
// session file; the daemon's own pi driver on the same session; an editor
// that mentions the id without being a harness.
class ForeignHoldersTest : public ::testing::Test {
 protected:
  static constexpr uint32_t k_daemon = 500;
  const std::string m_id = "0b7c5d1e-aaaa-bbbb-cccc-1234567890ab";
  const std::string m_path = "/Users/me/.claude/projects/-x/" + m_id + ".jsonl";

  void SetUp() override {
    add(100, 1, "/Applications/iTerm.app/Contents/MacOS/iTerm2", "iTerm2");
    add(101, 100, "/bin/zsh", "-zsh");
    add(102, 101, "/opt/bin/claude", "claude --resume " + m_id);
    add(103, 102, "/opt/bin/claude", "/opt/bin/claude --helper " + m_id);
    add(200, 1, "/usr/bin/tmux", "tmux");
    add(201, 200, "/usr/local/bin/node", "node /usr/local/bin/pi --session " + m_path);
    add(k_daemon, 1, "/usr/local/bin/zavd", "zavd serve");
    add(501, k_daemon, "/usr/local/bin/node", "node /x/pi --mode rpc --session " + m_id);
    add(600, 1, "/usr/bin/vim", "vim " + m_path);
  }

  void add(uint32_t pid, uint32_t ppid, std::string comm, std::string args) {
    m_table[pid] = ProcessInfo{std::move(comm), std::move(args), 0, 0, ppid};
  }

  SessionRef session(std::string id, std::optional<std::string> path) const {
    return SessionRef{Harness::claude, std::move(id), std::move(path), std::nullopt, std::nullopt};
  }

  ProcessTable m_table;
};

TEST_F(ForeignHoldersTest, ListsOutermostHoldersOutsideTheDaemon) {
  const auto holders = foreign_harness_processes(m_table, session(m_id, m_path), k_daemon);
  EXPECT_EQ(holders, (std::vector<SessionHolder>{
                         {102, "iTerm", "claude --resume " + m_id},
                         {201, std::nullopt, "pi --session " + m_path},
                     }));
}

TEST_F(ForeignHoldersTest, NeedlesOfEightBytesOrMoreOnly) {
  EXPECT_EQ(foreign_harness_processes(m_table, session("0b7c5d1e", std::nullopt), k_daemon).size(),
            2u);
  // Seven bytes and no file: nothing is matched at all.
  add(700, 1, "/opt/bin/claude", "claude --resume 0b7c5d1");
  EXPECT_EQ(foreign_harness_processes(m_table, session("0b7c5d1", std::nullopt), k_daemon),
            std::vector<SessionHolder>{});
  // The file alone still finds its holder.
  EXPECT_EQ(foreign_harness_processes(m_table, session("short", m_path), k_daemon),
            (std::vector<SessionHolder>{{201, std::nullopt, "pi --session " + m_path}}));
}

TEST_F(ForeignHoldersTest, HarnessDescendantsWidenTheGivenProcesses) {
  // Below the terminal: the claude and its helper that name the session.
  EXPECT_EQ(harness_descendants(m_table, {101}, m_id), (std::vector<uint32_t>{101, 102, 103}));
  // An empty text takes every harness below; the given pids come first and
  // are not repeated.
  EXPECT_EQ(harness_descendants(m_table, {200, 102, 201}, ""),
            (std::vector<uint32_t>{200, 102, 201, 103}));
  // Text that no command line holds adds nothing.
  EXPECT_EQ(harness_descendants(m_table, {100}, "no such session"), std::vector<uint32_t>{100});
}

TEST(HarnessProcessesTest, BlockingFormsFallBackWhenPsCannotRun) {
  Tools tools = system_tools();
  // As where the system's own reads cannot tell: ps is all there is.
  tools.processes = nullptr;
  tools.alive = nullptr;
  tools.ps = "/nonexistent/ps";
  EXPECT_EQ(harness_descendants({7, 8}, "", tools), (std::vector<uint32_t>{7, 8}));
  const SessionRef ref{Harness::pi, "a-long-session-id", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_TRUE(foreign_harness_processes(ref, tools).empty());
  // ps cannot tell, so the process counts as running.
  EXPECT_TRUE(is_alive(static_cast<uint32_t>(::getpid()), tools));
}

pid_t spawn_true() {
  pid_t pid = -1;
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  EXPECT_EQ(::posix_spawn(&pid, program, nullptr, nullptr, argv, environ), 0);
  return pid;
}

TEST(IsAliveTest, RunningGoneZombieAndOutOfRange) {
  EXPECT_TRUE(is_alive(static_cast<uint32_t>(::getpid())));

  const pid_t child = spawn_true();
  ASSERT_GT(child, 0);
  // Exited but not reaped: signal 0 still reaches it, ps shows "Z".
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(is_alive(static_cast<uint32_t>(child)));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(is_alive(static_cast<uint32_t>(child)));

  // 0 and ids past INT_MAX would name process groups (ours among them).
  for (const uint32_t pid : {0u, static_cast<uint32_t>(INT_MAX) + 1, 0xFFFFFFFFu}) {
    EXPECT_FALSE(is_alive(pid)) << pid;
  }
}

// ps's state of `pid` ("" when ps lists nothing).
std::string ps_state(const Tools& tools, uint32_t pid) {
  auto stat = run_listing(tools, tools.ps, {"-o", "stat=", "-p", std::to_string(pid)});
  return stat.ok() ? std::string(zav_core::utf8::trim(*stat)) : "(ps failed)";
}

TEST(IsAliveTest, TheSystemAnswersAsPsDoes) {
  if (!platform::process_alive(static_cast<uint32_t>(::getpid()))) {
    GTEST_SKIP() << "this system cannot tell without ps";
  }
  Tools ps_only = system_tools();
  ps_only.alive = nullptr;

  auto spawn = [](std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  };
  // Killed and reaped however the test ends.
  struct Children {
    ~Children() {
      for (const pid_t pid : pids) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    std::vector<pid_t> pids;
  } children;
  const pid_t running = spawn({"/bin/sh", "-c", "while :; do :; done"});
  const pid_t sleeping = spawn({"/bin/sleep", "120"});
  const pid_t stopped = spawn({"/bin/sleep", "120"});
  ::kill(stopped, SIGSTOP);
  const pid_t zombie = spawn_true();
  children.pids = {running, sleeping, stopped, zombie};
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  const pid_t gone = spawn_true();
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  // A thread's id reaches signal 0 and /proc, but ps lists processes only.
  std::promise<pid_t> thread_id;
  std::promise<void> release;
  std::thread thread([&] {
    thread_id.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    release.get_future().wait();
  });
  const pid_t tid = thread_id.get_future().get();

  const struct {
    const char* what;
    pid_t pid;
    // ps's state letter; none for a pid ps does not list.
    char state;
    bool alive;
  } cases[] = {
      {"running", running, 'R', true}, {"sleeping", sleeping, 'S', true},
      {"stopped", stopped, 'T', true}, {"zombie", zombie, 'Z', false},
      {"gone", gone, '\0', false},     {"a thread", tid, '\0', false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto pid = static_cast<uint32_t>(c.pid);
    // However slowly a loaded machine gets the process there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string state = ps_state(ps_only, pid);
    while ((c.state == '\0' ? !state.empty() : !state.starts_with(c.state)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      state = ps_state(ps_only, pid);
    }
    EXPECT_EQ(c.state == '\0' ? "" : std::string(1, c.state), state.substr(0, 1));
    EXPECT_EQ(platform::process_alive(pid), c.alive);
    EXPECT_EQ(is_alive(pid, ps_only), c.alive);
    EXPECT_EQ(is_alive(pid), c.alive);
  }

  release.set_value();
  thread.join();
}

TEST(IsAliveTest, AProcessWeMayNotSignalStillRuns) {
  // pid 1 refuses our signals unless we are root; as root, drop to nobody in
  // a child first, so that its kill answers EPERM.
  if (::geteuid() != 0) {
    errno = 0;
    ASSERT_EQ(::kill(1, 0), -1);
    ASSERT_EQ(errno, EPERM);
    EXPECT_TRUE(is_alive(1));
    return;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(3);
    }
    if (::kill(1, 0) == 0 || errno != EPERM) {
      ::_exit(4);
    }
    ::_exit(is_alive(1) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: called gone; 3: could not drop root; 4: no EPERM";
}

}  // namespace
}  // namespace zavd::servers
