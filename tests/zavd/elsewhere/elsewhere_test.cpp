/*
 * Plays another program that has a pi session open, then checks what the daemon's code makes of
 * it: holders lists the process, check_open_elsewhere refuses the thread, and close_elsewhere
 * signals the process and reports the result. The fixture's hold() starts a real process with the
 * session id on its command line and returns once that process has written its pid. A test stores
 * a thread for the same session id first, so that the functions can be asked about it by thread.
 * The registry is shared state: it keeps who drives a session and whether it was released, and the
 * tests both set and read it.
 */
#include "zavd/elsewhere/elsewhere.hpp"

#include "live/feed_fixture.hpp"
#include "zavd/live/ensure.hpp"
#include "zavd/live/live_registry.hpp"
#include "zavd/wire_error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace zavd::elsewhere {
namespace {

using zav_protocol::rpc::RpcError;

namespace types = zav_protocol::types;
using zav_protocol::live::CloseElsewhereResult;
using zav_protocol::live::SessionHolder;
using namespace std::chrono_literals;

// A pi of another program: it holds session `argv[1]`, ignores the signals
// its mode names, and writes its pid to `argv[3]`.
constexpr std::string_view k_holder = R"(#!/usr/bin/python3
import os, signal, sys, time
mode = sys.argv[2]
if mode in ("hup", "both"):
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
if mode == "both":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
with open(sys.argv[3] + ".tmp", "w") as f:
    f.write(str(os.getpid()))
os.rename(sys.argv[3] + ".tmp", sys.argv[3])
time.sleep(60)
)";

class ElsewhereTest : public zav_test::FeedTest {
 protected:
  // SIGKILL cannot be ignored, so this also ends a "both" holder, which would otherwise sleep out
  // its 60 seconds after the test.
  ~ElsewhereTest() override {
    for (uint32_t pid : m_started) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }

  // Starts a holder of `session` outside this process's tree, so the daemon
  // (this test) is not among its ancestors; its pid.
  uint32_t hold(const std::string& session, const std::string& mode) {
    const auto program = m_tmp / "bin" / "pi";
    if (!std::filesystem::exists(program)) {
      std::filesystem::create_directories(program.parent_path());
      zav_test::write_file(program, std::string(k_holder));
      ::chmod(program.c_str(), 0755);
    }
    // Each call in a test needs its own session: a pid file left by an earlier holder would end
    // the wait below at once, with the old pid.
    const auto pid_file = m_tmp / (session + ".pid");
    // The trailing & lets the shell return at once, so a zero status does not show that the holder
    // runs; only the pid file does.
    const std::string command = fmt::format("setsid '{}' {} {} '{}' >/dev/null 2>&1 &",
                                            program.string(), session, mode, pid_file.string());
    EXPECT_EQ(std::system(command.c_str()), 0);
    uint32_t pid = 0;
    EXPECT_TRUE(eventually([&] {
      if (!std::filesystem::exists(pid_file)) {
        return false;
      }
      // The script sets its signal handling first and renames the finished file into place last,
      // so a file that exists is complete and the holder already ignores what its mode names.
      pid = static_cast<uint32_t>(std::stoul(zav_test::read_file(pid_file)));
      return true;
    }));
    m_started.push_back(pid);
    return pid;
  }

  std::vector<uint32_t> m_started;
};

TEST_F(ElsewhereTest, AHolderIsListedAndRefusesEvenAForcedDrive) {
  const auto thread = store_thread("held-session-1");
  const uint32_t pid = hold("held-session-1", "plain");
  // The process really runs as python3 with the script's full path, yet the expected command
  // starts with the bare `pi` and leaves the interpreter out.
  const SessionHolder expected{
      pid, std::nullopt,
      fmt::format("pi held-session-1 plain {}", (m_tmp / "held-session-1.pid").string())};

  auto listed = run(holders(m_state, thread.id));
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed.value(), std::vector{expected});

  auto refused = run(live::check_open_elsewhere(m_state, thread, true));
  ASSERT_TRUE(refused);
  const RpcError answer = zavd::rpc::error_reply(*refused);
  EXPECT_EQ(answer.code, -32010);
  EXPECT_EQ(answer.message,
            "This pi session is open in another terminal. Close it there, or close it from here "
            "and continue.");
  const zav_protocol::json::Value data = {{"holders", {expected.to_value()}}};
  EXPECT_EQ(answer.data, data);

  // A let-go kept over a restart does not hide a harness found running.
  registry().restore_releases({{thread.id, m_clock->wall_ms()}});
  auto still = run(live::check_open_elsewhere(m_state, thread, false));
  ASSERT_TRUE(still);
  EXPECT_EQ(zavd::rpc::error_reply(*still), answer);

  // A codex thread is never refused, though its holder is still listed.
  types::Thread codex = thread;
  // Only this copy changes; the stored thread keeps its harness.
  codex.harness = types::Harness::codex;
  EXPECT_FALSE(run(live::check_open_elsewhere(m_state, codex, false)));

  // Once a driver of the daemon holds the session, nobody else is reported.
  registry().get_or_insert(thread.id, types::ImportSource::pi)->lock()->live.owner =
      types::LiveOwner::driver;
  // The holder process is still running, so the empty list comes from the owner set above.
  EXPECT_EQ(run(holders(m_state, thread.id)).value(), std::vector<SessionHolder>{});
}

TEST_F(ElsewhereTest, ClosingSendsHangUpThenTerminateAndReportsWhoRemains) {
  struct Case {
    std::string mode;
    bool closes;
  };
  // SIGHUP ends "plain"; "hup" ignores it and falls to SIGTERM; "both" ignores the two and stays,
  // giving closed 0 and one remaining.
  const Case cases[] = {{"plain", true}, {"hup", true}, {"both", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string session = "close-session-" + c.mode;
    const auto thread = store_thread(session);
    const uint32_t pid = hold(session, c.mode);
    auto outcome = run(close_elsewhere(m_state, thread.id, 20ms));
    ASSERT_TRUE(outcome.ok());
    const auto& result = outcome.value();
    EXPECT_EQ(result.closed, c.closes ? 1u : 0u);
    ASSERT_EQ(result.remaining.size(), c.closes ? 0u : 1u);
    if (!c.closes) {
      EXPECT_EQ(result.remaining[0].pid, pid);
    }
    // The session counts as released only if the close left nobody holding it.
    EXPECT_EQ(registry().released_recently(thread.id), c.closes);
  }
  // With no holder the close still succeeds, with 0 closed, but records no release.
  const auto nobody = store_thread("nobody-holds-this");
  auto outcome = run(close_elsewhere(m_state, nobody.id));
  EXPECT_EQ(outcome.value(), (CloseElsewhereResult{0, {}}));
  EXPECT_FALSE(registry().released_recently(nobody.id));
}

TEST_F(ElsewhereTest, AnUnknownThreadIsNotFound) {
  const RpcError expected{-32004, "no thread t0", std::nullopt};
  EXPECT_EQ(*failure(run(holders(m_state, "t0"))), expected);
  EXPECT_EQ(*failure(run(close_elsewhere(m_state, "t0"))), expected);
}

}  // namespace
}  // namespace zavd::elsewhere
