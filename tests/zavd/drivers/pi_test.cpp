/*
 * Pins down both directions of the pi driver: what it makes of the JSON lines pi writes, and what
 * it writes to pi. The first group feeds lines to handle_event with a PiState that carries partial
 * text and compaction progress from line to line, and compares the events as the texts describe
 * gives. The second group calls the functions that build arguments and requests, with no process
 * involved. The last group runs the whole driver over a fake pi found through PATH, which logs its
 * arguments and requests to a file that the tests read back after the process has ended.
 */
#include "zavd/drivers/pi.hpp"

#include "drivers/driver_session.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "zav_store/store.hpp"
#include "zavd/app/open_state.hpp"
#include "zavd/runtime/runtime.hpp"
#include "zavd/state/state.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace pi = zavd::drivers::pi;
namespace command = zavd::drivers::command;
namespace event = zavd::drivers::event;
using Json = zav_protocol::json::Value;
using zav_test::describe;

// ---- What pi writes ----

struct Fed {
  // In the text form of describe, in the order they were emitted across the lines.
  std::vector<std::string> events;
  // Requests the driver would write back to pi; a line that calls for none adds nothing here.
  std::vector<Json> replies;
};

// One state serves all the lines, so a later line sees what an earlier one left behind. Tests call
// it repeatedly with the same state to look at the state between two lines.
Fed feed(pi::PiState& state, const std::vector<std::string>& lines) {
  Fed out;
  for (const auto& line : lines) {
    auto handled = pi::handle_event(state, Json::parse(line));
    for (const auto& text : describe(handled.events)) {
      out.events.push_back(text);
    }
    if (handled.reply) {
      out.replies.push_back(*handled.reply);
    }
  }
  return out;
}

// The threshold is a callable that the state asks for the limit, not a fixed number; std::nullopt
// means that there is no limit and a settled turn is never compacted.
pi::PiState state_with(std::optional<uint64_t> threshold) {
  pi::PiState state;
  state.threshold = [threshold] { return threshold; };
  return state;
}

TEST(PiEventsTest, TurnsStreamAndEndAsPiReportsThem) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::vector<std::string> events;
  };
  // Partials carry the whole text so far, not the delta: "Hel" and then "lo" give "Hel" and
  // "Hello", while "lo" after a message_start stands alone. Members of the wrong type fall back to
  // a default: a contentIndex of "0" reads as 0 and a delta of 7 as no text, so the thinking block
  // repeats "hm". A question whose id is not a string is dropped, and a select leaves out options
  // that have no text.
  const Case cases[] = {
      {"deltas build the block's text; a new message starts it again",
       {R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":1,"delta":"Hel"}})",
        R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":1,"delta":"lo"}})",
        R"({"type":"message_start"})",
        R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":1,"delta":"lo"}})"},
       {"partial assistant: Hel", "partial assistant: Hello", "partial assistant: lo"}},
      {"thinking and text of one index are apart; odd members read as index 0 and no text",
       {R"({"type":"message_update","assistantMessageEvent":{"type":"thinking_delta","contentIndex":0,"delta":"hm"}})",
        R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":"A"}})",
        R"({"type":"message_update","assistantMessageEvent":{"type":"thinking_delta","contentIndex":"0","delta":7}})",
        R"({"type":"message_update","assistantMessageEvent":{"type":"toolcall_delta","delta":"x"}})"},
       {"partial thinking: hm", "partial assistant: A", "partial thinking: hm"}},
      {"a finished message gives its items, and a model error its turn error",
       {R"({"type":"agent_start"})",
        R"({"type":"message_end","message":{"role":"user","content":"hi","timestamp":5}})",
        R"({"type":"message_end","message":{"role":"assistant","content":[],"stopReason":"error","errorMessage":"overloaded"}})",
        R"({"type":"message_end","message":{"role":"assistant","content":[],"stopReason":"error"}})"},
       {"turn started", "user: hi", "system: Error: overloaded", "turn error: overloaded",
        "turn error: the model call failed"}},
      {"tool output streams as a tool partial",
       {R"({"type":"tool_execution_update","partialResult":{"content":[{"type":"text","text":"line 1"}]}})",
        R"({"type":"tool_execution_update","partialResult":{"content":[]}})"},
       {"partial tool: line 1"}},
      {"pi's own queue: steering then follow-ups, entries without text skipped; empty too",
       {R"({"type":"queue_update","steering":["a"],"followUp":[{"content":"b"},{"x":1},""]})",
        R"({"type":"queue_update","steering":[],"followUp":[]})", R"({"type":"queue_update"})"},
       {"queue: a | b | ", "queue: ", "queue: "}},
      {"extension questions, notices, and what is not one",
       {R"({"type":"extension_ui_request","id":"e1","method":"confirm"})",
        R"({"type":"extension_ui_request","id":7,"method":"select","options":["a"]})",
        R"({"type":"extension_ui_request","id":"e2","method":"setStatus"})",
        R"({"type":"extension_ui_request","id":"e3","method":"select","title":"Pick","options":["a",{"content":"b"},5]})",
        R"({"type":"extension_ui_request","id":"e4","method":"notify","message":"saved"})",
        R"({"type":"extension_error","error":"bad hook"})",
        R"({"type":"auto_retry_start","errorMessage":"429"})",
        R"({"type":"auto_retry_start","attempt":3})", R"({"type":"compaction_start"})"},
       {"question e1 confirm: ", "question e3 select: a | b", "system: saved",
        "system: pi extension error: bad hook", "system: Retrying after error (attempt 1): 429",
        "system: Retrying after error (attempt 3): ", "system: Compacting context…"}},
      {"the opening state gives the session; failures are noticed, a failed prompt ends the turn",
       {R"({"type":"response","id":"zav-state","command":"get_state","success":true,"data":{"sessionId":"s1"}})",
        R"({"type":"response","id":"zav-state","command":"get_state","success":true,"data":{}})",
        R"({"type":"response","id":"zav-2","command":"steer","success":false})",
        R"({"type":"response","id":"zav-1","command":"prompt","success":false,"error":"model not found\r\ndetails"})",
        R"({"type":"response","id":"zav-3","command":"prompt","success":true})"},
       {"session pi:s1", "system: pi steer: failed", "system: pi prompt: model not found",
        "turn error: pi: model not found", "turn ended (no dequeue)"}},
      {"what is not an object with a string type gives nothing",
       {"[1]", "\"x\"", "null", R"({"type":5})", R"({"type":"agent_end"})",
        R"({"kind":"agent_start"})"},
       {}},
  };
  for (const auto& c : cases) {
    // A fresh state for each case, or text gathered in one would run on into the partials of the
    // next.
    auto state = state_with(std::nullopt);
    const auto fed = feed(state, c.lines);
    EXPECT_EQ(fed.events, c.events) << c.what;
    // Nothing in these lines makes the driver write back; in particular, no case settles a turn.
    EXPECT_TRUE(fed.replies.empty()) << c.what;
  }
}

