/*
 * Tests the driver that runs the agy program, in two layers. The first feeds JSON values straight
 * to the argument builder, the turn parser and the standard-error buffer, with no process
 * involved. The second starts the driver against a fake agy, sends commands, collects events up to
 * the end of the turn and compares them with what the fake wrote to its log. Each prompt is a
 * process run of its own, so the conversation id learned from one run has to be carried into the
 * arguments of the next. The prompt's text also selects how the fake behaves, as with "sleep" or
 * "exit1".
 */
#include "zavd/drivers/antigravity.hpp"

#include "drivers/fake_driver_fixture.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

namespace drivers = zavd::drivers;
namespace agy = zavd::drivers::antigravity;
namespace event = zavd::drivers::event;
namespace command = zavd::drivers::command;
using zav_protocol::live::TranscriptItem;
using zav_protocol::types::Harness;
using zav_protocol::types::PartialKind;
using zav_test::FakeDriverTest;
using zav_test::Json;
using namespace std::chrono_literals;
using Body = decltype(TranscriptItem::body);
using Strings = std::vector<std::string>;

// Keeps the items in their order and drops every other kind of event, so partial texts, usage and
// turn errors need checks of their own.
std::vector<Body> bodies(const std::vector<drivers::DriverEvent>& events) {
  std::vector<Body> out;
  for (const auto& e : events) {
    if (const auto* item = std::get_if<event::Item>(&e)) {
      out.push_back(item->item.body);
    }
  }
  return out;
}

// The parser carries state from line to line, such as the text streamed so far and the tool calls
// already announced. The lines therefore have to go through one parser in the order in which they
// would arrive.
std::vector<drivers::DriverEvent> parse_all(agy::AgyTurnParser& parser,
                                            const std::vector<Json>& lines) {
  std::vector<drivers::DriverEvent> out;
  for (const auto& line : lines) {
    auto events = agy::parse_line(parser, line);
    out.insert(out.end(), events.begin(), events.end());
  }
  return out;
}

// A null `state` leaves the key out altogether, which is how the tests build an update that does
// not say what state its step is in.
Json step(int64_t index, const char* type, const char* state, Json fields = Json::object()) {
  fields["step_index"] = index;
  fields["step_type"] = type;
  if (state != nullptr) {
    fields["state"] = state;
  }
  return Json{{"type", "step_update"}, {"step_update", fields}};
}

// ---- Arguments and lines on their own ----

