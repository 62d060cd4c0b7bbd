// threads.takeover and threads.release over the daemon's socket with the real
// pi, offline: the chat's pi is stopped, the real pi resumes the same session
// in a terminal, and what was done there comes back to the thread.

#include "live/pi_daemon_fixture.hpp"
#include "support/process_state.hpp"
#include "zav_core/encoding.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>

namespace zav_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The processes whose parent is `parent`, read from /proc.
std::set<pid_t> children_of(pid_t parent) {
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // "pid (comm) state ppid ...": the command may hold spaces and brackets.
    const std::string stat = proc_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent &&
        state != 'Z') {
      out.insert(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

class TakeoverPiTest : public PiDaemonTest {
 protected:
  // Once started, pi names itself (process.title), which overwrites the
  // arguments /proc shows, so a wrapper first on the daemon's PATH writes down
  // each start's process id and arguments before it becomes pi.
  void before_start(const Peer& pi) override {
    const fs::path bin = m_tmp / "bin";
    fs::create_directories(bin);
    write_file(bin / "pi", fmt::format("#!/bin/sh\necho \"$$ $*\" >>'{}'\nexec '{}' \"$@\"\n",
                                       starts().string(), pi.program.string()));
    fs::permissions(bin / "pi", fs::perms::owner_all);
    m_extra_env["PATH"] = bin.string() + ":" + m_extra_env["PATH"].value_or("");
  }

  // One line per start of pi: its process id, then its arguments.
  fs::path starts() const { return m_tmp / "pi-starts"; }

  // A thread after one real turn, idle.
  std::string idle_thread() {
    const json thread = ok("threads.start", {{"agentId", m_agent}, {"text", "SAY:ready"}});
    const std::string id = thread.value("id", "");
    EXPECT_TRUE(until(status_is(id, "idle")));
    return id;
  }

  json live() { return ok("threads.live", json::object()); }

  void type(const std::string& terminal, const std::string& bytes) {
    ok("terminals.write",
       {{"terminalId", terminal}, {"data", zav_core::encoding::base64_encode(bytes)}});
  }

  // What the terminal has shown so far.
  std::string screen(const std::string& terminal) {
    const json attached = ok("terminals.attach", {{"terminalId", terminal}});
    auto bytes = zav_core::encoding::base64_decode(attached.value("scrollback", ""));
    return bytes.ok() ? *bytes : "";
  }

  static std::function<bool(const json&)> owner_is(std::string thread, std::string owner) {
    return [=](const json& e) {
      return e["type"] == "state" && e["live"]["threadId"] == thread && e["live"]["owner"] == owner;
    };
  }
};

TEST_F(TakeoverPiTest, AnIdleThreadGoesToPiInATerminalAndComesBackWhenTheTerminalEnds) {
  const std::string id = idle_thread();
  ASSERT_FALSE(id.empty());
  // The first turn's re-import counts its messages.
  json before;
  ASSERT_TRUE(eventually([&] {
    before = ok("threads.get", {{"threadId", id}});
    return before["messageCount"].is_number();
  }));
  const std::string path = before["session"]["path"];
  const pid_t daemon = m_daemon->pid();
  const std::set<pid_t> drivers = children_of(daemon);
  ASSERT_EQ(drivers.size(), 1u) << "the chat's pi";

  const json taken = ok("threads.takeover", {{"threadId", id}, {"cols", 100}, {"rows", 30}});
  ASSERT_TRUE(taken.is_object()) << log();
  const std::string terminal = taken["id"];
  EXPECT_EQ(taken["kind"], "resume");
  EXPECT_EQ(taken["threadId"], id);
  EXPECT_EQ(taken["state"], "running");
  EXPECT_EQ(taken["cwd"], work().string());
  EXPECT_EQ(taken["command"], fmt::format("cd {} && pi --session {}", work().string(), path));
  // The chat's pi was shut down; the daemon's one child now is the terminal's
  // pi, started on the same session file.
  const pid_t resumed = taken["pid"];
  EXPECT_TRUE(eventually([&] { return children_of(daemon) == std::set<pid_t>{resumed}; }))
      << "the chat's pi still runs";
  const std::string started = fmt::format("\n{} --session {}\n", resumed, path);
  EXPECT_TRUE(eventually([&] {
    std::string text = "\n";
    text += file_text(starts());
    return text.find(started) != std::string::npos;
  })) << file_text(starts());

  EXPECT_TRUE(until(owner_is(id, "terminal")));
  const json held = live();
  ASSERT_EQ(held.size(), 1u) << held;
  EXPECT_EQ(held[0]["threadId"], id);
  EXPECT_EQ(held[0]["owner"], "terminal");
  EXPECT_EQ(held[0]["terminalId"], terminal);
  EXPECT_EQ(held[0]["status"], "idle");
  // Asked again: the same terminal, no second pi.
  EXPECT_EQ(ok("threads.takeover", {{"threadId", id}, {"cols", 100}, {"rows", 30}})["id"],
            terminal);
  EXPECT_EQ(children_of(daemon), std::set<pid_t>{resumed});

  // A turn in the terminal's pi lands in the session file. Typed only once
  // pi shows the session: before it sets its terminal raw, the line
  // discipline would take the Enter as a newline, which pi does not submit.
  EXPECT_TRUE(eventually([&] { return screen(terminal).find("SAY:ready") != std::string::npos; }))
      << screen(terminal);
  type(terminal, "hello from the terminal");
  std::this_thread::sleep_for(300ms);  // pi takes a pasted line and its Enter apart
  type(terminal, "\r");
  EXPECT_TRUE(eventually(
      [&] {
        return file_text(path).find(R"(Reply to \"hello from the terminal\")") != std::string::npos;
      },
      60s))
      << "pi's screen: " << screen(terminal);

  // The terminal's end hands the thread back to chat and re-imports it.
  ok("terminals.kill", {{"terminalId", terminal}});
  EXPECT_TRUE(until(owner_is(id, "none")));
  EXPECT_TRUE(eventually([&] { return live() == json::array(); })) << live();
  const int64_t counted = before["messageCount"];
  EXPECT_TRUE(eventually([&] {
    return ok("threads.get", {{"threadId", id}})["messageCount"].get<int64_t>() >= counted + 2;
  })) << ok("threads.get", {{"threadId", id}});
  EXPECT_EQ(answer("threads.release", {{"threadId", id}})["error"]["code"], -32004);

  // Chat goes on with a new pi that knows the terminal's turn.
  ok("threads.send", {{"threadId", id}, {"text", "SAY:back in chat"}});
  EXPECT_TRUE(until(item_is(id, "assistant", "back in chat")));
  EXPECT_TRUE(until(status_is(id, "idle")));
}

TEST_F(TakeoverPiTest, ATurnInProgressIsNotTakenOver) {
  const std::string id = idle_thread();
  ASSERT_FALSE(id.empty());
  ok("threads.send", {{"threadId", id}, {"text", "SLOW"}});
  ASSERT_TRUE(until(partial_of(id)));
  const json refused = answer("threads.takeover", {{"threadId", id}, {"cols", 80}, {"rows", 24}});
  EXPECT_EQ(refused["error"]["code"], -32010) << refused;
  EXPECT_EQ(refused["error"]["message"], "a turn is running; wait for it or interrupt it first");
  // Nothing changed: no terminal, and the turn is still chat's.
  EXPECT_EQ(ok("terminals.list", json::object()), json::array());
  const json running = live();
  ASSERT_EQ(running.size(), 1u) << running;
  EXPECT_EQ(running[0]["owner"], "driver");
  EXPECT_EQ(running[0]["status"], "running");
  ok("threads.interrupt", {{"threadId", id}});
  EXPECT_TRUE(until(status_is(id, "idle")));
}

}  // namespace
}  // namespace zav_test
