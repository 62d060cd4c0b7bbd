// The coordinator's tools that start, steer, wait on and open threads,
// against the scripted driver: what reaches the driver, what the model reads
// back, and the order in which refusals win.
#include "zavd/mcp/thread_tools.hpp"

#include "live/feed_fixture.hpp"
#include "zavd/mcp/tools.hpp"
#include "zavd/transcripts/thread_reading.hpp"
#include "zavd/transcripts/transcript_cache.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace {

namespace json = zav_protocol::json;
namespace event = zavd::drivers::event;
namespace command = zavd::drivers::command;
namespace types = zav_protocol::types;
using zav_protocol::live::TranscriptItem;
using zavd::mcp::ToolError;
using zavd::mcp::ToolOutcome;
using namespace std::chrono_literals;

std::string error_of(const ToolOutcome& outcome) {
  const auto* error = std::get_if<ToolError>(&outcome);
  return error ? error->text : "no error: " + std::get<json::Value>(outcome).dump();
}

json::Value value_of(const ToolOutcome& outcome) {
  if (const auto* error = std::get_if<ToolError>(&outcome)) {
    ADD_FAILURE() << "tool failed: " << error->text;
    return nullptr;
  }
  return std::get<json::Value>(outcome);
}

std::string describe(const zavd::drivers::DriverCommand& c) {
  if (const auto* p = std::get_if<command::Prompt>(&c)) {
    return "prompt " + p->prompt.text;
  }
  if (const auto* p = std::get_if<command::Steer>(&c)) {
    return "steer " + p->prompt.text;
  }
  if (const auto* p = std::get_if<command::FollowUp>(&c)) {
    return "follow-up " + p->prompt.text;
  }
  if (std::holds_alternative<command::Interrupt>(c)) {
    return "interrupt";
  }
  return "other";
}

class ThreadToolsTest : public zav_test::FeedTest {
 protected:
  // The caller's own conversation is a stored thread, as the assigned-by
  // mark must name one.
  ThreadToolsTest() {
    m_own = store_thread("coord").id;
    m_coordinator = registry().get_or_insert(m_own, types::ImportSource::pi);
    registry().add_tool_key("k1", m_coordinator);
  }

  // `text` with each "OWN" replaced by the caller's own thread id.
  std::string own(std::string text) const {
    for (size_t at = text.find("OWN"); at != std::string::npos; at = text.find("OWN", at)) {
      text.replace(at, 3, m_own);
    }
    return text;
  }

  std::future<ToolOutcome> launch_tool(std::string name, const std::string& arguments) {
    return launch(zavd::mcp::call_tool(m_call, std::move(name), json::Value::parse(arguments)));
  }
  ToolOutcome tool(std::string name, const std::string& arguments = "{}") {
    auto done = launch_tool(std::move(name), arguments);
    return wait(done);
  }

  types::Agent agent(const std::string& name) {
    zav_protocol::params::AgentSaveParams params;
    params.name = name;
    params.harness = types::Harness::pi;
    return save_agent(params);
  }

  json::Value rpc(const char* method, const json::Value& params) {
    return value_of(run(zavd::mcp::call_rpc(m_state, method, params)));
  }

  // Makes the thread look busy (or not) to the live snapshot, with no driver.
  void set_live(const std::string& thread_id, types::ThreadStatus status,
                std::optional<std::string> error = std::nullopt) {
    auto session = registry().get_or_insert(thread_id, types::ImportSource::pi);
    auto locked = session->lock();
    locked->live.status = status;
    locked->live.owner = types::LiveOwner::driver;
    locked->live.error = std::move(error);
  }

  // Puts `items` where threads.transcript reads the stored thread's items.
  void put_transcript(const types::Thread& thread, std::vector<TranscriptItem> items) {
    zavd::transcripts::TranscriptKey key{
        thread.id, thread.updated_at,
        zavd::transcripts::data_files(thread, m_state->shared_environment())};
    m_state->transcripts().insert(
        std::move(key), std::make_shared<const std::vector<TranscriptItem>>(std::move(items)));
  }

  // The params of the next "ui.openThread" notification, or null.
  json::Value next_open_thread(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = m_events->try_recv();
      if (got && got->item && got->item->method == "ui.openThread") {
        return got->item->params;
      }
      if (!got) {
        std::this_thread::sleep_for(1ms);
      }
    }
    return nullptr;
  }

  std::string m_own;
  std::shared_ptr<zavd::live::LiveSession> m_coordinator;
  zavd::mcp::ToolCall m_call{"k1", "", m_state};
};

