// The codex driver's chat commands and goals: what the owner's commands send,
// and what codex's goal records and answers write in the chat.
#include "support/fake_clock.hpp"
#include "zavd/drivers/codex_session.hpp"
#include "zavd/drivers/driver.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace codex = zavd::drivers::codex;
namespace event = zavd::drivers::event;
namespace command = zavd::drivers::command;
using Json = zav_protocol::json::Value;
using zav_protocol::live::Goal;
using zav_protocol::live::GoalStatus;
using zav_protocol::live::TranscriptItem;
using zavd::drivers::DriverEvent;

Json parse(const char* text) { return Json::parse(text); }

// The events as short texts: "goal", "goal none", "ended", "ended stay" or a
// system line's text.
std::vector<std::string> shown(const codex::CodexOutput& out) {
  std::vector<std::string> texts;
  for (const auto& e : out.events) {
    if (const auto* goal = std::get_if<event::Goal>(&e)) {
      texts.push_back(goal->goal ? "goal" : "goal none");
    } else if (const auto* ended = std::get_if<event::TurnEnded>(&e)) {
      texts.push_back(ended->no_dequeue ? "ended stay" : "ended");
    } else if (const auto* item = std::get_if<event::Item>(&e)) {
      texts.push_back(std::get<TranscriptItem::System>(item->item.body).text);
    } else {
      texts.push_back("?");
    }
  }
  return texts;
}

using Lines = std::vector<std::string>;

class CodexCommandsTest : public ::testing::Test {
 protected:
  CodexCommandsTest() {
    m_session.clock = std::make_shared<zav_test::FakeClock>();
    m_session.ready = true;
    m_session.thread_id = "T1";
  }

  codex::CodexOutput slash(const char* name, const char* args = "") {
    return codex::handle_command(m_session, command::SlashCommand{name, args});
  }
  codex::CodexOutput prompt(const char* text) {
    return codex::handle_command(m_session, command::Prompt{{text, {"/a.png"}}});
  }
  // Codex's answer to the one request in `sent`.
  codex::CodexOutput reply(const codex::CodexOutput& sent, const char* result) {
    Json message = parse(R"({"result":null})");
    message["id"] = sent.messages.at(0)["id"];
    message["result"] = parse(result);
    return codex::handle_message(m_session, message);
  }
  codex::CodexOutput goal_note(const char* goal) {
    Json message = parse(R"({"method":"thread/goal/updated","params":{"threadId":"T1"}})");
    message["params"]["goal"] = parse(goal);
    return codex::handle_message(m_session, message);
  }

  codex::CodexSession m_session;
};

TEST_F(CodexCommandsTest, SlashCommandsBecomeRequestsOrLines) {
  struct Case {
    const char* name;
    const char* args;
    const char* request;  // method and params, or null for a line
    const char* line;
  };
  const Case cases[] = {
      {"rename", "  ", nullptr, "/rename takes the new name"},
      {"name", " New ", R"({"method":"thread/name/set","params":{"threadId":"T1","name":"New"}})",
       nullptr},
      {"model", "gpt-5", nullptr, "Model: gpt-5, from your next message"},
      {"model", "", R"({"method":"model/list","params":{"limit":100}})", nullptr},
      {"status", "x", R"({"method":"account/rateLimits/read","params":null})", nullptr},
      {"compact", "", R"({"method":"thread/compact/start","params":{"threadId":"T1"}})", nullptr},
      {"goal", " pause ",
       R"({"method":"thread/goal/set","params":{"threadId":"T1","status":"paused","origin":"user"}})",
       nullptr},
      {"MODEL", "", nullptr, "/MODEL doesn't run in chat; ZAV opens it in a terminal"},
      {"review", "", nullptr, "/review doesn't run in chat; ZAV opens it in a terminal"},
  };
  for (const auto& c : cases) {
    auto out = slash(c.name, c.args);
    if (c.request != nullptr) {
      ASSERT_EQ(out.messages.size(), 1u) << c.name;
      Json sent = out.messages[0];
      sent.erase("id");
      EXPECT_EQ(sent, parse(c.request)) << c.name;
      EXPECT_TRUE(out.events.empty()) << c.name;
    } else {
      EXPECT_TRUE(out.messages.empty()) << c.name;
      EXPECT_EQ(shown(out), Lines{c.line});
    }
  }
  EXPECT_EQ(m_session.next_model, "gpt-5");
}

