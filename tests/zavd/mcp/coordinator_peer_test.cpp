// The coordinator's tool endpoint with real peers, offline: a coordinator
// thread running the real pi calls the daemon's tools itself (and starts and
// waits on a second pi thread), the published MCP client speaks to /mcp with
// the coordinator's key, and a tool's notification reaches socket clients.
#include "live/pi_daemon_fixture.hpp"
#include "support/http_client.hpp"
#include "support/run_program.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace zav_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Adds ways to start the two kinds of thread, to poll a transcript, and to learn the key and port
// the daemon chose. The daemon and pi work in their own time, so helpers that wait do so against a
// deadline and give null when it passes.
class CoordinatorPiTest : public PiDaemonTest {
 protected:
  std::string coordinator_agent() {
    for (const auto& agent : ok("agents.list", nullptr)) {
      // Read with a default, so an agent without the field counts as a plain one.
      if (agent.value("coordinator", false)) {
        return agent["id"];
      }
    }
    ADD_FAILURE() << "no coordinator agent";
    return "";
  }

  // A thread of the plain agent, for the coordinator's tools to find, once
  // its title is its first message; the thread. The start can answer with
  // "Untitled pi session" when pi had written only the session's header, and
  // the title follows at the import after the turn.
  json worker_thread() {
    // The fake model answers with the text after "SAY:", as the last test's `last_reply` shows,
    // while the title keeps the whole message.
    const json thread = ok("threads.start", {{"agentId", m_agent}, {"text", "SAY:worker here"}});
    if (!thread.is_object()) {
      return nullptr;
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      json now = ok("threads.get", {{"threadId", thread["id"]}});
      if (now.is_object() && now["title"] == "SAY:worker here") {
        return now;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the worker's thread never took its title: " << thread;
    return nullptr;
  }

  // Starts a coordinator thread whose first message is `text`; the thread.
  json start_coordinator(const std::string& text) {
    return ok("threads.start",
              {{"agentId", coordinator_agent()}, {"text", text}, {"model", "fake/fake-model"}});
  }

  // The tool key the daemon gave the pi working in the coordinator's
  // folder, read from that process's environment.
  std::string tool_key() {
    // The links in /proc hold resolved paths, so this one has to be canonical to compare equal.
    const fs::path tavo = fs::canonical(data_dir() / "tavo");
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code error;
      // The overload with an error code doesn't throw, so entries without a readable cwd, such as
      // processes that have just ended or files that are no process, are passed over.
      if (fs::read_symlink(entry.path() / "cwd", error) != tavo || error) {
        continue;
      }
      std::ifstream in(entry.path() / "environ", std::ios::binary);
      // Entries in environ are separated by NUL bytes, not newlines.
      for (std::string var; std::getline(in, var, '\0');) {
        if (var.starts_with("ZAV_MCP_TOKEN=")) {
          // 14 is the length of "ZAV_MCP_TOKEN=".
          return var.substr(14);
        }
      }
    }
    ADD_FAILURE() << "no process in " << tavo << " holds a tool key";
    return "";
  }

  // The first item of `kind` in the thread's transcript, from the
  // `skip`-th on, within a minute; null when none came.
  json until_item(const std::string& thread, const std::string& kind, size_t skip = 0) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      const json page = ok("threads.transcript", {{"threadId", thread}, {"limit", 200}});
      size_t seen = 0;
      for (const auto& item : page["items"]) {
        // `seen` moves only when the kind matches, because && stops before it otherwise. With
        // `skip` 1 the first match sees 0 and is passed over, the second sees 1 and is returned.
        // Each poll reads the transcript anew, so the count starts again from 0.
        if (item["kind"] == kind && seen++ >= skip) {
          return item;
        }
      }
      std::this_thread::sleep_for(250ms);
    }
    return nullptr;
  }

  int ws_port() {
    const json info = json::parse(read_file(data_dir() / "daemon.json"));
    const std::string url = info.at("wsUrl");
    // The port follows the last colon: a URL ending in ":4100/ws" leaves "4100/ws", and the cut at
    // the slash leaves 4100. Without a slash, find gives npos and the whole rest is kept. The
    // tests reach /mcp on this same port.
    const std::string rest = url.substr(url.rfind(':') + 1);
    return std::stoi(rest.substr(0, rest.find('/')));
  }
};

