// A session the daemon drove when it stopped, driven again after a restart:
// the real program with a fake pi that writes its session file when a
// prompt reaches it, as pi does at the start of a turn.

#include "daemon_fixture.hpp"
#include "support/process_state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zav_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Notes its pid, appends a user message to its session for each prompt and
// then notes that it wrote, and ends when its input does.
constexpr std::string_view k_fake_pi = R"(#!/usr/bin/env python3
import json, os, sys
args = sys.argv[1:]
path = args[args.index("--session") + 1]
with open(os.environ["ZAV_TEST_PIDS"], "a") as out:
    out.write(f"{os.getpid()}\n")
for line in sys.stdin:
    if json.loads(line).get("type") != "prompt":
        continue
    with open(path, "a") as session:
        session.write(json.dumps({"type": "message", "id": "m2", "parentId": "m1",
            "timestamp": "2026-01-02T03:04:07.000Z",
            "message": {"role": "user", "content": [{"type": "text", "text": "more"}],
                        "timestamp": 1767323047000}}) + "\n")
    with open(os.environ["ZAV_TEST_WROTE"], "a") as out:
        out.write("wrote\n")
)";

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class RestartTest : public DaemonTest, public ::testing::WithParamInterface<int> {
 protected:
  RestartTest() {
    put_program("pi", k_fake_pi);
    m_extra_env["ZAV_TEST_PIDS"] = (m_tmp / "pids").string();
    m_extra_env["ZAV_TEST_WROTE"] = (m_tmp / "wrote").string();
    one_pi_session();
  }

  // Sends `text` to the thread and waits for the fake pi to have written it.
  json send(LineClient& c, const std::string& thread_id, const std::string& text) {
    const size_t before = lines_of(m_tmp / "wrote").size();
    json sent = call(c, "threads.send", {{"threadId", thread_id}, {"text", text}});
    if (sent.contains("result")) {
      EXPECT_TRUE(eventually([&] { return lines_of(m_tmp / "wrote").size() > before; }))
          << "the fake pi did not write\n"
          << log();
    }
    return sent;
  }
};

TEST_P(RestartTest, OnlyAnOrderlyStopLetsTheNextDaemonDriveWhatItsHarnessJustWrote) {
  const bool orderly = GetParam() == SIGTERM;
  auto daemon = start();
  std::string thread_id;
  {
    LineClient c = authenticated();
    ASSERT_TRUE(call(c, "import.run", {{"sources", {"pi"}}}).contains("result"));
    const json list = call(c, "threads.list");
    ASSERT_EQ(list["result"]["total"], 1) << list;
    thread_id = list["result"]["items"][0]["id"];
    const json sent = send(c, thread_id, "more");
    ASSERT_TRUE(sent.contains("result")) << sent << log();
  }
  const std::vector<std::string> pids = lines_of(m_tmp / "pids");
  ASSERT_EQ(pids.size(), 1u);
  const pid_t harness = std::stoi(pids[0]);

  daemon->signal(GetParam());
  ASSERT_TRUE(daemon->wait(10s)) << log();
  // Killed outright, the daemon leaves its pi to end with its input.
  ASSERT_TRUE(eventually([&] { return process_ended(harness); }));
  EXPECT_EQ(fs::exists(data_dir() / "released.txt"), orderly);

  auto again = start(1);
  LineClient c = authenticated();
  const json sent = send(c, thread_id, "again");
  if (orderly) {
    EXPECT_TRUE(sent.contains("result")) << sent << log(1);
    EXPECT_FALSE(fs::exists(data_dir() / "released.txt")) << "taken at the start";
  } else {
    EXPECT_EQ(sent["error"]["code"], -32010) << sent;
    EXPECT_TRUE(
        sent["error"]["message"].get<std::string>().starts_with("This pi session was written "))
        << sent;
  }
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(10s), 0) << log(1);
}

INSTANTIATE_TEST_SUITE_P(Signals, RestartTest, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& param_info) {
                           return param_info.param == SIGTERM ? "TERM" : "KILL";
                         });

}  // namespace
}  // namespace zav_test
