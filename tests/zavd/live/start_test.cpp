#include "zavd/live/start.hpp"

#include "feed_fixture.hpp"
#include "zav_import/claude.hpp"
#include "zavd/live/coordinator.hpp"
#include "zavd/live/record_wait.hpp"
#include "zavd/phone/phone.hpp"
#include "zavd/wire_error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace zavd::live {
namespace {

using zav_protocol::rpc::RpcError;

namespace event = drivers::event;
namespace command = drivers::command;
namespace types = zav_protocol::types;
using zav_protocol::live::TranscriptItem;
using zav_protocol::params::AgentSaveParams;
using zav_protocol::params::ThreadStartParams;
using namespace std::chrono_literals;

class StartTest : public zav_test::FeedTest {
 protected:
  types::Agent pi_agent() {
    AgentSaveParams agent;
    agent.name = "worker";
    agent.harness = types::Harness::pi;
    agent.model = "fake-model";
    agent.effort = "high";
    agent.instructions = "be brief";
    agent.autonomy = 2;
    return save_agent(agent);
  }

  // The text of the first prompt driver `index` got.
  std::string first_prompt(size_t index) {
    auto got = commands(index, 1);
    const auto* prompt = got.empty() ? nullptr : std::get_if<command::Prompt>(&got.front());
    return prompt ? prompt->prompt.text : "no prompt";
  }
};

TEST_F(StartTest, AnswersTheStoredThreadAndMovesTheSessionToIt) {
  const auto agent = pi_agent();
  std::filesystem::create_directories(m_tmp / "work");
  m_disk->put("abc");
  ThreadStartParams params;
  params.agent_id = agent.id;
  params.text = "hello";
  params.cwd = (m_tmp / "work").string();
  auto done = launch(live::start(m_state, params));

  EXPECT_EQ(first_prompt(0), "hello");
  const auto& options = driver(0).options;
  EXPECT_EQ(options.cwd, (m_tmp / "work").string());
  EXPECT_EQ(options.model, "fake-model");
  EXPECT_EQ(options.effort, "high");
  EXPECT_EQ(options.instructions, "be brief");
  EXPECT_EQ(options.autonomy, 2);
  EXPECT_FALSE(options.session);
  EXPECT_FALSE(options.mcp);
  // The first turn streams under the pending key.
  const auto user = next_params();
  EXPECT_TRUE(user["threadId"].get<std::string>().starts_with("pending:")) << user;

  driver(0).send(event::SessionId{"pi:abc"});
  auto outcome = wait(done);
  ASSERT_TRUE(outcome.ok()) << failure(outcome)->message;
  const auto& thread = outcome.value();
  EXPECT_EQ(thread.agent_id, agent.id);
  EXPECT_EQ(thread.model, "fake-model");
  ASSERT_TRUE(registry().get(thread.id));
  EXPECT_EQ(registry().owner(thread.id), types::LiveOwner::driver);
  EXPECT_TRUE(registry().released_recently(thread.id));

  auto state = next_params(true);
  EXPECT_EQ(state["type"], "state");
  EXPECT_EQ(state["live"]["threadId"], thread.id);
  auto changed = next_params(true);
  const nlohmann::json expected = {{"type", "transcriptChanged"}, {"threadId", thread.id}};
  EXPECT_EQ(changed, expected);
  // From now on the turn's events carry the thread's id.
  driver(0).send(event::Item{TranscriptItem{TranscriptItem::Assistant{"hi", std::nullopt}, 1}});
  EXPECT_EQ(next_params()["threadId"], thread.id);
}

TEST_F(StartTest, RefusalsBeforeAnythingStarts) {
  const auto pi = pi_agent();
  AgentSaveParams gemini_params;
  gemini_params.name = "g";
  gemini_params.harness = types::Harness::gemini;
  const auto gemini = save_agent(gemini_params);
  struct Case {
    std::string agent_id;
    std::optional<std::string> model;
    RpcError expected;
  };
  const Case cases[] = {
      {"nobody", std::nullopt, {-32004, "no agent nobody", std::nullopt}},
      {gemini.id,
       std::nullopt,
       {-32011, "gemini agents can't be started from chat yet", std::nullopt}},
      {pi.id,
       "GitHub-Copilot/gpt-5",
       {-32602, "Copilot is disabled in ZAV. Choose another model provider.", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.message);
    ThreadStartParams params;
    params.agent_id = c.agent_id;
    params.text = "hello";
    params.model = c.model;
    auto outcome = run(live::start(m_state, params));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(*failure(outcome), c.expected);
  }
  EXPECT_EQ(starts(), 0u);
}

// Each case ends the start with -32012 and shuts its driver down.
TEST_F(StartTest, AFailedStartAnswersWithoutWaitingOutItsDeadline) {
  const auto agent = pi_agent();
  struct Case {
    const char* name;
    std::vector<drivers::DriverEvent> at_start;      // sent before the attach returns
    std::vector<drivers::DriverEvent> after_prompt;  // sent once the prompt arrived
    std::string expected;
  };
  const auto notice = [](std::string text) {
    return event::Item{TranscriptItem{TranscriptItem::System{std::move(text)}, 1}};
  };
  const std::vector<Case> cases = {
      {"dies before anyone waits",
       {event::Exited{"pi exited (1): no model"}},
       {},
       "pi exited before opening a session; see Import & Doctor"},
      {"dies after the prompt",
       {},
       {event::Exited{"pi exited (1): no model"}},
       "pi exited before opening a session; see Import & Doctor"},
      {"reports a session, then dies without a word",
       {event::SessionId{"pi:gone"}},
       {event::Exited{"pi exited (1): crashed"}},
       "pi exited (1): crashed"},
      {"ends its turn with a notice and no session file",
       {event::SessionId{"pi:gone"}},
       {notice("API error: 401"), event::TurnEnded{}},
       "API error: 401"},
  };
  size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_first_events = c.at_start;
    ThreadStartParams params;
    params.agent_id = agent.id;
    params.text = "hello";
    const auto began = std::chrono::steady_clock::now();
    auto done = launch(live::start(m_state, params));
    if (!c.after_prompt.empty()) {
      EXPECT_EQ(first_prompt(index), "hello");
      for (const auto& e : c.after_prompt) {
        driver(index).send(e);
      }
    }
    auto outcome = wait(done);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(*failure(outcome), (RpcError{-32012, c.expected, std::nullopt}));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    // The scripted runner ends when told to, as a real one does.
    driver(index).send(event::Exited{});
    EXPECT_TRUE(eventually([&] { return registry().slots_taken() == 0; }));
    ++index;
  }
}

TEST_F(StartTest, WaitsEndWithTheirOwnTexts) {
  const auto agent = pi_agent();
  struct Case {
    const char* name;
    bool reports_session;
    std::string expected;
  };
  const Case cases[] = {
      {"no session reported", false, "pi didn't open a session within 90 s"},
      {"session never on disk", true, "the new pi session (pi:late) never appeared on disk"},
  };
  size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadStartParams params;
    params.agent_id = agent.id;
    params.text = "hello";
    auto done = launch(live::start(m_state, params, StartLimits{200ms, 300ms, 50ms}));
    EXPECT_EQ(first_prompt(index), "hello");
    if (c.reports_session) {
      driver(index).send(event::SessionId{"pi:late"});
    }
    auto outcome = wait(done);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(*failure(outcome), (RpcError{-32012, c.expected, std::nullopt}));
    // The driver was told to stop.
    auto got = commands(index, 1);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(std::holds_alternative<command::Shutdown>(got.back()));
    ++index;
  }
}