TEST(PiEventsTest, AFailedPromptThatJoinsARunEndsNoTurn) {
  auto state = state_with(std::nullopt);
  // Holds the ids of prompts sent to join a run that may already be going. When such a prompt
  // fails, the run it would have joined goes on, so the failure is a notice and the turn must stay
  // open.
  state.joining = {"zav-4"};
  const std::string failed =
      R"({"type":"response","id":"zav-4","command":"prompt","success":false,"error":"busy"})";
  EXPECT_EQ(feed(state, {failed}).events, std::vector<std::string>{"system: pi prompt: busy"});
  // The response uses the id up, whether or not the prompt succeeded is beside the point here; a
  // leftover id would hide the end of a later turn.
  EXPECT_TRUE(state.joining.empty());
  // The same id again is an ordinary prompt's.
  EXPECT_EQ(feed(state, {failed}).events,
            (std::vector<std::string>{"system: pi prompt: busy", "turn error: pi: busy",
                                      "turn ended (no dequeue)"}));
}

TEST(PiEventsTest, ExtensionQuestionsCarryTheirTexts) {
  auto state = state_with(std::nullopt);
  auto handled = pi::handle_event(
      state, Json::parse(R"({"type":"extension_ui_request","id":"e1","method":"input",
        "title":5,"message":"Name?","placeholder":"branch","prefill":"main"})"));
  ASSERT_EQ(handled.events.size(), 1u);
  const auto& question = std::get<event::Question>(handled.events[0]).question;
  // The title in the line is the number 5, not a string, so the default title takes its place.
  EXPECT_EQ(question.title, "pi has a question");
  EXPECT_EQ(question.kind, zav_protocol::types::QuestionKind::input);
  EXPECT_EQ(question.message, "Name?");
  EXPECT_EQ(question.placeholder, "branch");
  EXPECT_EQ(question.prefill, "main");
}

TEST(PiEventsTest, SlashCommandResultsBecomeNoticesAndPickers) {
  struct Case {
    const char* line;
    std::vector<std::string> events;
  };
  // The id tells which slash command a response belongs to; most lines here have no "command"
  // member at all. A response without "success" counts as failed, and of a longer error the first
  // line is shown: "no session\nstack" becomes "no session". Models without a provider are left
  // out of the picker, while one with a slash in its id is kept whole as "d/e/f". An estimate of
  // 1.5 is no whole token count, so the notice falls back to the form without it.
  const Case cases[] = {
      {R"({"type":"response","id":"zav-cmd-name","success":true})",
       {"transcript changed", "system: Renamed."}},
      {R"({"type":"response","id":"zav-cmd-model","success":true,"data":{"provider":"anthropic","id":5}})",
       {"transcript changed", "system: Model: anthropic/?"}},
      {R"({"type":"response","id":"zav-cmd-models","success":true,"data":{"models":[{"provider":"a","id":"b"},{"id":"c"},{"provider":"d","id":"e/f"}]}})",
       {"question zav:model select: a/b | d/e/f"}},
      {R"({"type":"response","id":"zav-cmd-levels","success":true,"data":{"levels":["off","high"]}})",
       {"question zav:thinking select: off | high"}},
      {R"({"type":"response","id":"zav-cmd-thinking","success":true})",
       {"system: Thinking level changed."}},
      {R"({"type":"response","id":"zav-cmd-export","success":true,"data":{"path":"/tmp/s.html"}})",
       {"system: Exported to /tmp/s.html"}},
      {R"({"type":"response","id":"zav-cmd-compact","success":true,"data":{"tokensBefore":150000,"estimatedTokensAfter":20000}})",
       {"system: Compacted: 150k → about 20k tokens."}},
      {R"({"type":"response","id":"zav-cmd-compact","success":true,"data":{"tokensBefore":150000,"estimatedTokensAfter":1.5}})",
       {"system: Compacted from 150k tokens."}},
      {R"({"type":"response","id":"zav-cmd-session","success":true,"data":{"totalMessages":12,"userMessages":3,"toolCalls":7,
          "tokens":{"input":45000,"output":3000,"total":48000},"cost":0.42,"contextUsage":{"tokens":51000,"contextWindow":200000}}})",
       {"system: 12 messages (3 from you), 7 tool calls. Tokens: 45k in, 3k out, 48k total, $0.42. "
        "Context 51k of 200k."}},
      {R"({"type":"response","id":"zav-cmd-session","success":true,"data":{"cost":0}})",
       {"system: 0 messages (0 from you), 0 tool calls. Tokens: 0 in, 0 out, 0 total."}},
      {R"({"type":"response","id":"zav-cmd-name-get","success":true,"data":{"sessionName":"fix"}})",
       {"system: Session name: fix"}},
      {R"({"type":"response","id":"zav-cmd-name-get","success":true,"data":{}})",
       {"system: This session has no name yet; /name <name> sets one."}},
      {R"({"type":"response","id":"zav-cmd-name-get","success":false,"error":"no session\nstack"})",
       {"system: /name: no session"}},
      {R"({"type":"response","id":"zav-cmd-export","error":"disk full"})",
       {"system: /export: disk full"}},
      {R"({"type":"response","id":"zav-cmd-thinking","success":false})",
       {"system: /thinking: pi refused"}},
      {R"({"type":"response","id":"zav-cmd-other","success":true})", {}},
  };
  for (const auto& c : cases) {
    // No threshold is set, so the compaction answers here are those of a typed /compact and their
    // notices name no limit.
    auto state = state_with(std::nullopt);
    EXPECT_EQ(feed(state, {c.line}).events, c.events) << c.line;
  }
}

