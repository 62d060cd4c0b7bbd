// terminals.* spoken to over the real daemon's Unix socket: output and state
// notifications, attaching while output flows, input errors, resizing, and
// the daemon's shutdown ending every terminal's child.

#include "daemon_fixture.hpp"
#include "support/process_state.hpp"
#include "zav_core/encoding.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zavd {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using zav_test::process_ended;

// A failed decode is reported but doesn't stop the test: the caller gets an empty string, and its
// own comparison then shows which bytes are lacking.
std::string decoded(const json& base64) {
  auto bytes = zav_core::encoding::base64_decode(base64.get<std::string>());
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : "";
}

// Answers and notifications share one connection, so reading for an answer also takes in whatever
// notifications came before it. They are filed by terminal id in m_output and m_states, and every
// check on output or state reads from there, not from the socket.
class TerminalSocketTest : public zav_test::DaemonTest {
 protected:
  void SetUp() override {
    m_daemon = start();
    m_client.emplace(authenticated());
  }

  // The script doubles as `display`, which is where the title of the opened terminal comes from.
  // The folder is left null and the environment empty, so a test that needs either sets it in the
  // returned params.
  json command(const std::string& script, uint16_t cols = 80, uint16_t rows = 24) {
    return {{"kind", "command"},
            {"cols", cols},
            {"rows", rows},
            {"spec",
             {{"program", "/bin/sh"},
              {"args", {"-c", script}},
              {"cwd", nullptr},
              {"env", json::array()},
              {"display", script}}}};
  }

  // Sends a request and reads every line until its answer, keeping the
  // notifications of terminal `id` in order.
  json call_keeping(std::string_view method, const json& params) {
    // A fresh id for each request lets the loop tell this answer from any other line.
    // Notifications carry no top-level id, so contains() is asked first.
    const int id = ++m_id;
    m_client->send(zav_test::request(id, method, params));
    while (auto line = m_client->read_line()) {
      json message = json::parse(*line);
      if (message.contains("id") && message["id"] == id) {
        return message;
      }
      // Notifications read on the way to an answer are kept, not dropped: an exit that arrives
      // here is never sent again, and until_exited() would wait for it in vain.
      keep(std::move(message));
    }
    ADD_FAILURE() << "no answer to " << method;
    return nullptr;
  }

  // Gives the result of a call that must succeed. An error reply also comes out as null, just like
  // a method whose result is null, so it is the check on "result" that tells the two apart, not a
  // caller's comparison with nullptr.
  json ok(std::string_view method, const json& params) {
    json reply = call_keeping(method, params);
    EXPECT_TRUE(reply.contains("result")) << method << ": " << reply;
    return reply.value("result", json());
  }

  // Files output under its terminal as (seq, decoded bytes) and state records whole, both in order
  // of arrival. Other notifications are ignored.
  void keep(json message) {
    if (message.value("method", "") == "terminal.output") {
      const json& p = message["params"];
      m_output[p["terminalId"].get<std::string>()].emplace_back(p["seq"].get<uint64_t>(),
                                                                decoded(p["data"]));
    } else if (message.value("method", "") == "terminal.state") {
      m_states[message["params"]["id"].get<std::string>()].push_back(message["params"]);
    }
  }

  // Reads notifications until terminal `id` has exited; its exited record.
  json until_exited(const std::string& id) {
    // The kept records are looked at before the socket, since the exit may have been read already
    // during an earlier call. The 20 seconds apply to each line, so a terminal that goes on
    // printing can take longer in all.
    while (true) {
      auto& states = m_states[id];
      if (!states.empty() && states.back()["state"] == "exited") {
        return states.back();
      }
      auto line = m_client->read_line(20s);
      if (!line) {
        ADD_FAILURE() << "terminal " << id << " did not exit";
        return nullptr;
      }
      keep(json::parse(*line));
    }
  }

