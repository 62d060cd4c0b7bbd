// Codex's server requests: approvals, the owner's questions, MCP elicitations,
// and the replies that the owner's answers become.
#include "support/fake_clock.hpp"
#include "zavd/drivers/codex_session.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

namespace codex = zavd::drivers::codex;
namespace event = zavd::drivers::event;
namespace command = zavd::drivers::command;
using Json = zav_protocol::json::Value;
using zav_protocol::live::Question;
using zav_protocol::live::TranscriptItem;
using zav_protocol::types::QuestionKind;

Json parse(const char* text) { return Json::parse(text); }

// These tests need no process or socket: handle_message and handle_command work on the session and
// return what to send to codex (`messages`) and what to tell the owner (`events`). Open questions
// and half-gathered answers stay in the session between calls, so within a test the order of
// requests and answers matters.
class CodexQuestionsTest : public ::testing::Test {
 protected:
  // Puts the session in the state it has once a thread is open, so requests can be handled without
  // a handshake.
  CodexQuestionsTest() {
    m_session.clock = std::make_shared<zav_test::FakeClock>();
    m_session.ready = true;
    m_session.thread_id = "T1";
  }

  codex::CodexOutput request(const char* text) {
    return codex::handle_message(m_session, parse(text));
  }
  // Without a value, `confirmed` can decide; `cancelled` overrides both.
  codex::CodexOutput answer(std::string id, std::optional<std::string> value,
                            std::optional<bool> cancelled = std::nullopt,
                            std::optional<bool> confirmed = std::nullopt) {
    return codex::handle_command(m_session,
                                 command::Answer{std::move(id), value, cancelled, confirmed});
  }
  // Throws if there is no such event or it isn't a question, which fails the test. The reference
  // leads into `out`, so `out` has to outlive it.
  static const Question& question(const codex::CodexOutput& out, size_t at = 0) {
    return std::get<event::Question>(out.events.at(at)).question;
  }

  codex::CodexSession m_session;
};

TEST_F(CodexQuestionsTest, ApprovalsAskAtLowAutonomyWithTheirTexts) {
  struct Case {
    const char* request;
    Question asked;
  };
  const std::vector<std::string> allow = {"Allow", "Allow for this session", "Deny"};
  // The question's id is "codex:" and the request's id, number or string alike. A blank command
  // gives no detail text. For a command the reason is trimmed and set off by an empty line: "make"
  // and "to build \n" become "make\n\nto build". For file changes the reason keeps its spaces, and
  // grantRoot adds a line on write access. Permissions are shown as indented JSON, and their first
  // option is limited to the turn.
  const Case cases[] = {
      {R"({"id":12,"method":"item/commandExecution/requestApproval","params":{"command":"rm -r x"}})",
       {"codex:12", QuestionKind::select, "Run this command?", "rm -r x", allow, {}, {}}},
      {R"({"id":"abc","method":"item/commandExecution/requestApproval",
           "params":{"command":"  ","kind":"writeStdin"}})",
       {"codex:abc",
        QuestionKind::select,
        "Send input to the running command?",
        {},
        allow,
        {},
        {}}},
      {R"({"id":1,"method":"item/commandExecution/requestApproval",
           "params":{"command":"make","reason":"to build \n"}})",
       {"codex:1", QuestionKind::select, "Run this command?", "make\n\nto build", allow, {}, {}}},
      {R"({"id":2,"method":"item/fileChange/requestApproval","params":{"reason":"fix ","grantRoot":"/w"}})",
       {"codex:2",
        QuestionKind::select,
        "Let Codex change these files?",
        "fix \n\nWrite access to /w",
        allow,
        {},
        {}}},
      {R"({"id":3,"method":"item/fileChange/requestApproval","params":{"reason":" fix "}})",
       {"codex:3", QuestionKind::select, "Let Codex change these files?", " fix ", allow, {}, {}}},
      {R"({"id":4,"method":"item/permissions/requestApproval",
           "params":{"permissions":{"network":{"enabled":true}}}})",
       {"codex:4",
        QuestionKind::select,
        "Give Codex more access?",
        "{\n  \"network\": {\n    \"enabled\": true\n  }\n}",
        {"Allow for this turn", "Allow for this session", "Deny"},
        {},
        {}}},
  };
  m_session.autonomy = 1;
  for (const auto& c : cases) {
    const auto out = request(c.request);
    // Nothing goes to codex yet; the reply waits for the owner's answer.
    EXPECT_TRUE(out.messages.empty()) << c.request;
    ASSERT_EQ(out.events.size(), 1u) << c.request;
    EXPECT_EQ(question(out), c.asked) << c.request;
    // Stored under the same id that the owner sees, which is how the answer finds its request.
    EXPECT_TRUE(m_session.questions.contains(c.asked.id));
  }
}

