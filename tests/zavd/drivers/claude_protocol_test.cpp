/*
 * Feeds JSON lines one at a time to the protocol functions and compares the events and replies
 * that come back, without starting claude. A single ClaudeState links the calls: handle_line reads
 * a line, returns its events, and leaves open questions in `pending` and replies in `outgoing`.
 * permission_answer closes a question and returns its reply line directly. message_written and
 * interrupt_sent record what was sent to claude, so they must run before the "result" line they
 * are meant to affect. Most checks compare events as the short texts that describe() makes of
 * them.
 */
#include "zavd/drivers/claude_protocol.hpp"

#include "drivers/driver_events.hpp"
#include "support/fake_clock.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Json = zav_protocol::json::Value;
using Strings = std::vector<std::string>;
using zav_test::event_text::describe;
using zavd::drivers::DriverEvent;
namespace claude = zavd::drivers::claude;

// gtest builds a new fixture for each test, so a session id, open question or half-streamed text
// never passes from one test to the next. Within a test the state does carry over, and many checks
// depend on that order.
class ClaudeProtocolTest : public ::testing::Test {
 protected:
  // The clock is a fake one, so whatever the protocol code reads from it does not depend on real
  // time.
  ClaudeProtocolTest() { m_state.clock = std::make_shared<zav_test::FakeClock>(); }

  // Only the events come back, one text each. A reply that the line causes has to be looked up in
  // m_state.outgoing.
  Strings feed(const std::string& line) {
    return describe(claude::handle_line(m_state, Json::parse(line)));
  }

  // A permission request for `request` under id "r1"; the events it gives.
  std::vector<DriverEvent> ask(Json request) {
    // `request` is a copy, so the caller's table entry stays unchanged. This subtype is what makes
    // the request a permission question; another subtype is refused with an error reply.
    request["subtype"] = "can_use_tool";
    // The id is fixed, so the question's key in `pending` is "claude:r1" each time, and a second
    // ask() without an answer in between uses the same key.
    Json line{{"type", "control_request"}, {"request_id", "r1"}, {"request", request}};
    return claude::handle_line(m_state, line);
  }

  // Tests set `autonomy` and `dirs` here directly and read `pending`, `outgoing` and `in_turn`
  // back.
  claude::ClaudeState m_state;
};

TEST_F(ClaudeProtocolTest, OnlyTheFirstInitWithASessionIdCounts) {
  // An init without an id gives its commands and leaves the next init whole.
  EXPECT_EQ(feed(R"({"type":"system","subtype":"init","slash_commands":["a"]})"),
            (Strings{"Commands claude a"}));
  // Only "review" is left of the three commands: names such as "__internal" and "mcp__zav__x" are
  // not offered to the owner.
  EXPECT_EQ(feed(R"({"type":"system","subtype":"init","session_id":"s1",
                     "slash_commands":["review","__internal","mcp__zav__x"]})"),
            (Strings{"SessionId claude:s1", "Commands claude review"}));
  // claude sends init again with every message, and status lines between.
  EXPECT_EQ(feed(R"({"type":"system","subtype":"init","session_id":"s2","slash_commands":[]})"),
            Strings{});
  // A status line is a system line too, but it must not be taken for an init.
  EXPECT_EQ(feed(R"({"type":"system","subtype":"status","status":"requesting"})"), Strings{});
  // Lines of the wrong shape: an array, a bare string, null, a "type" that is a number, and an
  // unknown type. Each must be passed over without an event or an exception.
  for (const char* odd : {"[1]", "\"system\"", "null", R"({"type":5})", R"({"type":"x"})"}) {
    EXPECT_EQ(feed(odd), Strings{}) << odd;
  }
}