// The normal end of a run, as opposed to an aborted one; with a threshold set it starts the check
// of the context size.
constexpr const char* k_settled = R"({"type":"agent_settled","aborted":false})";

// The response to the driver's own question after a settled turn. Its id differs from the
// "zav-cmd-session" of a typed /session, although both ask for get_session_stats.
std::string stats(uint64_t tokens) {
  return R"({"type":"response","id":"zav-stats","command":"get_session_stats","success":true,"data":{"contextUsage":{"tokens":)" +
         std::to_string(tokens) + "}}}";
}

TEST(PiEventsTest, ASettledTurnCompactsOnlyAboveTheThreshold) {
  // At the threshold: statistics asked, the turn ends, nothing compacted.
  auto state = state_with(100'000);
  // The settled line alone ends nothing yet: the end of the turn is held back until the token
  // count is known.
  auto fed = feed(state, {k_settled});
  EXPECT_TRUE(fed.events.empty());
  ASSERT_EQ(fed.replies.size(), 1u);
  EXPECT_EQ(fed.replies[0], Json::parse(R"({"id":"zav-stats","type":"get_session_stats"})"));
  // The limit is kept with the waiting state, so the answer is judged by the limit read when the
  // turn settled.
  EXPECT_EQ(state.compaction, pi::PiCompaction(pi::compaction::AwaitingStats{100'000}));
  // The limit itself is still allowed: 100,000 against 100,000 is not above it.
  fed = feed(state, {stats(100'000)});
  EXPECT_EQ(fed.events, std::vector<std::string>{"turn ended"});
  EXPECT_TRUE(fed.replies.empty());
  // Back to idle, which the next round needs in order to ask for statistics again.
  EXPECT_EQ(state.compaction, pi::PiCompaction());

  // One token above: compacted, and the turn ends after the compaction.
  fed = feed(state, {k_settled, stats(100'001), R"({"type":"compaction_start"})",
                     R"({"type":"agent_settled","aborted":false})"});
  // The rounded figures look equal, since 100,001 is shown as 100k, but the comparison uses the
  // exact count. The compaction_start adds no second notice here, because the driver has just
  // announced the compaction itself.
  EXPECT_EQ(fed.events, (std::vector<std::string>{
                            "system: Context is at 100k tokens, past the 100k limit. Compacting…",
                            "turn ended"}));
  // Statistics and compact, nothing more: the second settled line arrives while compacting and
  // must not ask for statistics again, which would start another round.
  ASSERT_EQ(fed.replies.size(), 2u);
  EXPECT_EQ(fed.replies[1], Json::parse(R"({"id":"zav-compact","type":"compact"})"));
  // The limit and the measured count are both kept, as the closing notice names the limit and
  // needs the count when pi reports none.
  EXPECT_EQ(state.compaction, pi::PiCompaction(pi::compaction::Compacting{100'000, 100'001}));
  fed = feed(
      state,
      {R"({"type":"response","id":"zav-compact","command":"compact","success":true,"data":{"tokensBefore":150000,"estimatedTokensAfter":20000}})"});
  // The 150k comes from tokensBefore in pi's answer, which takes precedence over the 100,001
  // measured before.
  EXPECT_EQ(fed.events,
            (std::vector<std::string>{"system: Compacted: 150k → about 20k tokens (limit 100k).",
                                      "turn ended"}));
  EXPECT_EQ(state.compaction, pi::PiCompaction());
}

TEST(PiEventsTest, CompactionOutcomes) {
  struct Case {
    const char* what;
    std::optional<uint64_t> threshold;
    std::vector<std::string> lines;
    std::vector<std::string> events;
    // How many requests the lines cause: 0 when the statistics are never asked for, 1 when it
    // stops there, 2 when a compact follows.
    size_t replies;
  };
  // A count well above the limit of 100,000 used in the cases, so feeding it after a settled line
  // starts a compaction.
  const std::string compacting = stats(150'000);
  // A failure on the way must still end the turn, or the session would look busy for good. In the
  // last case nothing is awaited, so the id "zav-stats" has no special meaning: the first line
  // gives no event and the second is read by its command, get_state, and reports the session.
  const Case cases[] = {
      {"an aborted turn ends at once, never compacted",
       100'000,
       {R"({"type":"agent_settled","aborted":true})"},
       {"turn ended (no dequeue)"},
       0},
      {"no threshold: the turn ends at once", std::nullopt, {k_settled}, {"turn ended"}, 0},
      {"failed statistics end the turn normally",
       100'000,
       {k_settled, R"({"type":"response","id":"zav-stats","success":false,"error":"busy"})"},
       {"turn ended"},
       1},
      {"a failed compaction says why",
       100'000,
       {k_settled, compacting,
        R"({"type":"response","id":"zav-compact","success":false,"error":"too short"})"},
       {"system: Context is at 150k tokens, past the 100k limit. Compacting…",
        "system: Couldn't compact: too short", "turn ended"},
       2},
      {"without an estimate the tokens held are reported",
       100'000,
       {k_settled, compacting,
        R"({"type":"response","id":"zav-compact","success":true,"data":{}})"},
       {"system: Context is at 150k tokens, past the 100k limit. Compacting…",
        "system: Compacted from 150k tokens (limit 100k).", "turn ended"},
       2},
      {"statistics while idle are an ordinary response",
       100'000,
       {stats(900'000),
        R"({"type":"response","id":"zav-stats","command":"get_state","success":true,"data":{"sessionId":"x"}})"},
       {"session pi:x"},
       0},
  };
  for (const auto& c : cases) {
    auto state = state_with(c.threshold);
    const auto fed = feed(state, c.lines);
    EXPECT_EQ(fed.events, c.events) << c.what;
    EXPECT_EQ(fed.replies.size(), c.replies) << c.what;
    // Whatever the outcome, the state is idle again and the next settled turn starts from the
    // beginning.
    EXPECT_EQ(state.compaction, pi::PiCompaction()) << c.what;
  }
}

TEST(PiEventsTest, NoticesCarryTheClocksTime) {
  pi::PiState state;
  // A fixed time makes the expected value exact; with the system clock the timestamp could not be
  // compared.
  state.clock = std::make_shared<zav_test::FakeClock>(1'600'000'000'000);
  auto handled = pi::handle_event(state, Json::parse(R"({"type":"extension_error","error":"x"})"));
  ASSERT_EQ(handled.events.size(), 1u);
  EXPECT_EQ(std::get<event::Item>(handled.events[0]).item.ts, 1'600'000'000'000);
}

// ---- What the driver writes ----

TEST(PiCommandsTest, ArgumentsForNewResumedAndCoordinatorSessions) {
  using Args = std::vector<std::string>;
  // Starts from bare options for pi and applies one change, so the expected list shows what that
  // change adds to "--mode rpc".
  auto with = [](auto change) {
    zavd::drivers::DriverOptions options;
    options.harness = zav_protocol::types::Harness::pi;
    change(options);
    return pi::arguments(options);
  };
  // Sets what a new session can choose for itself; the resumed case below reuses it to show that
  // none of it is passed on.
  auto full = [](zavd::drivers::DriverOptions& o) {
    o.model = "fake/fake-model";
    o.effort = "high";
    o.instructions = "  be brief  ";
  };
  // Instructions that are not blank go through as written, with the spaces around them.
  EXPECT_EQ(with(full), (Args{"--mode", "rpc", "--model", "fake/fake-model", "--thinking", "high",
                              "--append-system-prompt", "  be brief  "}));
  // A resumed session gets no model, effort or instructions flags, even though all three are set.
  // With both an id and a path given, the path is what pi receives.
  EXPECT_EQ(with([&](auto& o) {
              full(o);
              o.session = zav_protocol::types::SessionRef{
                  zav_protocol::types::Harness::pi, "abc", "/home/u/.pi/s.jsonl", {}, {}};
            }),
            (Args{"--mode", "rpc", "--session", "/home/u/.pi/s.jsonl"}));
  // Without a path the id stands in for it. The MCP endpoint adds a fixed list of tools, but
  // neither its URL nor its key appears among the arguments.
  EXPECT_EQ(with([&](auto& o) {
              o.session = zav_protocol::types::SessionRef{
                  zav_protocol::types::Harness::pi, "abc", {}, {}, {}};
              o.mcp = zavd::drivers::McpEndpoint{"http://127.0.0.1:9/mcp", "key"};
            }),
            (Args{"--mode", "rpc", "--session", "abc", "-a", "--tools",
                  "read,grep,find,ls,mcp__zav__*"}));
  // The effort must match a known level exactly: a capital letter, a trailing space or an unknown
  // word drops the flag, and pi is left to its own default.
  for (const char* effort : {"Medium", "none", "", "max "}) {
    EXPECT_EQ(with([&](auto& o) { o.effort = effort; }), (Args{"--mode", "rpc"})) << effort;
  }
  for (const char* effort : {"off", "minimal", "low", "medium", "xhigh", "max"}) {
    EXPECT_EQ(with([&](auto& o) { o.effort = effort; }),
              (Args{"--mode", "rpc", "--thinking", effort}));
  }
  // Blank is meant in the Unicode sense: U+3000, the ideographic space, counts like a tab or a
  // newline, so no empty prompt is appended.
  EXPECT_EQ(with([](auto& o) { o.instructions = " \t\u3000\n"; }), (Args{"--mode", "rpc"}));

  EXPECT_TRUE(pi::child_env(std::nullopt).empty());
  // The key reaches pi through an environment variable, and the configuration below refers to that
  // variable by name. The URL has no part in it.
  EXPECT_EQ(pi::child_env(zavd::drivers::McpEndpoint{"u", "key"}),
            (std::vector<std::pair<std::string, std::string>>{{"ZAV_MCP_TOKEN", "key"}}));
  // The token shows up as the literal text ${ZAV_MCP_TOKEN}, so the configuration never holds the
  // key itself.
  EXPECT_EQ(pi::mcp_config("http://127.0.0.1:8765/mcp"), Json::parse(R"({"mcpServers":{"zav":{
      "description":"ZAV: the owner's agents, threads, projects and dev servers",
      "exposure":"direct","headers":{"Authorization":"Bearer ${ZAV_MCP_TOKEN}"},
      "timeout":900,"url":"http://127.0.0.1:8765/mcp"}}})"));
}

TEST(PiCommandsTest, SlashCommandsAndTheirRequests) {
  struct Case {
    const char* name;
    const char* args;
    const char* request;  // null: none
    std::vector<std::string> events;
  };
  // A template with one gap for the rejected argument, which is shown after trimming: " x " is
  // reported as "x".
  const char* k_model_usage =
      "system: /model takes provider/model, like anthropic/claude-sonnet-5-5 (got {})";
  // fmt::runtime is needed because the template is a pointer variable and not a constant that fmt
  // could check at compile time.
  auto usage = [&](const char* got) { return fmt::format(fmt::runtime(k_model_usage), got); };
  // Arguments are trimmed first, so a name of two spaces counts as none and asks for the current
  // name instead of setting one. A model is split at its first slash: "anthropic/claude/x" gives
  // the provider "anthropic" and the model "claude/x", and both halves must have text. Command
  // names are matched exactly, so "Session" and "/model" are unknown here.
  const Case cases[] = {
      {"session", "ignored", R"({"id":"zav-cmd-session","type":"get_session_stats"})", {}},
      {"name", "  ", R"({"id":"zav-cmd-name-get","type":"get_state"})", {}},
      {"name",
       " fix bug ",
       R"({"id":"zav-cmd-name","type":"set_session_name","name":"fix bug"})",
       {}},
      {"model", "", R"({"id":"zav-cmd-models","type":"get_available_models"})", {}},
      {"model",
       " anthropic/claude/x ",
       R"({"id":"zav-cmd-model","type":"set_model","provider":"anthropic","modelId":"claude/x"})",
       {}},
      {"model", "/x", nullptr, {usage("/x")}},
      {"model", "x/", nullptr, {usage("x/")}},
      {"model", " x ", nullptr, {usage("x")}},
      {"thinking", "", R"({"id":"zav-cmd-levels","type":"get_available_thinking_levels"})", {}},
      {"thinking",
       "high",
       R"({"id":"zav-cmd-thinking","type":"set_thinking_level","level":"high"})",
       {}},
      {"export", "", R"({"id":"zav-cmd-export","type":"export_html"})", {}},
      {"export",
       "/tmp/a.html",
       R"({"id":"zav-cmd-export","type":"export_html","outputPath":"/tmp/a.html"})",
       {}},
      {"compact", "", R"({"id":"zav-cmd-compact","type":"compact"})", {}},
      {"compact",
       "keep tests",
       R"({"id":"zav-cmd-compact","type":"compact","customInstructions":"keep tests"})",
       {}},
      {"Session",
       "",
       nullptr,
       {"system: /Session doesn't run in chat; ZAV opens it in a terminal"}},
      {"/model",
       "a/b",
       nullptr,
       {"system: //model doesn't run in chat; ZAV opens it in a terminal"}},
  };
  for (const auto& c : cases) {
    const auto outcome = pi::run_slash_command(*zav_core::system_clock(), c.name, c.args);
    EXPECT_EQ(describe(outcome.events), c.events) << c.name << " " << c.args;
    // A command that asks pi for something gives no event yet, since the notice comes with pi's
    // response; a rejected one gives its notice at once and sends nothing.
    if (c.request == nullptr) {
      EXPECT_FALSE(outcome.request) << c.name << " " << c.args;
    } else {
      EXPECT_EQ(outcome.request, Json::parse(c.request)) << c.name << " " << c.args;
    }
  }
}

TEST(PiCommandsTest, AnswersToPickersAndExtensionQuestions) {
  struct Case {
    const char* id;
    std::optional<std::string> value;
    std::optional<bool> confirmed;
    bool cancelled;
    const char* request;  // null: none
  };
  // Ids that start with "zav:" belong to the driver's own pickers: they need a value, and a
  // cancelled picker sends nothing because pi never asked. An extension is waiting for an answer,
  // so it gets one in every case. There cancelled wins over a value, confirmed wins over a value,
  // and no answer at all counts as cancelled; an empty string is still a value.
  const Case cases[] = {
      {"zav:thinking", "high", std::nullopt, false,
       R"({"id":"zav-cmd-thinking","type":"set_thinking_level","level":"high"})"},
      {"zav:thinking", "high", true, true, nullptr},
      {"zav:thinking", std::nullopt, true, false, nullptr},
      {"zav:model", "fake/m", std::nullopt, false,
       R"({"id":"zav-cmd-model","type":"set_model","provider":"fake","modelId":"m"})"},
      {"zav:model", "no-slash", std::nullopt, false, nullptr},
      {"zav:model", "fake/m", std::nullopt, true, nullptr},
      {"ext-1", "yes", std::nullopt, true,
       R"({"id":"ext-1","type":"extension_ui_response","cancelled":true})"},
      {"ext-1", "yes", false, false,
       R"({"id":"ext-1","type":"extension_ui_response","confirmed":false})"},
      {"ext-1", std::nullopt, std::nullopt, false,
       R"({"id":"ext-1","type":"extension_ui_response","cancelled":true})"},
      {"ext-1", "", std::nullopt, false,
       R"({"id":"ext-1","type":"extension_ui_response","value":""})"},
  };
  for (const auto& c : cases) {
    const auto request = pi::ui_response(c.id, c.value, c.confirmed, c.cancelled);
    if (c.request == nullptr) {
      EXPECT_FALSE(request) << c.id << " " << c.value.value_or("(none)");
    } else {
      EXPECT_EQ(request, Json::parse(c.request)) << c.id << " " << c.value.value_or("(none)");
    }
  }
}

TEST(PiCommandsTest, TurnRequestsInlineTheImagesThatCanBe) {
  zav_test::TempDir tmp;
  const fs::path image = tmp / "dot.png";
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before turn_request reads it.
  std::ofstream(image) << "PNG";
  // Without a prompt the request is just its id and type; the number 4 becomes "zav-4".
  EXPECT_EQ(pi::turn_request(4, "abort", nullptr), Json::parse(R"({"id":"zav-4","type":"abort"})"));
  // A file that is missing and one that is no image are both left out, and with nothing left there
  // is no "images" member. The message stays even when it is empty.
  zavd::drivers::Prompt prompt{"", {(tmp / "missing.png").string(), (tmp / "notes.txt").string()}};
  EXPECT_EQ(pi::turn_request(1, "prompt", &prompt),
            Json::parse(R"({"id":"zav-1","type":"prompt","message":""})"));
  prompt = {"look", {image.string(), (tmp / "missing.png").string()}};
  // One unreadable image does not cost the others: the existing file goes along and the missing
  // one is dropped. The three bytes "PNG" are "UE5H" in base64, and the type follows from the .png
  // ending.
  EXPECT_EQ(pi::turn_request(2, "prompt", &prompt, "steer"),
            Json::parse(R"({"id":"zav-2","type":"prompt","streamingBehavior":"steer",
      "message":"look","images":[{"type":"image","data":"UE5H","mimeType":"image/png"}]})"));
}

// ---- Against a fake pi ----

class PiDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path bin = m_tmp / "bin";
    fs::create_directories(bin);
    // Taken from beside this source file and renamed to "pi", the name the driver looks up.
    fs::copy_file(fs::path(__FILE__).parent_path() / "fake_pi.py", bin / "pi");
    fs::permissions(bin / "pi", fs::perms::owner_all);
    m_log = m_tmp / "requests.jsonl";
    // The directory of the fake comes first in PATH, so it is found before a pi installed on the
    // machine. HOME points into the temporary directory to keep the run away from the user's own
    // files.
    m_vars = {{"PATH", bin.string() + ":/usr/bin:/bin"},
              {"HOME", m_tmp.path().string()},
              {"FAKE_PI_LOG", m_log.string()}};
  }

  // Uses m_vars as they are at the time of the call, so a test sets its FAKE_PI_ variables or PATH
  // before calling this.
  zavd::drivers::DriverOptions options() {
    zavd::drivers::DriverOptions options;
    options.harness = zav_protocol::types::Harness::pi;
    options.cwd = m_tmp.path().string();
    options.environment = std::make_shared<zav_core::MapEnvironment>(m_vars);
    return options;
  }

  // What the fake read: its arguments first, then each request.
  std::vector<Json> requests() {
    std::vector<Json> out;
    // If the fake never wrote a log, the stream fails to open and the list is empty, which the
    // callers' size checks report.
    std::ifstream in(m_log);
    for (std::string line; std::getline(in, line);) {
      out.push_back(Json::parse(line));
    }
    return out;
  }

  zav_test::TempDir m_tmp;
  fs::path m_log;
  std::map<std::string, std::string> m_vars;
  // Declared last and so destroyed first, while the directory with the fake and its log still
  // exists.
  zav_test::DriverSession m_session;
};

TEST_F(PiDriverTest, StartsWithTheRightArgumentsAndReportsTheSession) {
  struct Case {
    const char* what;
    std::function<void(zavd::drivers::DriverOptions&)> change;
    Json argv;
    // What the fake saw as its MCP key: JSON null when the driver set none.
    Json token;
  };
  const Case cases[] = {
      {"new",
       [](auto& o) {
         o.model = "fake/m";
         o.effort = "low";
       },
       Json::parse(R"(["--mode","rpc","--model","fake/m","--thinking","low"])"), nullptr},
      {"resumed",
       [](auto& o) {
         o.model = "fake/m";
         o.session = zav_protocol::types::SessionRef{
             zav_protocol::types::Harness::pi, "s1", "/sessions/s1.jsonl", {}, {}};
       },
       Json::parse(R"(["--mode","rpc","--session","/sessions/s1.jsonl"])"), nullptr},
      {"coordinator",
       [](auto& o) {
         o.mcp = zavd::drivers::McpEndpoint{"http://127.0.0.1:1/mcp", "tool-key"};
       },
       Json::parse(R"(["--mode","rpc","-a","--tools","read,grep,find,ls,mcp__zav__*"])"),
       "tool-key"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case logged, so that the count and the indexes below hold; removing
    // a file that does not exist yet is no error.
    fs::remove(m_log);
    zav_test::DriverSession session;
    auto o = options();
    c.change(o);
    ASSERT_OK(session.start(std::move(o)));
    const auto& handle = session.handle();
    EXPECT_TRUE(handle.pid.has_value());
    EXPECT_TRUE(handle.can_steer && handle.can_follow_up && handle.echoes_prompt);
    // Nothing has been sent at this point: the driver asks for the state by itself on starting,
    // and the answer gives the session.
    EXPECT_EQ(describe(session.until<event::SessionId>()),
              std::vector<std::string>{"session pi:fake-session"})
        << c.what;
    session.send(command::Shutdown{});
    EXPECT_EQ(session.wait_for_exit(), "exited") << c.what;
    const auto seen = requests();
    // The fake's arguments and the opening get_state; a shutdown writes no request of its own.
    ASSERT_EQ(seen.size(), 2u) << c.what;
    EXPECT_EQ(seen[0]["argv"], c.argv) << c.what;
    EXPECT_EQ(seen[0]["token"], c.token) << c.what;
    EXPECT_EQ(seen[1], Json::parse(R"({"id":"zav-state","type":"get_state"})")) << c.what;
  }
}

TEST_F(PiDriverTest, TurnRequestsShareOneCounterAndTheTurnStreams) {
  m_vars["FAKE_PI_MODE"] = "banner";
  ASSERT_OK(m_session.start(options()));
  // Sent without waiting for the session, which is why the session event still leads the list
  // expected below.
  m_session.send(command::Prompt{{"hi", {}}});
  const auto turn = m_session.until_text("turn ended");
  EXPECT_EQ(turn, (std::vector<std::string>{"session pi:fake-session", "turn started",
                                            "partial assistant: Hel", "partial assistant: Hello",
                                            "assistant: Hello", "turn ended"}));
  // A steer or follow-up that reaches pi after its run settled would wait in
  // pi's queue for good (the fake, like pi, only answers a bare "steer" or
  // "follow_up"); sent as prompts that join a run or start one, each runs.
  const std::vector<std::string> again = {"turn started", "partial assistant: Hel",
                                          "partial assistant: Hello", "assistant: Hello",
                                          "turn ended"};
  m_session.send(command::Steer{{"also this", {}}});
  EXPECT_EQ(m_session.until_text("turn ended"), again);
  m_session.send(command::FollowUp{{"then that", {}}});
  EXPECT_EQ(m_session.until_text("turn ended"), again);
  // No turn is running any more, yet the abort is still written and takes the next number.
  m_session.send(command::Interrupt{});
  m_session.send(command::Shutdown{});
  EXPECT_EQ(m_session.wait_for_exit(), "exited");
  const auto seen = requests();
  // The arguments, the opening state, then the prompt, the steer, the follow-up and the abort. The
  // opening request has a fixed id, so counting starts at zav-1 with the first prompt.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[2], Json::parse(R"({"id":"zav-1","type":"prompt","message":"hi"})"));
  EXPECT_EQ(
      seen[3],
      Json::parse(
          R"({"id":"zav-2","type":"prompt","message":"also this","streamingBehavior":"steer"})"));
  EXPECT_EQ(
      seen[4],
      Json::parse(
          R"({"id":"zav-3","type":"prompt","message":"then that","streamingBehavior":"followUp"})"));
  EXPECT_EQ(seen[5], Json::parse(R"({"id":"zav-4","type":"abort"})"));
}

TEST_F(PiDriverTest, SlashCommandsRoundTripToNoticesAndPickers) {
  ASSERT_OK(m_session.start(options()));
  m_session.until<event::SessionId>();
  struct Case {
    zavd::drivers::DriverCommand command;
    std::vector<std::string> events;
  };
  // All cases run in one session and build on each other: the name is asked for before it is set,
  // and each picker is opened before it is answered. SetModel with an empty value behaves like
  // /model without arguments and opens the picker. The export case shows how a refusal from pi
  // comes back under the name of the slash command.
  const Case cases[] = {
      {command::SlashCommand{"name", ""},
       {"system: This session has no name yet; /name <name> sets one."}},
      {command::SlashCommand{"name", "fix"}, {"transcript changed", "system: Renamed."}},
      {command::SetModel{""}, {"question zav:model select: fake/fake-model | other/a/b"}},
      {command::Answer{"zav:model", "other/a/b", std::nullopt, std::nullopt},
       {"transcript changed", "system: Model: other/a/b"}},
      {command::SlashCommand{"model", "bad"},
       {"system: /model takes provider/model, like anthropic/claude-sonnet-5-5 (got bad)"}},
      {command::SlashCommand{"thinking", ""}, {"question zav:thinking select: off | high"}},
      {command::Answer{"zav:thinking", "high", std::nullopt, std::nullopt},
       {"system: Thinking level changed."}},
      {command::SlashCommand{"session", ""},
       {"system: 2 messages (1 from you), 0 tool calls. Tokens: 0 in, 10 out, 10 total. "
        "Context 0 of 200k."}},
      {command::SlashCommand{"export", "/x.html"},
       {"system: /export: Unknown command: export_html"}},
      {command::SlashCommand{"tree", ""},
       {"system: /tree doesn't run in chat; ZAV opens it in a terminal"}},
  };
  for (const auto& c : cases) {
    m_session.send(c.command);
    // A condition that holds for any event returns with the first one, as each command here is
    // expected to give at least one.
    const auto got = m_session.until([&](const auto&) { return true; });
    std::vector<std::string> texts = describe(got);
    // Reads on until as many events are in as expected, and stops when none comes. A surplus event
    // is not waited for here; it would turn up in the next case and fail that one.
    while (texts.size() < c.events.size()) {
      const auto more = m_session.next();
      if (!more) {
        break;
      }
      texts.push_back(describe(*more));
    }
    EXPECT_EQ(texts, c.events);
  }
}

TEST_F(PiDriverTest, AnExtensionConfirmIsAnsweredWithConfirmedFalse) {
  ASSERT_OK(m_session.start(options()));
  m_session.send(command::Prompt{{"ASK", {}}});
  const auto asked = m_session.until<event::Question>();
  const auto& question = std::get<event::Question>(asked.back()).question;
  EXPECT_EQ(question.id, "ext-1");
  EXPECT_EQ(question.kind, zav_protocol::types::QuestionKind::confirm);
  EXPECT_EQ(question.title, "pi has a question");
  EXPECT_EQ(question.message, "Delete the branch?");
  // The false in the last place is the confirmation, and the two empty members before it are not.
  // A "no" has to reach pi as confirmed:false; taking it for a missing answer would send
  // cancelled:true instead.
  m_session.send(command::Answer{"ext-1", std::nullopt, std::nullopt, false});
  // The turn can finish once the question is answered, so reaching its end shows that the fake
  // received the reply.
  m_session.until_text("turn ended");
  m_session.send(command::Shutdown{});
  m_session.wait_for_exit();
  const auto seen = requests();
  ASSERT_FALSE(seen.empty());
  // The answer is the last thing logged, as the shutdown that follows adds no line.
  EXPECT_EQ(seen.back(),
            Json::parse(R"({"id":"ext-1","type":"extension_ui_response","confirmed":false})"));
}

TEST_F(PiDriverTest, CompactsOnlyPastTheDaemonsThreshold) {
  // Declared before the state that uses it, so the pool outlives it.
  zavd::runtime::BlockingPool pool{2};
  auto opened = zavd::app::open_state(m_tmp / "data", pool);
  ASSERT_OK(opened);
  auto state = *opened;
  auto set = [](zav_core::store::Store& store) {
    return store.set_settings(zav_protocol::types::DaemonSettings{100'000});
  };
  ASSERT_OK(state->call_store(set));
  // The new setting is in the store by now; the limits the state holds are refreshed from there
  // before a session starts, so that the driver meets the limit of 100,000.
  ASSERT_OK(zav_test::run_sync(state->refresh_compact_limits()));

  // The two sides of the limit: the same turn must stay uncompacted at 100,000 tokens and be
  // compacted at one more.
  for (const uint64_t tokens : {100'000u, 100'001u}) {
    fs::remove(m_log);
    m_vars["FAKE_PI_TOKENS"] = std::to_string(tokens);
    zav_test::DriverSession session;
    auto o = options();
    // Here the limit comes from the daemon's state, where the tests of handle_event above put a
    // plain callable in its place.
    o.compact = zavd::drivers::CompactSource{std::nullopt, state};
    ASSERT_OK(session.start(std::move(o)));
    session.send(command::Prompt{{"hi", {}}});
    // The turn's end is held back until a compaction is over, so the notices about it are already
    // among these events.
    auto turn = session.until_text("turn ended");
    std::vector<std::string> notices;
    for (const auto& text : turn) {
      if (text.starts_with("system: ")) {
        notices.push_back(text);
      }
    }
    session.send(command::Shutdown{});
    session.wait_for_exit();
    std::vector<std::string> types;
    for (const auto& request : requests()) {
      // The first logged line holds the fake's arguments and has no type, so it is skipped.
      if (request.contains("type")) {
        types.push_back(request["type"]);
      }
    }
    if (tokens == 100'000) {
      EXPECT_TRUE(notices.empty());
      // The statistics are asked for even when nothing needs compacting, because the count is not
      // known before.
      EXPECT_EQ(types, (std::vector<std::string>{"get_state", "prompt", "get_session_stats"}));
    } else {
      // 100,001 tokens are rounded to 100k in both notices, so they read as if the limit had
      // merely been reached.
      EXPECT_EQ(notices, (std::vector<std::string>{
                             "system: Context is at 100k tokens, past the 100k limit. Compacting…",
                             "system: Compacted: 100k → about 1k tokens (limit 100k)."}));
      EXPECT_EQ(types,
                (std::vector<std::string>{"get_state", "prompt", "get_session_stats", "compact"}));
    }
  }
}

TEST_F(PiDriverTest, EndingsSayWhy) {
  {
    // pi's last words arrive even when its standard error is read late.
    m_vars["FAKE_PI_MODE"] = "boom";
    zavd::drivers::testing::set_stderr_read_delay(std::chrono::milliseconds(300));
    zav_test::DriverSession session;
    const auto started = session.start(options());
    // Reset before the result is checked: ASSERT_OK leaves the test on failure, and the delay
    // would then stay on for the drivers started after it.
    zavd::drivers::testing::set_stderr_read_delay({});
    ASSERT_OK(started);
    // The text gives the exit code in brackets and then what pi wrote to its standard error.
    EXPECT_EQ(session.wait_for_exit(), "exited: pi exited (1): boom");
  }
  {
    // Dropping the command sender stops pi like a shutdown.
    m_vars["FAKE_PI_MODE"] = "";
    zav_test::DriverSession session;
    ASSERT_OK(session.start(options()));
    session.until<event::SessionId>();
    // Assigning an empty value drops the sender held by the handle, and no Shutdown is sent in
    // this block.
    session.handle().commands = {};
    EXPECT_EQ(session.wait_for_exit(), "exited");
  }
  {
    // A pi that ignores the end of its input is killed after its grace.
    m_vars["FAKE_PI_MODE"] = "stubborn";
    zav_test::DriverSession session;
    ASSERT_OK(session.start(options()));
    session.until<event::SessionId>();
    // Copied before the shutdown, as the process is looked up again after the driver has ended.
    const auto pid = *session.handle().pid;
    session.send(command::Shutdown{});
    EXPECT_EQ(session.wait_for_exit(), "exited");
    // Signal 0 delivers nothing and just checks that the process exists. A result other than 0
    // means it is gone and has been reaped too, since a zombie would still be found.
    EXPECT_NE(::kill(pid, 0), 0);
  }
  {
    // No directory in PATH holds a pi now, so start itself fails and there is no exit event to
    // wait for. This block comes last because m_vars keeps the broken PATH.
    m_vars["PATH"] = "/nonexistent";
    zav_test::DriverSession session;
    const auto started = session.start(options());
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(), "pi is not installed");
  }
}

}  // namespace
