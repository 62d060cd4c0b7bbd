// The codex driver's protocol state, message by message, with no process and
// no socket.
#include "zavd/drivers/codex_session.hpp"

#include "support/fake_clock.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

namespace {

namespace codex = zavd::drivers::codex;
namespace event = zavd::drivers::event;
namespace command = zavd::drivers::command;
using Json = zav_protocol::json::Value;
using zav_protocol::live::TranscriptItem;
using zavd::drivers::DriverEvent;

Json parse(const char* text) { return Json::parse(text); }

// Returns a marker text instead of throwing when the event is of another kind, so that a failed
// comparison prints what was wrong and the test runs on.
std::string system_text(const DriverEvent& e) {
  const auto* item = std::get_if<event::Item>(&e);
  if (item == nullptr) {
    return "<not an item>";
  }
  const auto* system = std::get_if<TranscriptItem::System>(&item->item.body);
  return system ? system->text : "<not a system item>";
}

// Plays codex's side of the protocol. A test feeds JSON or commands into one session and checks
// the output's two halves: `events`, what the driver reports, and `messages`, what goes back to
// codex. The session carries its state from call to call, so the order of calls within a test
// matters; gtest builds a new fixture for each test.
class CodexSessionTest : public ::testing::Test {
 protected:
  CodexSessionTest() { m_session.clock = m_clock; }

  // Answers the initialize and open requests the way codex does.
  codex::CodexOutput open(const char* status = "idle") {
    // Request ids count up from 1: initialize takes 1 and the open request 2, which the replies
    // here hard-code. Call this on a fresh session, before anything else that uses up an id.
    codex::initialize(m_session);
    auto init = codex::handle_message(m_session, parse(R"({"id":1,"result":{}})"));
    // The two messages are the `initialized` notification and the open request. This has to be
    // EXPECT, since gtest's ASSERT macros need a function that returns void.
    EXPECT_EQ(init.messages.size(), 2u);
    Json opened = parse(R"({"id":2,"result":{"thread":{"id":"T1"},"model":"gpt-x"}})");
    // The parsed reply has no status, so this adds one. With "idle" a test begins without a
    // running turn; "active" makes the same reply report a turn start as well.
    opened["result"]["thread"]["status"]["type"] = status;
    return codex::handle_message(m_session, opened);
  }

  codex::CodexOutput note(const char* text) {
    return codex::handle_message(m_session, parse(text));
  }

  std::shared_ptr<zav_test::FakeClock> m_clock = std::make_shared<zav_test::FakeClock>();
  codex::CodexSession m_session;
};

TEST_F(CodexSessionTest, OpenRequestFollowsAutonomyForNewAndResumedThreads) {
  struct Case {
    uint8_t autonomy;
    bool resume;
    const char* params;
  };
  // Autonomy 0 to 2 asks on request, and 0 differs from 1 and 2 by its read-only sandbox; 3 never
  // asks and has full access. A resumed thread gets neither setting at level 0 or 2, but level 3
  // sends both again.
  const Case cases[] = {
      {0, false,
       R"({"approvalPolicy":"on-request","cwd":"/w","sandbox":"read-only","threadSource":"zav"})"},
      {1, false,
       R"({"approvalPolicy":"on-request","cwd":"/w","sandbox":"workspace-write","threadSource":"zav"})"},
      {2, false,
       R"({"approvalPolicy":"on-request","cwd":"/w","sandbox":"workspace-write","threadSource":"zav"})"},
      {3, false,
       R"({"approvalPolicy":"never","cwd":"/w","sandbox":"danger-full-access","threadSource":"zav"})"},
      {0, true, R"({"excludeTurns":true,"threadId":"S"})"},
      {2, true, R"({"excludeTurns":true,"threadId":"S"})"},
      {3, true,
       R"({"approvalPolicy":"never","excludeTurns":true,"sandbox":"danger-full-access","threadId":"S"})"},
  };
  for (const auto& c : cases) {
    zavd::drivers::DriverOptions options;
    options.cwd = "/w";
    options.autonomy = c.autonomy;
    options.instructions = "  \n";  // blank: left out
    if (c.resume) {
      // Having a session to continue is what turns the request from thread/start into
      // thread/resume, with "S" as its threadId.
      options.session.emplace();
      options.session->harness = zav_protocol::types::Harness::codex;
      options.session->session_id = "S";
      options.model = "m";  // not sent when resuming
    }
    // The request has no id yet; the session adds one when it sends it, after the initialize
    // reply.
    const Json request = codex::open_request(options);
    EXPECT_EQ(request["method"], c.resume ? "thread/resume" : "thread/start");
    // The cast matters: a uint8_t would be streamed as a character, not as a number.
    EXPECT_EQ(request["params"], parse(c.params)) << int(c.autonomy) << " resume " << c.resume;
  }
}

TEST_F(CodexSessionTest, InitializeThenOpenThenHeldCommandsInOrder) {
  m_session.open_request = parse(R"({"method":"thread/start","params":{"cwd":"/w"}})");
  m_session.shared = true;
  // The limit is not part of the stored request. It shows up when the request goes out, as
  // `config` beside the `cwd` already in the params.
  m_session.compact_limit = 200'000;
  const Json init = codex::initialize(m_session);
  EXPECT_EQ(init, parse(R"({"id":1,"method":"initialize","params":{"capabilities":null,
      "clientInfo":{"name":"zav","title":"ZAV","version":"0.1.0"}}})"));