TEST(AgyEventsTest, TurnArgumentsFollowTheOptionsAndAutonomy) {
  struct Case {
    uint8_t autonomy;
    std::optional<std::string> conversation;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    Strings tail;
  };
  // Autonomy 0 adds no flag, 1 and 2 both add the accept-edits mode, and 3 adds the flag that
  // skips permissions instead. The options given come in a fixed order: conversation, model,
  // effort, then the autonomy flag.
  const Case cases[] = {
      {0, std::nullopt, std::nullopt, std::nullopt, {}},
      {1, std::nullopt, std::nullopt, std::nullopt, {"--mode", "accept-edits"}},
      {2,
       "c1",
       "gemini-3",
       "high",
       {"--conversation", "c1", "--model", "gemini-3", "--effort", "high", "--mode",
        "accept-edits"}},
      {3, std::nullopt, std::nullopt, "low", {"--effort", "low", "--dangerously-skip-permissions"}},
  };
  for (const auto& c : cases) {
    drivers::DriverOptions options;
    options.autonomy = c.autonomy;
    options.model = c.model;
    options.effort = c.effort;
    // The prompt is joined to its flag with "=", so its newline and the "--now" inside it stay
    // part of one argument and are not read as another option.
    Strings expected{"--print=fix it\n--now", "--output-format", "stream-json"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(agy::turn_args(options, c.conversation, "fix it\n--now"), expected);
  }
}

TEST(AgyEventsTest, ResultsEndTheTurnAndAFailedOneIsATurnError) {
  const std::string long_text(600, 'e');
  struct Case {
    Json result;
    Strings items;
    std::optional<std::string> error;
    bool no_dequeue;
  };
  const std::string denied =
      "Antigravity wanted to run something it needs permission for, and ZAV can't ask in "
      "headless mode, so it was refused. Set this agent's autonomy to 3 to allow shell commands.";
  // Any status other than SUCCESS, a missing one included, fails the turn. The text is the error's
  // message or the error itself if it is a string, else the status, else "turn failed"; the
  // message 3 is not a string, so that case falls back to CANCELLED. A text of 600 characters is
  // cut to 499 plus the ellipsis, and the "agy: " prefix is not counted in those 500. Refused
  // actions add a notice but leave the turn successful, and an empty list of them adds nothing.
  const Case cases[] = {
      {{{"status", "SUCCESS"}}, {}, std::nullopt, false},
      {Json::object(), {"agy: turn failed"}, "agy: turn failed", true},
      {{{"status", "FAILED"}, {"error", {{"message", "quota"}}}},
       {"agy: quota"},
       "agy: quota",
       true},
      {{{"status", "FAILED"}, {"error", "plain"}}, {"agy: plain"}, "agy: plain", true},
      {{{"status", "CANCELLED"}, {"error", {{"message", 3}}}},
       {"agy: CANCELLED"},
       "agy: CANCELLED",
       true},
      {{{"error", long_text}},
       {"agy: " + std::string(499, 'e') + "…"},
       "agy: " + std::string(499, 'e') + "…",
       true},
      {{{"status", "SUCCESS"}, {"denied_actions", {"rm"}}}, {denied}, std::nullopt, false},
      {{{"status", "SUCCESS"}, {"denied_actions", Json::array()}}, {}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    agy::AgyTurnParser parser;
    const auto events = agy::parse_line(parser, Json{{"type", "result"}, {"result", c.result}});
    EXPECT_EQ(FakeDriverTest::system_texts(events), c.items) << c.result;
    const auto* error = FakeDriverTest::find<event::TurnError>(events);
    EXPECT_EQ(error ? std::optional(error->text) : std::nullopt, c.error) << c.result;
    // Calling `back()` on an empty vector is undefined, so the test has to stop here if the parser
    // returned nothing.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(std::get<event::TurnEnded>(events.back()).no_dequeue, c.no_dequeue) << c.result;
  }
}

TEST(AgyEventsTest, ToolStepsGiveOneCallAndAResultPerDoneUpdate) {
  agy::AgyTurnParser parser;
  const auto events = parse_all(
      parser,
      {step(4, "tool", "ACTIVE", {{"tool_info", {{"tool_name", "grep"}, {"parameters", "x"}}}}),
       step(4, "tool", "DONE", {{"tool_info", {{"tool_name", "grep"}, {"output", "hit"}}}}),
       step(4, "tool", "DONE", {{"tool_info", {{"output", "again"}}}}),
       step(5, "tool", nullptr,
            {{"tool_info", {{"name", "edit"}, {"error", {{"message", "no"}}}}}}),
       step(6, "tool", "ERROR", {{"tool_info", Json::object()}}), step(7, "mystery", "DONE")});
  // Step 4 is announced at its ACTIVE update, so its two DONE updates add results but no second
  // call. Steps 5 and 6 are first seen when already finished, so each gets its call just before
  // its result; step 5 has no state, and its error alone ends it. Missing parameters become "null"
  // and a missing name becomes "tool". The unknown type of step 7 gives no item.
  const std::vector<Body> expected{
      TranscriptItem::ToolCall{"step-4", "grep", "x"},
      TranscriptItem::ToolResult{"step-4", "hit", false},
      TranscriptItem::ToolResult{"step-4", "again", false},
      TranscriptItem::ToolCall{"step-5", "edit", "null"},
      TranscriptItem::ToolResult{"step-5", "no", true},
      TranscriptItem::ToolCall{"step-6", "tool", "null"},
      TranscriptItem::ToolResult{"step-6", "", true},
  };
  EXPECT_EQ(bodies(events), expected);
}

TEST(AgyEventsTest, ResponseStepsStreamThenGiveUsageAndItems) {
  agy::AgyTurnParser parser;
  const auto events = parse_all(
      parser,
      {Json{{"type", "init"}, {"conversation_id", "c9"}},
       Json{{"type", "init"}, {"conversation_id", "c10"}},
       step(1, "agent_response", "ACTIVE", {{"thinking_delta", "hm"}, {"text_delta", ""}}),
       step(1, "agent_response", "ACTIVE", {{"text_delta", "Hel"}}),
       step(1, "agent_response", "ACTIVE", {{"text_delta", "lo \n"}}),
       step(1, "agent_response", "DONE",
            {{"text_delta", "!\t\n"},
             {"usage", {{"input_tokens", 10}, {"cache_read_tokens", "5"}, {"output_tokens", 2}}}}),
       step(2, "agent_response", "ERROR", {{"error", {{"message", "model overloaded"}}}})});
  // Nine events from seven lines: the second init gives none, since the conversation is already
  // known, and neither does the empty text delta. The DONE line gives the usage and two finished
  // items, and the ERROR line gives a notice and a turn error.
  ASSERT_EQ(events.size(), 9u);
  EXPECT_EQ(std::get<event::SessionId>(events[0]).key, "antigravity:c9");
  EXPECT_EQ(std::get<event::Partial>(events[1]).kind, PartialKind::thinking);
  EXPECT_EQ(std::get<event::Partial>(events[1]).text, "hm");
  EXPECT_EQ(std::get<event::Partial>(events[2]).text, "Hel");
  // Each partial carries the whole text so far, not just the new piece: "Hel" plus "lo \n" arrives
  // as "Hello \n".
  EXPECT_EQ(std::get<event::Partial>(events[3]).text, "Hello \n");
  // 10 input and 2 output tokens make 12. The cache count is the string "5", not a number, so it
  // adds nothing.
  EXPECT_EQ(std::get<event::Context>(events[4]).usage,
            (zav_protocol::live::ContextUsage{12, std::nullopt, std::nullopt}));
  EXPECT_EQ(std::get<event::Item>(events[5]).item.body, Body(TranscriptItem::Thinking{"hm"}));
  // The last delta "!\t\n" completes the text to "Hello \n!\t\n". Only the white space at the very
  // end is trimmed, so the newline in the middle stays.
  EXPECT_EQ(std::get<event::Item>(events[6]).item.body,
            Body(TranscriptItem::Assistant{"Hello \n!", std::nullopt}));
  EXPECT_EQ(FakeDriverTest::system_texts({events[7]}), Strings{"agy: model overloaded"});
  EXPECT_EQ(std::get<event::TurnError>(events[8]).text, "agy: model overloaded");
}

TEST(AgyEventsTest, KeepsTheLastStderrBytesAtACharacterBoundary) {
  std::string text;
  agy::keep_stderr_line(text, "é" + std::string(3, 'x'), 4);
  EXPECT_EQ(text, "xxx\n");  // the cut fell inside "é"
  text.clear();
  agy::keep_stderr_line(text, "ab", 6);
  // Each line is stored with a newline added, so two lines of two letters fill the limit of 6
  // bytes exactly and nothing is cut yet.
  agy::keep_stderr_line(text, "cd", 6);
  EXPECT_EQ(text, "ab\ncd\n");
  // "ab\ncd\n" plus "e\n" makes 8 bytes, so the first two are dropped. The cut goes by bytes and
  // not by lines, which is why a lone newline is left at the front.
  agy::keep_stderr_line(text, "e", 6);
  EXPECT_EQ(text, "\ncd\ne\n");
}

// ---- Against the fake agy ----

class AgyDriverTest : public FakeDriverTest {
 protected:
  // Puts the fake in place under the name the driver looks for, before any test body starts a
  // driver.
  AgyDriverTest() { install("fake_agy.py", "agy"); }

  // The fake's start-of-run lines, one per run.
  std::vector<Json> runs() const {
    std::vector<Json> out;
    for (auto& line : logged()) {
      // The log holds other entries too, such as the signals received, and only a start-of-run
      // entry has "argv".
      if (line.contains("argv")) {
        out.push_back(line);
      }
    }
    return out;
  }
};

TEST_F(AgyDriverTest, EachTurnIsOneRunThatContinuesTheConversation) {
  auto opts = options(Harness::antigravity);
  opts.autonomy = 2;
  start(std::move(opts));
  // A process exists only while a turn runs, so a driver that has just started has no pid to
  // report.
  EXPECT_FALSE(m_handle->pid);
  EXPECT_FALSE(m_handle->can_steer || m_handle->can_follow_up || m_handle->echoes_prompt);
  send(prompt("hello"));
  const auto first = until<event::TurnEnded>();
  EXPECT_TRUE(std::holds_alternative<event::TurnStarted>(first.front()));
  const auto* session = find<event::SessionId>(first);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->key, "antigravity:conv-hello");
  const std::vector<Body> expected{TranscriptItem::Thinking{"hm"},
                                   TranscriptItem::Assistant{"Hello", std::nullopt}};
  EXPECT_EQ(bodies(first), expected);
  EXPECT_EQ(find<event::Context>(first)->usage.used, 123u);
  EXPECT_FALSE(std::get<event::TurnEnded>(first.back()).no_dequeue);

  // The change is confirmed at once by an item, but it reaches agy only through the arguments of
  // the next run, as the second argv below shows.
  send(command::SetModel{"gemini-3"});
  EXPECT_EQ(system_texts(until<event::Item>()), Strings{"Model: gemini-3"});
  send(prompt("again"));
  until<event::TurnEnded>();

  // Read after both turns have ended, so both runs are in the log. The first has no conversation
  // argument; the second continues "conv-hello", the id the first run reported.
  const auto logged_runs = runs();
  ASSERT_EQ(logged_runs.size(), 2u);
  EXPECT_EQ(logged_runs[0]["argv"], Json::array({"--print=hello", "--output-format", "stream-json",
                                                 "--mode", "accept-edits"}));
  EXPECT_EQ(logged_runs[1]["argv"],
            Json::array({"--print=again", "--output-format", "stream-json", "--conversation",
                         "conv-hello", "--model", "gemini-3", "--mode", "accept-edits"}));
  for (const auto& run : logged_runs) {
    // The run sees the end of its input at once, so it cannot wait for more. Leading its own
    // process group is what lets a stop reach the helpers it starts as well.
    EXPECT_EQ(run["stdin_eof"], true);
    EXPECT_EQ(run["group_leader"], true);
  }
}

TEST_F(AgyDriverTest, AResumedConversationIsKnownBeforeTheFirstTurn) {
  auto opts = options(Harness::antigravity);
  opts.autonomy = 0;
  opts.session = zav_protocol::types::SessionRef{Harness::antigravity, "c-old", {}, {}, {}};
  start(std::move(opts));
  // No prompt has been sent yet: the id comes from the options, so it can be announced without
  // running agy.
  const auto first = next_event(1s);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<event::SessionId>(*first).key, "antigravity:c-old");
  send(prompt("other"));
  until<event::TurnEnded>();
  EXPECT_EQ(runs().at(0)["argv"], Json::array({"--print=other", "--output-format", "stream-json",
                                               "--conversation", "c-old"}));
}

