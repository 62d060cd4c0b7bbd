// Starting and feeding codex and claude threads over the daemon's socket with
// the real programs, offline: what a client sees live is what the thread's
// transcript holds afterwards.
#include "live/pi_daemon_fixture.hpp"
#include "support/process_state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zav_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The real-pi fixture's requests and event waits, with the daemon's
// environment made for another harness. Its own SetUp (pi's home) is not run.
class AgentDaemonTest : public PiDaemonTest {
 protected:
  void SetUp() override {}

  // Starts the daemon with `env` on top of the fixture's, and saves an agent
  // of `harness` at `autonomy` working in work().
  void begin(const std::map<std::string, std::string>& env, const std::string& harness,
             int autonomy) {
    for (const auto& [name, value] : env) {
      m_extra_env[name] = value;
    }
    fs::create_directories(work());
    m_daemon = start();
    ASSERT_TRUE(m_daemon->running()) << log();
    m_client.emplace(authenticated());
    m_watcher.emplace(authenticated());
    m_agent = ok("agents.save", {{"name", "worker"},
                                 {"harness", harness},
                                 {"autonomy", autonomy},
                                 {"cwd", work().string()}})["id"];
  }

  // The items the watcher saw for `thread`, under its pending key too, in
  // the order they came, without their times.
  std::vector<json> live_items(const std::string& thread) const {
    std::string pending;
    for (const auto& e : m_events) {
      if (e["type"] == "state" &&
          e["live"]["threadId"].get<std::string>().starts_with("pending:")) {
        pending = e["live"]["threadId"];
        break;
      }
    }
    std::vector<json> out;
    for (const auto& e : m_events) {
      if (e["type"] == "item" && (e["threadId"] == thread || e["threadId"] == pending)) {
        out.push_back(untimed(e["item"]));
      }
    }
    return out;
  }

  // The thread's transcript as a client reads it, without the items' times.
  std::vector<json> transcript(const std::string& thread) {
    std::vector<json> out;
    // Named: a range-for over a member of a temporary reads freed memory.
    const json page = ok("threads.transcript", {{"threadId", thread}});
    for (const auto& item : page["items"]) {
      out.push_back(untimed(item));
    }
    return out;
  }

  // The transcript after the live session has written all it will.
  std::vector<json> settled_transcript(const std::string& thread, size_t at_least) {
    std::vector<json> items;
    for (int i = 0; i < 40; ++i) {
      items = transcript(thread);
      if (items.size() >= at_least) {
        break;
      }
      std::this_thread::sleep_for(250ms);
    }
    return items;
  }

  static json untimed(json item) {
    item.erase("ts");
    return item;
  }

  static std::vector<json> without(std::vector<json> items,
                                   const std::function<bool(const json&)>& drop) {
    items.erase(std::remove_if(items.begin(), items.end(), drop), items.end());
    return items;
  }

  static std::string dump(const std::vector<json>& items) { return json(items).dump(1); }
};

class CodexLiveTest : public AgentDaemonTest {
 protected:
  void SetUp() override {
    ZAV_REQUIRE_PEER(codex, "codex");
    m_model = std::make_unique<ScriptedModel>(m_tmp.path());
    ASSERT_TRUE(m_model->running()) << m_model->stderr_text();
    // Out of /tmp, where codex warns.
    static int count = 0;
    m_codex_home = fs::path("/var/tmp") / fmt::format("zavd-cxl-{}-{}", ::getpid(), ++count);
    fs::remove_all(m_codex_home);
    fs::create_directories(m_codex_home);
    std::ofstream(m_codex_home / "config.toml")
        << "model = \"fake-model\"\nmodel_provider = \"fake\"\n\n"
        << "[model_providers.fake]\nname = \"fake\"\nbase_url = \"" << m_model->base_url()
        << "/v1\"\nwire_api = \"responses\"\nenv_key = \"FAKE_API_KEY\"\n"
        << "request_max_retries = 0\nstream_max_retries = 0\nsupports_websockets = false\n\n"
        << "[analytics]\nenabled = false\n";
    begin({{"PATH", codex.path}, {"CODEX_HOME", m_codex_home.string()}, {"FAKE_API_KEY", "x"}},
          "codex", 3);
  }