  // Held until the thread is open; an interrupt is not held (and has nothing
  // to stop yet).
  auto held = codex::handle_command(m_session, command::Prompt{{"hi", {}}});
  EXPECT_TRUE(held.messages.empty());
  EXPECT_TRUE(codex::handle_command(m_session, command::Interrupt{}).messages.empty());
  // One entry, the prompt: the interrupt was dropped rather than queued, so it can't stop a turn
  // that starts later.
  EXPECT_EQ(m_session.held.size(), 1u);

  auto after_init = note(R"({"id":1,"result":{"userAgent":"x"}})");
  ASSERT_EQ(after_init.messages.size(), 2u);
  EXPECT_EQ(after_init.messages[0], parse(R"({"method":"initialized"})"));
  EXPECT_EQ(after_init.messages[1], parse(R"({"id":2,"method":"thread/start","params":{"cwd":"/w",
                "config":{"model_auto_compact_token_limit":200000}}})"));

  auto opened = note(
      R"({"id":2,"result":{"thread":{"id":"T1","status":{"type":"active"}},"model":"gpt-x"}})");
  ASSERT_EQ(opened.events.size(), 2u);
  EXPECT_EQ(std::get<event::SessionId>(opened.events[0]).key, "codex:T1");
  EXPECT_TRUE(std::holds_alternative<event::TurnStarted>(opened.events[1]));
  // Order matters here: the session's own two requests go first, then the held prompt. It goes out
  // as turn/start, not turn/steer, even though the thread is reported active.
  ASSERT_EQ(opened.messages.size(), 3u);
  EXPECT_EQ(opened.messages[0]["method"], "thread/goal/get");
  EXPECT_EQ(opened.messages[1], parse(R"({"id":4,"method":"thread/turns/list",
      "params":{"threadId":"T1","limit":1,"sortDirection":"desc"}})"));
  EXPECT_EQ(opened.messages[2]["method"], "turn/start");
  EXPECT_EQ(opened.messages[2]["params"]["input"],
            parse(R"([{"type":"text","text":"hi","text_elements":[]}])"));
  EXPECT_TRUE(m_session.held.empty());
  EXPECT_EQ(m_session.model, "gpt-x");
}

TEST_F(CodexSessionTest, OpenFailuresEndTheSession) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":2,"error":{"message":"thread T has an active writer"}})",
       "This Codex session is open somewhere else (Codex in a terminal, or the Codex app). "
       "Close it there, then send again."},
      {R"({"id":2,"error":{"message":"{\"error\":{\"message\":\"no such thread\"}}"}})",
       "codex couldn't open the session: no such thread"},
      {R"({"id":2,"result":{"thread":{"id":7}}})", "codex didn't say which thread it opened"},
  };
  // Each reply ends its session for good, so every case gets one of its own. The second error
  // message is itself JSON, from which the inner message is taken; in the third the thread id is a
  // number, which is refused rather than converted to text.
  for (const auto& [reply, exit] : cases) {
    codex::CodexSession session;
    codex::initialize(session);
    codex::handle_message(session, parse(R"({"id":1,"result":{}})"));
    const auto out = codex::handle_message(session, parse(reply));
    EXPECT_TRUE(out.events.empty());
    EXPECT_EQ(session.exit, exit);
    EXPECT_FALSE(session.ready);
  }
  // Measures the expected text in the table, not the driver's output: 83 bytes for the first
  // literal and 32 for the second. A change of wording has to change this number too.
  EXPECT_EQ(std::string_view(std::get<1>(cases[0])).size(), 115u);
}

