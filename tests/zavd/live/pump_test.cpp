/*
 * Checks how events from a driver change a live session, what is sent to clients as notifications,
 * and which commands go back to the driver. A test attaches a session under a key, sends events
 * through `driver(i)`, numbered in order of attaching, and reads the notifications one by one.
 * Each session's events are handled in order but on their own pump, so events that emit nothing
 * are followed by one that does, and reading that one proves the earlier were handled. What
 * happens after the last notification is polled with `eventually`.
 */
#include "zavd/live/pump.hpp"

#include "live_fixture.hpp"
#include "zav_store/store.hpp"
#include "zavd/commands/commands_cache.hpp"
#include "zavd/live/emit.hpp"
#include "zavd/rpc/adapter.hpp"
#include "zavd/rpc/rpc.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace zavd::live {
namespace {

using zav_protocol::rpc::RpcError;

namespace event = drivers::event;
namespace command = drivers::command;
namespace types = zav_protocol::types;
using nlohmann::json;
using zav_protocol::live::Question;
using zav_protocol::live::TranscriptItem;
using namespace std::chrono_literals;

// The key of a session whose thread is not known yet; a rekey later moves the session to its
// thread id.
constexpr std::string_view k_pending = "pending:01HZY8N9W0X9Q6Y3K0V5R2T7AB";

Question question(std::string id, std::string title = "Pick one") {
  return Question{std::move(id),    types::QuestionKind::select,
                  std::move(title), std::nullopt,
                  {"a", "b"},       std::nullopt,
                  std::nullopt};
}

// The fixed timestamp 5 tells a driver's own item from one the daemon stamps with the test clock.
TranscriptItem reply(std::string text) {
  return TranscriptItem{TranscriptItem::Assistant{std::move(text), std::nullopt}, 5};
}

class PumpTest : public zav_test::LiveTest {};

// The lines are compared as text, not as parsed JSON, so a change of key order, or a null field
// left out instead of written, fails here too.
TEST_F(PumpTest, ThreadEventsGoOutByteForByte) {
  attached("t1");
  auto& d = driver(0);
  d.send(event::TurnStarted{});
  EXPECT_EQ(next_event(),
            R"({"jsonrpc":"2.0","method":"thread.event","params":{"live":{"error":null,)"
            R"("goal":null,"owner":"driver","questions":[],"queued":[],"status":"running",)"
            R"("terminalId":null,"threadId":"t1"},"type":"state"}})");
  d.send(event::Question{question("q1")});
  EXPECT_EQ(next_event(),
            R"({"jsonrpc":"2.0","method":"thread.event","params":{"live":{"error":null,)"
            R"("goal":null,"owner":"driver","questions":[{"id":"q1","kind":"select",)"
            R"("message":null,"options":["a","b"],"placeholder":null,"prefill":null,)"
            R"("title":"Pick one"}],"queued":[],"status":"needs-input","terminalId":null,)"
            R"("threadId":"t1"},"type":"state"}})");
  d.send(event::Partial{types::PartialKind::thinking, "Hm"});
  EXPECT_EQ(next_event(), R"({"jsonrpc":"2.0","method":"thread.event","params":{"kind":"thinking",)"
                          R"("text":"Hm","threadId":"t1","type":"partial"}})");
  d.send(event::Item{reply("hi")});
  EXPECT_EQ(next_event(),
            R"({"jsonrpc":"2.0","method":"thread.event","params":{"item":{"kind":"assistant",)"
            R"("model":null,"text":"hi","ts":5},"threadId":"t1","type":"item"}})");
  d.send(event::TranscriptChanged{});
  EXPECT_EQ(next_event(true),
            R"({"jsonrpc":"2.0","method":"thread.event","params":{"threadId":"t1",)"
            R"("type":"transcriptChanged"}})");
}

TEST_F(PumpTest, PartialsCloserThanFiftyMillisecondsAreDropped) {
  struct Case {
    std::chrono::milliseconds gap;
    bool passes;
  };
  // The limit is inclusive: a second partial 49 ms after the first is dropped, one at 50 ms
  // passes. The test clock moves only by `advance`, so the gaps are exact, and each case has a new
  // session so that no earlier partial counts.
  const Case cases[] = {{0ms, false}, {49ms, false}, {50ms, true}, {51ms, true}};
  size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap.count());
    attached(fmt::format("t{}", index));
    auto& d = driver(index++);
    d.send(event::Partial{types::PartialKind::assistant, "He"});
    EXPECT_EQ(next_params()["text"], "He");
    m_clock->advance(c.gap);
    d.send(event::Partial{types::PartialKind::assistant, "Hello"});
    // A queue report emits a state: it marks where the second partial was due.
    d.send(event::Queue{});
    // For a dropped partial this is already the queue's state; for one that passed it is the
    // partial, and the state comes next.
    auto params = next_params();
    if (c.passes) {
      EXPECT_EQ(params["type"], "partial");
      EXPECT_EQ(params["text"], "Hello");
      params = next_params();
    }
    EXPECT_EQ(params["type"], "state");
  }
}