// pi reports a retry it then gets past; the turn ends while the first import
// is scanning, before the session file reached it.
TEST_F(StartTest, ANoticeDuringAHealthyFirstTurnDoesNotFailTheStart) {
  const auto agent = pi_agent();
  auto watcher = m_state->events().subscribe();
  // The first scan ends before the start does; later ones (the re-import
  // after the turn) may still run while the fixture is torn down, so they
  // touch only the disk, which their importer keeps alive.
  m_disk->on_scan = [this, &watcher, disk = m_disk.get()](int scan) {
    if (scan == 1) {
      driver(0).send(event::Item{
          TranscriptItem{TranscriptItem::System{"Retrying after error (1/3): overloaded"}, 1}});
      driver(0).send(event::TurnEnded{});
      // The pump has counted the turn once it clears the streamed text.
      eventually([&] {
        auto got = watcher.try_recv();
        return got && got->item && (*got->item)->params.value("type", "") == "partial";
      });
    } else {
      disk->put("ok");
    }
  };
  ThreadStartParams params;
  params.agent_id = agent.id;
  params.text = "hello";
  auto done = launch(live::start(m_state, params, StartLimits{5s, 5s, 50ms}));
  EXPECT_EQ(first_prompt(0), "hello");
  driver(0).send(event::SessionId{"pi:ok"});
  auto outcome = wait(done);
  ASSERT_TRUE(outcome.ok()) << failure(outcome)->message;
  EXPECT_GE(m_disk->scans_so_far(), 2);
}