  void TearDown() override {
    // The daemon stops its codex before the home goes.
    if (m_daemon) {
      m_daemon->signal(SIGTERM);
      m_daemon->wait(10s);
    }
    m_other.reset();
    if (m_server) {
      // codex's launcher passes SIGTERM on to the program it runs; a SIGKILL
      // would leave that program behind.
      m_server->signal(SIGTERM);
      m_server->wait(5s);
      m_server.reset();
    }
    if (!HasFailure() && !m_codex_home.empty()) {
      fs::remove_all(m_codex_home);
    }
  }

  // codex's shared app-server at the control path the driver looks for.
  fs::path control_socket() const {
    return m_codex_home / "app-server-control" / "app-server-control.sock";
  }
  // Starts it; false when its socket did not appear.
  bool start_shared_server(const Peer& codex) {
    const fs::path control = control_socket();
    fs::create_directories(control.parent_path());
    m_server = std::make_unique<ChildProcess>(
        codex.program.string(),
        std::vector<std::string>{"app-server", "--listen", "unix://" + control.string()},
        std::map<std::string, std::optional<std::string>>{{"PATH", codex.path},
                                                          {"HOME", home().string()},
                                                          {"CODEX_HOME", m_codex_home.string()},
                                                          {"FAKE_API_KEY", "x"}},
        (m_tmp / "server.err").string());
    // The socket file exists from codex's bind, before it listens.
    return zav_test::wait_until_accepting(control.string(), 30s);
  }

  // codex's file has the model's own call (exec_command and its JSON input,
  // the tool's framed output) where codex's live items have the command it
  // ran, and the live assistant items carry no model: the same conversation
  // with the same call ids, told in codex's two ways. The daemon's notices
  // ("Stopped.") are not in codex's file.
  static std::vector<json> outline(const std::vector<json>& items) {
    std::vector<json> out;
    for (const auto& item : items) {
      const std::string kind = item["kind"];
      if (kind == "user" || kind == "assistant") {
        out.push_back({{"kind", kind}, {"text", item["text"]}});
      } else if (kind == "toolCall") {
        out.push_back({{"kind", kind}, {"callId", item["callId"]}});
      } else if (kind == "toolResult") {
        out.push_back({{"kind", kind}, {"callId", item["callId"]}, {"isError", item["isError"]}});
      } else if (kind != "system") {
        out.push_back(item);
      }
    }
    return out;
  }