// The clock stands still throughout, so "next" comes 0 ms after "done" and would be dropped if the
// turn end did not reset the spacing.
TEST_F(PumpTest, TheFirstPartialAfterATurnEndAlwaysPasses) {
  attached("t1");
  auto& d = driver(0);
  d.send(event::Partial{types::PartialKind::assistant, "done"});
  EXPECT_EQ(next_params()["text"], "done");
  d.send(event::TurnEnded{});
  // The turn end sends an empty partial of its own before the state, and the spacing does not hold
  // that one back either.
  EXPECT_EQ(next_params()["text"], "");
  EXPECT_EQ(next_params()["type"], "state");
  d.send(event::Partial{types::PartialKind::assistant, "next"});
  EXPECT_EQ(next_params()["text"], "next");
}

TEST_F(PumpTest, ATurnEndSendsExactlyOneQueuedMessage) {
  struct Case {
    const char* name;
    bool no_dequeue;
    bool echoes_prompt;
    // The types of the notifications the turn end causes, in order. The state comes last and
    // already shows the queue without the message just sent.
    std::vector<std::string> emitted;
    std::vector<std::string> queued_after;
  };
  // A turn that was cut short keeps its whole queue. When a driver echoes prompts, the daemon
  // emits no user item of its own, since the echo would show the message twice.
  const Case cases[] = {
      {"ended normally", false, false, {"partial", "item", "state"}, {"second"}},
      {"cut short", true, false, {"partial", "state"}, {"first", "second"}},
      {"driver echoes prompts", false, true, {"partial", "state"}, {"second"}},
  };
  size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_echoes_prompt = c.echoes_prompt;
    auto session = attached(fmt::format("t{}", index));
    auto& d = driver(index++);
    {
      // The guard lives only in this block, so both messages are queued and the lock is free
      // before the turn end is sent.
      auto s = session->lock();
      s->queue.push_back(drivers::Prompt{"first", {}});
      s->queue.push_back(drivers::Prompt{"second", {}});
      // Set by hand instead of with a TurnStarted event, which would emit a state the reads below
      // do not expect.
      s->in_turn = true;
    }
    d.send(event::TurnEnded{c.no_dequeue});
    std::vector<json> emitted;
    for (size_t i = 0; i < c.emitted.size(); ++i) {
      emitted.push_back(next_params());
      EXPECT_EQ(emitted.back()["type"], c.emitted[i]);
    }
    EXPECT_EQ(emitted.front()["kind"], "assistant");
    EXPECT_EQ(emitted.front()["text"], "");
    const bool sent = !c.no_dequeue;
    if (sent && !c.echoes_prompt) {
      EXPECT_EQ(emitted[1]["item"]["kind"], "user");
      EXPECT_EQ(emitted[1]["item"]["text"], "first");
      EXPECT_EQ(emitted[1]["item"]["ts"], m_clock->wall_ms());
    }
    const json& live = emitted.back()["live"];
    EXPECT_EQ(live["queued"], json(c.queued_after));
    // With a message sent, the session goes straight on to "running"; clients see no idle state
    // between the two turns.
    EXPECT_EQ(live["status"], sent ? "running" : "idle");
    auto commands = d.take_commands();
    // Only "first" goes to the driver; "second" has to wait for the end of the turn that "first"
    // begins.
    ASSERT_EQ(commands.size(), sent ? 1u : 0u);
    if (sent) {
      ASSERT_TRUE(std::holds_alternative<command::Prompt>(commands[0]));
      EXPECT_EQ(std::get<command::Prompt>(commands[0]).prompt.text, "first");
    }
  }
}