TEST_F(CodexQuestionsTest, ApprovalsAreGrantedAtOnceFromAutonomyTwo) {
  m_session.autonomy = 2;
  auto command = request(
      R"({"id":7,"method":"item/commandExecution/requestApproval","params":{"command":"ls"}})");
  EXPECT_TRUE(command.events.empty());
  ASSERT_EQ(command.messages.size(), 1u);
  EXPECT_EQ(command.messages[0], parse(R"({"id":7,"result":{"decision":"accept"}})"));

  auto permissions = request(R"({"id":8,"method":"item/permissions/requestApproval","params":
      {"permissions":{"network":{"enabled":true},"fileSystem":{"write":["/x"]}}}})");
  EXPECT_TRUE(permissions.events.empty());
  // Granted without asking, the permissions come back as requested, but only for this turn.
  EXPECT_EQ(permissions.messages.at(0), parse(R"({"id":8,"result":{"scope":"turn",
      "permissions":{"network":{"enabled":true},"fileSystem":{"write":["/x"]}}}})"));
  // No question is left open, so a later answer can't cause a second reply.
  EXPECT_TRUE(m_session.questions.empty());
}

TEST_F(CodexQuestionsTest, ApprovalReplyByOption) {
  const Json id = 5;
  // The null entry is left out of what is granted: only "network" appears in the replies below.
  const std::optional<Json> asked = parse(R"({"network":{"enabled":true},"fileSystem":null})");
  // Whether permissions are given picks the form of the reply. Without them it is a decision, and
  // an unfamiliar label such as "whatever" counts as Allow. With them it is a set of permissions
  // and a scope, so Deny has no word of its own: it grants an empty set.
  const std::tuple<std::optional<Json>, const char*, const char*> cases[] = {
      {std::nullopt, "Allow", R"({"decision":"accept"})"},
      {std::nullopt, "Allow for this session", R"({"decision":"acceptForSession"})"},
      {std::nullopt, "Deny", R"({"decision":"decline"})"},
      {std::nullopt, "whatever", R"({"decision":"accept"})"},
      {asked, "Allow for this turn",
       R"({"permissions":{"network":{"enabled":true}},"scope":"turn"})"},
      {asked, "Allow for this session",
       R"({"permissions":{"network":{"enabled":true}},"scope":"session"})"},
      {asked, "Deny", R"({"permissions":{},"scope":"turn"})"},
  };
  for (const auto& [permissions, option, result] : cases) {
    const Json reply = codex::approval_reply(id, permissions, option);
    EXPECT_EQ(reply["id"], 5);
    EXPECT_EQ(reply["result"], parse(result)) << option;
  }
}