  // The lines another client wrote to its status file so far.
  std::vector<std::string> status_lines() const {
    std::ifstream in(m_tmp / "other");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      out.push_back(line);
    }
    return out;
  }

  // Waits up to 30 s for the other client's status line `line`.
  bool other_said(const std::string& line) const {
    for (int i = 0; i < 600; ++i) {
      const auto lines = status_lines();
      if (std::find(lines.begin(), lines.end(), line) != lines.end()) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  fs::path m_codex_home;
  std::unique_ptr<ChildProcess> m_server;  // codex's shared app-server
  std::unique_ptr<ChildProcess> m_other;   // another client of it
};

TEST_F(CodexLiveTest, StartAnswersTheStoredThreadAndItsTranscriptIsWhatWasSeenLive) {
  const json thread = ok("threads.start", {{"agentId", m_agent}, {"text", "SAY:hello from codex"}});
  ASSERT_TRUE(thread.is_object()) << log();
  const std::string id = thread["id"];
  EXPECT_EQ(thread["harness"], "codex");
  EXPECT_EQ(thread["agentId"], m_agent);
  EXPECT_EQ(thread["session"]["harness"], "codex");
  EXPECT_EQ(settled_fields(ok("threads.get", {{"threadId", id}})), settled_fields(thread));
  ASSERT_TRUE(until(status_is(id, "idle")));
  // The reply streamed, under the pending key or the thread's id.
  EXPECT_TRUE(std::any_of(m_events.begin(), m_events.end(), [](const json& e) {
    return e["type"] == "partial";
  })) << seen();

  ok("threads.send", {{"threadId", id}, {"text", "RUNTOOL:echo zav-tool-ok"}});
  ASSERT_TRUE(until([&](const json& e) {
    return e["type"] == "item" && e["threadId"] == id && e["item"]["kind"] == "toolResult";
  }));
  ASSERT_TRUE(until(status_is(id, "idle")));

  const auto live = live_items(id);
  ASSERT_FALSE(live.empty()) << seen();
  EXPECT_TRUE(std::any_of(live.begin(), live.end(), [](const json& item) {
    return item["kind"] == "assistant" && item["text"] == "hello from codex";
  })) << dump(live);
  const auto stored = settled_transcript(id, live.size());
  EXPECT_EQ(outline(stored), outline(live)) << "live:\n"
                                            << dump(live) << "\nstored:\n"
                                            << dump(stored);
  const auto result = std::find_if(stored.begin(), stored.end(),
                                   [](const json& item) { return item["kind"] == "toolResult"; });
  ASSERT_NE(result, stored.end());
  EXPECT_NE((*result)["output"].get<std::string>().find("zav-tool-ok"), std::string::npos);
}

// Over the socket, with codex as the driver's own child and then through
// codex's shared app-server: a start, a steer during a slow reply, an
// interrupt; the transcript is the same conversation.
TEST_F(CodexLiveTest, StartSteerAndInterruptOverTheSocketOnEitherConnection) {
  ZAV_REQUIRE_PEER(codex, "codex");
  // The daemon's own children: the shared case adds no codex of its own.
  const auto children = [&] {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) {
        continue;
      }
      std::istringstream rest(line.substr(line.rfind(')') + 2));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      count += parent == m_daemon->pid() ? 1 : 0;
    }
    return count;
  };
  size_t own_children = 0;
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared app-server" : "own child");
    if (shared) {
      own_children = children();
      ASSERT_TRUE(start_shared_server(codex)) << read_file(m_tmp / "server.err");
    }
    m_events.clear();
    const std::string hello = shared ? "hello over the shared server" : "hello from its own codex";
    const json thread = ok("threads.start", {{"agentId", m_agent}, {"text", "SAY:" + hello}});
    ASSERT_TRUE(thread.is_object()) << log();
    const std::string id = thread["id"];
    ASSERT_TRUE(until(status_is(id, "idle")));

    ok("threads.send", {{"threadId", id}, {"text", "SLOW"}});
    ASSERT_TRUE(until(partial_of(id)));
    ok("threads.send", {{"threadId", id}, {"text", "STEERED-IN"}});
    // The model answers the steer's text within the same turn.
    ASSERT_TRUE(until([&](const json& e) {
      return e["type"] == "item" && e["threadId"] == id && e["item"]["kind"] == "assistant" &&
             e["item"]["text"].get<std::string>().find("STEERED-IN") != std::string::npos;
    }));
    ASSERT_TRUE(until(status_is(id, "idle")));

    ok("threads.send", {{"threadId", id}, {"text", "SLOW"}});
    ASSERT_TRUE(until(partial_of(id)));
    const auto asked = std::chrono::steady_clock::now();
    ok("threads.interrupt", {{"threadId", id}});
    ASSERT_TRUE(until(status_is(id, "idle"), 30s));
    // The slow reply streams for several seconds; an interrupt ends it soon.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);

    const auto live = live_items(id);
    const auto stored = settled_transcript(id, outline(live).size());
    EXPECT_EQ(outline(stored), outline(live)) << "live:\n"
                                              << dump(live) << "\nstored:\n"
                                              << dump(stored);
    if (shared) {
      EXPECT_EQ(children(), own_children);
      EXPECT_EQ(log().find("shared app-server isn't reachable"), std::string::npos) << log();
    }
  }
}

