/*
 * Tests the Hermes driver on two levels. The first tests pass JSON-RPC messages straight to
 * handle_message, or held commands to next_held, with a hand-built HermesState, and check the
 * events, the reply and the state left behind. The later ones start the whole driver against a
 * fake hermes program, send commands, wait for events and compare the messages the fake logged.
 * Request ids link the two: 1 is initialize, 2 opens the session, 3 is the compaction prompt, and
 * model switches and prompts count up from 11.
 */
#include "zavd/drivers/hermes.hpp"

#include "drivers/fake_driver_fixture.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "zav_import/hermes.hpp"
#include "zavd/app/open_state.hpp"
#include "zavd/state/state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

namespace drivers = zavd::drivers;
namespace hermes = zavd::drivers::hermes;
namespace event = zavd::drivers::event;
namespace command = zavd::drivers::command;
using zav_protocol::live::TranscriptItem;
using zav_protocol::types::Harness;
using zav_protocol::types::PartialKind;
using zav_test::Json;
using namespace std::chrono_literals;
using Body = decltype(TranscriptItem::body);

// Hermes delivers this text like a normal answer. A turn whose whole answer is this text, white
// space around it aside, counts as failed.
constexpr const char* k_canned =
    "Your request was not processed. Send it again if you still want me to carry it out.";

std::vector<std::string> systems(const std::vector<drivers::DriverEvent>& events) {
  return zav_test::FakeDriverTest::system_texts(events);
}

// A notification: it has a method but no id, so it can neither be answered nor be taken for the
// response that ends a turn.
Json update(Json body) {
  return Json{{"jsonrpc", "2.0"},
              {"method", "session/update"},
              {"params", {{"sessionId", "s"}, {"update", std::move(body)}}}};
}

Json chunk(const char* kind, const char* text) {
  return update(Json{{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}});
}

// The default result is an empty object, which is not the same as null: when a session is loaded,
// {} confirms the id asked for, while null means that the session was not found.
Json response(uint64_t id, Json result = Json::object()) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json error_response(uint64_t id, Json error) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}};
}

// A session that is open and in the owner's turn 11.
hermes::HermesState in_turn() {
  hermes::HermesState state;
  state.session_id = "s";
  state.model_applied = true;
  state.in_turn = true;
  // The turn ends with the response whose id equals prompt_id, so response(11) ends it and
  // response(12) does not.
  state.prompt_id = 11;
  state.counter = 11;
  return state;
}

// ---- The message handler on its own ----

TEST(HermesMessagesTest, PermissionRequestsAreAnsweredByAutonomyWithoutAsking) {
  const Json both = Json::array({{{"optionId", "yes"}, {"kind", "allow_once"}},
                                 {{"optionId", "no"}, {"kind", "reject_once"}}});
  struct Case {
    uint8_t autonomy;
    Json options;
    Json outcome;
    const char* text;
  };
  // Autonomy 2 is the threshold: 0 and 1 look for a reject_once option, 2 and 3 for an allow_once
  // one. The outcome is cancelled when no option of that kind is offered or its id is not a
  // string, like the 5 below. The notice depends on the autonomy alone, so its wording stays the
  // same in those cases.
  const Case cases[] = {
      {1,
       both,
       {{"outcome", "selected"}, {"optionId", "no"}},
       "Hermes asked to run a tool call: denied (agent autonomy < 2; approvals arrive in P2)"},
      {2,
       both,
       {{"outcome", "selected"}, {"optionId", "yes"}},
       "Hermes asked to run a tool call: allowed once (agent autonomy ≥ 2)"},
      {3,
       Json::array({{{"optionId", "no"}, {"kind", "reject_once"}}}),
       {{"outcome", "cancelled"}},
       "Hermes asked to run a tool call: allowed once (agent autonomy ≥ 2)"},
      // The first option of the wanted kind decides, even without an id.
      {0,
       Json::array({{{"optionId", 5}, {"kind", "reject_once"}},
                    {{"optionId", "later"}, {"kind", "reject_once"}}}),
       {{"outcome", "cancelled"}},
       "Hermes asked to run a tool call: denied (agent autonomy < 2; approvals arrive in P2)"},
  };
  for (const auto& c : cases) {
    hermes::HermesState state = in_turn();
    state.autonomy = c.autonomy;
    // The id is a string here and has to come back unchanged in the reply. The title is a number,
    // so the notice falls back to "a tool call" instead of naming the tool.
    const Json request{{"jsonrpc", "2.0"},
                       {"id", "p-1"},
                       {"method", "session/request_permission"},
                       {"params", {{"options", c.options}, {"toolCall", {{"title", 7}}}}}};
    const auto handled = hermes::handle_message(state, request);
    ASSERT_TRUE(handled.reply) << int(c.autonomy);
    EXPECT_EQ(*handled.reply,
              (Json{{"jsonrpc", "2.0"}, {"id", "p-1"}, {"result", {{"outcome", c.outcome}}}}))
        << int(c.autonomy);
    EXPECT_EQ(systems(handled.events), std::vector<std::string>{c.text});
  }
}