TEST_F(CoordinatorPiTest, PiInTheCoordinatorsFolderCallsTheDaemonsToolAndReadsItsAnswer) {
  // Made before the coordinator, so that its list_threads call has a thread to report.
  const json worker = worker_thread();
  ASSERT_TRUE(worker.is_object()) << log();
  // The fake model turns a "TOOLS:@" message into a call of the named tool with the JSON that
  // follows.
  const json thread = start_coordinator("TOOLS:@mcp__zav__list_threads {}");
  ASSERT_TRUE(thread.is_object()) << log();
  const std::string id = thread["id"];
  EXPECT_EQ(fs::canonical(thread["cwd"].get<std::string>()), fs::canonical(data_dir() / "tavo"));

  // The call and its answer are in the coordinator's transcript, as pi
  // stored them.
  const auto until_result = [&]() -> json {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      const json page = ok("threads.transcript", {{"threadId", id}});
      for (const auto& item : page["items"]) {
        if (item["kind"] == "toolResult") {
          return item;
        }
      }
      std::this_thread::sleep_for(250ms);
    }
    return nullptr;
  };
  const json result = until_result();
  ASSERT_TRUE(result.is_object()) << ok("threads.transcript", {{"threadId", id}}).dump(1);
  EXPECT_FALSE(result["isError"].get<bool>()) << result;
  const std::string output = result["output"];
  // The worker's id and title can only come from the daemon's own threads, so this shows more than
  // that some result was stored.
  EXPECT_NE(output.find(worker["id"].get<std::string>()), std::string::npos) << output;
  EXPECT_NE(output.find(worker["title"].get<std::string>()), std::string::npos) << output;
}