TEST_F(CodexCommandsTest, ResultsOfTheSlashCommandsRequests) {
  auto renamed = reply(slash("name", "x"), "{}");
  ASSERT_EQ(renamed.events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<event::TranscriptChanged>(renamed.events[1]));

  m_session.model = "gpt-x";
  auto picker =
      reply(slash("model"), R"({"data":[{"id":"a"},{"id":"b","hidden":true},{"id":"c"}]})");
  const auto& asked = std::get<event::Question>(picker.events.at(0)).question;
  EXPECT_EQ(asked.id, "zav:model");
  EXPECT_EQ(asked.options, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(asked.message, "Now: gpt-x. The new model applies from your next message.");
  // The picker's answer is a model change; cancelled, nothing.
  auto picked = codex::handle_command(m_session, command::Answer{"zav:model", "c", {}, {}});
  EXPECT_EQ(shown(picked), Lines{"Model: c, from your next message"});
  EXPECT_TRUE(
      codex::handle_command(m_session, command::Answer{"zav:model", "c", true, {}}).events.empty());

  m_session.goal = Goal{"ship", GoalStatus::usage_limited, 1, {}, 0};
  auto status = reply(slash("status"), R"({"rateLimits":{"primary":{"usedPercent":42.5,
      "windowDurationMins":10080},"secondary":{"usedPercent":"x"}}})");
  EXPECT_EQ(shown(status),
            Lines{"Model gpt-x · Weekly limit 42% used · Goal paused at the usage limit"});
}

TEST_F(CodexCommandsTest, GoalTypedAsAMessage) {
  struct Case {
    const char* text;
    const char* goal_params;  // null: an ordinary message
  };
  const Case cases[] = {
      {"  /goal  ship it ",
       R"({"threadId":"T1","objective":"ship it","status":"active","origin":"user"})"},
      {"/goal", R"({"threadId":"T1"})"},
      {"/goal\u00a0clear", R"({"threadId":"T1","origin":"user"})"},
      {"/goal Pause", R"({"threadId":"T1","objective":"Pause","status":"active","origin":"user"})"},
      {"/goalkeeper", nullptr},
      {"/goals", nullptr},
      {"/goal: x", nullptr},
  };
  for (const auto& c : cases) {
    auto out = prompt(c.text);
    ASSERT_EQ(out.messages.size(), 1u);
    if (c.goal_params != nullptr) {
      EXPECT_EQ(out.messages[0]["params"], parse(c.goal_params)) << c.text;
    } else {
      EXPECT_EQ(out.messages[0]["method"], "turn/start") << c.text;
    }
  }
}

TEST_F(CodexCommandsTest, GoalResultsWriteTheirLinesAndEndTheTurnOfAChatMessage) {
  const char* active = R"({"goal":{"objective":"ship","status":"active","tokensUsed":12345,
      "timeUsedSeconds":125}})";
  const char* paused = R"({"goal":{"objective":"ship","status":"paused"}})";
  struct Case {
    const char* text;  // typed as a chat message, or a slash command's args
    bool from_prompt;
    const char* result;
    Lines events;
  };
  const Case cases[] = {
      {"/goal",
       true,
       R"({"goal":null})",
       {"goal none",
        "No goal. /goal <what to achieve> sets one; Codex then keeps working until it's done.",
        "ended"}},
      // Setting a goal keeps codex working: the turn does not end here.
      {"/goal ship", true, active, {"goal", "Goal set: ship"}},
      {"",
       false,
       active,
       {"goal",
        "Goal (active, 12k tokens, 2m): ship\n/goal pause stops it; /goal clear removes it."}},
      {"/goal pause", true, paused, {"goal", "Goal paused. /goal resume continues it.", "ended"}},
      {"/goal resume", true, active, {"goal", "Goal resumed."}},
      {"pause", false, paused, {"goal", "Goal paused. /goal resume continues it."}},
      {"clear", false, "{}", {"goal none", "Goal cleared."}},
  };
  for (const auto& c : cases) {
    auto sent = c.from_prompt ? prompt(c.text) : slash("goal", c.text);
    EXPECT_EQ(shown(reply(sent, c.result)), c.events) << c.text;
  }
  // A refused goal request shows codex's error; from a chat message it ends
  // the turn without dequeuing.
  Json refused = parse(R"({"error":{"message":"no goal support"}})");
  refused["id"] = prompt("/goal pause").messages.at(0)["id"];
  EXPECT_EQ(shown(codex::handle_message(m_session, refused)),
            (Lines{"/goal: no goal support", "ended stay"}));
}