  // Joins the batches numbered above `seq`, checking that they follow on without a gap: after seq
  // 3 the next must be 4, then 5. With `seq` 0 this is the whole output. After a mismatch,
  // counting goes on from the number found, so one gap is reported once.
  std::string output_after(const std::string& id, uint64_t seq) {
    std::string all;
    uint64_t expected = seq + 1;
    for (const auto& [n, bytes] : m_output[id]) {
      if (n > seq) {
        EXPECT_EQ(n, expected) << "batches out of order or missing";
        expected = n + 1;
        all += bytes;
      }
    }
    return all;
  }

  std::unique_ptr<zav_test::ChildProcess> m_daemon;
  std::optional<zav_test::LineClient> m_client;
  std::map<std::string, std::vector<std::pair<uint64_t, std::string>>> m_output;
  std::map<std::string, std::vector<json>> m_states;
};

TEST_F(TerminalSocketTest, CommandOutputThenItsExit) {
  const json info = ok("terminals.open", command("printf 'a\\tb\\n'; printf '\\033[1mz'; exit 4"));
  const std::string id = info["id"];
  EXPECT_EQ(info["state"], "running");
  EXPECT_EQ(info["kind"], "command");
  EXPECT_EQ(info["title"], "printf 'a\\tb\\n'; printf '\\033[1mz'; exit 4");
  const json exited = until_exited(id);
  EXPECT_EQ(exited["exitCode"], 4);
  EXPECT_EQ(m_output[id].front().first, 1U);
  // Only the newline is changed on its way through the terminal, to "\r\n". The tab and the escape
  // sequence arrive as the program wrote them.
  EXPECT_EQ(output_after(id, 0), "a\tb\r\n\033[1mz");
  EXPECT_EQ(m_states[id].front()["state"], "running");

  const json listed = ok("terminals.list", nullptr);
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0], exited);
  // Killing a terminal that has already exited removes it from the list, so a second kill no
  // longer knows the id.
  EXPECT_EQ(ok("terminals.kill", {{"terminalId", id}}), nullptr);
  EXPECT_EQ(ok("terminals.list", nullptr), json::array());
  const json forgotten = call_keeping("terminals.kill", {{"terminalId", id}});
  EXPECT_EQ(forgotten["error"]["code"], -32004);
  EXPECT_EQ(forgotten["error"]["message"], "no terminal " + id);
}

// Whatever moment the attach lands, its scrollback and the later batches
// together are the whole output, once.
TEST_F(TerminalSocketTest, AttachWhileOutputFlowsMissesAndRepeatsNothing) {
  // The script pauses 10 ms after every 20th line, 20 times in all, so it runs for at least 200
  // ms. The five attaches, 15 ms apart, therefore land while lines are still coming.
  const json info =
      ok("terminals.open", command("i=0; while [ $i -lt 400 ]; do echo line-$i; i=$((i+1)); "
                                   "[ $((i % 20)) -eq 0 ] && sleep 0.01; done"));
  const std::string id = info["id"];
  std::string expected;
  for (int i = 0; i < 400; ++i) {
    expected += fmt::format("line-{}\r\n", i);
  }
  std::vector<json> attaches;
  for (int i = 0; i < 5; ++i) {
    attaches.push_back(ok("terminals.attach", {{"terminalId", id}}));
    std::this_thread::sleep_for(15ms);
  }
  until_exited(id);
  // The `seq` of an attach is the seam: its scrollback ends with that batch and output_after()
  // starts with the next. The output is only 3890 bytes, far below the scrollback's limit, so the
  // scrollback still reaches back to the first line.
  for (const json& attach : attaches) {
    const uint64_t seq = attach["seq"];
    EXPECT_EQ(decoded(attach["scrollback"]) + output_after(id, seq), expected) << seq;
  }
}

