// The coordinator's tools on threads, against the scripted driver: the ones
// that list and read threads (rows, filters, line formats and clips), and
// the ones that start, steer, wait on and open them (what reaches the
// driver, what the model reads back, and the order in which refusals win).
#include "zavd/mcp/thread_tools.hpp"

#include "live/feed_fixture.hpp"
#include "zavd/mcp/tools.hpp"
#include "zavd/transcripts/thread_reading.hpp"
#include "zavd/transcripts/transcript_cache.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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

// A success becomes a "no error: " text with the value in it, so a comparison with the expected
// refusal fails and prints what came back.
std::string error_of(const ToolOutcome& outcome) {
  const auto* error = std::get_if<ToolError>(&outcome);
  return error ? error->text : "no error: " + std::get<json::Value>(outcome).dump();
}

// A refusal is recorded as a failure and null is returned, so the caller's own comparison still
// runs and the test goes on.
json::Value value_of(const ToolOutcome& outcome) {
  if (const auto* error = std::get_if<ToolError>(&outcome)) {
    ADD_FAILURE() << "tool failed: " << error->text;
    return nullptr;
  }
  return std::get<json::Value>(outcome);
}

// Gives a command as one short line to compare, the kind first and then the text. Kinds that no
// test here expects become "other", which matches none of the expected lines.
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

  // Leaves the call pending, so a test can act as the driver or move the clock while the tool
  // waits. Use tool() only for calls that end without such help, since it blocks for the result.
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

  // Reads the state through the RPC methods, to check what a tool stored against something other
  // than the tool's own answer.
  json::Value rpc(const char* method, const json::Value& params) {
    return value_of(run(zavd::mcp::call_rpc(m_state, method, params)));
  }

  // Makes the thread look busy (or not) to the live snapshot, with no driver.
  void set_live(const std::string& thread_id, types::ThreadStatus status,
                std::optional<std::string> error = std::nullopt) {
    // The error is overwritten on each call, so leaving it out also clears an earlier one. The
    // fields change together under the session's lock, which is held until the function returns.
    auto session = registry().get_or_insert(thread_id, types::ImportSource::pi);
    auto locked = session->lock();
    locked->live.status = status;
    locked->live.owner = types::LiveOwner::driver;
    locked->live.error = std::move(error);
  }

  // Puts `items` where threads.transcript reads the stored thread's items.
  void put_transcript(const types::Thread& thread, std::vector<TranscriptItem> items) {
    // The key contains the thread's updated_at and data files, so the items belong to the thread
    // exactly as passed in. Pass the current copy: one with another updated_at makes another key.
    zavd::transcripts::TranscriptKey key{
        thread.id, thread.updated_at,
        zavd::transcripts::data_files(thread, m_state->shared_environment())};
    m_state->transcripts().insert(std::move(key),
                                  std::make_shared<const zav_import::ItemList>(std::move(items)));
  }

  // A stored thread with a title, a project folder and a last change.
  types::Thread stored(const std::string& id, const std::string& title, const std::string& root,
                       int64_t updated_at) {
    zav_core::store::ImportedThread t;
    t.import_key = "pi:" + id;
    // No test writes a file here. Tests that read the items of such a thread put them in the
    // transcript cache first.
    t.import_path = "/nowhere/" + id + ".jsonl";
    t.fingerprint = id;
    t.title = title;
    t.harness = types::Harness::pi;
    t.session_id = id;
    t.cwd = root;
    // The root is what makes the folder turn up as a project; the project tests rely on it to have
    // projects without creating them.
    t.project_root = root;
    t.created_at = updated_at;
    t.updated_at = updated_at;
    t.source = types::ImportSource::pi;
    std::optional<types::Thread> thread;
    // The thread is read back by its import key because its id comes from the store. Tests must
    // use the returned id, not the one they passed in.
    auto op = [&](zav_core::store::Store& store) -> zav_core::Status {
      ZAV_TRY(store.apply_import(std::vector{t}, {}));
      ZAV_TRY_ASSIGN(thread, store.thread_by_import_key(t.import_key));
      return zav_core::ok();
    };
    EXPECT_TRUE(m_state->call_store(op).ok());
    return *thread;
  }

  // The params of the next "ui.openThread" notification, or null.
  json::Value next_open_thread(std::chrono::milliseconds limit) {
    // Other notifications met on the way are taken off the queue and dropped. It sleeps only when
    // the queue is empty, so a backlog is read without delay, and null after the limit means that
    // nothing was sent.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = m_events->try_recv();
      if (got && got->item && (*got->item)->method == "ui.openThread") {
        return (*got->item)->params;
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
  // The session must be on disk before the driver announces "pi:abc" below; the title "t abc" in
  // the answer belongs to it.
  m_disk->put("abc");
  auto started =
      launch_tool("start_thread", R"({"agent":" BUILDER ","prompt":" do it ","folder":"",)"
                                  R"("project":"","model":""})");
  // The agent was given as " BUILDER " and the prompt as " do it ": both are trimmed, and the
  // agent's name matches in any case. The empty folder, project and model count as not given,
  // hence no model in the driver's options.
  const auto got = commands(0, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(describe(got[0]), "prompt do it");
  EXPECT_EQ(driver(0).options.model, std::nullopt);
  // The start is still pending here. The test plays the driver and names the session before it
  // waits for the tool's answer.
  driver(0).send(event::SessionId{"pi:abc"});
  const json::Value out = value_of(wait(started));
  ASSERT_TRUE(out["thread_id"].is_string()) << out;
  const std::string id = out["thread_id"];
  EXPECT_FALSE(id.empty());
  // The test gave no folder, so the expected one is read from the stored thread: the answer must
  // agree with what was saved.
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
  // Waiting for the prompt first makes sure the second driver exists before its options are read.
  commands(1, 1);
  EXPECT_EQ(driver(1).options.cwd, (m_tmp / "work").string());
  driver(1).send(event::SessionId{"pi:def"});
  EXPECT_EQ(value_of(wait(by_id))["agent"], "builder");
}

TEST_F(ThreadToolsTest, StartThreadRefusalsComeInOrderAndStartNothing) {
  agent("builder");
  std::string coordinator_id;
  // The coordinator was not made by this test, so its id has to be looked up. The refusal must
  // hold for the id as well as for the name.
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
  // Checked once after all the cases: a refusal that had already started a driver would be counted
  // here.
  EXPECT_EQ(starts(), 0u);
}

TEST_F(ThreadToolsTest, SendMessageModesReachTheDriverAsTheirCommands) {
  // Both abilities are switched on so that each mode can reach the driver as its own command.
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
  // Every case uses a fresh thread, and its first message starts a new driver, so the case's index
  // is also the driver's index.
  size_t index = 0;
  std::string last_id;
  for (const auto& [mode, expected] : cases) {
    SCOPED_TRACE(mode);
    const auto thread = store_thread(fmt::format("s{}", index));
    // The first message makes the thread busy, without which the second could not show how a mode
    // acts on a running turn. The leading space in the id checks that it is trimmed.
    const json::Value first = value_of(tool(
        "send_message", json::Value{{"thread_id", " " + thread.id}, {"text", "first"}}.dump()));
    EXPECT_EQ(first, (json::Value{
                         {"sent", true}, {"status", "running"}, {"queued", json::Value::array()}}));
    EXPECT_EQ(describe(commands(index, 1).at(0)), "prompt first");
    // The mode is pasted in as raw JSON, so the case "true" sends a boolean and not a string.
    // Modes are matched with their exact case, which is why "Steer" is not a steer.
    tool("send_message",
         fmt::format(R"({{"thread_id":"{}","text":"second","mode":{}}})", thread.id, mode));
    EXPECT_EQ(describe(commands(index, 1).at(0)), expected);
    last_id = thread.id;
    ++index;
  }

  // Interrupting the last one's turn.
  EXPECT_EQ(value_of(tool("interrupt_thread", json::Value{{"thread_id", last_id}}.dump())),
            "Interrupted.");
  // The loop has moved index past the last case, so index - 1 is the driver of last_id, whose turn
  // is still running.
  EXPECT_EQ(describe(commands(index - 1, 1).at(0)), "interrupt");
}

TEST_F(ThreadToolsTest, ArgumentAndSelfRefusals) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* text;
  };
  // "t-x" is not stored, yet the missing text is what gets reported: the text is checked before
  // the thread is looked up. In a list, entries that aren't strings are dropped, so [42] counts as
  // empty, and a single OWN refuses the whole wait.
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
  // Null here shows that opening an unknown thread told the clients nothing.
  EXPECT_EQ(next_open_thread(50ms), nullptr);
  EXPECT_EQ(starts(), 0u);
}