TEST_F(PumpTest, QuestionsReplaceByIdAndOnlyTheDaemonsOwnOutliveATurn) {
  attached("t1");
  auto& d = driver(0);
  d.send(event::TurnStarted{});
  next_params();
  d.send(event::Question{question("zav:model")});
  d.send(event::Question{question("h1", "first")});
  d.send(event::Question{question("h1", "second")});
  // Three question events give three states; the first two are skipped. The third lists two
  // questions, because the second "h1" took the place of the first instead of being added.
  next_params();
  next_params();
  json live = next_params()["live"];
  EXPECT_EQ(live["status"], "needs-input");
  ASSERT_EQ(live["questions"].size(), 2u);
  EXPECT_EQ(live["questions"][0]["id"], "zav:model");
  EXPECT_EQ(live["questions"][1]["title"], "second");

  d.send(event::TurnEnded{});
  EXPECT_EQ(next_params()["type"], "partial");
  live = next_params()["live"];
  // The turn end drops "h1" but keeps the question whose id starts with "zav:". The status is idle
  // even so: a question that outlives the turn does not hold it at "needs-input".
  EXPECT_EQ(live["status"], "idle");
  ASSERT_EQ(live["questions"].size(), 1u);
  EXPECT_EQ(live["questions"][0]["id"], "zav:model");
}

TEST_F(PumpTest, TheLastAnsweredQuestionResumesTheTurnOrIdles) {
  size_t index = 0;
  // A question may also come outside a turn. Answering "q1" changes nothing while "q2" is open;
  // answering "q2" returns the session to what it was doing, running within a turn and idle
  // without one.
  for (const bool in_turn : {false, true}) {
    SCOPED_TRACE(in_turn);
    attached(fmt::format("t{}", index));
    auto& d = driver(index++);
    if (in_turn) {
      d.send(event::TurnStarted{});
      next_params();
    }
    d.send(event::Question{question("q1")});
    d.send(event::Question{question("q2")});
    next_params();
    next_params();
    d.send(event::QuestionDone{"q1"});
    EXPECT_EQ(next_params()["live"]["status"], "needs-input");
    d.send(event::QuestionDone{"q2"});
    const json live = next_params()["live"];
    EXPECT_EQ(live["status"], in_turn ? "running" : "idle");
    EXPECT_EQ(live["questions"], json::array());
  }
}

