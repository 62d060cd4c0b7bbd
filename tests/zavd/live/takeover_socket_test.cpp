// threads.takeover and threads.release over the daemon's socket, on a pi
// thread imported from the real pi home fixture, with a fake `pi` on the
// daemon's PATH that prints its arguments and exits when it reads "exit".

#include "daemon_fixture.hpp"
#include "support/harness_fixture.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace zav_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class TakeoverSocketTest : public DaemonTest {
 protected:
  void SetUp() override {
    fs::create_directories(ZAVD_SCRATCH);
    // In the build tree: project roots treat the temporary folders apart.
    ScopedEnv tmp("TMPDIR", ZAVD_SCRATCH);
    m_fixture = std::make_unique<TempDir>();
    const std::string why = relocate_harness_home(ZAV_HARNESS_HOMES, fx());
    if (!why.empty()) {
      SKIP_OR_FAIL_WITHOUT_FIXTURES(why);
    }
    const auto bin = m_tmp / "bin";
    fs::create_directories(bin);
    write_file(bin / "pi",
               "#!/bin/sh\n"
               "echo \"fake pi $*\"\n"
               "while read -r line; do [ \"$line\" = exit ] && exit 0; done\n");
    ::chmod((bin / "pi").c_str(), 0755);
    m_extra_env["HOME"] = fx().string();
    m_extra_env["PATH"] = bin.string() + ":/usr/bin:/bin";
    m_extra_env["PI_CODING_AGENT_DIR"] = (fx() / ".pi/agent").string();
    m_extra_env["PI_CODING_AGENT_SESSION_DIR"] = std::nullopt;
    const auto imported =
        run_program(ZAVD_PROGRAM, {"--data-dir", data_dir().string(), "import", "pi"}, env());
    ASSERT_EQ(imported.status, 0) << imported.err;
    m_daemon = start();
    m_client.emplace(authenticated());
  }

  fs::path fx() const { return m_fixture->path() / "home"; }

  // Any imported pi thread.
  json pi_thread() {
    const json list = call(*m_client, "threads.list", {{"includeAutomated", true}, {"limit", 100}});
    for (const auto& thread : list["result"]["items"]) {
      if (thread["harness"] == "pi") {
        return thread;
      }
    }
    ADD_FAILURE() << "no pi thread: " << list;
    return nullptr;
  }

  json live() { return call(*m_client, "threads.live")["result"]; }

  std::unique_ptr<TempDir> m_fixture;
  std::unique_ptr<ChildProcess> m_daemon;
  std::optional<LineClient> m_client;
};

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST_F(TakeoverSocketTest, ATakenOverThreadReturnsToChatWhenItsTerminalEnds) {
  const json thread = pi_thread();
  const std::string id = thread["id"];
  const std::string path = thread["session"]["path"];
  json params = {{"threadId", id}, {"cols", 80}, {"rows", 24}};

  // A session file written moments ago looks in use elsewhere, to a resume
  // terminal as to a takeover, unless forced.
  fs::last_write_time(path, fs::file_time_type::clock::now());
  const json open_refused =
      call(*m_client, "terminals.open",
           {{"kind", "resume"}, {"threadId", id}, {"cols", 80}, {"rows", 24}});
  EXPECT_EQ(open_refused["error"]["code"], -32010) << open_refused;
  const json refused = call(*m_client, "threads.takeover", params);
  EXPECT_EQ(refused["error"]["code"], -32010) << refused;
  EXPECT_NE(refused["error"]["message"].get<std::string>().find("retry with force"),
            std::string::npos);

  params["force"] = true;
  const json taken = call(*m_client, "threads.takeover", params);
  ASSERT_TRUE(taken.contains("result")) << taken;
  EXPECT_EQ(taken["result"]["kind"], "resume");
  EXPECT_NE(taken["result"]["command"].get<std::string>().find("pi --session " + path),
            std::string::npos)
      << taken;
  const std::string terminal_id = taken["result"]["id"];
  EXPECT_EQ(live(), json::array({{{"threadId", id},
                                  {"status", "idle"},
                                  {"owner", "terminal"},
                                  {"terminalId", terminal_id},
                                  {"queued", json::array()},
                                  {"error", nullptr},
                                  {"questions", json::array()},
                                  {"goal", nullptr}}}));
  EXPECT_EQ(call(*m_client, "threads.takeover", params)["result"]["id"], terminal_id);
  const json held = call(*m_client, "terminals.open",
                         {{"kind", "resume"}, {"threadId", id}, {"cols", 80}, {"rows", 24}});
  EXPECT_EQ(held["error"]["message"],
            "ZAV already holds this session; use takeover from the thread instead");

  // "exit" typed into the terminal ends the fake pi, which hands the thread back.
  const json wrote =
      call(*m_client, "terminals.write", {{"terminalId", terminal_id}, {"data", "ZXhpdAo="}});
  EXPECT_TRUE(wrote.contains("result")) << wrote;
  EXPECT_TRUE(wait_until([&] { return live() == json::array(); })) << live();
  const json released = call(*m_client, "threads.release", {{"threadId", id}});
  EXPECT_EQ(released["error"]["code"], -32004);

  // Taken over again and released by the owner: the terminal is ended.
  const json again = call(*m_client, "threads.takeover", params);
  ASSERT_TRUE(again.contains("result")) << again;
  EXPECT_NE(again["result"]["id"], terminal_id);
  const json back = call(*m_client, "threads.release", {{"threadId", id}});
  EXPECT_EQ(back["result"]["owner"], "none") << back;
  EXPECT_EQ(live(), json::array());
  // Named: a range-for over a member of a temporary would read freed memory.
  const json terminals = call(*m_client, "terminals.list");
  for (const auto& terminal : terminals["result"]) {
    EXPECT_EQ(terminal["state"], "exited") << terminal;
  }
}

}  // namespace
}  // namespace zav_test