TEST_F(ThreadToolsTest, StartThreadFindsTheAgentStartsItAndMarksWhoAssignedIt) {
  agent("researcher");
  const auto builder = agent("builder");
  m_disk->put("abc");
  auto started =
      launch_tool("start_thread", R"({"agent":" BUILDER ","prompt":" do it ","folder":"",)"
                                  R"("project":"","model":""})");
  const auto got = commands(0, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(describe(got[0]), "prompt do it");
  EXPECT_EQ(driver(0).options.model, std::nullopt);
  driver(0).send(event::SessionId{"pi:abc"});
  const json::Value out = value_of(wait(started));
  ASSERT_TRUE(out["thread_id"].is_string()) << out;
  const std::string id = out["thread_id"];
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(out, (json::Value{{"thread_id", id},
                              {"title", "t abc"},
                              {"agent", "builder"},
                              {"folder", rpc("threads.get", {{"threadId", id}})["cwd"]},
                              {"status", "running"}}));
  EXPECT_EQ(rpc("threads.get", {{"threadId", id}})["assignedBy"], m_own);

  // By id, with a folder of its own.
  std::filesystem::create_directories(m_tmp / "work");
  m_disk->put("def");
  auto by_id = launch_tool(
      "start_thread",
      json::Value{{"agent", builder.id}, {"prompt", "more"}, {"folder", (m_tmp / "work").string()}}
          .dump());
  commands(1, 1);
  EXPECT_EQ(driver(1).options.cwd, (m_tmp / "work").string());
  driver(1).send(event::SessionId{"pi:def"});
  EXPECT_EQ(value_of(wait(by_id))["agent"], "builder");
}

TEST_F(ThreadToolsTest, StartThreadRefusalsComeInOrderAndStartNothing) {
  agent("builder");
  std::string coordinator_id;
  for (const auto& a : rpc("agents.list", nullptr)) {
    if (a["coordinator"] == true) {
      coordinator_id = a["id"];
    }
  }
  ASSERT_FALSE(coordinator_id.empty());
  const std::pair<std::string, std::string> cases[] = {
      {R"({"prompt":"x"})", "agent is required"},
      {R"({"agent":"nobody","prompt":"x"})", "no agent called nobody; list_agents shows them"},
      {R"({"agent":"TAVO","prompt":"x"})",
       "start a different agent; this conversation is the coordinator"},
      // The coordinator is refused before the prompt is read.
      {json::Value{{"agent", coordinator_id}}.dump(),
       "start a different agent; this conversation is the coordinator"},
      {R"({"agent":"builder","prompt":"  "})", "prompt is required"},
      {R"({"agent":"builder","prompt":"x","project":"nope"})",
       "no project called nope; list_projects shows them"},
  };
  for (const auto& [arguments, text] : cases) {
    EXPECT_EQ(error_of(tool("start_thread", arguments)), text) << arguments;
  }
  EXPECT_EQ(starts(), 0u);
}

TEST_F(ThreadToolsTest, SendMessageModesReachTheDriverAsTheirCommands) {
  m_can_steer = true;
  m_can_follow_up = true;
  const std::pair<std::string, std::string> cases[] = {
      {R"("steer")", "steer second"},
      {R"("follow_up")", "follow-up second"},
      {R"("follow-up")", "follow-up second"},
      // Anything else is a plain prompt, which a busy harness takes as a follow-up.
      {R"("Steer")", "follow-up second"},
      {"true", "follow-up second"},
  };
  size_t index = 0;
  std::string last_id;
  for (const auto& [mode, expected] : cases) {
    SCOPED_TRACE(mode);
    const auto thread = store_thread(fmt::format("s{}", index));
    const json::Value first = value_of(tool(
        "send_message", json::Value{{"thread_id", " " + thread.id}, {"text", "first"}}.dump()));
    EXPECT_EQ(first, (json::Value{
                         {"sent", true}, {"status", "running"}, {"queued", json::Value::array()}}));
    EXPECT_EQ(describe(commands(index, 1).at(0)), "prompt first");
    tool("send_message",
         fmt::format(R"({{"thread_id":"{}","text":"second","mode":{}}})", thread.id, mode));
    EXPECT_EQ(describe(commands(index, 1).at(0)), expected);
    last_id = thread.id;
    ++index;
  }

  // Interrupting the last one's turn.
  EXPECT_EQ(value_of(tool("interrupt_thread", json::Value{{"thread_id", last_id}}.dump())),
            "Interrupted.");
  EXPECT_EQ(describe(commands(index - 1, 1).at(0)), "interrupt");
}

TEST_F(ThreadToolsTest, ArgumentAndSelfRefusals) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* text;
  };
  const Case refusals[] = {
      {"send_message", R"({"text":"x"})", "thread_id is required"},
      // The caller's own thread is refused before the text is read.
      {"send_message", R"({"thread_id":"OWN"})", "that's this conversation"},
      {"send_message", R"({"thread_id":"t-x"})", "text is required"},
      {"send_message", R"({"thread_id":"nope","text":"x"})", "no thread nope"},
      {"interrupt_thread", R"({})", "thread_id is required"},
      {"interrupt_thread", R"({"thread_id":" OWN "})", "that's this conversation"},
      {"wait_for_threads", R"({"thread_ids":[42]})", "thread_ids is required"},
      {"wait_for_threads", R"({"thread_ids":"a"})", "thread_ids is required"},
      {"wait_for_threads", R"({"thread_ids":["a","OWN"]})", "that's this conversation"},
      {"open_thread", R"({"thread_id":"nope"})", "no thread nope"},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(error_of(tool(c.tool, own(c.arguments))), c.text) << c.tool << " " << c.arguments;
  }
  EXPECT_EQ(next_open_thread(50ms), nullptr);
  EXPECT_EQ(starts(), 0u);
}