// What claude reports at its start is kept in "commands.json" for the
// pickers after a restart; the same report at every later start must not
// rewrite it.
TEST_F(PumpTest, AClaudeReportIsWrittenToCommandsJsonOnlyWhenItChanges) {
  attached("t1");
  auto& d = driver(0);
  const std::filesystem::path file = m_state->commands().file();
  const auto report = [&](std::vector<types::SlashCommand> list) {
    d.send(event::Commands{"claude", std::move(list)});
    // Events are handled in order: once the reply is out, the list is kept.
    d.send(event::Item{reply("x")});
    next_params();
  };
  // Dated long ago, so a rewrite shows as a new modification time.
  const auto age = [&] {
    // The second entry is the modification time, set to second 1000 of the epoch, which `modified`
    // is compared with below.
    const timespec times[2] = {{1000, 0}, {1000, 0}};
    // ASSERT needs a function that returns void. On failure it leaves only this lambda, and the
    // test runs on.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  const auto modified = [&] {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0);
    return status.st_mtim.tv_sec;
  };
  const types::SlashCommand review{"review", std::nullopt, types::CommandRun::chat, "command"};

  // No file may be there yet, so that the first report is what creates it.
  ASSERT_FALSE(std::filesystem::exists(file));
  report({review});
  EXPECT_EQ(zav_test::read_file(file),
            R"({"claude":[{"name":"review","description":null,"run":"chat","source":"command"}]})");
  age();
  report({review});
  EXPECT_EQ(modified(), 1000);

  // The name stays the same and only the description differs, so the comparison has to cover the
  // whole entry.
  types::SlashCommand described = review;
  described.description = "Review";
  report({described});
  EXPECT_NE(modified(), 1000);
  EXPECT_EQ(
      zav_test::read_file(file),
      R"({"claude":[{"name":"review","description":"Review","run":"chat","source":"command"}]})");
}

TEST_F(PumpTest, TheTurnReportFollowsRepliesErrorsAndTurnEnds) {
  auto session = attached("t1");
  attached("t2");
  auto& d = driver(0);
  d.send(event::TurnStarted{});
  d.send(event::Item{reply("a")});
  d.send(event::TurnError{"rate limited"});
  d.send(event::Context{{1200, 200000, "m"}});
  d.send(event::Commands{"pi", {types::SlashCommand{"fix", std::nullopt, {}, std::nullopt}}});
  d.send(event::Queue{});
  // Six events give three notifications: the state of the turn's start, the item and the queue's
  // state. The error, the context and the commands only change what is kept, so the Queue event at
  // the end shows they were handled.
  for (int i = 0; i < 3; ++i) {
    next_params();
  }
  auto report = turn_report(registry(), "t1");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status, types::ThreadStatus::running);
  EXPECT_EQ(report->last_reply, "a");
  EXPECT_EQ(report->turn_error, "rate limited");
  // Stays 0 until the session's first turn ends.
  EXPECT_EQ(report->turn_seq, 0u);
  EXPECT_EQ(context_usage(registry(), "t1"), (zav_protocol::live::ContextUsage{1200, 200000, "m"}));
  auto commands = m_state->commands().get("pi");
  ASSERT_TRUE(commands);
  EXPECT_EQ(commands->at(0).name, "fix");

  // A later reply clears the turn's error.
  d.send(event::Item{reply("b")});
  d.send(event::TurnEnded{});
  // Each session has its own pump: t2's turn must end after t1's has.
  ASSERT_TRUE(eventually([&] {
    const auto first = turn_report(registry(), "t1");
    return first && first->turn_seq > 0;
  }));
  driver(1).send(event::TurnEnded{});
  // The item "b", then a partial and a state for each of the two turn ends.
  for (int i = 0; i < 5; ++i) {
    next_params();
  }
  report = turn_report(registry(), "t1");
  const auto other = turn_report(registry(), "t2");
  ASSERT_TRUE(report && other);
  EXPECT_EQ(report->status, types::ThreadStatus::idle);
  EXPECT_EQ(report->last_reply, "b");
  EXPECT_EQ(report->turn_error, std::nullopt);
  EXPECT_GT(report->turn_seq, 0u);
  // The numbers come from one sequence across sessions, so they tell which turn ended later: t2's
  // is the higher although each session ended one turn. `turns` below counts for the session
  // alone.
  EXPECT_GT(other->turn_seq, report->turn_seq);
  EXPECT_EQ(session->lock()->turns, 1u);
  EXPECT_EQ(turn_report(registry(), "t3"), std::nullopt);
}