// The order of the lines matters here: each expected text depends on what the earlier deltas left
// in the state.
TEST_F(ClaudeProtocolTest, StreamedTextAndMessages) {
  // Builds one content_block_delta line. The text's key changes with the delta's type ("text",
  // "thinking" or "partial_json"), so both are passed.
  const auto delta = [](int index, const char* type, const char* key, const char* text) {
    return Json{{"type", "stream_event"},
                {"event",
                 {{"type", "content_block_delta"},
                  {"index", index},
                  {"delta", {{"type", type}, {key, text}}}}}}
        .dump();
  };
  // A Partial event holds the whole text so far, not just the new piece: "Hel" and then "lo" give
  // "Hel" and then "Hello". Whoever shows it replaces the old text and does not append.
  EXPECT_EQ(feed(delta(0, "text_delta", "text", "Hel")), (Strings{"Partial assistant Hel"}));
  EXPECT_EQ(feed(delta(0, "text_delta", "text", "lo")), (Strings{"Partial assistant Hello"}));
  // Thinking is gathered apart from the reply, even under the same block index: this gives "hm",
  // not "Hellohm".
  EXPECT_EQ(feed(delta(0, "thinking_delta", "thinking", "hm")), (Strings{"Partial thinking hm"}));
  // Pieces of a tool's input are not shown while they stream; the tool call appears once its full
  // message arrives.
  EXPECT_EQ(feed(delta(1, "input_json_delta", "partial_json", "{")), Strings{});
  // A sub-agent's message neither shows nor ends the streamed text.
  EXPECT_EQ(feed(R"({"type":"assistant","parent_tool_use_id":"t1","message":{"role":"assistant",
                     "content":[{"type":"text","text":"inner"}]}})"),
            Strings{});
  // "Hello" has survived the thinking delta, the tool input and the sub-agent's message, so "!"
  // completes it to "Hello!".
  EXPECT_EQ(feed(delta(0, "text_delta", "text", "!")), (Strings{"Partial assistant Hello!"}));
  // One message gives one Item per content block, in the order of the blocks. A null
  // parent_tool_use_id counts as no parent, so this is the main conversation.
  EXPECT_EQ(feed(R"({"type":"assistant","parent_tool_use_id":null,"message":{"role":"assistant",
                     "content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"Hello!"},
                     {"type":"tool_use","id":"t2","name":"Bash","input":{"command":"ls"}}]}})"),
            (Strings{"Item thinking hm", "Item assistant Hello!", "Item toolCall Bash"}));
  // The message replaced the streamed text, which starts afresh.
  EXPECT_EQ(feed(delta(0, "text_delta", "text", "x")), (Strings{"Partial assistant x"}));
  // message_start also clears the streamed text, even when no full message came before it: the
  // next delta gives "y", not "xy".
  EXPECT_EQ(feed(R"({"type":"stream_event","event":{"type":"message_start"}})"), Strings{});
  EXPECT_EQ(feed(delta(0, "text_delta", "text", "y")), (Strings{"Partial assistant y"}));
}