TEST(HermesMessagesTest, UpdatesReplayedDuringALoadAreDropped) {
  hermes::HermesState state;
  // A set pending_open means that a load is under way. Until response 2 arrives, message chunks
  // are the old conversation being replayed and give no events.
  state.pending_open = "old";
  EXPECT_TRUE(
      hermes::handle_message(state, chunk("agent_message_chunk", "old text")).events.empty());
  const auto opened = hermes::handle_message(state, response(2));
  ASSERT_EQ(opened.events.size(), 1u);
  EXPECT_EQ(std::get<event::SessionId>(opened.events[0]).key, "hermes:default:old");
  const auto live = hermes::handle_message(state, chunk("agent_message_chunk", "new"));
  ASSERT_EQ(live.events.size(), 1u);
  EXPECT_EQ(std::get<event::Partial>(live.events[0]).text, "new");
  // The answer text starts empty after the load. Had the replayed chunk been collected, this would
  // read "old textnew" and the old text would show up in the next answer.
  EXPECT_EQ(state.assistant, "new");
}

TEST(HermesMessagesTest, OpenResultsNameTheSessionOrSayWhyNot) {
  struct Case {
    std::optional<std::string> asked;
    Json message;
    std::optional<std::string> key;
    std::string text;
  };
  // A sessionId in the result wins over the id asked for, as "renamed" does over "old". A result
  // object without one confirms the id asked for; with a null result, or with no id to fall back
  // on, the session counts as not found. For an error, its message becomes the reason.
  const Case cases[] = {
      {std::nullopt, response(2, {{"sessionId", "n1"}}), "hermes:default:n1", ""},
      {"old", response(2, {{"sessionId", "renamed"}}), "hermes:default:renamed", ""},
      {"old", response(2), "hermes:default:old", ""},
      {"old", response(2, nullptr), std::nullopt,
       "Hermes could not open the session: session not found"},
      {std::nullopt, response(2), std::nullopt,
       "Hermes could not open the session: session not found"},
      {"old", error_response(2, {{"message", "gone"}}), std::nullopt,
       "Hermes could not open the session: gone"},
  };
  for (const auto& c : cases) {
    hermes::HermesState state;
    state.pending_open = c.asked;
    const auto handled = hermes::handle_message(state, c.message);
    // The open request is over whether it worked or not, so pending_open is cleared in both cases;
    // session_id tells them apart.
    EXPECT_FALSE(state.pending_open);
    ASSERT_EQ(handled.events.size(), 1u) << c.message;
    if (c.key) {
      EXPECT_EQ(std::get<event::SessionId>(handled.events[0]).key, *c.key);
      EXPECT_TRUE(state.session_id);
    } else {
      EXPECT_EQ(systems(handled.events), std::vector<std::string>{c.text});
      EXPECT_FALSE(state.session_id);
    }
  }
}

TEST(HermesMessagesTest, ThoughtsAreFlushedBeforeAToolCall) {
  hermes::HermesState state = in_turn();
  const auto a = hermes::handle_message(state, chunk("agent_thought_chunk", "a"));
  const auto b = hermes::handle_message(state, chunk("agent_thought_chunk", "b"));
  // Each partial carries the whole text so far, "a" and then "ab", not just the new piece, so a
  // reader replaces what it shows instead of appending to it.
  EXPECT_EQ(std::get<event::Partial>(a.events.at(0)).text, "a");
  EXPECT_EQ(std::get<event::Partial>(b.events.at(0)).text, "ab");
  EXPECT_EQ(std::get<event::Partial>(b.events.at(0)).kind, PartialKind::thinking);
  const auto call = hermes::handle_message(
      state, update({{"sessionUpdate", "tool_call"}, {"kind", "read"}, {"rawInput", nullptr}}));
  // The tool call closes the open thought. Its finished item has to come before the call, or the
  // transcript would show them in the wrong order.
  ASSERT_EQ(call.events.size(), 2u);
  EXPECT_EQ(std::get<event::Item>(call.events[0]).item.body, Body(TranscriptItem::Thinking{"ab"}));
  // This call has no id and no title: the id stays empty, the kind "read" serves as the name, and
  // the null input becomes an empty text.
  EXPECT_EQ(std::get<event::Item>(call.events[1]).item.body,
            Body(TranscriptItem::ToolCall{std::nullopt, "read", ""}));
}