TEST_F(CodexQuestionsTest, AnsweredApprovalRepliesOnceWithTheChosenOption) {
  m_session.autonomy = 0;
  struct Case {
    std::optional<std::string> value;
    std::optional<bool> cancelled;
    std::optional<bool> confirmed;
    const char* decision;
  };
  // A chosen label comes first, then `confirmed`; an answer with neither declines. In the last
  // case cancelling wins over both "Allow" and a true `confirmed`.
  const Case cases[] = {
      {"Allow for this session", {}, {}, "acceptForSession"},
      {{}, {}, true, "accept"},
      {{}, {}, false, "decline"},
      {{}, {}, {}, "decline"},
      {"Allow", true, true, "decline"},  // cancelled, whatever it says
  };
  // The id "r" is used again in every round, which works because an answered question is removed
  // from the session.
  for (const auto& c : cases) {
    request(R"({"id":"r","method":"item/commandExecution/requestApproval","params":{}})");
    auto out = answer("codex:r", c.value, c.cancelled, c.confirmed);
    ASSERT_EQ(out.messages.size(), 1u);
    EXPECT_EQ(out.messages[0]["result"]["decision"], c.decision);
    EXPECT_EQ(out.messages[0]["id"], "r");
    // Answered: a second answer, or one to a question never asked, sends nothing.
    EXPECT_TRUE(answer("codex:r", "Allow").messages.empty());
  }
  EXPECT_TRUE(answer("codex:nothing", "Allow").messages.empty());
}

TEST_F(CodexQuestionsTest, UserInputQuestionsAreGatheredIntoOneReply) {
  // The questions are uneven on purpose. An option without a text label is dropped, so the first
  // keeps red and blue. The last has no id and gets "q"; its number 7 isn't usable as text, so the
  // title falls back to "Codex asks", and with no usable label left it becomes a free input.
  auto asked = request(R"({"id":9,"method":"item/tool/requestUserInput","params":{"questions":[
      {"id":"a","header":"Colour","question":"Which colour?","options":[{"label":"red"},{"x":1},{"label":"blue"}]},
      {"id":"b","header":"","question":"Your name?","isSecret":true},
      {"question":7,"options":[{"label":3}]}]}})");
  EXPECT_TRUE(asked.messages.empty());
  ASSERT_EQ(asked.events.size(), 3u);
  EXPECT_EQ(
      question(asked, 0),
      (Question{
          "codex:9:a", QuestionKind::select, "Colour", "Which colour?", {"red", "blue"}, {}, {}}));
  // With an empty header the question itself moves up to be the title, and the detail stays empty.
  EXPECT_EQ(question(asked, 1), (Question{"codex:9:b",
                                          QuestionKind::input,
                                          "Your name?",
                                          {},
                                          {},
                                          "Not shown in the chat afterwards",
                                          {}}));
  EXPECT_EQ(question(asked, 2),
            (Question{"codex:9:q", QuestionKind::input, "Codex asks", {}, {}, {}, {}}));

  EXPECT_TRUE(answer("codex:9:a", "red").messages.empty());
  // Cancelled, so the text "ignored" is dropped and "q" ends up with an empty list.
  EXPECT_TRUE(answer("codex:9:q", "ignored", true).messages.empty());
  // The last open question, though not the last in the request: the reply goes out when none is
  // left, in whatever order they were answered.
  auto done = answer("codex:9:b", "Ada");
  ASSERT_EQ(done.messages.size(), 1u);
  EXPECT_EQ(done.messages[0], parse(R"({"id":9,"result":{"answers":{
      "a":{"answers":["red"]},"b":{"answers":["Ada"]},"q":{"answers":[]}}}})"));
  // The gathered answers are cleared with the reply, so they can't leak into a later request.
  EXPECT_TRUE(m_session.answers.empty());

  // No questions: answered at once with nothing.
  auto empty = request(R"({"id":10,"method":"item/tool/requestUserInput","params":{}})");
  EXPECT_TRUE(empty.events.empty());
  EXPECT_EQ(empty.messages.at(0), parse(R"({"id":10,"result":{"answers":{}}})"));
}