TEST_F(CodexCommandsTest, GoalUpdatesWriteALineOnlyWhenTheGoalChangesState) {
  // Before the first goal answer, changes are reported without lines.
  EXPECT_EQ(shown(goal_note(R"({"objective":"a","status":"active"})")), Lines{"goal"});
  m_session.goal_read = true;
  const std::pair<const char*, Lines> steps[] = {
      {R"({"objective":"a","status":"active"})", {}},
      {R"({"objective":"a","status":"active","tokensUsed":5})", {"goal"}},
      {R"({"objective":"a","status":"Budget-Limited","tokensUsed":5})",
       {"goal", "Goal stopped: its token budget is used up."}},
      {R"({"objective":"a","status":"blocked"})",
       {"goal",
        "Goal blocked: Codex needs your help to go on. Answer it, or /goal resume to try again."}},
      {R"({"objective":"a","status":"usage_limited"})",
       {"goal",
        "Goal paused at the usage limit. /goal resume continues it once the limit resets."}},
      {R"({"objective":"b","status":"complete","tokensUsed":12345,"timeUsedSeconds":125})",
       {"goal", "Goal complete (12k tokens, 2m)."}},
      {R"({"objective":"b","status":"nonsense"})", {"goal none"}},
  };
  for (const auto& [goal, events] : steps) {
    EXPECT_EQ(shown(goal_note(goal)), events) << goal;
  }
  m_session.goal = Goal{"a", GoalStatus::active, 0, {}, 0};
  auto cleared = codex::handle_message(
      m_session, parse(R"({"method":"thread/goal/cleared","params":{"threadId":"T1"}})"));
  EXPECT_EQ(shown(cleared), (Lines{"goal none", "Goal cleared."}));
  // codex announces the clear it has just answered: one line for the two.
  m_session.goal = Goal{"a", GoalStatus::active, 0, {}, 0};
  EXPECT_EQ(shown(reply(slash("goal", "clear"), "{}")), (Lines{"goal none", "Goal cleared."}));
  cleared = codex::handle_message(
      m_session, parse(R"({"method":"thread/goal/cleared","params":{"threadId":"T1"}})"));
  EXPECT_EQ(shown(cleared), Lines{});
}

TEST_F(CodexCommandsTest, InterruptPausesAnActiveGoal) {
  codex::handle_message(m_session,
                        parse(R"({"method":"turn/started","params":{"turn":{"id":"U1"}}})"));
  m_session.goal = Goal{"a", GoalStatus::active, 0, {}, 0};
  auto out = codex::handle_command(m_session, command::Interrupt{});
  ASSERT_EQ(out.messages.size(), 2u);
  EXPECT_EQ(out.messages[0]["params"], parse(R"({"threadId":"T1","turnId":"U1"})"));
  EXPECT_EQ(out.messages[1]["method"], "thread/goal/set");
  EXPECT_EQ(out.messages[1]["params"]["status"], "paused");
  // Its answer shows the pause; it ends no turn of its own.
  EXPECT_EQ(shown(reply(codex::CodexOutput{{}, {out.messages[1]}},
                        R"({"goal":{"objective":"a","status":"paused"}})")),
            (Lines{"goal", "Goal paused. /goal resume continues it."}));

  m_session.goal->status = GoalStatus::paused;
  EXPECT_EQ(codex::handle_command(m_session, command::Interrupt{}).messages.size(), 1u);
}

TEST_F(CodexCommandsTest, GoalRequestsWithoutAnOpenThreadCarryAnEmptyId) {
  m_session.thread_id.reset();
  auto out = codex::goal_command(m_session, "", false);
  EXPECT_EQ(out.messages.at(0)["params"], parse(R"({"threadId":""})"));
}

}  // namespace