TEST(HermesMessagesTest, TurnEndsJudgeFailuresErrorsAndCancels) {
  struct Case {
    const char* name;
    std::string assistant;
    std::optional<std::string> fetched;
    Json message;
    std::optional<std::string> error;
    bool cut_short;
    bool answer_shown;
  };
  const std::string second =
      "This turn did not complete. Some actions may already have run; verify their effects "
      "before resending.";
  // A failure can come from three places: an answer that is nothing but a canned text, a recorded
  // failure already in the state, or an error response. The canned text is compared without the
  // white space around it but reported with it, hence the two spaces and the line break in the
  // first canned case. "canned among more" is a normal answer, because other text stands before
  // it. A cancelled turn is cut short without any error.
  const Case cases[] = {
      {"done", "fine", std::nullopt, response(11, {{"stopReason", "end_turn"}}), std::nullopt,
       false, true},
      {"cancelled", "", std::nullopt, response(11, {{"stopReason", "cancelled"}}), std::nullopt,
       true, false},
      {"first canned", std::string(" ") + k_canned + "\n", std::nullopt, response(11),
       std::string("Hermes request failed.  ") + k_canned + "\n", true, false},
      {"second canned", second, std::nullopt, response(11), "Hermes request failed. " + second,
       true, false},
      {"canned among more", std::string("Well. ") + k_canned, std::nullopt, response(11),
       std::nullopt, false, true},
      {"recorded", "half", "Hermes request failed. rate limited", response(11),
       "Hermes request failed. rate limited", true, true},
      {"error", "", std::nullopt, error_response(11, {{"message", "boom"}}), "Hermes: boom", true,
       false},
      {"error without a text", "", std::nullopt, error_response(11, {{"code", 1}}),
       "Hermes: prompt failed", true, false},
  };
  for (const auto& c : cases) {
    hermes::HermesState state = in_turn();
    state.assistant = c.assistant;
    state.failure = c.fetched;
    const auto handled = hermes::handle_message(state, c.message);
    EXPECT_FALSE(state.in_turn);
    // The failure belongs to this turn alone; kept, it would be reported again at the end of the
    // next one.
    EXPECT_FALSE(state.failure);
    ASSERT_FALSE(handled.events.empty()) << c.name;
    // TurnEnded has to be the last event, since the driver tests below stop reading there. It
    // carries no_dequeue both for failed turns and for cancelled ones.
    EXPECT_EQ(std::get<event::TurnEnded>(handled.events.back()).no_dequeue, c.cut_short) << c.name;
    const auto* turn_error = zav_test::FakeDriverTest::find<event::TurnError>(handled.events);
    EXPECT_EQ(turn_error ? std::optional(turn_error->text) : std::nullopt, c.error) << c.name;
    // An error is reported twice with the same text: as the TurnError event and as one system item
    // in the transcript.
    if (c.error) {
      EXPECT_EQ(systems(handled.events), std::vector<std::string>{*c.error}) << c.name;
    }
    // Partial answers survive a failure: "half" is still shown in the recorded case, while a
    // canned text is dropped as an answer and appears just in the error.
    const auto* item = zav_test::FakeDriverTest::find<event::Item>(handled.events);
    const bool shown =
        item != nullptr && std::holds_alternative<TranscriptItem::Assistant>(item->item.body);
    EXPECT_EQ(shown, c.answer_shown) << c.name;
  }
}

