// The real claude and pi homes imported with `zavd import claude pi`, then
// read over the daemon's socket: thread lists, every transcript with its
// items in order and its tool calls paired, context usage and resume
// commands.

#include "daemon_fixture.hpp"
#include "support/harness_fixture.hpp"
#include "support/run_program.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace zavd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ElementsAre;
using zav_test::LineClient;
using zav_test::request;

// Session ids in the fixture homes. The tests find threads by transcript file name: claude's stem
// is the id itself, while pi's names are matched by their ending, which allows for text before the
// id.
constexpr std::string_view k_claude_tools = "a16d023e-3757-48df-81bf-b5bd8cb5ad59";
constexpr std::string_view k_claude_subagent = "218850c6-623d-4305-8095-b5d5a11a7227";
constexpr std::string_view k_pi_tools = "01a2693d-2c2f-77b1-9555-ba7d85775e1b";
constexpr std::string_view k_pi_fork_parent = "01a2693d-3c9b-745e-a3bd-d4528c511f74";
constexpr std::string_view k_pi_fork = "01a2693d-3e8f-75e5-9cfb-87f55278da4e";

// SetUp builds a private copy of the homes and an environment that points at it. A test then calls
// import(), which runs the program to its end over data_dir(), and only afterwards starts a daemon
// to ask about what was stored.
class ClaudePiImportTest : public zav_test::DaemonTest {
 protected:
  void SetUp() override {
    fs::create_directories(ZAVD_SCRATCH);
    // In the build tree: project roots treat the temporary folders apart.
    zav_test::ScopedEnv tmp("TMPDIR", ZAVD_SCRATCH);
    // Created here rather than as a plain member, because TMPDIR must already point into the build
    // tree when the folder's place is chosen. The scoped value lasts only until SetUp returns.
    m_fixture = std::make_unique<zav_test::TempDir>();
    // An empty string means the homes are in place under fx(); otherwise it holds the reason they
    // are not.
    const std::string why = zav_test::relocate_harness_home(ZAV_HARNESS_HOMES, fx());
    if (!why.empty()) {
      SKIP_OR_FAIL_WITHOUT_FIXTURES(why);
    }
    m_extra_env["HOME"] = fx().string();
    m_extra_env["CLAUDE_CONFIG_DIR"] = (fx() / ".claude").string();
    m_extra_env["PI_CODING_AGENT_DIR"] = (fx() / ".pi/agent").string();
    // Has no value, unlike its neighbours: a setting in the caller's shell must not lead pi away
    // from the sessions in the folder above.
    m_extra_env["PI_CODING_AGENT_SESSION_DIR"] = std::nullopt;
    // pi's model list, where a pi thread's window is looked up: a fake, so
    // that no pi of the machine decides it.
    const fs::path bin = m_tmp / "bin";
    fs::create_directories(bin);
    // The row `fake fake-model 200K` is provider, model and context. It is what makes the window
    // of `fake/fake-model` come out as 200000 in the socket test.
    zav_test::write_file(bin / "pi",
                         "#!/usr/bin/env python3\n"
                         "print('provider model context\\nfake fake-model 200K')\n");
    fs::permissions(bin / "pi", fs::perms::owner_all);
    // The fake's folder comes first so that it wins over an installed pi; the system folders stay
    // because its first line needs env and python3.
    m_extra_env["PATH"] = bin.string() + ":/usr/bin:/bin";
  }

  fs::path fx() const { return m_fixture->path() / "home"; }

  // The stats of each source, by source name.
  std::map<std::string, json> import() {
    auto run = zav_test::run_program(
        ZAVD_PROGRAM, {"--data-dir", data_dir().string(), "import", "claude", "pi"}, env());
    EXPECT_EQ(run.status, 0) << run.err;
    // The parse throws on anything but JSON, so the report must be all that the command prints on
    // standard output.
    const json report = json::parse(run.out);
    std::map<std::string, json> out;
    for (const auto& source : report["sources"]) {
      EXPECT_EQ(source["error"], nullptr) << source;
      out[source["source"]] = source["stats"];
    }
    return out;
  }

  // Sends one request and reads until the answer with its id arrives, dropping other messages on
  // the way, such as notifications. It returns the whole message, so callers look under "result"
  // themselves. If the lines run out, it records a failure and returns null.
  json call(LineClient& c, std::string_view method, const json& params) {
    const int id = ++m_id;
    c.send(request(id, method, params));
    while (auto line = c.read_line()) {
      json message = json::parse(*line);
      if (message.contains("id") && message["id"] == id) {
        return message;
      }
    }
    ADD_FAILURE() << "no answer to " << method;
    return nullptr;
  }