TEST_F(ThreadToolsTest, WaitReturnsWhenTheThreadsStopAndReportsTheLastReply) {
  const auto busy = store_thread("busy");
  const auto owner = store_thread("owner");
  // 30 items: the reply is looked for among the last 12 only.
  std::vector<TranscriptItem> items;
  for (int i = 0; i < 30; ++i) {
    if (i == 25) {
      items.push_back({TranscriptItem::Assistant{"the answer", std::nullopt}, 1});
    } else if (i == 27) {
      items.push_back({TranscriptItem::Assistant{std::string(4100, 'a'), std::nullopt}, 1});
    } else {
      items.push_back({TranscriptItem::User{fmt::format("u{}", i)}, 1});
    }
  }
  put_transcript(busy, items);
  std::vector<TranscriptItem> early_reply(20, {TranscriptItem::User{"u"}, 1});
  early_reply[2] = {TranscriptItem::Assistant{"too early", std::nullopt}, 1};
  put_transcript(owner, early_reply);

  set_live(busy.id, types::ThreadStatus::running);
  set_live(owner.id, types::ThreadStatus::needs_input);
  auto waited =
      launch_tool("wait_for_threads",
                  json::Value{{"thread_ids", {busy.id, 42, owner.id, "gone", busy.id}}}.dump());
  for (int i = 0; i < 30; ++i) {
    m_clock->advance(1s);
  }
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  set_live(busy.id, types::ThreadStatus::failed, "it broke");
  ASSERT_TRUE(eventually([&] {
    m_clock->advance(1s);
    return waited.wait_for(1ms) == std::future_status::ready;
  }));
  const json::Value reports = value_of(waited.get());
  ASSERT_EQ(reports.size(), 4u) << reports;
  EXPECT_EQ(reports[0], (json::Value{{"thread_id", busy.id},
                                     {"title", "t busy"},
                                     {"status", "failed"},
                                     {"error", "it broke"},
                                     {"last_reply", std::string(4000, 'a') + " …"}}));
  EXPECT_EQ(reports[1], (json::Value{{"thread_id", owner.id},
                                     {"title", "t owner"},
                                     {"status", "needs the owner"},
                                     {"error", nullptr},
                                     {"last_reply", nullptr}}));
  EXPECT_EQ(reports[2], (json::Value{{"thread_id", "gone"},
                                     {"title", nullptr},
                                     {"status", "finished"},
                                     {"error", nullptr},
                                     {"last_reply", nullptr}}));
  EXPECT_EQ(reports[3], reports[0]);
}

TEST_F(ThreadToolsTest, WaitTimeoutsAreClamped) {
  const auto thread = store_thread("busy");
  set_live(thread.id, types::ThreadStatus::running);
  // timeout: seconds the wait may last at most, and a moment it must still wait at.
  const std::tuple<std::string, int, int> cases[] = {
      {R"("timeout_seconds":0)", 4, 6},
      {R"("timeout_seconds":10000)", 839, 841},
      {R"("timeout_seconds":"9")", 239, 241},
  };
  for (const auto& [timeout, still, past] : cases) {
    SCOPED_TRACE(timeout);
    auto waited = launch_tool("wait_for_threads",
                              fmt::format(R"({{"thread_ids":["{}"],{}}})", thread.id, timeout));
    // Let the first look happen before the clock moves.
    std::this_thread::sleep_for(20ms);
    int moved = 0;
    for (; moved < still; ++moved) {
      m_clock->advance(1s);
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(waited.wait_for(20ms), std::future_status::timeout);
    for (; moved < past; ++moved) {
      m_clock->advance(1s);
    }
    const json::Value reports = value_of(wait(waited));
    EXPECT_EQ(reports[0]["status"], "still running");
  }
}

TEST_F(ThreadToolsTest, OpenThreadTellsTheClients) {
  const auto thread = store_thread("s1");
  EXPECT_EQ(value_of(tool("open_thread", json::Value{{"thread_id", thread.id}}.dump())),
            "Opened \"t s1\" in the owner's ZAV window.");
  EXPECT_EQ(next_open_thread(5s), (json::Value{{"threadId", thread.id}}));
}

}  // namespace
