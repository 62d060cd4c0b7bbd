// The daemon's exit with a harness that will not stop: the real program,
// a fake pi that ignores SIGTERM and the end of its input and keeps a
// grandchild in its process group.

#include "daemon_fixture.hpp"
#include "support/process_state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace zav_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Shows that the daemon exits in bounded time and takes a harness that refuses to stop with it.
// The fake pi writes its own process id and its grandchild's to a file, then carries on after
// SIGTERM and the end of its input. The test starts it with a slash command, waits for the ids,
// signals the daemon and checks the exit code, the time taken, both processes and the files left
// behind. It runs once per signal.
constexpr std::string_view k_fake_pi = R"(#!/usr/bin/env python3
import os, signal, subprocess, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
grandchild = subprocess.Popen(["sleep", "300"])
with open(os.environ["ZAV_TEST_PIDS"], "w") as out:
    out.write(f"{os.getpid()} {grandchild.pid}\n")
for line in sys.stdin:
    pass
while True:
    time.sleep(1)
)";

class ExitTest : public DaemonTest, public ::testing::WithParamInterface<int> {
 protected:
  // The program, its environment and the session to import must all be in place before a test
  // calls start().
  ExitTest() {
    put_program("pi", k_fake_pi);
    m_extra_env["ZAV_TEST_PIDS"] = pids_file().string();
    one_pi_session();
  }

  fs::path pids_file() const { return m_tmp / "pids"; }
};

TEST_P(ExitTest, AStubbornHarnessAndItsGroupGoWithTheDaemon) {
  auto daemon = start();
  LineClient c = authenticated();
  const json imported = call(c, "import.run", {{"sources", {"pi"}}});
  ASSERT_TRUE(imported.contains("result")) << imported;
  const json list = call(c, "threads.list");
  ASSERT_EQ(list["result"]["total"], 1) << list;
  const std::string thread_id = list["result"]["items"][0]["id"];

  // A slash command is enough to start the driver, so no turn has to run.
  const json ran = call(c, "threads.command", {{"threadId", thread_id}, {"text", "/name exit"}});
  ASSERT_TRUE(ran.contains("result")) << ran << log();
  EXPECT_EQ(ran["result"]["owner"], "driver");
  pid_t harness = 0;
  pid_t grandchild = 0;
  const auto started = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < started) {
    std::ifstream in(pids_file());
    // Until the fake has written both ids the file is missing or incomplete, and the read is tried
    // again.
    if (in >> harness >> grandchild) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(grandchild, 0) << "the fake pi did not start\n" << log();

  const auto signalled = std::chrono::steady_clock::now();
  daemon->signal(GetParam());
  EXPECT_EQ(daemon->wait(10s), 0) << log();
  const auto exited = std::chrono::steady_clock::now() - signalled;
  EXPECT_GE(exited, 1800ms);  // the harness ignored its stop, so the whole grace passed
  EXPECT_LT(exited, 5s);
  // A killed process may take a moment to disappear after the daemon has gone, so both get up to
  // two seconds.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!(process_ended(harness) && process_ended(grandchild)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(process_ended(harness)) << harness;
  EXPECT_TRUE(process_ended(grandchild)) << grandchild;
  // The checks above don't end the test when they fail, so this cleanup is still reached. The
  // harness's id also names its process group, which includes the grandchild.
  if (!process_ended(harness) || !process_ended(grandchild)) {
    ::killpg(harness, SIGKILL);  // leave nothing behind for the next test
  }
  EXPECT_FALSE(fs::exists(socket_path()));
  EXPECT_FALSE(fs::exists(data_dir() / "daemon.json"));
}

INSTANTIATE_TEST_SUITE_P(Signals, ExitTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& param_info) {
                           // Gives the two runs readable names, ending in TERM and INT.
                           return param_info.param == SIGTERM ? "TERM" : "INT";
                         });

}  // namespace
}  // namespace zav_test