// A thread that another client started on codex's shared app-server, and
// is running there, gets a driver of the daemon's on request; the other
// client's next turn then streams to the daemon's clients.
TEST_F(CodexLiveTest, AThreadRunningInAnotherClientIsWatchedAndItsNextTurnStreams) {
  ZAV_REQUIRE_PEER(codex, "codex");
  const fs::path control = control_socket();
  ASSERT_TRUE(start_shared_server(codex)) << read_file(m_tmp / "server.err");

  const fs::path client = fs::path(__FILE__).parent_path() / "codex_client.py";
  const std::string status = (m_tmp / "other").string();
  m_other = std::make_unique<ChildProcess>(
      "/usr/bin/python3",
      std::vector<std::string>{client.string(), control.string(), work().string(), status,
                               "SAY:first", "SLOW", "SAY:next from the other client"},
      std::map<std::string, std::optional<std::string>>{}, (m_tmp / "other.err").string());
  ASSERT_TRUE(other_said("done 0")) << read_file(m_tmp / "other.err");
  const std::string codex_id = status_lines().at(0).substr(std::string("thread ").size());

  // The daemon knows codex threads by import.
  ok("import.run", {{"sources", {"codex"}}});
  std::string id;
  const json page = ok("threads.list", json::object());
  for (const auto& thread : page["items"]) {
    if (thread["session"]["sessionId"] == codex_id) {
      id = thread["id"];
    }
  }
  ASSERT_FALSE(id.empty()) << page.dump(1);

  std::ofstream(status + ".go1").put('\n');
  ASSERT_TRUE(other_said("started 1")) << read_file(m_tmp / "other.err");
  // codex may answer the other client's turn/start before it lists the
  // thread as running, so the watch asks again while that turn runs. The
  // watch's own tick, every 20 s, may also have come first.
  bool watching = false;
  std::vector<json> answers;
  while (!watching) {
    const auto lines = status_lines();
    const bool turn_over = std::find(lines.begin(), lines.end(), "done 1") != lines.end();
    answers.push_back(ok("threads.watch", {{"threadId", id}}));
    watching = answers.back() == true || log().find("watching a codex thread") != std::string::npos;
    if (watching || turn_over) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(watching) << json(answers) << log();
  ASSERT_TRUE(other_said("done 1"));
  ASSERT_TRUE(until(status_is(id, "idle")));

  std::ofstream(status + ".go2").put('\n');
  ASSERT_TRUE(until(partial_of(id)));
  ASSERT_TRUE(until(item_is(id, "assistant", "next from the other client")));
  ASSERT_TRUE(until(status_is(id, "idle")));
  EXPECT_TRUE(other_said("done 2"));
  // Only the daemon's watcher drives it: no thread of its own was made.
  EXPECT_EQ(ok("threads.list", json::object())["total"], page["total"]);
}

class ClaudeLiveTest : public AgentDaemonTest {
 protected:
  void begin_claude(const Peer& claude, int autonomy) {
    m_model = std::make_unique<ScriptedModel>(m_tmp.path());
    ASSERT_TRUE(m_model->running()) << m_model->stderr_text();
    fs::create_directories(home() / ".claude");
    std::map<std::string, std::string> env = {
        {"PATH", claude.path},
        {"CLAUDE_CONFIG_DIR", (home() / ".claude").string()},
        {"ANTHROPIC_BASE_URL", m_model->base_url()},
        {"ANTHROPIC_API_KEY", "test-key"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        {"DISABLE_AUTOUPDATER", "1"},
        {"DISABLE_TELEMETRY", "1"},
        {"DISABLE_ERROR_REPORTING", "1"},
    };
    // claude starts its first turn without waiting for its MCP servers, and
    // offers a real model a tool to wait for them; the scripted model calls
    // the daemon's tool at once, so on a slow machine the tool would not be
    // there yet. The test's claude waits for the server, up to two minutes.
    env["MCP_CONNECTION_NONBLOCKING"] = "0";
    env["MCP_CONNECT_TIMEOUT_MS"] = "120000";
    // As root, claude refuses to skip permission checks outside a sandbox;
    // the daemon never sets this itself.
    if (autonomy == 3 && ::geteuid() == 0) {
      env["IS_SANDBOX"] = "1";
    }
    begin(env, "claude", autonomy);
  }

  // Starts a thread whose first turn says "ready"; its id, once idle.
  std::string ready_thread() {
    const json thread = ok("threads.start", {{"agentId", m_agent}, {"text", "SAY:ready"}});
    EXPECT_TRUE(thread.is_object()) << log();
    const std::string id = thread.value("id", "");
    EXPECT_EQ(thread.value("harness", ""), "claude");
    EXPECT_TRUE(until(status_is(id, "idle")));
    return id;
  }

  // The live items claude itself produced: the daemon's notices ("Model: …",
  // "Claude: …") are not in claude's file.
  std::vector<json> claude_items(const std::string& thread) const {
    return without(live_items(thread), [](const json& item) { return item["kind"] == "system"; });
  }
};

const std::string k_write_command = "python3 -c \"open('made.txt','w').write('x')\"";

TEST_F(ClaudeLiveTest, ATextReplyAndAnAskedCommandAnsweredOverTheSocket) {
  ZAV_REQUIRE_PEER(claude, "claude");
  begin_claude(claude, 1);
  const std::string id = ready_thread();
  ASSERT_FALSE(id.empty());

  ok("threads.send", {{"threadId", id}, {"text", "RUNTOOL:" + k_write_command}});
  const auto asked = until([&](const json& e) {
    return e["type"] == "state" && e["live"]["threadId"] == id && !e["live"]["questions"].empty();
  });
  ASSERT_TRUE(asked);
  const json question = (*asked)["live"]["questions"][0];
  EXPECT_EQ(question["title"], "Run this command?") << question;
  EXPECT_FALSE(fs::exists(work() / "made.txt"));
  ok("threads.answer", {{"threadId", id}, {"questionId", question["id"]}, {"value", "Allow"}});
  ASSERT_TRUE(until([&](const json& e) {
    return e["type"] == "item" && e["threadId"] == id && e["item"]["kind"] == "assistant" &&
           e["item"]["text"].get<std::string>().starts_with("Tool said:");
  }));
  ASSERT_TRUE(until(status_is(id, "idle")));
  EXPECT_TRUE(fs::exists(work() / "made.txt"));

  const auto live = claude_items(id);
  EXPECT_EQ(settled_transcript(id, live.size()), live) << "live:\n" << dump(live) << "\n" << log();
}

TEST_F(ClaudeLiveTest, AtAutonomyThreeTheCommandRunsUnasked) {
  ZAV_REQUIRE_PEER(claude, "claude");
  begin_claude(claude, 3);
  const std::string id = ready_thread();
  ASSERT_FALSE(id.empty());
  ok("threads.send", {{"threadId", id}, {"text", "RUNTOOL:" + k_write_command}});
  ASSERT_TRUE(until([&](const json& e) {
    return e["type"] == "item" && e["threadId"] == id && e["item"]["kind"] == "assistant" &&
           e["item"]["text"].get<std::string>().starts_with("Tool said:");
  }));
  ASSERT_TRUE(until(status_is(id, "idle")));
  EXPECT_TRUE(fs::exists(work() / "made.txt"));
  EXPECT_TRUE(std::none_of(m_events.begin(), m_events.end(), [](const json& e) {
    return e["type"] == "state" && !e["live"]["questions"].empty();
  })) << seen();

  const auto live = claude_items(id);
  EXPECT_EQ(settled_transcript(id, live.size()), live) << "live:\n" << dump(live) << "\n" << log();
}

// claude writes a turn's last records to its file moments after it reports
// the turn over; the daemon announces the turn's transcript change only once
// the file holds them, so a client that reads the transcript when told reads
// the whole turn, a tool's turn among them.
TEST_F(ClaudeLiveTest, TheTranscriptHoldsTheWholeTurnWhenItsChangeIsAnnounced) {
  ZAV_REQUIRE_PEER(claude, "claude");
  begin_claude(claude, 3);
  const std::string id = ready_thread();
  ASSERT_FALSE(id.empty());
  // The start's own imports are done before the first turn.
  const auto live = claude_items(id);
  ASSERT_EQ(settled_transcript(id, live.size()), live) << log();

  const auto changed = [&](const json& e) {
    return e["type"] == "transcriptChanged" && e["threadId"] == id;
  };
  for (const std::string& text :
       {std::string("SAY:one"), "RUNTOOL:" + k_write_command, std::string("SAY:three")}) {
    SCOPED_TRACE(text);
    ok("threads.send", {{"threadId", id}, {"text", text}});
    ASSERT_TRUE(until([&](const json& e) {
      return e["type"] == "item" && e["threadId"] == id && e["item"]["kind"] == "assistant";
    }));
    ASSERT_TRUE(until(status_is(id, "idle")));
    ASSERT_TRUE(until(changed));
    const auto items = claude_items(id);
    EXPECT_EQ(transcript(id), items) << "live:\n" << dump(items);
  }
}

// An interrupt cuts a slow reply short; after the daemon (and so claude) has
// stopped, the next message resumes claude's session, and the transcript is
// claude's one file of both runs.
TEST_F(ClaudeLiveTest, AnInterruptCutsASlowReplyAndAStoppedSessionIsResumed) {
  ZAV_REQUIRE_PEER(claude, "claude");
  begin_claude(claude, 1);
  const std::string id = ready_thread();
  ASSERT_FALSE(id.empty());
  // Named: a lookup into a member of a temporary would read freed memory.
  const json before = ok("threads.get", {{"threadId", id}});
  const std::string session = before["session"].value("sessionId", "");
  ASSERT_FALSE(session.empty());

  ok("threads.send", {{"threadId", id}, {"text", "SLOW"}});
  ASSERT_TRUE(until(partial_of(id)));
  const auto asked = std::chrono::steady_clock::now();
  ok("threads.interrupt", {{"threadId", id}});
  ASSERT_TRUE(until(status_is(id, "idle"), 30s));
  // The slow reply streams for several seconds; an interrupt ends it soon.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  // The owner's stop reads as one, not as claude failing.
  const auto notices = texts(id, "system");
  EXPECT_NE(std::find(notices.begin(), notices.end(), "Stopped."), notices.end()) << seen();
  EXPECT_TRUE(std::none_of(notices.begin(), notices.end(), [](const std::string& text) {
    return text.starts_with("Claude:");
  })) << seen();

  m_client.reset();
  m_watcher.reset();
  m_daemon->signal(SIGTERM);
  ASSERT_EQ(m_daemon->wait(30s), 0) << log();
  m_events.clear();
  m_daemon = start(1);
  ASSERT_TRUE(m_daemon->running()) << log(1);
  m_client.emplace(authenticated());
  m_watcher.emplace(authenticated());

  // claude wrote its file as it stopped moments ago; the orderly stop let it
  // go, so the next daemon takes that write for its own and resumes at once.
  ok("threads.send", {{"threadId", id}, {"text", "SAY:resumed"}});
  ASSERT_TRUE(until(item_is(id, "assistant", "resumed"))) << log(1);
  ASSERT_TRUE(until(status_is(id, "idle")));
  const json after = ok("threads.get", {{"threadId", id}});
  EXPECT_EQ(after["session"].value("sessionId", ""), session);
  // The stored transcript once the re-import after the resumed turn is in.
  std::vector<std::string> said;
  for (int i = 0; i < 40; ++i) {
    said.clear();
    for (const auto& item : transcript(id)) {
      if (item["kind"] == "assistant") {
        said.push_back(item["text"]);
      }
    }
    if (!said.empty() && said.back() == "resumed") {
      break;
    }
    std::this_thread::sleep_for(250ms);
  }
  // claude may add its own line for the interrupted turn; both runs' replies
  // are in the one file, in order.
  const auto ready = std::find(said.begin(), said.end(), "ready");
  EXPECT_NE(ready, said.end()) << json(said);
  EXPECT_NE(std::find(ready, said.end(), "resumed"), said.end()) << json(said);
}

TEST_F(ClaudeLiveTest, AThreadStoppedMidTurnTakesAMessageRightAfterARestart) {
  ZAV_REQUIRE_PEER(claude, "claude");
  begin_claude(claude, 1);
  const std::string id = ready_thread();
  ASSERT_FALSE(id.empty());
  ok("threads.send", {{"threadId", id}, {"text", "SLOW"}});
  ASSERT_TRUE(until(partial_of(id)));
  restart(1);
  send_right_after_restart(id, "after the restart");
}

// What a claude session file holds of a new thread's first turn: the
// messages as the import counts them (user and assistant records of the main
// conversation), and whether the reply `said` is written yet.
struct FirstTurnFile {
  int64_t messages = 0;
  bool replied = false;
};
FirstTurnFile read_first_turn(const fs::path& file, const std::string& said) {
  FirstTurnFile out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const json record = json::parse(line, nullptr, false);
    if (!record.is_object() || record.value("isSidechain", false)) {
      continue;
    }
    const std::string type = record.value("type", "");
    if (type != "user" && type != "assistant") {
      continue;
    }
    ++out.messages;
    const json content = record["message"].value("content", json());
    for (const auto& block : content.is_array() ? content : json::array()) {
      out.replied = out.replied || (type == "assistant" && block.value("text", "") == said);
    }
  }
  return out;
}

// claude writes a turn's last records moments after it says the turn is over,
// and a quick first turn may end just before the start's import finds the new
// thread, which then reads the file without them. The count a client reads
// when it is last told that a new thread's transcript changed is the file's.
// Twenty new threads, eight at a time: the most the daemon runs at once.
TEST_F(ClaudeLiveTest, ANewThreadsCountIsTheFilesWhenItsTranscriptIsLastAnnounced) {
  ZAV_REQUIRE_PEER(claude, "claude");
  begin_claude(claude, 1);
  struct Started {
    fs::path file;
    std::string said;
  };
  constexpr int k_threads = 20;
  // messageCount read right after each thread's latest transcriptChanged. The
  // watcher is read all along, while the starts are answered too: a client
  // that stops reading falls behind the daemon's notifications and loses the
  // oldest, and a slow start makes many (every import run it waits on).
  std::map<std::string, int64_t> announced;
  // Takes one line if one comes within `wait`; false when none did.
  const auto take_event = [&](std::chrono::milliseconds wait) {
    auto line = m_watcher->read_line(wait);
    if (!line) {
      return false;
    }
    const json message = json::parse(*line);
    if (message.value("method", "") != "thread.event" ||
        message["params"].value("type", "") != "transcriptChanged") {
      return true;
    }
    const std::string id = message["params"]["threadId"];
    // Under a pending key there is no thread to read yet.
    const json reply = answer("threads.get", {{"threadId", id}});
    if (reply.contains("result")) {
      announced[id] = reply["result"]["messageCount"].get<int64_t>();
    }
    return true;
  };
  // Takes every line that has come, then waits up to `wait` for one more.
  const auto take_events = [&](std::chrono::milliseconds wait) {
    while (take_event(5ms)) {
    }
    take_event(wait);
  };
  for (int first = 0; first < k_threads; first += 8) {
    const int batch = std::min(8, k_threads - first);
    std::vector<LineClient> clients;
    for (int i = 0; i < batch; ++i) {
      clients.push_back(authenticated());
      clients.back().send(
          request(1, "threads.start",
                  {{"agentId", m_agent}, {"text", fmt::format("SAY:thread {}", first + i)}}));
    }
    std::vector<json> answers(batch);
    const auto answered = [&] {
      return std::all_of(answers.begin(), answers.end(),
                         [](const json& reply) { return reply.contains("id"); });
    };
    const auto answers_by = std::chrono::steady_clock::now() + 90s;
    while (!answered() && std::chrono::steady_clock::now() < answers_by) {
      // Each client's own notifications come ahead of its answer.
      for (int i = 0; i < batch; ++i) {
        while (!answers[i].contains("id")) {
          auto line = clients[i].read_line(5ms);
          if (!line) {
            break;
          }
          answers[i] = json::parse(*line);
        }
      }
      take_events(20ms);
    }
    std::map<std::string, Started> started;
    for (int i = 0; i < batch; ++i) {
      ASSERT_TRUE(answers[i].contains("result")) << answers[i] << "\n" << log();
      const json& thread = answers[i]["result"];
      started[thread["id"].get<std::string>()] = {thread["importedFrom"]["path"].get<std::string>(),
                                                  fmt::format("thread {}", first + i)};
    }
    // Settled once every file holds its reply and the count read after the
    // thread's latest announcement is the file's.
    const auto settled = [&] {
      return std::all_of(started.begin(), started.end(), [&](const auto& entry) {
        const FirstTurnFile file = read_first_turn(entry.second.file, entry.second.said);
        const auto told = announced.find(entry.first);
        return file.replied && told != announced.end() && told->second == file.messages;
      });
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!settled() && std::chrono::steady_clock::now() < deadline) {
      take_events(500ms);
    }
    for (const auto& [id, s] : started) {
      const FirstTurnFile file = read_first_turn(s.file, s.said);
      EXPECT_TRUE(file.replied) << s.file;
      const auto told = announced.find(id);
      ASSERT_NE(told, announced.end()) << id << " was never announced\n" << log();
      EXPECT_EQ(told->second, file.messages) << id << " " << s.file << "\n" << log();
    }
  }
}

// A claude coordinator reaches the daemon's tools with a key that no process
// shows on its command line.
TEST_F(ClaudeLiveTest, ACoordinatorCallsTheDaemonsToolThroughAPrivateConfigurationFile) {
  ZAV_REQUIRE_PEER(claude, "claude");
  // The coordinator runs at autonomy 3, which as root needs IS_SANDBOX.
  begin_claude(claude, 3);
  const json worker = ok("threads.start", {{"agentId", m_agent}, {"text", "SAY:worker here"}});
  ASSERT_TRUE(worker.is_object()) << log();
  json coordinator;
  for (const auto& agent : ok("agents.list", nullptr)) {
    if (agent.value("coordinator", false)) {
      coordinator = agent;
    }
  }
  ASSERT_TRUE(coordinator.is_object());
  json save = {{"id", coordinator["id"]},
               {"name", coordinator["name"]},
               {"harness", "claude"},
               {"autonomy", coordinator.value("autonomy", 1)}};
  if (coordinator.contains("cwd")) {
    save["cwd"] = coordinator["cwd"];
  }
  ok("agents.save", save);
  const json thread = ok("threads.start", {{"agentId", coordinator["id"]},
                                           {"text", "TOOLS:@mcp__zav__list_threads {}"}});
  ASSERT_TRUE(thread.is_object()) << log();
  const std::string id = thread["id"];

  // While the session lives, its key is in a private file and on no
  // command line.
  const fs::path mcp = data_dir() / "mcp";
  ASSERT_TRUE(fs::is_directory(mcp));
  const std::vector<fs::path> files{fs::directory_iterator(mcp), fs::directory_iterator()};
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::status(mcp).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const json config = json::parse(read_file(files[0]));
  const std::string bearer = config["mcpServers"]["zav"]["headers"]["Authorization"];
  ASSERT_TRUE(bearer.starts_with("Bearer ")) << config;
  const std::string key = bearer.substr(7);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string cmdline = proc_text(entry.path() / "cmdline");
    EXPECT_EQ(cmdline.find(key), std::string::npos) << entry.path();
  }

  // The call and its answer reach the coordinator's transcript. The
  // answer may come before the re-keying, under the pending key.
  ASSERT_TRUE(until(
      [&](const json& e) { return e["type"] == "item" && e["item"]["kind"] == "toolResult"; }));
  ASSERT_TRUE(until(status_is(id, "idle")));
  json result;
  for (const auto& item : transcript(id)) {
    if (item["kind"] == "toolResult") {
      result = item;
    }
  }
  ASSERT_TRUE(result.is_object()) << dump(transcript(id));
  EXPECT_FALSE(result["isError"].get<bool>()) << result;
  // By id: the start can answer before the title is read from the session.
  EXPECT_NE(result["output"].get<std::string>().find(worker["id"].get<std::string>()),
            std::string::npos)
      << result;

  // The file goes with the session.
  m_daemon->signal(SIGTERM);
  EXPECT_EQ(m_daemon->wait(30s), 0) << log();
  EXPECT_TRUE(fs::is_empty(mcp));
}

}  // namespace
}  // namespace zav_test