TEST(HermesMessagesTest, CompactionStartsPastTheLimitAndEndsWithItsNotice) {
  struct Case {
    const char* name;
    std::optional<uint64_t> used_after;
    std::string captured;
    Json message;
    std::string notice;
  };
  // The notice comes from the best source at hand. If the usage fell, as from 150'000 to 40'000,
  // the numbers are given and the captured text is ignored. Otherwise the first line of the
  // captured text that is not blank is used, trimmed, so "rest" is left out. If there is no such
  // line either, the old usage and the limit remain. An error response comes before all of these,
  // even when the usage fell.
  const Case cases[] = {
      {"usage fell", 40'000, "ignored", response(3),
       "Compacted: 150k → about 40k tokens (limit 100k)."},
      {"hermes said", std::nullopt, "\r\n  \n  Squashed 12 messages.  \r\nrest", response(3),
       "Hermes: Squashed 12 messages."},
      {"nothing said", 150'000, " \n", response(3), "Compacted from 150k tokens (limit 100k)."},
      {"refused", 40'000, "x", error_response(3, {{"message", "too short"}}),
       "Couldn't compact: too short"},
      {"refused quietly", 40'000, "x", error_response(3, nullptr),
       "Couldn't compact: Hermes refused"},
  };
  for (const auto& c : cases) {
    hermes::HermesState state = in_turn();
    state.compact_limit = [] { return std::optional<uint64_t>(100'000); };
    // 150'000 used against a limit of 100'000 is what makes the end of the turn below start a
    // compaction.
    hermes::handle_message(state, update({{"sessionUpdate", "usage_update"}, {"used", 150'000}}));
    const auto ended = hermes::handle_message(state, response(11));
    EXPECT_EQ(
        systems(ended.events),
        std::vector<std::string>{"Context is at 150k tokens, past the 100k limit. Compacting…"});
    // The end of the owner's turn is held back until the compaction is done, so that nothing
    // waiting for TurnEnded gets in between. The handler's reply is a new request this time, with
    // the id 3 that the response has to carry.
    EXPECT_EQ(zav_test::FakeDriverTest::find<event::TurnEnded>(ended.events), nullptr);
    ASSERT_TRUE(ended.reply);
    EXPECT_EQ(*ended.reply,
              (Json{{"jsonrpc", "2.0"},
                    {"id", 3},
                    {"method", "session/prompt"},
                    {"params",
                     {{"sessionId", "s"},
                      {"prompt", Json::array({{{"type", "text"}, {"text", "/compress"}}})}}}}));

    // The "/compress" turn's text is captured, never shown.
    EXPECT_TRUE(hermes::handle_message(state, chunk("agent_message_chunk", c.captured.c_str()))
                    .events.empty());
    if (c.used_after) {
      hermes::handle_message(state,
                             update({{"sessionUpdate", "usage_update"}, {"used", *c.used_after}}));
    } else {
      // A usage that is not a number is passed over and leaves the 150'000 in place, so this case
      // counts as usage that did not fall.
      hermes::handle_message(state, update({{"sessionUpdate", "usage_update"}, {"used", "?"}}));
    }
    const auto done = hermes::handle_message(state, c.message);
    ASSERT_EQ(done.events.size(), 2u) << c.name;
    EXPECT_EQ(systems(done.events), std::vector<std::string>{c.notice}) << c.name;
    // The owner's turn itself went well, so even a refused compaction ends it without no_dequeue.
    EXPECT_FALSE(std::get<event::TurnEnded>(done.events[1]).no_dequeue);
    // With capture still set, the text of the next real answer would be swallowed like that of
    // "/compress".
    EXPECT_FALSE(state.capture);
  }
}

TEST(HermesMessagesTest, NoCompactionWithoutALimitOrAfterACutShortTurn) {
  // The first round ends normally with no limit function set. The second has 1'000 tokens against
  // a limit of 100, ten times too many, but was cancelled. Neither may send "/compress", which
  // would show as a reply.
  for (const bool cancelled : {false, true}) {
    hermes::HermesState state = in_turn();
    if (cancelled) {
      state.compact_limit = [] { return std::optional<uint64_t>(100); };
    }
    state.used = 1'000;
    const auto ended = hermes::handle_message(
        state, response(11, {{"stopReason", cancelled ? "cancelled" : "end_turn"}}));
    EXPECT_FALSE(ended.reply);
    EXPECT_EQ(std::get<event::TurnEnded>(ended.events.back()).no_dequeue, cancelled);
  }
}

TEST(HermesMessagesTest, OtherRequestsAreRefusedAndStrayResponsesIgnored) {
  hermes::HermesState state = in_turn();
  const auto refused = hermes::handle_message(
      state, Json{{"jsonrpc", "2.0"}, {"id", 9}, {"method", "fs/read_text_file"}, {"params", {}}});
  ASSERT_TRUE(refused.reply);
  // A request has to be answered even when it is refused, since its sender waits for a response
  // with that id. -32601 is the JSON-RPC code for a method that was not found.
  EXPECT_EQ(
      *refused.reply,
      (Json{{"jsonrpc", "2.0"},
            {"id", 9},
            {"error", {{"code", -32601}, {"message", "ZAV does not provide fs/read_text_file"}}}}));
  EXPECT_TRUE(refused.events.empty());
  // None of these ends turn 11: 12 is not its id, 3 has no compaction to end, an array is no
  // message of its own, and -11 must not be mistaken for 11.
  for (const Json& stray : {response(12), response(3), Json(Json::array()), Json{{"id", -11}}}) {
    const auto handled = hermes::handle_message(state, stray);
    EXPECT_TRUE(handled.events.empty()) << stray;
    EXPECT_TRUE(state.in_turn);
  }
}

TEST(HermesCommandsTest, AnInterruptPassesHeldModelSwitchesButNeverAPrompt) {
  hermes::HermesState state = in_turn();
  // The interrupt is for the running turn, and the switches before it wait for that turn to end.
  // In strict order it would come too late, so it is taken out from behind them and the two
  // switches stay held.
  state.held = {command::SetModel{"a"}, command::SetModel{"b"}, command::Interrupt{}};
  auto next = hermes::next_held(state);
  ASSERT_TRUE(next);
  EXPECT_TRUE(std::holds_alternative<command::Interrupt>(*next));
  EXPECT_EQ(state.held.size(), 2u);
  EXPECT_FALSE(hermes::next_held(state));  // the switches wait for the turn's end

  // Here a prompt stands between them. Moved ahead of it, the interrupt would cancel the running
  // turn and leave "next", which was sent earlier, to run untouched. Once no turn runs, the
  // commands come out in order, starting with the switch to "a".
  state.held = {command::SetModel{"a"}, zav_test::FakeDriverTest::prompt("next"),
                command::Interrupt{}};
  EXPECT_FALSE(hermes::next_held(state));
  state.in_turn = false;
  next = hermes::next_held(state);
  ASSERT_TRUE(next);
  EXPECT_TRUE(std::holds_alternative<command::SetModel>(*next));
}

// ---- Against the fake hermes ----

class HermesDriverTest : public zav_test::FakeDriverTest {
 protected:
  // The base constructor has already created the bin folder that install copies into. That folder
  // is first on the driver's search path, so the fake is found under the name hermes.
  HermesDriverTest() { install("fake_hermes.py", "hermes"); }

  // The requests and notifications the fake received, without its argv line.
  std::vector<Json> received() const {
    std::vector<Json> out;
    for (auto& line : logged()) {
      if (line.contains("method") || line.contains("result") || line.contains("error")) {
        out.push_back(line);
      }
    }
    return out;
  }

  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& message : received()) {
      // The driver's answers to requests from Hermes have no method and are listed as "(reply)".
      out.push_back(message.value("method", std::string("(reply)")));
    }
    return out;
  }
};

TEST_F(HermesDriverTest, NewSessionHoldsAnEarlyPromptUntilTheStartModelIsSet) {
  auto opts = options(Harness::hermes);
  opts.model = "fast";
  start(std::move(opts));
  // The prompt is sent right after the start, without waiting for the session or the model. The
  // order of the logged messages below shows that the driver held it back.
  send(prompt("hello"));
  const auto events = until<event::TurnEnded>();
  const auto* session = find<event::SessionId>(events);
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(session->key.starts_with("hermes:default:ses-")) << session->key;
  const auto* commands = find<event::Commands>(events);
  ASSERT_NE(commands, nullptr);
  EXPECT_EQ(commands->key, "hermes:default");
  ASSERT_EQ(commands->list.size(), 1u);
  EXPECT_EQ(commands->list[0].name, "compress");
  EXPECT_TRUE(systems(events).empty());  // the start model is not announced

  std::vector<std::string> partials;
  std::vector<TranscriptItem> items;
  for (const auto& e : events) {
    if (const auto* partial = std::get_if<event::Partial>(&e)) {
      partials.push_back(partial->text);
    } else if (const auto* item = std::get_if<event::Item>(&e)) {
      items.push_back(item->item);
    }
  }
  // The thought grows to "ab" first; the answer then starts afresh with "Hi" instead of going on
  // from the thought's text.
  EXPECT_EQ(partials, (std::vector<std::string>{"a", "ab", "Hi", "Hi there"}));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].body, Body(TranscriptItem::Thinking{"ab"}));
  EXPECT_EQ(items[1].body, Body(TranscriptItem::Assistant{"Hi there", std::nullopt}));
  const auto* context = find<event::Context>(events);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->usage.used, 1200u);
  EXPECT_EQ(context->usage.window, 200000u);
  EXPECT_FALSE(std::get<event::TurnEnded>(events.back()).no_dequeue);

  const auto got = received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(logged().front()["argv"], Json::array({"acp"}));
  EXPECT_EQ(got[0], (Json{{"jsonrpc", "2.0"},
                          {"id", 1},
                          {"method", "initialize"},
                          {"params",
                           {{"protocolVersion", 1},
                            {"clientCapabilities",
                             {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}},
                              {"terminal", false}}}}}}));
  EXPECT_EQ(got[1]["id"], 2);
  EXPECT_EQ(got[1]["method"], "session/new");
  EXPECT_EQ(got[1]["params"],
            (Json{{"cwd", (m_tmp / "work").string()}, {"mcpServers", Json::array()}}));
  // Model switches and prompts share one counter: the start model takes 11, so the prompt gets 12.
  // In the resumed session below, where no model is set, the prompt gets 11.
  EXPECT_EQ(got[2]["id"], 11);
  EXPECT_EQ(got[2]["method"], "session/set_model");
  EXPECT_EQ(got[2]["params"]["modelId"], "fast");
  EXPECT_EQ(got[3]["id"], 12);
  EXPECT_EQ(got[3]["method"], "session/prompt");
  EXPECT_EQ(got[3]["params"]["prompt"], Json::array({{{"type", "text"}, {"text", "hello"}}}));

  // The fake keeps its state database as hermes does: the importer finds the
  // session under the key the driver reported.
  zav_import::ScanCtx scan;
  // These options are made just for their environment, whose HOME is the same test folder the
  // driver ran with.
  const auto env = options(Harness::hermes).environment;
  ASSERT_OK(zav_import::hermes::HermesImporter(m_tmp / ".hermes", env).scan(scan));
  ASSERT_EQ(scan.threads.size(), 1u);
  EXPECT_EQ(scan.threads[0].import_key, session->key);
}