TEST_F(PumpTest, ADriverThatDiesLeavesAFailedSessionListedWithItsReason) {
  attached("t1");
  driver(0).send(event::Exited{"x"});
  // The reason of the exit is shown twice: as a system item in the transcript, stamped with the
  // test clock, and as the error of the state that follows.
  const json item = next_params()["item"];
  EXPECT_EQ(item, json({{"kind", "system"}, {"text", "x"}, {"ts", m_clock->wall_ms()}}));
  const json live = next_params()["live"];
  EXPECT_EQ(live["status"], "failed");
  EXPECT_EQ(live["owner"], "none");
  EXPECT_EQ(live["error"], "x");

  // The slot is given back only after the last state has gone out, hence the wait. The failed
  // session then takes up no slot but is still listed, so clients can read why it ended.
  ASSERT_TRUE(eventually([&] { return registry().slots_taken() == 0; }));
  EXPECT_EQ(registry().running_count(), 0u);
  auto listed = run(rpc::dispatch(m_state, "threads.live", nullptr));
  ASSERT_TRUE(std::holds_alternative<json>(listed));
  const json& statuses = std::get<json>(listed);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["threadId"], "t1");
  EXPECT_EQ(statuses[0]["status"], "failed");
  EXPECT_EQ(statuses[0]["error"], "x");
}

TEST_F(PumpTest, ANormalStopRemovesTheSessionAfterItsLastState) {
  struct Case {
    std::string key;
    bool hang_up;  // the runner drops its event sender instead of sending Exited
    // Whether a transcriptChanged follows the end. A pending session has no thread whose
    // transcript could be read again.
    bool reimports;
  };
  const Case cases[] = {
      {"t1", false, true}, {"t2", true, true}, {std::string(k_pending), false, false}};
  size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    attached(c.key);
    auto& d = driver(index++);
    if (c.hang_up) {
      // Assigning an empty sender drops the driver's own, which closes the channel. The pump takes
      // this like an Exited without a reason: idle, not failed.
      d.events = drivers::EventSender();
    } else {
      d.send(event::Exited{});
    }
    const json live = next_params()["live"];
    EXPECT_EQ(live["owner"], "none");
    EXPECT_EQ(live["status"], "idle");
    EXPECT_TRUE(eventually([&] { return registry().get(c.key) == nullptr; }));
    EXPECT_TRUE(registry().snapshot().empty());
    if (c.reimports) {
      EXPECT_EQ(next_params(true)["type"], "transcriptChanged");
    } else {
      // Silence can only be shown by waiting: nothing may come within 300 ms.
      EXPECT_FALSE(next_event(true, 300ms));
    }
  }
}

// Without a queue the same normal exit removes the session. Here "later" has not been sent and is
// held only in the session, so removing it would lose the message. The transcript is still
// reported as changed.
TEST_F(PumpTest, ASessionWithQueuedMessagesStaysRegisteredAfterItsDriverEnds) {
  auto session = attached("t1");
  session->lock()->queue.push_back(drivers::Prompt{"later", {}});
  driver(0).send(event::Exited{});
  const json live = next_params()["live"];
  EXPECT_EQ(live["queued"], json::array({"later"}));
  EXPECT_EQ(next_params(true)["type"], "transcriptChanged");
  EXPECT_EQ(registry().get("t1"), session);
}

// A stored pi thread whose session file does not exist; its id.
std::string store_thread(state::AppState& state) {
  zav_core::store::ImportedThread imported;
  imported.import_key = "pi:s1";
  // With no file to read, the thread has no stored usage, which lets a test see the live usage
  // alone.
  imported.import_path = "/nowhere/s1.jsonl";
  imported.title = "t";
  imported.harness = types::Harness::pi;
  imported.session_id = "s1";
  imported.source = types::ImportSource::pi;
  std::string thread_id;
  // Runs within `call_store`. A failing step returns its status early, and the caller then gets an
  // empty id along with the failed expectation.
  auto op = [&](zav_core::store::Store& store) -> zav_core::Status {
    ZAV_TRY(store.apply_import(std::vector{imported}, {}));
    ZAV_TRY_ASSIGN(auto thread, store.thread_by_import_key("pi:s1"));
    thread_id = thread->id;
    return zav_core::ok();
  };
  EXPECT_OK(state.call_store(op));
  return thread_id;
}