TEST_F(CodexSessionTest, ResponsesMatchOnlyPendingNumericIds) {
  open();
  // The open request had id 2, so the next one sent gets 3. The string "3" below has the same
  // digit but must not match it, and 99 was never sent. An unchanged count shows that no entry was
  // used up.
  const uint64_t before = m_session.pending.size();
  EXPECT_TRUE(note(R"({"id":"3","result":{}})").events.empty());
  EXPECT_TRUE(note(R"({"id":99,"result":{}})").events.empty());
  EXPECT_EQ(m_session.pending.size(), before);
  // A server request goes to the request handling, never to a pending entry.
  const auto request = note(R"({"id":3,"method":"some/request","params":{}})");
  ASSERT_EQ(request.messages.size(), 1u);
  EXPECT_EQ(
      request.messages[0],
      parse(R"({"id":3,"error":{"code":-32601,"message":"ZAV doesn't handle some/request"}})"));
  EXPECT_EQ(m_session.pending.size(), before);
}

// Codex may send items of a turn without a turn/started before them. The first such item makes its
// turn the current one and reports the start; later items of that turn must not report it again.
TEST_F(CodexSessionTest, ItemsOfAnUnannouncedTurnAdoptItOnce) {
  open();
  auto first = note(R"({"method":"item/agentMessage/delta",
      "params":{"threadId":"T1","turnId":"U1","itemId":"a","delta":"Hel"}})");
  ASSERT_EQ(first.events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<event::TurnStarted>(first.events[0]));
  EXPECT_EQ(std::get<event::Partial>(first.events[1]).text, "Hel");
  auto second = note(R"({"method":"item/agentMessage/delta",
      "params":{"threadId":"T1","turnId":"U1","itemId":"a","delta":"lo"}})");
  ASSERT_EQ(second.events.size(), 1u);
  // A partial carries the whole text so far, not the new piece: "Hel" and "lo" give "Hello".
  EXPECT_EQ(std::get<event::Partial>(second.events[0]).text, "Hello");
  EXPECT_EQ(m_session.turn_id, "U1");

  // Another thread of the same app-server: nothing at all.
  EXPECT_TRUE(note(R"({"method":"turn/completed","params":{"threadId":"T2",
      "turn":{"id":"X","status":"completed"}}})")
                  .events.empty());
  EXPECT_EQ(m_session.turn_id, "U1");

  auto ended = note(R"({"method":"turn/completed","params":{"threadId":"T1",
      "turn":{"id":"U1","status":"completed"}}})");
  ASSERT_EQ(ended.events.size(), 1u);
  EXPECT_FALSE(std::get<event::TurnEnded>(ended.events[0]).no_dequeue);
  // A late item of the ended turn starts nothing.
  auto late = note(R"({"method":"item/completed","params":{"turnId":"U1",
      "item":{"type":"agentMessage","id":"a","text":"Hello\n"}}})");
  // One event means no second TurnStarted: the id of the ended turn must not be adopted again,
  // although no turn is current by now. The item itself is still delivered, with its trailing
  // newline removed.
  ASSERT_EQ(late.events.size(), 1u);
  const auto& item = std::get<event::Item>(late.events[0]).item;
  EXPECT_EQ(std::get<TranscriptItem::Assistant>(item.body).text, "Hello");
  EXPECT_EQ(item.ts, zav_test::FakeClock::k_start_ms);
  EXPECT_FALSE(m_session.turn_id);
}