// No message_written comes first in this test, so a "result" ends the turn even when the state has
// not been told of one.
TEST_F(ClaudeProtocolTest, ResultEndsTheTurn) {
  struct Case {
    const char* line;
    Strings events;
  };
  // The error text is taken from "result" if there is one, else from "subtype", else it is the
  // word "error". An error does not by itself make the turn "cut": the API error under subtype
  // "success" ends plainly, while the error_* subtypes and the error with no subtype end as cut.
  const Case cases[] = {
      {R"({"type":"result","subtype":"success"})", {"TurnEnded"}},
      {R"({"type":"result","subtype":"error_max_turns","is_error":true})",
       {"Item system Claude: error_max_turns", "TurnError Claude: error_max_turns",
        "TurnEnded cut"}},
      // What an interrupt ends with: no result text.
      {R"({"type":"result","subtype":"error_during_execution","is_error":true})",
       {"Item system Claude: error_during_execution", "TurnError Claude: error_during_execution",
        "TurnEnded cut"}},
      {R"({"type":"result","subtype":"other","stop_reason":"end_turn"})", {"TurnEnded"}},
      {R"({"type":"result","subtype":"success","is_error":true,"result":"API Error: 400"})",
       {"Item system Claude: API Error: 400", "TurnError Claude: API Error: 400", "TurnEnded"}},
      {R"({"type":"result","is_error":true})",
       {"Item system Claude: error", "TurnError Claude: error", "TurnEnded cut"}},
  };
  // The cases share one state, so this also shows that a failed result leaves nothing behind that
  // changes the next one.
  for (const auto& c : cases) {
    EXPECT_EQ(feed(c.line), c.events) << c.line;
  }
  // A long error is clipped to 500 characters.
  const Strings long_error =
      feed(Json{{"type", "result"}, {"is_error", true}, {"result", std::string(900, 'e')}}.dump());
  // The limit includes the ellipsis: 900 characters become 499 plus "…", which makes 500. The
  // "Claude: " prefix is not counted. Index 1 is the TurnError; index 0 is the notice with the
  // same text.
  EXPECT_EQ(long_error.at(1), "TurnError Claude: " + std::string(499, 'e') + "…");

  // The turn's questions are withdrawn, first of all, and get no reply.
  m_state.autonomy = 1;
  // Autonomy 1 is needed for this to become an open question; at 3 it would be answered at once
  // and leave nothing to withdraw.
  ask(Json{{"tool_name", "Bash"}, {"input", {{"command", "rm x"}}}});
  EXPECT_EQ(feed(R"({"type":"result","subtype":"success"})"),
            (Strings{"QuestionDone claude:r1", "TurnEnded"}));
  EXPECT_TRUE(m_state.pending.empty());
  EXPECT_TRUE(m_state.outgoing.empty());
  // An answer that arrives after the turn's end finds no open question and so gives no line to
  // send.
  EXPECT_FALSE(claude::permission_answer(m_state, "claude:r1", "Allow", false).line);
}

// claude writes a turn's last message to its file after the "result": the
// turn's end names it, so the re-import can wait for it. Sub-agents' and
// stream lines do not count; each turn names its own.
TEST_F(ClaudeProtocolTest, TheTurnsEndNamesItsLastRecord) {
  // A tool result is a user line and counts as a record, so "u1" is remembered until "u2" below
  // takes its place.
  feed(R"({"type":"user","session_id":"s1","uuid":"u1","message":{"role":"user",
          "content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})");
  feed(R"({"type":"assistant","session_id":"s1","uuid":"u2","message":{"role":"assistant",
          "content":[{"type":"text","text":"done"}]}})");
  feed(R"({"type":"assistant","session_id":"s1","uuid":"sub","parent_tool_use_id":"t9",
          "message":{"role":"assistant","content":[{"type":"text","text":"inner"}]}})");
  feed(R"({"type":"stream_event","session_id":"s1","uuid":"ev","event":{"type":"message_start"}})");
  // Reads the event itself, because the record's exact value is checked. std::get throws if the
  // event is not a TurnEnded, which fails the test.
  const auto last_record = [&](const std::string& line) {
    auto events = claude::handle_line(m_state, Json::parse(line));
    EXPECT_EQ(events.size(), 1u);
    return std::get<zavd::drivers::event::TurnEnded>(events.at(0)).last_record;
  };
  // "u2" is the answer, although "sub", "ev" and the result's own "r" came later.
  EXPECT_EQ(last_record(R"({"type":"result","subtype":"success","session_id":"s1","uuid":"r"})"),
            (zavd::drivers::SessionRecord{"s1", "u2"}));
  // No message came since the last end, so there is no record to name. The old "u2" must not be
  // given again, or a wait would be for the wrong turn.
  EXPECT_EQ(last_record(R"({"type":"result","subtype":"success"})"), std::nullopt);
}