TEST_F(AgyDriverTest, StoppingATurnSendsSigintThenSigkillToItsGroup) {
  for (const bool shutdown : {false, true}) {
    // Each pass must start with an empty log, because the checks below take the first entry for
    // the run and the second for the signal.
    std::filesystem::remove(log_path());
    start(options(Harness::antigravity));
    send(command::Interrupt{});  // idle: nothing happens
    EXPECT_FALSE(next_event(200ms));
    send(prompt("sleep"));
    // The first partial shows that the fake is up and working on the prompt. Without this wait the
    // stop could arrive before there is a run to signal.
    until<event::Partial>();
    const auto asked = std::chrono::steady_clock::now();
    if (shutdown) {
      send(command::Shutdown{});
    } else {
      send(command::Interrupt{});
    }
    const auto events = until<event::TurnEnded>();
    // The fake logs SIGINT but does not end on it, so the turn lasts until the grace period is
    // over and the group is killed. The clock was read before the command was sent, so a slow
    // machine can only make the measured time longer.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 800ms);
    EXPECT_EQ(system_texts(events), Strings{"Stopped."});
    EXPECT_TRUE(std::get<event::TurnEnded>(events.back()).no_dequeue);
    const auto lines = logged();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1]["signal"], SIGINT);
    if (shutdown) {
      // After a shutdown the driver ends by itself and gives no reason, so the handle is simply
      // dropped. After an interrupt the driver is still running and has to be stopped.
      const auto last = next_event(2s);
      ASSERT_TRUE(last);
      EXPECT_FALSE(std::get<event::Exited>(*last).reason);
      m_handle.reset();
    } else {
      stop();
    }
    // Reaped by the end of the turn, which the runner finishes before it ends.
    EXPECT_NE(::kill(lines[0]["pid"].get<pid_t>(), 0), 0);
  }
}