TEST_F(TerminalSocketTest, WriteAndResizeReachTheChildAndBadInputIsRefused) {
  // The child blocks in `read a`, so nothing is measured until the test has resized the terminal
  // and sent a newline. The second read holds it until another newline lets it exit.
  const json info = ok("terminals.open", command("read a; stty size; read b", 100, 30));
  const std::string id = info["id"];
  // "aGk" is "aGk=" (the text "hi") without its padding. In "aGj=" the last symbol stands for 35,
  // binary 100011, whose two low bits belong to no byte and must be zero; the "k" of "aGk=" is 36,
  // binary 100100, and fits.
  const struct {
    const char* data;
    const char* message;
  } refused[] = {
      {"aGk", "data: Invalid padding"},
      {"a", "data: Invalid input length: 1"},
      {"aGk*", "data: Invalid symbol 42, offset 3."},
      {"aGj=", "data: Invalid last symbol 106, offset 2."},
  };
  for (const auto& r : refused) {
    const json reply = call_keeping("terminals.write", {{"terminalId", id}, {"data", r.data}});
    EXPECT_EQ(reply["error"]["code"], -32602) << r.data;
    EXPECT_EQ(reply["error"]["message"], r.message) << r.data;
  }
  // Sizes out of range are clamped, not refused: 1 column becomes 2 and 1200 rows become 1000.
  // `stty size` prints rows first, hence "1000 2" below.
  EXPECT_EQ(ok("terminals.resize", {{"terminalId", id}, {"cols", 1}, {"rows", 1200}}), nullptr);
  const json listed = ok("terminals.list", nullptr);
  EXPECT_EQ(listed[0]["cols"], 2);
  EXPECT_EQ(listed[0]["rows"], 1000);
  EXPECT_EQ(ok("terminals.write", {{"terminalId", id}, {"data", "Cg=="}}), nullptr);  // "\n"
  EXPECT_EQ(ok("terminals.write", {{"terminalId", id}, {"data", "Cg=="}}), nullptr);
  until_exited(id);
  // Searched for, not compared whole, because the terminal also echoes the two newlines typed into
  // it.
  EXPECT_NE(output_after(id, 0).find("1000 2\r\n"), std::string::npos) << output_after(id, 0);
  const json late = call_keeping("terminals.write", {{"terminalId", id}, {"data", "Cg=="}});
  EXPECT_EQ(late["error"]["code"], -32600);
  EXPECT_EQ(late["error"]["message"], "terminal has exited");
}

TEST_F(TerminalSocketTest, OpenRefusals) {
  // The third case lacks a spec as well, yet the answer is about the thread: an unknown thread is
  // reported before the missing spec.
  const struct {
    json params;
    int code;
    const char* message;
  } cases[] = {
      {{{"kind", "command"}, {"cols", 80}, {"rows", 24}}, -32602, "command needs spec"},
      {{{"kind", "resume"}, {"cols", 80}, {"rows", 24}}, -32602, "resume needs threadId"},
      {{{"kind", "command"}, {"cols", 80}, {"rows", 24}, {"threadId", "nope"}},
       -32004,
       "no thread nope"},
      {{{"cols", 80}, {"rows", 24}}, -32602, "missing field `kind`"},
  };
  for (const auto& c : cases) {
    const json reply = call_keeping("terminals.open", c.params);
    EXPECT_EQ(reply["error"]["code"], c.code) << c.params;
    EXPECT_EQ(reply["error"]["message"], c.message) << c.params;
  }
}