// An interrupt the owner asked for ends the turn as stopped, not failed; the
// mark lasts until the next result only, and counts only during a turn.
TEST_F(ClaudeProtocolTest, TheOwnersInterruptEndsTheTurnAsStopped) {
  // The same line serves for the stopped and the failed turn; only the interrupt_sent call before
  // it makes the difference.
  const std::string interrupted = R"({"type":"result","subtype":"error_during_execution",
                                      "is_error":true})";
  claude::message_written(m_state);
  claude::interrupt_sent(m_state);
  EXPECT_EQ(feed(interrupted), (Strings{"Item system Stopped.", "TurnEnded cut"}));
  // The next turn fails on its own: shown as a failure.
  claude::message_written(m_state);
  // The earlier interrupt was used up by its own result, so this identical line now gives the
  // notice, the TurnError and the cut end.
  EXPECT_EQ(feed(interrupted),
            (Strings{"Item system Claude: error_during_execution",
                     "TurnError Claude: error_during_execution", "TurnEnded cut"}));
  // An interrupt while idle hides nothing.
  claude::interrupt_sent(m_state);
  // The turn starts after the interrupt here. If the idle interrupt had left its mark, this
  // failure would be shown as "Stopped.".
  claude::message_written(m_state);
  EXPECT_EQ(feed(R"({"type":"result","subtype":"error_max_turns","is_error":true})"),
            (Strings{"Item system Claude: error_max_turns", "TurnError Claude: error_max_turns",
                     "TurnEnded cut"}));
  // An interrupt that came too late to cut the turn: its success stays one.
  claude::message_written(m_state);
  // The mark is set in a running turn, but the result is a success. It gives no "Stopped." notice,
  // and the mark is still cleared so that it cannot reach the next turn.
  claude::interrupt_sent(m_state);
  EXPECT_EQ(feed(R"({"type":"result","subtype":"success"})"), (Strings{"TurnEnded"}));
  EXPECT_FALSE(m_state.interrupting);
}

// What is written while claude answers, it answers next, all of it as one
// answer (two steers give one more "result", not two), and after an
// interrupt too: the turn ends once, with the answer to the last message.
TEST_F(ClaudeProtocolTest, MessagesWrittenDuringATurnKeepItGoingUntilTheirAnswer) {
  const std::string success = R"({"type":"result","subtype":"success"})";
  const std::string interrupted = R"({"type":"result","subtype":"error_during_execution",
                                      "is_error":true})";
  // An error under subtype "success": the failure shows in is_error and the result text alone.
  const std::string failed = R"({"type":"result","subtype":"success","is_error":true,
                                 "result":"API Error: 400"})";
  struct Case {
    const char* name;
    int steers;
    bool interrupt;
    std::string first_result;
    Strings first_events;
  };
  // None of the first results may give a TurnEnded or a TurnError, because a further answer is
  // still due. The failed one keeps its notice, so the owner still sees what went wrong.
  const Case cases[] = {
      {"one steer", 1, false, success, {}},
      {"two steers, answered together", 2, false, success, {}},
      {"an interrupt with a steer queued", 1, true, interrupted, {"Item system Stopped."}},
      {"a failed answer before the steer's",
       1,
       false,
       failed,
       {"Item system Claude: API Error: 400"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // message_written returns true when the message starts a turn and false when it joins the one
    // that is running.
    EXPECT_TRUE(claude::message_written(m_state));
    for (int i = 0; i < c.steers; ++i) {
      EXPECT_FALSE(claude::message_written(m_state));
    }
    if (c.interrupt) {
      claude::interrupt_sent(m_state);
    }
    EXPECT_EQ(feed(c.first_result), c.first_events);
    // The second result ends the turn however many steers there were. With two steers three
    // messages were written but only two results come, so counting one result per message would
    // leave the turn open.
    EXPECT_EQ(feed(success), (Strings{"TurnEnded"}));
    // The next case relies on this: its first message_written must return true again.
    EXPECT_FALSE(m_state.in_turn);
  }

  // The first answer's questions and streaming text end with its "result".
  m_state.autonomy = 1;
  EXPECT_TRUE(claude::message_written(m_state));
  EXPECT_FALSE(claude::message_written(m_state));
  ask(Json{{"tool_name", "Bash"}, {"input", {{"command", "rm x"}}}});
  feed(R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,
          "delta":{"type":"text_delta","text":"first"}}})");
  // The question is withdrawn although the turn goes on, so there is a QuestionDone with no
  // TurnEnded after it.
  EXPECT_EQ(feed(success), (Strings{"QuestionDone claude:r1"}));
  EXPECT_EQ(feed(R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,
                     "delta":{"type":"text_delta","text":"second"}}})"),
            (Strings{"Partial assistant second"}));
  // No message is waiting any more and no interrupt was sent, so this error ends the turn as an
  // ordinary failure.
  EXPECT_EQ(feed(interrupted),
            (Strings{"Item system Claude: error_during_execution",
                     "TurnError Claude: error_during_execution", "TurnEnded cut"}));
  // A message written after the last "result" starts a turn of its own.
  EXPECT_TRUE(claude::message_written(m_state));
}