TEST_F(HermesDriverTest, ResumedSessionLoadsInItsProfileWithoutReplayOrStartModel) {
  auto opts = options(Harness::hermes);
  opts.model = "fast";
  // The profile stored with the session has to win, since that is where the session lives: "work"
  // appears both in the program's arguments and in the key.
  opts.profile = "ignored";
  opts.session = zav_protocol::types::SessionRef{Harness::hermes, "old-1", {}, {}, "work"};
  start(std::move(opts));
  auto events = until<event::SessionId>();
  ASSERT_EQ(events.size(), 1u);  // the replayed reply and tool call are dropped
  EXPECT_EQ(std::get<event::SessionId>(events[0]).key, "hermes:work:old-1");
  send(prompt("hello"));
  events = until<event::TurnEnded>();
  EXPECT_EQ(logged().front()["argv"], Json::array({"-p", "work", "acp"}));
  EXPECT_EQ(methods(), (std::vector<std::string>{"initialize", "session/load", "session/prompt"}));
  const auto got = received();
  EXPECT_EQ(got[1]["params"]["sessionId"], "old-1");
  EXPECT_EQ(got[2]["id"], 11);
}

TEST_F(HermesDriverTest, ASessionThatCannotOpenKeepsItsCommandsHeld) {
  auto opts = options(Harness::hermes, {{"FAKE_LOAD_FAIL", "1"}});
  opts.session = zav_protocol::types::SessionRef{Harness::hermes, "gone", {}, {}, {}};
  start(std::move(opts));
  const auto events = until<event::Item>();
  EXPECT_EQ(systems(events),
            std::vector<std::string>{"Hermes could not open the session: no such session"});
  send(prompt("hello"));
  // The driver gives no sign of a held prompt, so the test can just wait a while for silence; the
  // logged methods at the end prove that no session/prompt was sent.
  EXPECT_FALSE(next_event(500ms));
  const auto exited = stop();
  ASSERT_TRUE(exited);
  // A stop that was asked for has no reason, unlike a hermes that ends on its own.
  EXPECT_FALSE(exited->reason);
  EXPECT_EQ(methods(), (std::vector<std::string>{"initialize", "session/load"}));
}