TEST_F(ThreadToolsTest, WaitReturnsWhenTheThreadsStopAndReportsTheLastReply) {
  const auto busy = store_thread("busy");
  const auto owner = store_thread("owner");
  // 30 items: the reply is looked for among the last 12 only.
  std::vector<TranscriptItem> items;
  // The last 12 of 30 items are 18 to 29. Both replies fall inside, and the later one, at 27, is
  // the one reported; its 4100 characters are cut to 4000 and " …".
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
  // Of 20 items the last 12 are 8 to 19, so a reply at 2 is out of reach and last_reply is null.
  early_reply[2] = {TranscriptItem::Assistant{"too early", std::nullopt}, 1};
  put_transcript(owner, early_reply);

  set_live(busy.id, types::ThreadStatus::running);
  // A thread that needs input counts as stopped, so only the busy one holds up the wait.
  set_live(owner.id, types::ThreadStatus::needs_input);
  auto waited =
      launch_tool("wait_for_threads",
                  json::Value{{"thread_ids", {busy.id, 42, owner.id, "gone", busy.id}}}.dump());
  // Thirty looks, a second apart, find one still running.
  ASSERT_TRUE(m_clock->advance_by(30s));
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
  // The change is made in the live state alone; the wait notices it at its next look, once the
  // clock moves on.
  set_live(busy.id, types::ThreadStatus::failed, "it broke");
  ASSERT_TRUE(m_clock->advance_until(
      [&] { return waited.wait_for(0s) == std::future_status::ready; }, 1min));
  const json::Value reports = value_of(waited.get());
  // Five entries give four reports: 42 is dropped as not a string, while the repeated id is kept
  // and reported twice. An unknown id is no error but a "finished" thread without a title.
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
    // The wait takes its deadline before it first sleeps: the clock moves
    // only after that, however long the task takes to get there.
    ASSERT_TRUE(m_clock->wait_parked()) << "the wait never slept";
    m_clock->advance(std::chrono::seconds(still));
    // Woken, it finds its deadline ahead and sleeps again.
    ASSERT_TRUE(m_clock->wait_parked());
    EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
    // Moves the clock from just before the limit to just after it, for instance from 4 s to 6 s
    // after the start.
    m_clock->advance(std::chrono::seconds(past - still));
    const json::Value reports = value_of(wait(waited));
    // Running out of time is not an error: the wait still reports on the thread, and says it has
    // not stopped.
    EXPECT_EQ(reports[0]["status"], "still running");
  }
}