TEST_F(StartTest, TheCoordinatorRunsInItsFolderWithAToolKeyOfItsOwn) {
  m_state->phone().set_port(4567, false);
  std::optional<std::string> coordinator;
  auto op = [&](zav_core::store::Store& store) { return store.coordinator_id(coordinator); };
  ASSERT_TRUE(m_state->call_store(op).ok());
  ASSERT_TRUE(coordinator);
  m_disk->put("desk");
  ThreadStartParams params;
  params.agent_id = *coordinator;
  params.text = "hello";
  params.cwd = m_tmp.path().string();
  auto done = launch(live::start(m_state, params));

  EXPECT_EQ(first_prompt(0), "hello\n\n<zav-context>\nRunning: nothing\n</zav-context>");
  const auto& options = driver(0).options;
  const auto folder = m_tmp / "data" / "tavo";
  EXPECT_EQ(options.cwd, folder.string());
  ASSERT_TRUE(options.mcp);
  EXPECT_EQ(options.mcp->url, "http://127.0.0.1:4567/mcp");
  const std::string key = options.mcp->token;
  EXPECT_EQ(key.size(), 48u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::ifstream file(folder / ".pi" / "mcp.json", std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  EXPECT_EQ(bytes.str(), R"({
  "mcpServers": {
    "zav": {
      "description": "ZAV: the owner's agents, threads, projects and dev servers",
      "exposure": "direct",
      "headers": {
        "Authorization": "Bearer ${ZAV_MCP_TOKEN}"
      },
      "timeout": 900,
      "url": "http://127.0.0.1:4567/mcp"
    }
  }
})");
  auto pending = registry().thread_for_tool_key(key);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->starts_with("pending:"));

  driver(0).send(event::SessionId{"pi:desk"});
  auto outcome = wait(done);
  ASSERT_TRUE(outcome.ok()) << failure(outcome)->message;
  EXPECT_EQ(registry().thread_for_tool_key(key), outcome.value().id);
  driver(0).send(event::Exited{});
  EXPECT_TRUE(eventually([&] { return !registry().thread_for_tool_key(key); }));
}

// The owner deletes the agent while its harness opens the session: the
// start still answers the running thread. An agent made here is gone, so the
// thread has no link; the coordinator (like any agent with an import key) is
// only hidden, and keeps its threads, this one too.
TEST_F(StartTest, AnAgentDeletedWhileItsThreadStartsLeavesTheThreadRunning) {
  std::optional<std::string> coordinator;
  auto read = [&](zav_core::store::Store& store) { return store.coordinator_id(coordinator); };
  ASSERT_TRUE(m_state->call_store(read).ok());
  ASSERT_TRUE(coordinator);
  struct Case {
    std::string agent_id;
    std::string session;
    std::optional<std::string> linked;
  };
  const std::string made_here = pi_agent().id;
  const Case cases[] = {
      {made_here, "made-here", std::nullopt},
      {*coordinator, "built-in", *coordinator},
  };
  size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    m_disk->put(c.session);
    ThreadStartParams params;
    params.agent_id = c.agent_id;
    params.text = "hello";
    params.model = "picked";
    auto done = launch(live::start(m_state, params));
    // The prompt arrives once the start has read the agent and run its harness.
    ASSERT_FALSE(commands(index, 1).empty());
    auto remove = [&](zav_core::store::Store& store) { return store.delete_agent(c.agent_id); };
    auto removed = m_state->call_store(remove);
    ASSERT_TRUE(removed.ok() && *removed);

    driver(index).send(event::SessionId{"pi:" + c.session});
    auto outcome = wait(done);
    ASSERT_TRUE(outcome.ok()) << failure(outcome)->message;
    const auto& thread = outcome.value();
    EXPECT_EQ(thread.agent_id, c.linked);
    EXPECT_EQ(thread.model, "picked");
    EXPECT_EQ(registry().owner(thread.id), types::LiveOwner::driver);
    ++index;
  }
}