TEST_F(HermesDriverTest, AFailedInitializeIsShownAndTheSessionOpensAnyway) {
  start(options(Harness::hermes, {{"FAKE_INIT_ERROR", "1"}}));
  const auto events = until<event::SessionId>();
  // The error is a bare JSON string without a message field, so it is shown as JSON, with its
  // quotes.
  EXPECT_EQ(systems(events), std::vector<std::string>{"Hermes initialize failed: \"old client\""});
}

TEST_F(HermesDriverTest, PermissionsFollowAutonomyAndOtherRequestsAreRefused) {
  for (const uint8_t autonomy : {1, 2}) {
    auto opts = options(Harness::hermes);
    opts.autonomy = autonomy;
    // The fake's log has to go before each run, or the replies of the first run would be counted
    // again in the second. Removing a file that is not there yet is no error.
    std::filesystem::remove(log_path());
    start(std::move(opts));
    send(prompt("perm"));
    auto events = until<event::TurnEnded>();
    send(prompt("ask"));
    const auto more = until<event::TurnEnded>();
    events.insert(events.end(), more.begin(), more.end());
    const std::string decision = autonomy >= 2
                                     ? "allowed once (agent autonomy ≥ 2)"
                                     : "denied (agent autonomy < 2; approvals arrive in P2)";
    EXPECT_EQ(systems(events),
              (std::vector<std::string>{"Hermes asked to run rm -rf build: " + decision,
                                        "Hermes asked to run a tool call: " + decision}));
    std::vector<Json> replies;
    for (const auto& message : received()) {
      if (!message.contains("method")) {
        replies.push_back(message);
      }
    }
    // The two prompts lead to two permission requests and one file request. The second permission
    // request is answered as cancelled at both levels of autonomy, though its notice still names
    // the decision.
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0]["id"], "perm-1");
    EXPECT_EQ(replies[0]["result"]["outcome"],
              (Json{{"outcome", "selected"}, {"optionId", autonomy >= 2 ? "yes" : "no"}}));
    EXPECT_EQ(replies[1]["result"]["outcome"], (Json{{"outcome", "cancelled"}}));
    EXPECT_EQ(replies[2]["id"], 77);
    EXPECT_EQ(replies[2]["error"],
              (Json{{"code", -32601}, {"message", "ZAV does not provide fs/read_text_file"}}));
    stop();
  }
}