  std::unique_ptr<zav_test::TempDir> m_fixture;
  // Raised before each use, so the first call sends 1 and no two calls made through call() share
  // an id.
  int m_id = 0;
};

std::vector<std::string> kinds(const json& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    out.push_back(item["kind"]);
  }
  return out;
}

// Every result answers a call made before it, and each call is answered
// exactly once. (Times are not checked: claude writes a compaction's records
// out of time order.)
void expect_in_order(const json& items, const std::string& thread) {
  std::set<std::string> called;
  std::set<std::string> answered;
  for (const auto& item : items) {
    // Plain text items carry no call id, or a null one, and take no part in the pairing.
    if (!item.contains("callId") || item["callId"].is_null()) {
      continue;
    }
    const std::string id = item["callId"];
    if (item["kind"] == "toolCall") {
      // insert().second is false for an id already in the set, which is how a repeated call, and
      // below a repeated answer, is caught.
      EXPECT_TRUE(called.insert(id).second) << thread << ": " << id;
    } else {
      EXPECT_TRUE(called.contains(id)) << thread << ": result before its call " << id;
      EXPECT_TRUE(answered.insert(id).second) << thread << ": " << id;
    }
  }
  // Catches calls left without an answer: call a, result a, call b ends with called {a, b} and
  // answered {a}.
  EXPECT_EQ(answered, called) << thread;
}

TEST_F(ClaudePiImportTest, ImportCommandCounts) {
  auto first = import();
  EXPECT_EQ(first["claude"]["threadsSeen"], 17);
  EXPECT_EQ(first["claude"]["threadsAdded"], 17);
  EXPECT_EQ(first["claude"]["agentsSeen"], 1);
  EXPECT_EQ(first["claude"]["warnings"], json::array());
  EXPECT_EQ(first["pi"]["threadsSeen"], 13);
  EXPECT_EQ(first["pi"]["threadsAdded"], 13);
  EXPECT_EQ(first["pi"]["agentsSeen"], 1);
  EXPECT_EQ(first["pi"]["warnings"], json::array());

  // The second run reads the same untouched homes into the same data folder, so every thread must
  // be recognised as unchanged, with none added or updated.
  auto again = import();
  for (const auto& [source, count] : {std::pair{"claude", 17}, std::pair{"pi", 13}}) {
    EXPECT_EQ(again[source]["threadsSeen"], count) << source;
    EXPECT_EQ(again[source]["threadsUnchanged"], count) << source;
    EXPECT_EQ(again[source]["threadsAdded"], 0) << source;
    EXPECT_EQ(again[source]["threadsUpdated"], 0) << source;
  }
}