TEST_F(CoordinatorPiTest, TheMcpClientListsAndCallsToolsWithTheCoordinatorsKey) {
  ZAV_REQUIRE_PEER(pi, "pi");
  const fs::path sdk = peers_dir() / "mcp-sdk-1.32.2" / "node_modules" / "@modelcontextprotocol" /
                       "sdk" / "dist" / "esm";
  if (!fs::exists(sdk)) {
    // In CI a missing SDK fails the test, as a skip there could go unnoticed; elsewhere it only
    // skips.
    if (running_in_ci()) {
      FAIL() << "the MCP SDK is not installed at " << sdk;
    }
    GTEST_SKIP() << "the MCP SDK is not installed at " << sdk;
  }
  ASSERT_TRUE(worker_thread().is_object()) << log();
  // This coordinator calls no tool itself. It is started so that a pi process holding the key
  // exists for tool_key to find.
  ASSERT_TRUE(start_coordinator("SAY:ready").is_object()) << log();
  const std::string key = tool_key();
  // The wrong key tried by the script has 48 characters as well, so it is refused for its value
  // and not for its length.
  ASSERT_EQ(key.size(), 48u);

  const fs::path script = m_tmp / "client.mjs";
  // Doubled braces are fmt's escape for single ones, so the file holds plain JavaScript; {0} to
  // {3} become the SDK's folder, the port, the key and the wrong key. Results and caught errors
  // are gathered in one object and printed once at the end, because the test parses the whole
  // output as JSON.
  write_file(script, fmt::format(R"JS(
import {{ Client }} from "{0}/client/index.js";
import {{ StreamableHTTPClientTransport }} from "{0}/client/streamableHttp.js";
const url = new URL("http://127.0.0.1:{1}/mcp");
const connect = async (key) => {{
  const client = new Client({{ name: "zav-test", version: "1" }});
  const transport = new StreamableHTTPClientTransport(url, {{
    requestInit: {{ headers: {{ Authorization: `Bearer ${{key}}` }} }},
  }});
  await client.connect(transport);
  return client;
}};
const out = {{}};
const client = await connect("{2}");
out.server = client.getServerVersion();
out.tools = (await client.listTools()).tools.map((t) => t.name);
const text = (r) => ({{ isError: r.isError ?? false, text: r.content.map((c) => c.text).join("") }});
out.agents = text(await client.callTool({{ name: "list_agents", arguments: {{}} }}));
out.threads = text(await client.callTool({{ name: "list_threads", arguments: {{}} }}));
try {{
  out.unknown = text(await client.callTool({{ name: "no_such_tool", arguments: {{}} }}));
}} catch (e) {{
  out.unknown = {{ thrown: String(e.message) }};
}}
out.ping = await client.ping();
await client.close();
try {{
  await connect("{3}");
  out.wrong = "connected";
}} catch (e) {{
  out.wrong = String(e.message);
}}
console.log(JSON.stringify(out));
)JS",
                                 sdk.string(), ws_port(), key, std::string(48, '0')));
  std::map<std::string, std::optional<std::string>> env;
  for (const auto& [name, value] : m_extra_env) {
    env[name] = value;
  }
  // The Node that pi runs on, first on the peer's PATH.
  std::string node;
  for (size_t at = 0; node.empty() && at < pi.path.size();) {
    // The last folder has no colon after it, so `end` is capped at the string's length. For
    // "/a:/b" the pieces are 0 to 2 and 3 to 5, then `at` is 6 and the loop ends. Without the cap,
    // npos + 1 would wrap to 0 and start the search over.
    const size_t end = std::min(pi.path.find(':', at), pi.path.size());
    if (fs::exists(fs::path(pi.path.substr(at, end - at)) / "node")) {
      node = (fs::path(pi.path.substr(at, end - at)) / "node").string();
    }
    at = end + 1;
  }
  ASSERT_FALSE(node.empty()) << pi.path;
  const auto run = run_program(node, {script.string()}, env);
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  const json out = json::parse(run.out);

  // An exact count, so adding or removing a tool means changing this number too.
  EXPECT_EQ(out["tools"].size(), 16u) << out["tools"];
  EXPECT_NE(std::find(out["tools"].begin(), out["tools"].end(), "read_thread"), out["tools"].end());
  EXPECT_FALSE(out["agents"]["isError"].get<bool>()) << out["agents"];
  EXPECT_NE(out["agents"]["text"].get<std::string>().find("worker"), std::string::npos)
      << out["agents"];
  EXPECT_FALSE(out["threads"]["isError"].get<bool>()) << out["threads"];
  EXPECT_NE(out["threads"]["text"].get<std::string>().find("worker here"), std::string::npos)
      << out["threads"];
  // An unknown tool is answered as a result with isError set. Had the client thrown, the object
  // would hold `thrown` instead.
  EXPECT_EQ(out["unknown"], json({{"isError", true}, {"text", "unknown tool no_such_tool"}}));
  EXPECT_EQ(out["server"], json({{"name", "zav"}, {"version", "0.1.0"}}));
  EXPECT_EQ(out["ping"], json::object());
  EXPECT_NE(out["wrong"].get<std::string>().find("unknown or expired ZAV tool key"),
            std::string::npos)
      << out["wrong"];
}