// Checks how a tool request becomes the question's title, message and options.
TEST_F(ClaudeProtocolTest, PermissionQuestionsByTool) {
  m_state.autonomy = 1;
  const Json suggestion = Json::parse(R"([{"type":"addRules","behavior":"allow"}])");
  struct Case {
    Json request;
    std::string title;
    std::optional<std::string> message;
    Strings options;
  };
  // The message starts with the part of the input that matters for the tool: the command, the
  // path, the pattern and its folder, or the query. For an unknown tool it is the whole input as
  // indented JSON. Description, blocked path and reason follow, each after a blank line. "Allow
  // for this chat" is offered only when there are suggestions to grant; the empty array under
  // NotebookEdit gives just Allow and Deny.
  const Case cases[] = {
      {{{"tool_name", "Bash"},
        {"input", {{"command", "rm -rf build"}}},
        {"description", "Clean the build"},
        {"permission_suggestions", suggestion}},
       "Run this command?",
       "rm -rf build\n\nClean the build",
       {"Allow", "Allow for this chat", "Deny"}},
      // A description the message already holds is not repeated.
      {{{"tool_name", "Bash"}, {"input", {{"command", "make"}}}, {"description", "make"}},
       "Run this command?",
       "make",
       {"Allow", "Deny"}},
      {{{"tool_name", "Read"}, {"input", {{"file_path", "/etc/hosts"}}}},
       "Let Claude read this?",
       "/etc/hosts",
       {"Allow", "Deny"}},
      {{{"tool_name", "Glob"}, {"input", {{"pattern", "*.md"}, {"path", "/docs"}}}},
       "Let Claude read this?",
       "*.md\n/docs",
       {"Allow", "Deny"}},
      {{{"tool_name", "NotebookEdit"},
        {"input", {{"notebook_path", "/n.ipynb"}}},
        {"blocked_path", "/n.ipynb"},
        {"decision_reason", "outside the project"},
        {"permission_suggestions", Json::array()}},
       "Let Claude change this file?",
       "/n.ipynb\n\nOutside this chat's folders: /n.ipynb\n\noutside the project",
       {"Allow", "Deny"}},
      {{{"tool_name", "WebSearch"}, {"input", {{"query", "zav"}}}},
       "Let Claude go online?",
       "zav",
       {"Allow", "Deny"}},
      {{{"tool_name", "mcp__x__lookup"}, {"display_name", "Lookup"}, {"input", {{"q", 1}}}},
       "Let Claude use Lookup?",
       "{\n  \"q\": 1\n}",
       {"Allow", "Deny"}},
      // Nothing to say: no message at all.
      {{{"input", 5}}, "Let Claude use a tool?", "5", {"Allow", "Deny"}},
      {{{"tool_name", "Write"}}, "Let Claude change this file?", std::nullopt, {"Allow", "Deny"}},
  };
  // The questions are never answered; each case asks under the same id, so its entry takes the
  // place of the one before.
  for (const auto& c : cases) {
    const auto events = ask(c.request);
    ASSERT_EQ(events.size(), 1u) << c.request.dump();
    const auto* shown = std::get_if<zavd::drivers::event::Question>(&events[0]);
    ASSERT_NE(shown, nullptr) << c.request.dump();
    const auto& q = shown->question;
    EXPECT_EQ(q.id, "claude:r1");
    EXPECT_EQ(q.kind, zav_protocol::types::QuestionKind::select);
    EXPECT_EQ(q.title, c.title) << c.request.dump();
    EXPECT_EQ(q.message, c.message) << c.request.dump();
    EXPECT_EQ(q.options, c.options) << c.request.dump();
    EXPECT_EQ(q.placeholder, std::nullopt);
    // The input is kept exactly as it came, because an allow reply has to hand it back. A request
    // without input is kept as null.
    EXPECT_EQ(m_state.pending.at("claude:r1")["input"], c.request.value("input", Json()));
  }
  // Asking sends nothing to claude; a reply exists only once the owner has answered.
  EXPECT_TRUE(m_state.outgoing.empty());
}