TEST_F(AgyDriverTest, ARunWithoutAResultIsJudgedByItsExit) {
  struct Case {
    const char* prompt;
    std::optional<std::string> error;
  };
  // Leaving with status 0 and no result counts as a normal end; a failing status turns what was
  // kept of standard error into the turn's error, cut to 399 characters plus the ellipsis. The
  // prompts share one driver, which also shows that a failed turn does not keep the next one from
  // running.
  const Case cases[] = {
      {"exit0", std::nullopt},
      {"exit1", "agy: Error: model refused the request"},
      // Only the last 4,000 bytes of standard error are kept.
      {"longerr", "agy: " + std::string(399, 'b') + "…"},
      {"failed", "agy: quota exhausted"},  // a failed result
  };
  start(options(Harness::antigravity));
  for (const auto& c : cases) {
    send(prompt(c.prompt));
    const auto events = until<event::TurnEnded>();
    const auto* error = find<event::TurnError>(events);
    EXPECT_EQ(error ? std::optional(error->text) : std::nullopt, c.error) << c.prompt;
    EXPECT_EQ(system_texts(events), c.error ? Strings{*c.error} : Strings{}) << c.prompt;
    EXPECT_EQ(std::get<event::TurnEnded>(events.back()).no_dequeue, c.error.has_value());
  }
}