TEST_F(CoordinatorPiTest, OpenThreadOverMcpReachesSocketClients) {
  const json worker = worker_thread();
  ASSERT_TRUE(worker.is_object()) << log();
  const std::string worker_id = worker["id"];
  const std::string title = worker["title"];
  ASSERT_TRUE(start_coordinator("SAY:ready").is_object()) << log();
  const std::string key = tool_key();
  // Connected before the tool is called, so that it is there to be told.
  LineClient viewer = authenticated();

  HttpClient http;
  ASSERT_TRUE(http.connect(static_cast<uint16_t>(ws_port())));
  // No initialize request goes first: a single tools/call with the key is answered at once.
  const json call = {
      {"jsonrpc", "2.0"},
      {"id", 7},
      {"method", "tools/call"},
      {"params", {{"name", "open_thread"}, {"arguments", {{"thread_id", worker_id}}}}}};
  const auto reply = http.post(
      "/mcp", {"Authorization: Bearer " + key, "Content-Type: application/json"}, call.dump());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  const std::string text = "Opened \"" + title + "\" in the owner's ZAV window.";
  // Compared as text, so key order matters: nlohmann's json writes object keys in alphabetical
  // order. Dumping `text` escapes the quotes around the title.
  EXPECT_EQ(reply->body, R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":)" +
                             json(text).dump() + R"(,"type":"text"}],"isError":false}})");

  // Every client on the socket is told, this one among them.
  const std::string expected =
      R"({"jsonrpc":"2.0","method":"ui.openThread","params":{"threadId":)" +
      json(worker_id).dump() + "}}";
  std::optional<std::string> told;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!told && std::chrono::steady_clock::now() < deadline) {
    // Reads in half-second slices so that the deadline is checked in between; lines about other
    // things are passed over.
    auto line = viewer.read_line(500ms);
    if (line && line->find("ui.openThread") != std::string::npos) {
      told = line;
    }
  }
  EXPECT_EQ(told, expected);
}

TEST_F(CoordinatorPiTest, TheCoordinatorStartsAThreadWaitsForItAndReadsItsReply) {
  const json coordinator = start_coordinator(
      R"(TOOLS:@mcp__zav__start_thread {"agent":"worker","prompt":"SAY:the worker's answer"})");
  ASSERT_TRUE(coordinator.is_object()) << log();
  const std::string id = coordinator["id"];

  // The tool's answer is the new thread's row, as the coordinator's pi
  // stored it.
  const json started = until_item(id, "toolResult");
  ASSERT_TRUE(started.is_object()) << ok("threads.transcript", {{"threadId", id}}).dump(1);
  ASSERT_FALSE(started["isError"].get<bool>()) << started;
  // With exceptions off, output that isn't JSON gives a discarded value, which is no object, so
  // the check below fails and prints it.
  const json row = json::parse(started["output"].get<std::string>(), nullptr, false);
  ASSERT_TRUE(row.is_object() && row["thread_id"].is_string()) << started;
  const std::string worker = row["thread_id"];
  EXPECT_EQ(row["agent"], "worker") << row;
  // The new thread records the coordinator's id, which ties it to the thread whose tool call
  // started it.
  const json stored = ok("threads.get", {{"threadId", worker}});
  EXPECT_EQ(stored["assignedBy"], id) << stored;
  // The first turn has to end before the next message, so that the second tool result belongs to
  // the wait.
  ASSERT_TRUE(until(status_is(id, "idle")));

  ok("threads.send",
     {{"threadId", id},
      {"text", R"(TOOLS:@mcp__zav__wait_for_threads {"thread_ids":[")" + worker + R"("]})"}});
  // Skips one result, the answer of start_thread, which stays in the transcript.
  const json waited = until_item(id, "toolResult", 1);
  ASSERT_TRUE(waited.is_object()) << ok("threads.transcript", {{"threadId", id}}).dump(1);
  ASSERT_FALSE(waited["isError"].get<bool>()) << waited;
  const json reports = json::parse(waited["output"].get<std::string>(), nullptr, false);
  ASSERT_TRUE(reports.is_array() && reports.size() == 1) << waited;
  EXPECT_EQ(reports[0]["thread_id"], worker);
  EXPECT_EQ(reports[0]["last_reply"], "the worker's answer") << reports;
  EXPECT_EQ(reports[0]["error"], nullptr) << reports;
  // And the coordinator's model read it: its closing text quotes the tool.
  ASSERT_TRUE(until(status_is(id, "idle")));
  const auto replies = texts(id, "assistant");
  // Stops here when there is no reply, as back() on an empty list is undefined.
  ASSERT_FALSE(replies.empty()) << seen();
  EXPECT_NE(replies.back().find("Tool said:"), std::string::npos) << replies.back();
}

}  // namespace
}  // namespace zav_test