TEST_F(HermesDriverTest, ToolCallsAndResultsBecomeItems) {
  start(options(Harness::hermes));
  send(prompt("tool"));
  const auto events = until<event::TurnEnded>();
  std::vector<Body> bodies;
  for (const auto& e : events) {
    if (const auto* item = std::get_if<event::Item>(&e)) {
      bodies.push_back(item->item.body);
    }
  }
  // Input and results that are JSON objects become text indented by two spaces, while plain text
  // keeps its own line breaks. The turn has no answer text, so no assistant item follows.
  const std::vector<Body> expected{
      TranscriptItem::Thinking{"plan"},
      TranscriptItem::ToolCall{"t1", "ls", "{\n  \"path\": \".\"\n}"},
      TranscriptItem::ToolResult{"t1", "no such\nfile", true},
      TranscriptItem::ToolResult{"t2", "{\n  \"n\": 1\n}", false},
  };
  EXPECT_EQ(bodies, expected);
}

TEST_F(HermesDriverTest, FailedTurnsEndWithTheFailureAsTurnError) {
  start(options(Harness::hermes));
  struct Case {
    const char* prompt;
    std::string contains;
  };
  const Case cases[] = {
      {"canned", std::string("Hermes request failed. ") + k_canned},
      {"recorded", "HTTP 429: rate limited"},  // read from the state database
      {"error", "Hermes: boom"},
  };
  // The three prompts run in one session, so this also checks that a failure does not leak into
  // the next turn: the recorded text must be gone by the time "error" ends.
  for (const auto& c : cases) {
    send(prompt(c.prompt));
    const auto events = until<event::TurnEnded>();
    const auto* turn_error = find<event::TurnError>(events);
    ASSERT_NE(turn_error, nullptr) << c.prompt;
    EXPECT_NE(turn_error->text.find(c.contains), std::string::npos) << turn_error->text;
    EXPECT_EQ(systems(events).back(), turn_error->text);
    EXPECT_TRUE(std::get<event::TurnEnded>(events.back()).no_dequeue);
  }
}