TEST_F(ClaudeProtocolTest, AtAutonomyThreeEveryToolIsAllowedUnasked) {
  m_state.autonomy = 3;
  // No event means that the owner sees nothing. The reply goes into `outgoing` instead, since
  // there is no permission_answer call to return it.
  EXPECT_TRUE(ask(Json{{"tool_name", "Bash"}, {"input", {{"command", "rm x"}}}}).empty());
  ask(Json{{"tool_name", "Write"}});
  ASSERT_EQ(m_state.outgoing.size(), 2u);
  // Allowing sends the tool's input back unchanged as updatedInput.
  EXPECT_EQ(m_state.outgoing[0], Json::parse(R"({"type":"control_response","response":{
      "subtype":"success","request_id":"r1",
      "response":{"behavior":"allow","updatedInput":{"command":"rm x"}}}})"));
  EXPECT_EQ(m_state.outgoing[1]["response"]["response"]["updatedInput"], Json());
  // Nothing stays open, so a later result has no question to withdraw.
  EXPECT_TRUE(m_state.pending.empty());
}

TEST_F(ClaudeProtocolTest, AllowForThisChatGrantsTheSuggestions) {
  m_state.autonomy = 1;
  // Good and malformed entries are mixed on purpose. The grants take "/a" and "/b" but not the
  // number 7, "Bash(npm test:*)" from a rule with content, and plain "Read" from one without. The
  // rule with no toolName and the deny rule are left out, "Edit" comes in through replaceRules,
  // and setMode, null and the string add nothing.
  const Json suggestions = Json::parse(R"([
      {"type":"addDirectories","directories":["/a","/b",7],"destination":"localSettings"},
      {"type":"addRules","behavior":"allow","destination":"projectSettings",
       "rules":[{"toolName":"Bash","ruleContent":"npm test:*"},{"toolName":"Read"},{"x":1}]},
      {"type":"addRules","behavior":"deny","rules":[{"toolName":"Write"}]},
      {"type":"replaceRules","behavior":"allow","rules":[{"toolName":"Edit"}]},
      {"type":"setMode","mode":"acceptEdits"},
      null, "odd"])");
  ask(Json{{"tool_name", "Bash"},
           {"input", {{"command", "npm test"}}},
           {"permission_suggestions", suggestions}});
  const auto reply = claude::permission_answer(m_state, "claude:r1", "Allow for this chat", false);
  EXPECT_EQ(
      describe(reply.events),
      (Strings{"QuestionDone claude:r1",
               R"j(Grants {"dirs":["/a","/b"],"rules":["Bash(npm test:*)","Read","Edit"]})j"}));
  ASSERT_TRUE(reply.line);
  const Json& payload = (*reply.line)["response"]["response"];
  EXPECT_EQ((*reply.line)["response"]["request_id"], "r1");
  EXPECT_EQ(payload["behavior"], "allow");
  EXPECT_EQ(payload["updatedInput"], Json::parse(R"({"command":"npm test"})"));
  // All seven suggestions go back to claude, also those that added nothing to the Grants event.
  ASSERT_EQ(payload["updatedPermissions"].size(), suggestions.size());
  // The destination is overwritten, as with "localSettings" and "projectSettings", or added where
  // it was absent, so that the permission lasts for this session and is not written to a settings
  // file. Even the null at index 5 comes back as an object with a destination; only the string at
  // index 6 cannot hold one and passes through as it was.
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(payload["updatedPermissions"][i]["destination"], "session") << i;
  }
  // The rest of a suggestion is untouched: the 7 that the Grants event dropped is still in the
  // list sent to claude.
  EXPECT_EQ(payload["updatedPermissions"][0]["directories"], suggestions[0]["directories"]);
  EXPECT_EQ(payload["updatedPermissions"][6], "odd");
  EXPECT_TRUE(m_state.pending.empty());

  // Suggestions that grant nothing give no Grants event.
  ask(Json{{"tool_name", "Bash"},
           {"permission_suggestions", Json::parse(R"([{"type":"setMode"}])")}});
  // The question still closes; a Grants event with empty lists would only be noise.
  EXPECT_EQ(
      describe(
          claude::permission_answer(m_state, "claude:r1", "Allow for this chat", false).events),
      (Strings{"QuestionDone claude:r1"}));
}