TEST_F(PumpTest, ThreadsContextFallsBackToTheLiveUsage) {
  const std::string thread_id = store_thread(*m_state);
  auto context = [&] {
    auto reply = run(rpc::dispatch(m_state, "threads.context", {{"threadId", thread_id}}));
    return std::holds_alternative<json>(reply) ? std::get<json>(reply) : json("error");
  };
  // Null, not an error: the thread is known, but neither its file nor a live session has a usage
  // to give.
  EXPECT_EQ(context(), nullptr);
  attached(thread_id);
  driver(0).send(event::Context{{1200, 200000, "m"}});
  driver(0).send(event::Queue{});
  next_params();
  EXPECT_EQ(context(), json({{"used", 1200}, {"window", 200000}, {"model", "m"}}));
}

TEST_F(PumpTest, GrantsReportedWhilePendingAreStoredOnceTheThreadIsKnown) {
  const std::string thread_id = store_thread(*m_state);
  auto session = attached(std::string(k_pending));
  const types::Grants grants{{"/work"}, {"Bash(ls:*)"}};
  driver(0).send(event::Grants{grants});
  // Grants emit nothing. Reading this event's state makes sure they arrived while the session was
  // still pending, before the rekey below.
  driver(0).send(event::Queue{});
  next_params();
  registry().rekey(session, std::string(k_pending), thread_id);
  auto stored = [&] {
    auto op = [&](zav_core::store::Store& store) { return store.thread_grants(thread_id); };
    auto read = m_state->call_store(op);
    return read.ok() && *read == grants;
  };
  // The rekey does not wait for the grants to be written, so the store is asked until they show
  // up.
  EXPECT_TRUE(eventually(stored));
}

TEST_F(PumpTest, ASessionIdReportedBeforeAnyoneWaitsCounts) {
  auto session = attached(std::string(k_pending));
  driver(0).send(event::SessionId{"pi:abc"});
  driver(0).send(event::Queue{});
  next_params();
  // Taken only after the report was handled. The receiver has to offer the value already set; one
  // that told only of later changes would leave `wait_for` waiting.
  auto receiver = session->session_id();
  auto has_value = [](const std::optional<std::string>& key) { return key.has_value(); };
  auto seen = run(receiver.wait_for(has_value));
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "pi:abc");
}

TEST_F(PumpTest, ARekeyStopsTheDriverOfTheSessionItReplaces) {
  auto old = attached("t1");
  auto fresh = attached(std::string(k_pending));
  // Two sessions meet on one key: the pending one moves to "t1" and takes the place of the session
  // there. The pending key is free afterwards, and the new session reports "t1" as its thread.
  registry().rekey(fresh, std::string(k_pending), "t1");
  EXPECT_EQ(registry().get("t1"), fresh);
  EXPECT_EQ(registry().get(std::string(k_pending)), nullptr);
  EXPECT_EQ(fresh->status().thread_id, "t1");
  EXPECT_TRUE(registry().released_recently("t1"));

  auto commands = driver(0).take_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<command::Shutdown>(commands[0]));
  // Only the replaced driver is told to shut down; the one that moved must get no command from the
  // rekey.
  EXPECT_TRUE(driver(1).take_commands().empty());

  // The old runner ends; its pump must leave the thread to the new session.
  driver(0).send(event::Exited{});
  // Two slots were taken; down to one means the old pump is through with its exit. The next
  // notification read must then be the new driver's state, so the old one sent none under "t1".
  ASSERT_TRUE(eventually([&] { return registry().slots_taken() == 1; }));
  driver(1).send(event::TurnStarted{});
  const json live = next_params()["live"];
  EXPECT_EQ(live["threadId"], "t1");
  EXPECT_EQ(live["owner"], "driver");
  EXPECT_EQ(live["status"], "running");
  EXPECT_EQ(registry().get("t1"), fresh);
  EXPECT_EQ(registry().owner("t1"), types::LiveOwner::driver);
  EXPECT_EQ(registry().snapshot().size(), 1u);
}