TEST_F(CodexSessionTest, CommandOutputKeepsItsTailOnACharacterBoundary) {
  open();
  auto delta = [&](const std::string& text) {
    Json message = parse(R"({"method":"item/commandExecution/outputDelta","params":{}})");
    message["params"]["delta"] = text;
    auto out = codex::handle_message(m_session, message);
    // Takes the last event, so anything reported ahead of the partial doesn't matter. std::get
    // throws if the last one is of another kind.
    return std::get<event::Partial>(out.events.back()).text;
  };
  // "é" is two bytes: 7,999 of them put a boundary mid-character 8,000 bytes
  // before the end of the 16,001.
  const std::string accents = [] {
    std::string s;
    for (int i = 0; i < 7'999; ++i) {
      s += "é";
    }
    return s;
  }();
  EXPECT_EQ(delta(accents).size(), 15'998u);
  EXPECT_EQ(delta("ab").size(), 16'000u);  // exactly the cap: nothing cut
  // The 16,001st byte triggers the cut. Keeping 8,000 bytes would start at offset 8,001, which is
  // odd and so the second byte of an "é"; starting one byte later leaves 7,999. The lower bound
  // leaves room for skipping up to three continuation bytes, as many as a UTF-8 character can
  // have.
  const std::string cut = delta("c");
  EXPECT_GE(cut.size(), 7'997u);
  EXPECT_LE(cut.size(), 8'000u);
  EXPECT_EQ(cut.substr(cut.size() - 3), "abc");
  // UTF-8 continuation bytes have the form 10xxxxxx, so the top two bits tell whether the text
  // starts inside a character.
  EXPECT_NE(static_cast<unsigned char>(cut[0]) & 0xC0, 0x80);

  // A finished item empties the buffer for the next command.
  note(R"({"method":"item/completed","params":{"item":{"type":"commandExecution","id":"c1",
      "aggregatedOutput":"x","exitCode":0,"status":"completed"}}})");
  EXPECT_EQ(delta("z"), "z");
}

TEST_F(CodexSessionTest, TurnEndsByStatus) {
  open();
  struct Case {
    const char* turn;
    std::vector<std::string> lines;
    std::optional<std::string> error;
    bool no_dequeue;
  };
  // A failure gives the same text twice, as a transcript line and as the turn's error. An
  // interruption gives a line but no error, yet still sets `no_dequeue`. A missing status counts
  // as completed.
  const Case cases[] = {
      {R"({"id":"U","status":"failed"})",
       {"codex: the turn failed"},
       "codex: the turn failed",
       true},
      {R"({"id":"U","status":"failed","error":{"message":"{\"error\":{\"message\":\"quota\"}}"}})",
       {"codex: quota"},
       "codex: quota",
       true},
      {R"({"id":"U","status":"interrupted"})", {"Stopped."}, std::nullopt, true},
      {R"({"id":"U","status":"completed"})", {}, std::nullopt, false},
      {R"({"id":"U"})", {}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    Json message = parse(R"({"method":"turn/completed","params":{}})");
    message["params"]["turn"] = parse(c.turn);
    const auto out = codex::handle_message(m_session, message);
    std::vector<std::string> lines;
    std::optional<std::string> error;
    // Optional, so that a missing TurnEnded differs from one whose flag is false.
    std::optional<bool> no_dequeue;
    for (const auto& e : out.events) {
      if (std::holds_alternative<event::Item>(e)) {
        lines.push_back(system_text(e));
      } else if (const auto* err = std::get_if<event::TurnError>(&e)) {
        error = err->text;
      } else if (const auto* end = std::get_if<event::TurnEnded>(&e)) {
        no_dequeue = end->no_dequeue;
      }
    }
    EXPECT_EQ(lines, c.lines) << c.turn;
    EXPECT_EQ(error, c.error) << c.turn;
    EXPECT_EQ(no_dequeue, c.no_dequeue) << c.turn;
    // The ended event comes last.
    EXPECT_TRUE(std::holds_alternative<event::TurnEnded>(out.events.back()));
  }
}

TEST_F(CodexSessionTest, RefusedSteerStartsATurnWithTheSameInput) {
  open();
  note(R"({"method":"turn/started","params":{"turn":{"id":"U1"}}})");
  // The image is recognised despite its upper-case extension, and the PDF is left out of the
  // input.
  auto steer = codex::handle_command(m_session, command::Steer{{"more", {"/a/b.PNG", "/a/c.pdf"}}});
  ASSERT_EQ(steer.messages.size(), 1u);
  const Json& sent = steer.messages[0];
  EXPECT_EQ(sent["method"], "turn/steer");
  EXPECT_EQ(sent["params"]["expectedTurnId"], "U1");
  EXPECT_EQ(sent["params"]["input"], parse(R"([{"type":"text","text":"more","text_elements":[]},
                      {"type":"localImage","path":"/a/b.PNG"}])"));
  Json refusal = parse(R"({"error":{"message":"no active turn"}})");
  // Copies the id from the request, so that the refusal matches its pending entry whatever number
  // it was given.
  refusal["id"] = sent["id"];
  auto retried = codex::handle_message(m_session, refusal);
  ASSERT_EQ(retried.messages.size(), 1u);
  EXPECT_EQ(retried.messages[0]["method"], "turn/start");
  // The refusal doesn't repeat the input, so the session must have kept it from the steer.
  EXPECT_EQ(retried.messages[0]["params"]["input"], sent["params"]["input"]);
}