TEST_F(ClaudeProtocolTest, AnythingButAllowDenies) {
  m_state.autonomy = 0;
  // The denial carries a message, so claude gets a reason along with the refusal.
  const Json deny = Json::parse(R"({"type":"control_response","response":{"subtype":"success",
      "request_id":"r1","response":{"behavior":"deny","message":"The owner declined this in ZAV."}}})");
  struct Case {
    std::optional<std::string> value;
    bool cancelled;
  };
  // A cancelled question is a denial even when its value says "Allow", and so are a missing value
  // and an unknown one. Only an exact, uncancelled choice to allow may let the tool run.
  for (const Case& c : {Case{"Deny", false}, Case{"Allow", true}, Case{std::nullopt, false},
                        Case{"Maybe", false}}) {
    // Each answer removes the question, so it has to be asked again for every case.
    ask(Json{{"tool_name", "Bash"}, {"input", {{"command", "ls"}}}});
    const auto reply = claude::permission_answer(m_state, "claude:r1", c.value, c.cancelled);
    EXPECT_EQ(reply.line, deny) << c.value.value_or("(none)");
    EXPECT_EQ(describe(reply.events), (Strings{"QuestionDone claude:r1"}));
  }
  // Withdrawn by claude: the owner's later answer goes nowhere.
  ask(Json{{"tool_name", "Bash"}});
  // claude names the request by its own id, "r1"; the event uses the prefixed "claude:r1" that the
  // owner's side knows.
  EXPECT_EQ(feed(R"({"type":"control_cancel_request","request_id":"r1"})"),
            (Strings{"QuestionDone claude:r1"}));
  // Cancelling twice does no harm: the question is already gone, so there is no second
  // QuestionDone.
  EXPECT_EQ(feed(R"({"type":"control_cancel_request","request_id":"r1"})"), Strings{});
  const auto late = claude::permission_answer(m_state, "claude:r1", "Allow", false);
  EXPECT_FALSE(late.line);
  EXPECT_TRUE(late.events.empty());
}