TEST_F(CodexQuestionsTest, ResolvedRequestWithdrawsItsQuestions) {
  // Needed for the approval below: from autonomy 2 it would be granted at once and leave no
  // question open.
  m_session.autonomy = 1;
  request(R"({"id":3,"method":"item/tool/requestUserInput","params":{"questions":[
      {"id":"a","question":"?"},{"id":"b","question":"?"}]}})");
  request(R"({"id":30,"method":"item/commandExecution/requestApproval","params":{}})");
  // Answers one of two, so the request is half done when codex withdraws it.
  answer("codex:3:a", "x");
  auto out = request(R"({"method":"serverRequest/resolved","params":{"requestId":3}})");
  ASSERT_EQ(out.events.size(), 1u);
  // Only the question still open is reported as done; "a" was answered already.
  EXPECT_EQ(std::get<event::QuestionDone>(out.events[0]).id, "codex:3:b");
  // The answer kept for "a" goes as well, since its request will get no reply.
  EXPECT_TRUE(m_session.answers.empty());
  // The ids must match as a whole: "codex:30" begins with "codex:3" but belongs to request 30 and
  // stays open.
  EXPECT_TRUE(m_session.questions.contains("codex:30"));
}

TEST_F(CodexQuestionsTest, ElicitationsAreDeclinedUnlessTheyApproveAToolCall) {
  // With no parameters the server's name falls back to "an MCP server", and nothing follows the
  // colon.
  auto form = request(R"({"id":0,"method":"mcpServer/elicitation/request","params":{}})");
  ASSERT_EQ(form.events.size(), 1u);
  const auto& item = std::get<event::Item>(form.events[0]).item;
  EXPECT_EQ(std::get<TranscriptItem::System>(item.body).text,
            "an MCP server asked for input ZAV can't show yet, so it was declined: ");
  EXPECT_EQ(form.messages.at(0),
            parse(R"({"id":0,"result":{"action":"decline","content":null,"_meta":null}})"));
  auto url = request(R"({"id":1,"method":"mcpServer/elicitation/request",
      "params":{"serverName":"gh","message":"Log in","url":"https://x"}})");
  EXPECT_EQ(std::get<TranscriptItem::System>(std::get<event::Item>(url.events[0]).item.body).text,
            "gh asked for input ZAV can't show yet, so it was declined: Log in (https://x)");

  // Unlike the two above, this one is marked in `_meta` as the approval of a tool call, and its
  // schema has no properties, so a plain yes or no is enough to answer it.
  const char* tool_call = R"({"id":2,"method":"mcpServer/elicitation/request","params":{
      "serverName":"zav","threadId":"T1","mode":"form","message":"Allow list_agents?",
      "requestedSchema":{"type":"object","properties":{}},
      "_meta":{"codex_approval_kind":"mcp_tool_call"}}})";
  m_session.autonomy = 1;
  auto asked = request(tool_call);
  EXPECT_TRUE(asked.messages.empty());
  EXPECT_EQ(question(asked), (Question{"codex:2",
                                       QuestionKind::select,
                                       "Let zav run this tool?",
                                       "Allow list_agents?",
                                       {"Allow", "Deny"},
                                       {},
                                       {}}));
  // Elicitations are answered with an `action`, not the `decision` used for commands, and content
  // is null even when accepted.
  EXPECT_EQ(answer("codex:2", "Allow").messages.at(0),
            parse(R"({"id":2,"result":{"action":"accept","content":null,"_meta":null}})"));
  // The same id can be asked again because the first answer closed it.
  request(tool_call);
  EXPECT_EQ(answer("codex:2", "Deny").messages.at(0)["result"]["action"], "decline");

  // From here the tool call is accepted without a question, just like the other approvals at this
  // level.
  m_session.autonomy = 2;
  auto granted = request(tool_call);
  EXPECT_TRUE(granted.events.empty());
  EXPECT_EQ(granted.messages.at(0)["result"]["action"], "accept");
}

TEST_F(CodexQuestionsTest, UnknownRequestIsRefusedWithoutEvents) {
  auto out = request(R"({"id":4,"method":"account/chatgptAuthTokens/refresh"})");
  EXPECT_TRUE(out.events.empty());
  // -32601 is JSON-RPC's code for an unknown method. The request still gets a reply with its id,
  // so codex isn't left waiting for one.
  EXPECT_EQ(out.messages.at(0), parse(R"({"id":4,"error":{"code":-32601,
      "message":"ZAV doesn't handle account/chatgptAuthTokens/refresh"}})"));
}

}  // namespace