TEST_F(CodexSessionTest, StatusTextSurvivesResetTimesAtTheEdgesOfTheRange) {
  m_session.model = "gpt-x";
  // `resetsAt` is in seconds while the clock counts milliseconds.
  const int64_t now = zav_test::FakeClock::k_start_ms / 1000;
  // Takes the window by value, so the caller can change its own copy and ask again. Going straight
  // to `handle_result` needs no open thread and no request id.
  auto status = [&](Json primary) {
    Json result = parse(R"({"rateLimits":{}})");
    result["rateLimits"]["primary"] = std::move(primary);
    auto out = codex::handle_result(m_session, codex::pending::RateLimits{}, result);
    return system_text(out.events.at(0));
  };
  Json window = parse(R"({"usedPercent":42.4,"windowDurationMins":300})");
  window["resetsAt"] = now + 5'400;
  // 42.4 percent is shown as 42, 300 minutes as 5 hours, and 5,400 seconds as 1h 30m.
  EXPECT_EQ(status(window), "Model gpt-x · 5-hour limit 42% used, resets in 1h 30m");
  // Far in the past, down to the smallest signed 64-bit time: no overflow,
  // just "0s".
  window["resetsAt"] = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(status(window), "Model gpt-x · 5-hour limit 42% used, resets in 0s");
  window["resetsAt"] = std::numeric_limits<int64_t>::max();
  // The largest 64-bit time is 106751991167300 days and 15 hours; the text is lower by the fake
  // clock's start, about 19,676 days. Another `k_start_ms` would change this text.
  EXPECT_EQ(status(window), "Model gpt-x · 5-hour limit 42% used, resets in 106751991147624d 17h");
  window["resetsAt"] = uint64_t{1} << 63;  // above the signed range: no reset part
  EXPECT_EQ(status(window), "Model gpt-x · 5-hour limit 42% used");

  // Pairs around each change of unit. Remainders are dropped, not rounded: 3,599 seconds is "59m".
  // From an hour up two units are shown, even when the second is zero, and negative values give
  // "0s".
  const std::pair<int64_t, const char*> durations[] = {
      {59, "59s"},         {60, "1m"},
      {3'599, "59m"},      {3'600, "1h 0m"},
      {86'399, "23h 59m"}, {86'400, "1d 0h"},
      {-5, "0s"},          {std::numeric_limits<int64_t>::min(), "0s"}};
  for (const auto& [seconds, text] : durations) {
    EXPECT_EQ(codex::format_duration(seconds), text) << seconds;
  }
}

TEST_F(CodexSessionTest, FinishedItemsBecomeTranscriptEntries) {
  const int64_t ts = 5;
  auto items = [&](const char* text) { return codex::item_text(parse(text), ts); };
  // Expects exactly one entry: a finished command gives its result alone, because the call was
  // already entered by `started_item` when it began.
  auto result_of = [&](const char* text) {
    auto out = items(text);
    EXPECT_EQ(out.size(), 1u) << text;
    return std::get<TranscriptItem::ToolResult>(out.at(0).body);
  };
  EXPECT_TRUE(result_of(R"({"type":"commandExecution","id":"c","exitCode":-1})").is_error);
  EXPECT_FALSE(
      result_of(R"({"type":"commandExecution","exitCode":0,"status":"completed"})").is_error);
  // The status counts as well as the exit code: a declined command is an error even with exit code
  // 0.
  EXPECT_TRUE(
      result_of(R"({"type":"commandExecution","exitCode":0,"status":"declined"})").is_error);
  EXPECT_TRUE(items(R"({"type":"agentMessage","text":"  "})").empty());

  auto change = items(R"({"type":"fileChange","id":"f","status":"completed","changes":[
      {"path":"a.txt","kind":{"type":"add"}},{"path":"b.txt"}]})");
  // A file change gives both call and result when it finishes. A change without a `kind` is listed
  // as an update.
  ASSERT_EQ(change.size(), 2u);
  EXPECT_EQ(std::get<TranscriptItem::ToolCall>(change[0].body).input, "add a.txt\nupdate b.txt");
  EXPECT_EQ(std::get<TranscriptItem::ToolResult>(change[1].body).output, "Applied");

  auto started =
      codex::started_item(parse(R"({"type":"commandExecution","id":"c","command":"ls -la"})"), ts);
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, (TranscriptItem{TranscriptItem::ToolCall{"c", "shell", "ls -la"}, ts}));
  // A message gives no entry when it starts; its text is entered once it is finished.
  EXPECT_FALSE(codex::started_item(parse(R"({"type":"agentMessage"})"), ts));
}

}  // namespace