TEST_F(HermesDriverTest, CompactsWithSlashCompressPastTheLimit) {
  auto clock = std::make_shared<zav_test::FakeClock>();
  auto opened = zavd::app::open_state(m_tmp / "data", m_pool, clock);
  ASSERT_OK(opened);
  auto state = *opened;
  auto set = [](zav_core::store::Store& store) {
    return store.set_settings(zav_protocol::types::DaemonSettings{100'000});
  };
  ASSERT_OK(state->call_store(set));
  ASSERT_OK(zav_test::run_sync(state->refresh_compact_limits()));

  struct Case {
    const char* after;
    std::string notice;
  };
  // With 40000 the usage fell and the numbers make up the notice. With 150000 it stayed the same,
  // so the notice falls back to what Hermes itself said.
  const Case cases[] = {
      {"40000", "Compacted: 150k → about 40k tokens (limit 100k)."},
      {"150000", "Hermes: Compressed 40 messages."},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(log_path());
    auto opts = options(Harness::hermes, {{"FAKE_AFTER_COMPRESS", c.after}});
    // Without an agent id the source gives the daemon-wide limit, the 100'000 stored and refreshed
    // above.
    opts.compact = drivers::CompactSource{std::nullopt, state};
    start(std::move(opts));
    send(prompt("big"));
    // One wait covers both the prompt and the compaction after it, because TurnEnded comes after
    // the "/compress" turn.
    const auto events = until<event::TurnEnded>();
    EXPECT_EQ(systems(events),
              (std::vector<std::string>{
                  "Context is at 150k tokens, past the 100k limit. Compacting…", c.notice}));
    EXPECT_FALSE(std::get<event::TurnEnded>(events.back()).no_dequeue);
    const auto got = received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back()["id"], 3);
    EXPECT_EQ(got.back()["params"]["prompt"][0]["text"], "/compress");
    stop();
  }
}

TEST_F(HermesDriverTest, AnInterruptIsNotStuckBehindAHeldModelSwitch) {
  start(options(Harness::hermes));
  send(prompt("wait"));
  // Without this wait the switch could reach the driver before the prompt's turn has begun, and
  // nothing would be held for the interrupt to pass.
  until<event::Partial>();  // the turn runs
  send(command::SetModel{"fast"});
  send(command::Interrupt{});
  // The fake ends its turn as cancelled only when the cancel reaches it;
  // otherwise it ends it normally after 4 s.
  auto events = until<event::TurnEnded>(3s);
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(std::holds_alternative<event::TurnEnded>(events.back()));
  EXPECT_TRUE(std::get<event::TurnEnded>(events.back()).no_dequeue);
  // The switch is announced after the turn's end, which shows that it was held and not lost.
  events = until<event::Item>();
  EXPECT_EQ(systems(events), std::vector<std::string>{"Model: fast"});
  const auto got = received();
  std::vector<std::string> order;
  for (const auto& message : got) {
    order.push_back(message["method"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"initialize", "session/new", "session/prompt",
                                             "session/cancel", "session/set_model"}));
  // session/cancel is a notification and uses up no id: the prompt had 11 and the model switch
  // gets 12.
  EXPECT_FALSE(got[3].contains("id"));
  EXPECT_EQ(got[4]["id"], 12);
}

TEST_F(HermesDriverTest, PromptImagesGoFirstWhenHermesTakesThem) {
  const auto image = m_tmp / "dot.png";
  // The eight bytes of the PNG signature are enough for this test, and "iVBORw0KGgo=" below is
  // their base64 form. The unnamed stream closes at the end of the statement, so the file is
  // complete before the driver reads it.
  std::ofstream(image) << "\x89PNG\r\n\x1a\n";
  for (const bool allowed : {true, false}) {
    std::filesystem::remove(log_path());
    start(options(Harness::hermes,
                  allowed ? std::map<std::string, std::string>{}
                          : std::map<std::string, std::string>{{"FAKE_NO_IMAGES", "1"}}));
    // The second image does not exist and is left out, so there are two blocks and not three. When
    // Hermes takes no images, the text is sent alone.
    send(
        command::Prompt{drivers::Prompt{"hello", {image.string(), (m_tmp / "none.png").string()}}});
    until<event::TurnEnded>();
    const Json blocks = received().back()["params"]["prompt"];
    ASSERT_EQ(blocks.size(), allowed ? 2u : 1u);
    if (allowed) {
      EXPECT_EQ(blocks[0]["type"], "image");
      EXPECT_EQ(blocks[0]["mimeType"], "image/png");
      EXPECT_EQ(blocks[0]["data"], "iVBORw0KGgo=");
    }
    EXPECT_EQ(blocks.back(), (Json{{"type", "text"}, {"text", "hello"}}));
    stop();
  }
}

TEST_F(HermesDriverTest, AMissingProgramFailsTheStart) {
  // The search path still holds /usr/bin and /bin, so the test needs a machine without a hermes
  // there.
  std::filesystem::remove(m_tmp / "bin" / "hermes");
  auto started = drivers::start_driver(options(Harness::hermes));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), "hermes is not installed");
}

TEST_F(HermesDriverTest, HermesEndingOnItsOwnIsReportedWithItsExit) {
  start(options(Harness::hermes));
  send(prompt("crash"));
  const auto events = until<event::Exited>();
  EXPECT_EQ(std::get<event::Exited>(events.back()).reason, "hermes exited (1): boom");
  // The last event has been read already. With the handle still set, the destructor's stop() would
  // send a shutdown and wait up to 6 s for another one.
  m_handle.reset();
}

}  // namespace