TEST_F(PumpTest, AReplacedDriverLinksEndLeavesTheNewDriverInPlace) {
  auto session = attached("t1");
  // Attaches a second driver to the same session, which stays registered under the same key,
  // unlike in a rekey.
  ASSERT_TRUE(attach(session).ok());
  // The first driver's command queue closed with its link.
  EXPECT_TRUE(driver(0).commands.finished());
  // Late events from the replaced driver. Taken for the session's own, they would emit a partial
  // and mark it failed with "killed"; instead the first notification read below is the second
  // driver's turn start, with a null error.
  driver(0).send(event::TurnEnded{});
  driver(0).send(event::Exited{"killed"});
  ASSERT_TRUE(eventually([&] { return registry().slots_taken() == 1; }));

  driver(1).send(event::TurnStarted{});
  const json live = next_params()["live"];
  EXPECT_EQ(live["owner"], "driver");
  EXPECT_EQ(live["status"], "running");
  EXPECT_EQ(live["error"], nullptr);
  EXPECT_EQ(registry().get("t1"), session);
  EXPECT_EQ(registry().running_count(), 1u);
}

TEST_F(PumpTest, AFailedStartAfterAttachingShutsTheDriverDown) {
  auto session = attached(std::string(k_pending));
  // The call does three things: it sends the driver a Shutdown, removes the pending key, and
  // returns the given message as an error, which becomes the RPC error -32012.
  const RpcError answer = zavd::rpc::error_reply(
      shutdown_driver(*session, *m_state, std::string(k_pending), "no session appeared"));
  EXPECT_EQ(answer, (RpcError{-32012, "no session appeared", std::nullopt}));
  auto commands = driver(0).take_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<command::Shutdown>(commands[0]));
  EXPECT_EQ(registry().get(std::string(k_pending)), nullptr);
}

}  // namespace
}  // namespace zavd::live

namespace zavd::live {
namespace {

// Turns that end while a re-import of their source waits for the import lock
// are all covered by that one run; one that ends after it began gets its own.
TEST_F(PumpTest, TurnsEndingWhileAReimportWaitsShareItsRun) {
  // While the test holds the import lock, no re-import can begin, so the asks below pile up behind
  // it.
  auto held = run(m_state->import_lock().lock());
  for (const char* key : {"t1", "t2", "t3"}) {
    attached(key);
  }
  // Each thread asks twice, six asks in all. One run must answer them, with one transcriptChanged
  // for each thread.
  for (size_t i = 0; i < 3; ++i) {
    driver(i).send(event::TranscriptChanged{});
    driver(i).send(event::TranscriptChanged{});
  }
  // Every ask is in before the lock goes.
  std::this_thread::sleep_for(200ms);
  held.release();

  // Counts runs and each thread's transcriptChanged until `wait` passes.
  auto tally = [&](std::chrono::milliseconds wait) {
    // A multiset, not a set, so a thread that is told twice makes the comparison fail.
    std::pair<int, std::multiset<std::string>> seen;
    // Always uses up the whole wait, even once the expected notifications are in, so that a
    // surplus run is counted too.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = m_events->try_recv();
      if (!got) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (got->item && (*got->item)->method == "import.finished") {
        ++seen.first;
      } else if (got->item && (*got->item)->method == "thread.event" &&
                 (*got->item)->params.value("type", std::string()) == "transcriptChanged") {
        seen.second.insert((*got->item)->params.value("threadId", std::string()));
      }
    }
    return seen;
  };
  auto [runs, changed] = tally(1s);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(changed, (std::multiset<std::string>{"t1", "t2", "t3"}));

  // The shared run is over, so this ask cannot be covered by it: it gets a run of its own, and
  // only t1 is told.
  driver(0).send(event::TranscriptChanged{});
  std::tie(runs, changed) = tally(1s);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(changed, (std::multiset<std::string>{"t1"}));
}

}  // namespace
}  // namespace zavd::live