TEST_F(ClaudePiImportTest, TranscriptsContextAndResumeOverTheSocket) {
  import();
  auto daemon = start();
  LineClient c = authenticated();

  const json list = call(c, "threads.list", {{"includeAutomated", true}, {"limit", 100}});
  // 17 claude threads and 13 pi threads, the sub-agent among them. The limit of 100 is above that,
  // so one page holds the whole list.
  ASSERT_EQ(list["result"]["total"], 30) << list;
  std::map<std::string, json> by_session;
  std::map<std::string, std::set<std::string>> kinds_seen;
  for (const auto& thread : list["result"]["items"]) {
    const std::string harness = thread["harness"];
    const std::string session = thread["session"]["sessionId"];
    const std::string path = thread["session"]["path"];
    // Keyed by file name, since the sub-agent is looked up by its file's stem, as in
    // `claude:agent-aa37b7c73c6bdef05`. The harness in front keeps the two programs' files apart.
    by_session[harness + ":" + fs::path(path).stem().string()] = thread;
    EXPECT_NE(thread["projectId"], nullptr) << thread;

    // Every transcript reads, whole, in order.
    const json page = call(c, "threads.transcript", {{"threadId", thread["id"]}, {"limit", 1000}});
    ASSERT_TRUE(page.contains("result")) << page;
    const json& items = page["result"]["items"];
    // Equal counts show that the limit of 1000 cut nothing off. The pairing check relies on this,
    // as a shortened page could end between a call and its result.
    EXPECT_EQ(page["result"]["total"], items.size());
    EXPECT_FALSE(items.empty()) << path;
    expect_in_order(items, path);
    for (const auto& kind : kinds(items)) {
      // Gathered over all threads of a harness, so no single transcript has to contain all six
      // kinds.
      kinds_seen[harness].insert(kind);
    }
  }
  const std::set<std::string> all_kinds = {"user",     "assistant",  "thinking",
                                           "toolCall", "toolResult", "system"};
  EXPECT_EQ(kinds_seen["claude"], all_kinds);
  EXPECT_EQ(kinds_seen["pi"], all_kinds);

  // The sub-agent is its session's child.
  const json& subagent = by_session.at("claude:agent-aa37b7c73c6bdef05");
  // Parent links hold the daemon's own thread ids, not session ids, so the parent is first found
  // by its file name and then compared by "id".
  EXPECT_EQ(subagent["parentId"], by_session.at("claude:" + std::string(k_claude_subagent))["id"]);
  EXPECT_EQ(subagent["title"], "↳ Check the folder");
  EXPECT_EQ(by_session.at("claude:" + std::string(k_claude_subagent))["childCount"], 1);

  // The claude tool turn, item by item.
  const json& claude_tools = by_session.at("claude:" + std::string(k_claude_tools));
  const json tools_page = call(c, "threads.transcript", {{"threadId", claude_tools["id"]}});
  const json& tool_items = tools_page["result"]["items"];
  EXPECT_THAT(kinds(tool_items),
              ElementsAre("user", "toolCall", "toolResult", "toolCall", "toolResult", "assistant"));
  // The positions follow the sequence checked above: 1 and 2 are the first call and its result, 3
  // and 4 the second pair, whose tool failed.
  EXPECT_EQ(tool_items[3]["callId"], tool_items[4]["callId"]);
  EXPECT_EQ(tool_items[4]["isError"], true);
  EXPECT_EQ(tool_items[2]["isError"], false);
  EXPECT_EQ(tool_items[5]["model"], "claude-sonnet-4-5");

  // The pi tool turn, after pi's model and thinking-level entries.
  std::string pi_tools_id;
  // The keys of pi threads are not known in full, so the whole map is searched by ending; the
  // assertion after the loop makes sure the tool session was found.
  for (const auto& [name, thread] : by_session) {
    if (name.ends_with(k_pi_tools)) {
      pi_tools_id = thread["id"];
    }
    if (name.ends_with(k_pi_fork)) {
      EXPECT_NE(thread["parentId"], nullptr);
    }
    if (name.ends_with(k_pi_fork_parent)) {
      EXPECT_EQ(thread["childCount"], 1);
    }
  }
  ASSERT_FALSE(pi_tools_id.empty());
  const json pi_page = call(c, "threads.transcript", {{"threadId", pi_tools_id}});
  // The two leading system items are the model and thinking-level entries, which pi records before
  // the first prompt.
  EXPECT_THAT(kinds(pi_page["result"]["items"]),
              ElementsAre("system", "system", "user", "toolCall", "toolResult", "toolCall",
                          "toolResult", "assistant"));
  EXPECT_EQ(pi_page["result"]["items"][0]["text"], "Model changed to fake/fake-model");

  // Context: claude's window comes from its model, pi's from its model list.
  const json claude_context = call(c, "threads.context", {{"threadId", claude_tools["id"]}});
  EXPECT_EQ(claude_context["result"]["window"], 200000) << claude_context;
  EXPECT_EQ(claude_context["result"]["model"], "claude-sonnet-4-5");
  EXPECT_GT(claude_context["result"]["used"], 1000);
  const json pi_context = call(c, "threads.context", {{"threadId", pi_tools_id}});
  EXPECT_EQ(pi_context["result"]["window"], 200000) << pi_context;
  EXPECT_EQ(pi_context["result"]["model"], "fake/fake-model");
  EXPECT_GT(pi_context["result"]["used"], 1000);

  // Built from fx() because the sessions' working folder must have moved along with the homes.
  const std::string alpha = (fx() / "code/alpha").string();
  // The empty "env" is written as json::array() because a bare {} would become null and not match
  // an empty list.
  EXPECT_EQ(call(c, "threads.resumeCommand", {{"threadId", claude_tools["id"]}})["result"],
            json({{"program", "claude"},
                  {"args", {"--resume", k_claude_tools}},
                  {"cwd", alpha},
                  {"env", json::array()},
                  {"display", fmt::format("cd {} && claude --resume {}", alpha, k_claude_tools)}}));
  const json pi_resume = call(c, "threads.resumeCommand", {{"threadId", pi_tools_id}})["result"];
  EXPECT_EQ(pi_resume["program"], "pi");
  ASSERT_EQ(pi_resume["args"].size(), 2u);
  EXPECT_EQ(pi_resume["args"][0], "--session");
  // pi is resumed by the path of its session file where claude takes an id, so the argument must
  // name a file that exists in the relocated home.
  EXPECT_TRUE(fs::exists(pi_resume["args"][1].get<std::string>()));
  EXPECT_EQ(pi_resume["cwd"], alpha);
}

}  // namespace
}  // namespace zavd