TEST_F(AgyDriverTest, ToolStepsAndRefusedActionsAreShown) {
  start(options(Harness::antigravity));
  send(prompt("tool"));
  const auto events = until<event::TurnEnded>();
  const auto items = bodies(events);
  ASSERT_EQ(items.size(), 5u);
  // Parameters given as an object are shown as JSON with an indent of two, whereas a plain string,
  // as in the parser test above, is shown as it is.
  EXPECT_EQ(items[0],
            Body(TranscriptItem::ToolCall{"step-2", "run_command", "{\n  \"cmd\": \"ls\"\n}"}));
  EXPECT_EQ(items[1], Body(TranscriptItem::ToolResult{"step-2", "a\nb", false}));
  EXPECT_EQ(items[3], Body(TranscriptItem::ToolResult{"step-3", "denied", true}));
  EXPECT_TRUE(std::holds_alternative<TranscriptItem::System>(items[4]));
  // The refused action is reported by a notice and a failed tool result, but the turn itself still
  // counts as successful.
  EXPECT_FALSE(std::get<event::TurnEnded>(events.back()).no_dequeue);
}

TEST_F(AgyDriverTest, APromptTooLongForOneArgumentFailsItsTurnOnly) {
  start(options(Harness::antigravity));
  // The prompt travels as a single argument, and Linux limits one argument to 128 KiB with 4 KiB
  // pages, however much room the whole list has. 200 KiB therefore makes starting the program
  // fail.
  send(prompt(std::string(200 * 1024, 'p')));
  const auto events = until<event::TurnEnded>();
  const auto texts = system_texts(events);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].starts_with("agy: ")) << texts[0];
  EXPECT_NE(texts[0].find("Argument list too long"), std::string::npos) << texts[0];
  EXPECT_TRUE(std::get<event::TurnEnded>(events.back()).no_dequeue);
  // An ordinary prompt on the same driver shows that the failure ended just that turn.
  send(prompt("hello"));
  EXPECT_FALSE(std::get<event::TurnEnded>(until<event::TurnEnded>().back()).no_dequeue);
}

TEST_F(AgyDriverTest, AMissingProgramFailsTheStart) {
  std::filesystem::remove(m_tmp / "bin" / "agy");
  // Called directly because a failure is expected here. The missing program is reported by the
  // start itself, before there is any turn that could carry the error.
  auto started = drivers::start_driver(options(Harness::antigravity));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), "agy (Antigravity CLI) is not installed");
}

}  // namespace