TEST_F(ThreadToolsTest, OpenThreadTellsTheClients) {
  const auto thread = store_thread("s1");
  EXPECT_EQ(value_of(tool("open_thread", json::Value{{"thread_id", thread.id}}.dump())),
            "Opened \"t s1\" in the owner's ZAV window.");
  // The clients get the id alone, while the text for the model names the title.
  EXPECT_EQ(next_open_thread(5s), (json::Value{{"threadId", thread.id}}));
}

}  // namespace

namespace reading {

using Item = TranscriptItem;

// Counts pieces, not bytes. With "é", two bytes in UTF-8, 1500 pieces are 3000 bytes, which lets
// the tests show that clips count characters and never split one.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += piece;
  }
  return out;
}

}  // namespace reading

TEST_F(ThreadToolsTest, ReadThreadWritesOneLinePerItemKindWithItsClip) {
  using reading::Item;
  using reading::repeat;
  const auto thread = stored("r1", "Fix the parser", "/p/alpha", 1'000);
  const std::string context = "\n\n<zav-context>\nRunning: nothing\n</zav-context>";
  // Each item and the line it gives; an empty line means none.
  const std::pair<Item, std::string> cases[] = {
      {{Item::User{"look at this  \n" + context}, 1}, "**Owner:** look at this"},
      {{Item::User{context + " after"}, 1}, "**Owner:** "},
      {{Item::User{repeat("é", 1500) + context}, 1}, "**Owner:** " + repeat("é", 1500)},
      {{Item::User{repeat("é", 1501) + " <zav-context>"}, 1},
       "**Owner:** " + repeat("é", 1500) + " …"},
      {{Item::Assistant{repeat("a", 4000), "m"}, 1}, "**Agent:** " + repeat("a", 4000)},
      {{Item::Assistant{repeat("a", 4001), "m"}, 1}, "**Agent:** " + repeat("a", 4000) + " …"},
      {{Item::Thinking{"hidden"}, 1}, ""},
      {{Item::System{repeat("s", 301)}, 1}, "[" + repeat("s", 300) + " …]"},
      {{Item::ToolCall{"c1", repeat("n", 250), repeat("i", 201)}, 1},
       "→ " + repeat("n", 250) + " " + repeat("i", 200) + " …"},
      {{Item::ToolCall{std::nullopt, "Bash", ""}, 1}, "→ Bash "},
      {{Item::ToolResult{"c1", "no such file", true}, 1}, "← error: no such file"},
      {{Item::ToolResult{"c1", repeat("o", 300), false}, 1}, "← " + repeat("o", 300)},
      {{Item::ToolResult{"c1", repeat("o", 301), false}, 1}, "← " + repeat("o", 300) + " …"},
  };
  std::vector<Item> items;
  // The 13 counts the thinking item too, though it gives no line, so the header's number can be
  // higher than the lines below it.
  std::string expected = "# Fix the parser\n\nstatus: \"idle\", folder: /p/alpha, 13 items";
  for (const auto& [item, line] : cases) {
    items.push_back(item);
    if (!line.empty()) {
      expected += "\n\n" + line;
    }
  }
  // With 13 items the default of the last ten would lose the first three lines, so the call below
  // asks for 40.
  put_transcript(thread, items);
  const json::Value out =
      value_of(tool("read_thread", json::Value{{"thread_id", thread.id}, {"last", 40}}.dump()));
  ASSERT_TRUE(out.is_string()) << out;
  EXPECT_EQ(out.get<std::string>(), expected);

  // The live status wins over the stored one; a thread without a folder
  // shows "?".
  const auto bare = store_thread("r2");
  put_transcript(bare, {});
  set_live(bare.id, types::ThreadStatus::needs_input);
  EXPECT_EQ(value_of(tool("read_thread", json::Value{{"thread_id", bare.id}}.dump())),
            "# t r2\n\nstatus: \"needs-input\", folder: ?, 0 items");

  EXPECT_EQ(error_of(tool("read_thread", R"({"thread_id":"  "})")), "thread_id is required");
  EXPECT_EQ(error_of(tool("read_thread", R"({"thread_id":7})")), "thread_id is required");
  // The id is trimmed before the lookup, and the message shows it trimmed. Project names differ:
  // their refusal repeats the text as given.
  EXPECT_EQ(error_of(tool("read_thread", R"({"thread_id":" nope "})")), "no thread nope");
}

TEST_F(ThreadToolsTest, ReadThreadShowsTheLastItemsOldestFirst) {
  const auto thread = stored("r1", "Paged", "/p/alpha", 1'000);
  std::vector<TranscriptItem> items;
  for (int i = 0; i < 50; ++i) {
    items.push_back({TranscriptItem::User{fmt::format("u{}", i)}, 1});
  }
  put_transcript(thread, items);
  // "last" as given, and the first and the count of the items shown.
  const std::tuple<std::string, int, int> cases[] = {
      {"", 40, 10},
      {R"(,"last":3)", 47, 3},
      {R"(,"last":0)", 49, 1},
      {R"(,"last":100)", 10, 40},
      {R"(,"last":"3")", 40, 10},
      {R"(,"last":3.0)", 40, 10},
      {R"(,"last":-3)", 40, 10},
  };
  for (const auto& [last, first, count] : cases) {
    std::string expected = "# Paged\n\nstatus: \"idle\", folder: /p/alpha, 50 items";
    for (int i = first; i < first + count; ++i) {
      expected += fmt::format("\n\n**Owner:** u{}", i);
    }
    EXPECT_EQ(
        value_of(tool("read_thread", fmt::format(R"({{"thread_id":"{}"{}}})", thread.id, last))),
        expected)
        << last;
  }
}

TEST_F(ThreadToolsTest, ResolveProjectByIdNameAndFolder) {
  stored("a", "a", "/p/alpha", 1'000);
  stored("b", "b", "/p/beta", 2'000);
  stored("c", "c", "/p/ärger", 3'000);
  std::map<std::string, std::string> ids;
  // The ids are collected before the renames, so the lookups below also show that a renamed
  // project keeps its id.
  for (const auto& project : rpc("projects.list", nullptr)) {
    ids[project["rootPath"]] = project["id"];
  }
  auto rename = [&](const std::string& root, const std::string& name) {
    // For a root that is already a project, create_project gives it the new name.
    auto op = [&](zav_core::store::Store& store) { return store.create_project(root, name); };
    // A fatal assertion leaves only this lambda, not the test; the lambda returns nothing, as
    // ASSERT requires.
    ASSERT_TRUE(m_state->call_store(op).ok());
  };
  rename("/p/alpha", "Alpha");
  rename("/p/ärger", "ÄRGER");
  const std::pair<std::string, std::string> found[] = {
      {"Alpha", "/p/alpha"},       {" alpha\t", "/p/alpha"}, {"ALPHA", "/p/alpha"},
      {ids["/p/beta"], "/p/beta"}, {"/p/beta", "/p/beta"},   {"beta", "/p/beta"},
      {"ärger", "/p/ärger"},       {"/p/ärger", "/p/ärger"},
  };
  // Names are trimmed and match in any case, beyond ASCII too: "ärger" finds "ÄRGER". The beta
  // project was not renamed and is found by the last part of its folder.
  for (const auto& [name, root] : found) {
    auto got = run(zavd::mcp::resolve_project(m_call, name));
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << name;
    EXPECT_EQ(std::get<std::string>(got), ids[root]) << name;
  }
  // Ids and folders are matched exactly; the text comes back as given.
  const std::string refused[] = {
      "", " " + ids["/p/beta"], "/p/beta/", "/P/BETA", "alp", "gamma ",
  };
  // Trimming is for names only, so an id with a space before it is refused, as is a folder with a
  // slash after it. The start of a name, "alp", is not enough either.
  for (const auto& name : refused) {
    auto got = run(zavd::mcp::resolve_project(m_call, name));
    ASSERT_TRUE(std::holds_alternative<ToolError>(got)) << name;
    EXPECT_EQ(std::get<ToolError>(got).text,
              "no project called " + name + "; list_projects shows them");
  }
}

TEST_F(ThreadToolsTest, ListThreadsFiltersAndRows) {
  // Ages are taken from the test clock, so the texts are exact: 90,000 ms is a minute and a half
  // and reads "1m ago".
  const int64_t now = m_clock->wall_ms();
  const auto builder = agent("builder");
  const auto a = stored("a", "fix the parser", "/p/alpha", now - 90'000);
  const auto b = stored("b", "write the docs", "/p/beta", now - 2 * 3'600'000);
  const auto c = stored("c", "parser crash", "/p/alpha", now - 3 * 86'400'000);
  auto link = [&](auto set) { ASSERT_TRUE(m_state->call_store(set).ok()); };
  link([&](zav_core::store::Store& s) { return s.set_thread_agent(a.id, builder.id); });
  link([&](zav_core::store::Store& s) { return s.set_assigned_by(a.id, m_own); });
  // This thread was assigned by another thread, not by the caller. It shows that started_by_me
  // asks who assigned a thread and not just whether someone did.
  link([&](zav_core::store::Store& s) { return s.set_assigned_by(b.id, c.id); });
  // Only b and c get a live status. Thread a has none, so its row shows the stored "idle".
  set_live(b.id, types::ThreadStatus::running);
  set_live(c.id, types::ThreadStatus::needs_input);

  // The rows carry everything the model sees of a thread.
  const json::Value rows = value_of(tool("list_threads", R"({"project":"alpha"})"));
  // No project was named here, so "alpha" is matched by the last part of the folder, and the rows
  // come newest first.
  ASSERT_EQ(rows.size(), 2u) << rows;
  EXPECT_EQ(rows[0], (json::Value{{"thread_id", a.id},
                                  {"title", "fix the parser"},
                                  {"agent", "builder"},
                                  {"harness", "pi"},
                                  {"status", "idle"},
                                  {"folder", "/p/alpha"},
                                  {"updated", "1m ago"},
                                  {"started_by_tavo", true}}));
  EXPECT_EQ(rows[1], (json::Value{{"thread_id", c.id},
                                  {"title", "parser crash"},
                                  {"agent", nullptr},
                                  {"harness", "pi"},
                                  {"status", "needs-input"},
                                  {"folder", "/p/alpha"},
                                  {"updated", "3d ago"},
                                  {"started_by_tavo", false}}));

  // The arguments and the threads they give, newest first; OWN is the
  // caller's own thread, stored long ago.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"{}", {a.id, b.id, c.id, m_own}},
      {R"({"limit":2})", {a.id, b.id}},
      {R"({"limit":0})", {a.id}},
      {R"({"limit":1000})", {a.id, b.id, c.id, m_own}},
      {R"({"limit":"1"})", {a.id, b.id, c.id, m_own}},
      {R"({"limit":1.0})", {a.id, b.id, c.id, m_own}},
      {R"({"query":"parser"})", {a.id, c.id}},
      {R"({"query":""})", {a.id, b.id, c.id, m_own}},
      {R"({"project":"/p/beta"})", {b.id}},
      {R"({"project":"alpha","query":"crash"})", {c.id}},
      {R"({"active_only":"yes","limit":1})", {a.id}},
      {R"({"started_by_me":true})", {a.id}},
      {R"({"started_by_me":true,"project":"beta"})", {}},
  };
  // A limit of 0 becomes 1, while "1" and 1.0 are ignored as limits. The "yes" for active_only is
  // ignored too: that case returns a, which is idle. An empty query filters nothing.
  for (const auto& [arguments, expected] : cases) {
    const json::Value listed = value_of(tool("list_threads", arguments));
    std::vector<std::string> got;
    for (const auto& row : listed) {
      got.push_back(row["thread_id"]);
    }
    // Compared as vectors, so the order counts as well as the members.
    EXPECT_EQ(got, expected) << arguments;
  }
  // Only the live threads that are busy, whatever else is asked; the live
  // list has no order of its own.
  std::vector<std::string> active;
  // With active_only set, the unknown project is not even refused, as it is in the ordinary list
  // below.
  for (const auto& row : value_of(tool("list_threads", R"({"active_only":true,"project":"nope",)"
                                                       R"("query":"zzz","limit":1000})"))) {
    active.push_back(row["thread_id"]);
  }
  // The ids come from the store, so it isn't known which of b and c sorts first; min and max put
  // the expected pair in the same order.
  std::sort(active.begin(), active.end());
  EXPECT_EQ(active, (std::vector<std::string>{std::min(b.id, c.id), std::max(b.id, c.id)}));
  // Two threads are active and one is returned: the limit applies here too, with 0 again raised to
  // 1.
  EXPECT_EQ(value_of(tool("list_threads", R"({"active_only":true,"limit":0})")).size(), 1u);

  // An empty project is looked up and refused here, while start_thread takes it as not given.
  EXPECT_EQ(error_of(tool("list_threads", R"({"project":""})")),
            "no project called ; list_projects shows them");
  EXPECT_EQ(error_of(tool("list_threads", R"({"project":" nope "})")),
            "no project called  nope ; list_projects shows them");
}