TEST_F(ClaudeProtocolTest, ControlMessagesOtherThanPermissions) {
  // A request of an unknown kind gives no event but is still answered, with an error under its own
  // id, so that claude is not left waiting for a reply.
  EXPECT_EQ(feed(R"({"type":"control_request","request_id":"h1","request":{"subtype":"hook"}})"),
            Strings{});
  EXPECT_EQ(feed(R"({"type":"control_request","request":5})"), Strings{});
  ASSERT_EQ(m_state.outgoing.size(), 2u);
  EXPECT_EQ(m_state.outgoing[0], Json::parse(R"({"type":"control_response","response":{
      "subtype":"error","request_id":"h1","error":"ZAV doesn't handle this request"}})"));
  // The second request had no id and a number for its body. It is refused in the same way, with an
  // empty id.
  EXPECT_EQ(m_state.outgoing[1]["response"]["request_id"], "");

  // A success reply to something sent earlier has nothing to tell the owner, while the error
  // replies below become notices.
  EXPECT_EQ(feed(R"({"type":"control_response","response":{"subtype":"success",
                     "request_id":"zav-int-1"}})"),
            Strings{});
  EXPECT_EQ(feed(R"({"type":"control_response","response":{"subtype":"error","error":"no"}})"),
            (Strings{"Item system Claude: no"}));
  EXPECT_EQ(feed(R"({"type":"control_response","response":{"subtype":"error"}})"),
            (Strings{"Item system Claude: refused"}));
  const Json long_error{{"type", "control_response"},
                        {"response", {{"subtype", "error"}, {"error", std::string(400, 'x')}}}};
  // The limit for these notices is 300 characters, ellipsis included: 400 become 299 plus "…". A
  // turn's error may be longer, up to 500.
  EXPECT_EQ(feed(long_error.dump()),
            (Strings{"Item system Claude: " + std::string(299, 'x') + "…"}));
}

TEST_F(ClaudeProtocolTest, AddDirKeepsEveryFolderOnce) {
  // A folder from before stands in the state, to show that a new one is added to it and does not
  // replace it.
  m_state.dirs = {"/granted"};
  const Json expected = Json::parse(R"({"type":"control_request","request_id":"zav-dir-4",
      "request":{"subtype":"apply_flag_settings",
      "settings":{"permissions":{"additionalDirectories":["/granted","/new dir"]}}}})");
  // The request lists all folders, not just the new one. The argument is taken as a single path,
  // so the space in "/new dir" does not split it, and the last argument, 4, ends up in the request
  // id.
  auto first = claude::add_dirs(m_state, "add-dir", "/new dir", 4);
  EXPECT_EQ(first.line, expected);
  EXPECT_EQ(describe(first.events), (Strings{"Item system Claude can now use /new dir"}));
  auto again = claude::add_dirs(m_state, "add-dir", "/new dir", 5);
  // A folder that is already known is still sent and confirmed, but the list in the request stays
  // the same; only the request id differs.
  ASSERT_TRUE(again.line);
  EXPECT_EQ((*again.line)["request"], expected["request"]);
  EXPECT_EQ(describe(again.events), (Strings{"Item system Claude can now use /new dir"}));

  // "add-dir" without a folder is turned down just like a command that is not handled here: a
  // notice and no line to send.
  for (const auto& [name, args] : {std::pair{"compact", ""}, std::pair{"add-dir", ""}}) {
    auto other = claude::add_dirs(m_state, name, args, 6);
    EXPECT_FALSE(other.line);
    EXPECT_EQ(describe(other.events),
              (Strings{fmt::format(
                  "Item system /{} doesn't run in chat; ZAV opens it in a terminal", name)}));
  }
  // The repeated folder and the two refused commands have left the list at two entries, in the
  // order they were added.
  EXPECT_EQ(m_state.dirs, (Strings{"/granted", "/new dir"}));
}

}  // namespace
