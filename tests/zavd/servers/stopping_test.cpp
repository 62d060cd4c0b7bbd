#include "zavd/servers/stopping.hpp"

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zavd::servers {
namespace {

using namespace std::chrono_literals;

// The server is pid 10; each case gives the command lines above it, nearest
// first, as pids 11, 12, …
TEST(WatcherParentsTest, WalksWrappersAndShells) {
  const struct {
    std::vector<const char*> chain;
    std::vector<uint32_t> watchers;
  } cases[] = {
      // vite under npm run dev in a terminal: the sh -c between is passed
      // over, the login shell ends the walk.
      {{"sh -c vite", "npm run dev", "-zsh", "npm start"}, {12}},
      {{"nodemon server.js"}, {11}},
      {{"node /x/node_modules/.bin/nodemon"}, {11}},
      {{"/bin/bash -c x", "/usr/bin/zsh -c y", "npx turbo dev"}, {13}},
      {{"bash -lc x", "npm run dev"}, {}},
      // bun is a runtime: its program word is "run", no watcher.
      {{"bun run dev", "npm run dev"}, {}},
      {{"bun --watch server.ts"}, {11}},
      {{"node /x/bun run"}, {11}},
      {{"node /x/bun build", "npm run dev"}, {}},
      {{"cargo watch -x run"}, {11}},
      {{"cargo run", "cargo watch -x run"}, {}},
      {{"cargo run --watch"}, {}},
      {{"tsx watch src/index.ts", "tsx src/index.ts"}, {11}},
      {{"next dev", "next build"}, {11}},
      {{"deno run --watch main.ts"}, {11}},
      {{"python3 manage.py runserver --watch"}, {11}},
      {{"/usr/bin/watchexec -r -- cargo run", "pnpm dev", "yarn dev", "concurrently a b",
        "npm run all"},
       {11, 12, 13, 14}},
      {{"", "npm run dev"}, {}},
      {{"npx vite", "login"}, {11}},
  };
  for (const auto& c : cases) {
    ProcessTable table;
    table[10] = ProcessInfo{"server", "server", 0, 0, 11};
    for (size_t i = 0; i < c.chain.size(); ++i) {
      const auto pid = static_cast<uint32_t>(11 + i);
      table[pid] = ProcessInfo{"x", c.chain[i], 0, 0, pid + 1};
    }
    std::string described;
    for (const char* line : c.chain) {
      described += std::string(" < ") + line;
    }
    EXPECT_EQ(watcher_parents(10, table), c.watchers) << described;
  }
  // A parent missing from the table ends the walk.
  ProcessTable table{{10, ProcessInfo{"s", "s", 0, 0, 11}}};
  EXPECT_EQ(watcher_parents(10, table), std::vector<uint32_t>{});
}

class StopProcessTest : public ::testing::Test {
 protected:
  // Runs `handlers` (Python that sets signal handlers), then waits for
  // ever; returned once the handlers are set, however slowly a loaded
  // machine starts Python.
  std::unique_ptr<zav_test::ChildProcess> python(const std::string& handlers) {
    const std::filesystem::path ready = m_dir / "ready";
    std::filesystem::remove(ready);
    const std::string script = "import signal, sys, time\n" + handlers + "open('" + ready.string() +
                               "', 'w').close()\nwhile True: time.sleep(1)\n";
    auto child = std::make_unique<zav_test::ChildProcess>(
        "/usr/bin/python3", std::vector<std::string>{"-c", script},
        std::map<std::string, std::optional<std::string>>{}, (m_dir / "err").string());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(std::filesystem::exists(ready)) << "the child never set its handlers";
    return child;
  }

  zav_test::TempDir m_dir;
};

// It polls until the process is gone and returns at the first answer that
// says so, rather than waiting out its 3 s: told by the liveness answers it
// got, not by the time it took, which a loaded machine stretches.
TEST_F(StopProcessTest, WaitsForAProcessThatTakesItsTime) {
  auto slow = python("signal.signal(signal.SIGTERM, lambda *a: (time.sleep(1.2), sys.exit(0)))\n");
  Tools tools = system_tools();
  ASSERT_TRUE(tools.alive) << "no stand-in for ps to watch here";
  std::vector<std::optional<bool>> answers;
  tools.alive = [&answers, inner = tools.alive](uint32_t pid) {
    answers.push_back(inner(pid));
    return answers.back();
  };
  const auto start = std::chrono::steady_clock::now();
  // The test process is the parent and reaps nothing meanwhile: the exited
  // child is a zombie, which counts as stopped.
  EXPECT_TRUE(stop_process(static_cast<uint32_t>(slow->pid()), Force::no, tools));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1200ms);
  ASSERT_GE(answers.size(), 2U);
  EXPECT_EQ(answers.back(), std::optional<bool>(false));
  EXPECT_EQ(std::count(answers.begin(), answers.end(), std::optional<bool>(false)), 1);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), std::nullopt), 0);
}

TEST_F(StopProcessTest, SigtermIgnoredNeedsForce) {
  auto stubborn = python("signal.signal(signal.SIGTERM, signal.SIG_IGN)\n");
  const auto pid = static_cast<uint32_t>(stubborn->pid());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(stop_process(pid, Force::no));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(is_alive(pid));
  EXPECT_TRUE(stop_process(pid, Force::yes));
  EXPECT_EQ(stubborn->wait(2s), 128 + SIGKILL);
}

}  // namespace
}  // namespace zavd::servers