// A start of a claude agent whose session file the test writes as claude
// would, under a claude folder of its own.
class ClaudeStartTest : public StartTest {
 protected:
  ClaudeStartTest() {
    std::filesystem::create_directories(m_file.parent_path());
    registry().set_importers(
        [config = m_config](types::ImportSource source) -> std::unique_ptr<zav_import::Importer> {
          if (source == types::ImportSource::claude) {
            return std::make_unique<zav_import::claude::ClaudeImporter>(config);
          }
          return std::make_unique<zav_test::AbsentImporter>(source);
        });
  }

  // Appends a message record of `type` with the id `uuid`.
  void write(const std::string& type, const std::string& uuid) {
    const nlohmann::json record = {
        {"type", type},
        {"uuid", uuid},
        {"sessionId", "s1"},
        {"cwd", m_tmp.path().string()},
        {"timestamp", "2026-01-01T00:00:00.000Z"},
        {"message", {{"role", type}, {"content", "text of " + uuid}}},
    };
    std::ofstream(m_file, std::ios::app) << record.dump() << "\n";
  }

  // Takes the notifications that came so far; whether a transcriptChanged
  // of `thread` was among them.
  bool transcript_changed(const std::string& thread) {
    bool seen = false;
    while (auto got = m_events->try_recv()) {
      seen = seen || (got->item && (*got->item)->method == "thread.event" &&
                      (*got->item)->params.value("type", "") == "transcriptChanged" &&
                      (*got->item)->params.value("threadId", "") == thread);
    }
    return seen;
  }

  // The ended turns of the one session there is.
  uint32_t session_turns() {
    auto sessions = registry().sessions();
    return sessions.empty() ? 0 : sessions.front()->lock()->turns;
  }

  std::optional<int64_t> message_count(const std::string& thread) {
    auto op = [&](zav_core::store::Store& store) { return store.get_thread(thread); };
    auto got = m_state->call_store(op);
    return got.ok() && *got ? (*got)->message_count : std::nullopt;
  }

  std::filesystem::path m_config = m_tmp / "claude";
  std::filesystem::path m_file = m_config / "projects" / "-work" / "s1.jsonl";
};

// claude's first turn mostly ends before the start finds the thread, and
// claude writes the turn's last records after it says the turn is over: the
// import that found the thread read the file without them. The thread is
// imported again once they are there, and told about after the start's own
// announcement.
TEST_F(ClaudeStartTest, AFirstTurnThatEndedBeforeTheThreadWasFoundIsImportedAgain) {
  AgentSaveParams agent;
  agent.name = "worker";
  agent.harness = types::Harness::claude;
  ThreadStartParams params;
  params.agent_id = save_agent(agent).id;
  params.text = "hello";
  auto done = launch(live::start(m_state, params));
  EXPECT_EQ(first_prompt(0), "hello");

  write("user", "uuid-user-1");
  write("assistant", "uuid-reply-1");
  // The turn ends under the pending key, its last record not written yet.
  driver(0).send(event::TurnEnded{false, drivers::SessionRecord{"s1", "uuid-reply-2"}});
  ASSERT_TRUE(eventually([&] { return session_turns() == 1; }));
  driver(0).send(event::SessionId{"claude:s1"});
  auto outcome = wait(done);
  ASSERT_TRUE(outcome.ok()) << failure(outcome)->message;
  const std::string id = outcome.value().id;
  EXPECT_EQ(outcome.value().message_count, 2);
  ASSERT_TRUE(eventually([&] { return transcript_changed(id); }));

  write("assistant", "uuid-reply-2");
  ASSERT_TRUE(m_clock->advance_until([&] { return transcript_changed(id); }, k_record_wait));
  EXPECT_EQ(message_count(id), 3);
}

TEST(ProviderModel, TellsHermesProviderForms) {
  const std::pair<const char*, bool> cases[] = {
      {"p:m", true}, {"a:b/c", true}, {":x", false}, {"a:", false}, {"a/b:c", false}, {"m", false},
  };
  for (const auto& [model, expected] : cases) {
    EXPECT_EQ(is_provider_model(model), expected) << model;
  }
}

}  // namespace
}  // namespace zavd::live