// What cannot reach the program as it was sent is refused, naming the field,
// and nothing starts.
TEST_F(TerminalSocketTest, OpenRefusesWhatTheSystemWouldCutOrMangle) {
  // The length has to be given, or the string would end at the NUL and hold just "a".
  const std::string nul("a\0b", 3);
  auto env = [](const std::vector<std::pair<std::string, std::string>>& pairs) {
    json out = json::array();
    for (const auto& [name, value] : pairs) {
      out.push_back(json::array({name, value}));
    }
    return out;
  };
  const struct {
    const char* key;
    json value;
    const char* message;
  } cases[] = {
      {"program", "", "spec.program is empty"},
      {"program", "/bin/sh" + nul, "spec.program holds a NUL byte"},
      {"args", {"-c", "echo " + nul}, "spec.args[1] holds a NUL byte"},
      {"cwd", "/tmp" + nul, "spec.cwd holds a NUL byte"},
      {"env", env({{"A", "1"}, {"", "x"}}), "spec.env[1] has an empty name"},
      {"env", env({{"A=B", "x"}}), "spec.env[0] has \"=\" in its name"},
      {"env", env({{nul, "x"}}), "spec.env[0] has a NUL byte in its name"},
      {"env", env({{"A", nul}}), "spec.env[0] has a NUL byte in its value"},
  };
  for (const auto& c : cases) {
    // Each case starts from a valid command and replaces one field of its spec, so nothing else
    // can cause the refusal. Indexes in the messages count from 0: the text after "-c" is args[1].
    json params = command("exit 0");
    params["spec"][c.key] = c.value;
    const json reply = call_keeping("terminals.open", params);
    EXPECT_EQ(reply["error"]["code"], -32602) << c.message;
    EXPECT_EQ(reply["error"]["message"], std::string(c.message));
  }
  // A shell's folder sits directly in the params, not in a spec, so the message names plain "cwd".
  const json shell = call_keeping(
      "terminals.open", {{"kind", "shell"}, {"cols", 80}, {"rows", 24}, {"cwd", "/tmp" + nul}});
  EXPECT_EQ(shell["error"]["code"], -32602);
  EXPECT_EQ(shell["error"]["message"], "cwd holds a NUL byte");
  EXPECT_EQ(ok("terminals.list", nullptr), json::array());
}

TEST_F(TerminalSocketTest, ShellOpensInHomeWhenTheFolderIsMissing) {
  // A running process can't be given a new SHELL from outside, so the daemon from SetUp() is
  // stopped and waited for before another starts. The client has to be replaced too, as its
  // connection went with the old daemon.
  m_daemon->signal(SIGTERM);
  m_daemon->wait(10s);
  m_extra_env["SHELL"] = "/bin/sh";
  m_daemon = start(1);
  m_client.emplace(authenticated());
  const json info =
      ok("terminals.open",
         {{"kind", "shell"}, {"cols", 80}, {"rows", 24}, {"cwd", (home() / "gone").string()}});
  EXPECT_EQ(info["title"], "Shell · ~");
  EXPECT_EQ(info["command"], "/bin/sh -l");
  EXPECT_EQ(info["cwd"], home().string());
  const std::string id = info["id"];
  EXPECT_EQ(ok("terminals.write", {{"terminalId", id}, {"data", "cHdkOyBleGl0IDAK"}}),
            nullptr);  // "pwd; exit 0\n"
  EXPECT_EQ(until_exited(id)["exitCode"], 0);
  EXPECT_NE(output_after(id, 0).find(home().string() + "\r\n"), std::string::npos);
}

TEST_F(TerminalSocketTest, DaemonShutdownEndsEveryChild) {
  std::vector<pid_t> pids;
  // The first child ends on a hang-up. The second ignores it, and since an ignored signal stays
  // ignored across exec, its sleep does too, so shutdown needs a stronger signal for it.
  for (const char* script : {"exec sleep 60", "trap '' HUP; exec sleep 60"}) {
    pids.push_back(ok("terminals.open", command(script))["pid"].get<pid_t>());
  }
  // Gives the second shell time to run its trap. A hang-up that came earlier would end it like the
  // first, and the harder case would go untested.
  std::this_thread::sleep_for(200ms);
  m_daemon->signal(SIGTERM);
  EXPECT_EQ(m_daemon->wait(10s), 0) << log();
  for (pid_t pid : pids) {
    // The children belong to the daemon, so this process can't wait on them and polls instead, for
    // up to 5 seconds each.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!process_ended(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(process_ended(pid)) << pid;
  }
}

}  // namespace
}  // namespace zavd
