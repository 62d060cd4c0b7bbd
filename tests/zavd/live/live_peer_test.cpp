// Starting and feeding threads over the daemon's socket with the real pi,
// offline: what a client sees is what pi did.
#include "live/pi_daemon_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace zav_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class LivePiTest : public PiDaemonTest {
 protected:
  // Starts a thread whose first turn says `said`; its id.
  std::string start_thread(const std::string& said) {
    const json thread = ok("threads.start", {{"agentId", m_agent}, {"text", "SAY:" + said}});
    return thread.value("id", "");
  }

  static bool has(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }
};

TEST_F(LivePiTest, StartAnswersTheStoredThreadAndItsEventsMoveToTheThreadId) {
  const json thread = ok("threads.start", {{"agentId", m_agent}, {"text", "SAY:hello there"}});
  ASSERT_TRUE(thread.is_object()) << log();
  const std::string id = thread["id"];
  EXPECT_EQ(thread["harness"], "pi");
  EXPECT_EQ(thread["agentId"], m_agent);
  EXPECT_EQ(thread["cwd"], work().string());
  EXPECT_EQ(thread["session"]["harness"], "pi");
  // The stored thread is the answer.
  EXPECT_EQ(settled_fields(ok("threads.get", {{"threadId", id}})), settled_fields(thread));

  // The answer comes once pi's session is on disk, which may be before the
  // first turn ends. Events before it carry the pending key; from the
  // re-keying on, everything carries the thread's id.
  // The re-keying's state event says idle once the turn is over, whether the
  // turn ended before it or after it.
  ASSERT_TRUE(until(status_is(id, "idle")));
  ASSERT_FALSE(m_events.empty());
  const auto key_of = [](const json& e) -> std::string {
    return e["type"] == "state" ? e["live"]["threadId"] : e["threadId"];
  };
  const std::string pending = key_of(m_events.front());
  EXPECT_TRUE(pending.starts_with("pending:")) << seen();
  EXPECT_TRUE(std::any_of(m_events.begin(), m_events.end(), [&](const json& e) {
    return item_is(id, "assistant", "hello there")(e) ||
           item_is(pending, "assistant", "hello there")(e);
  })) << seen();
  // pi echoes the prompt: its user item comes first, under the pending key or,
  // when pi wrote its session before the echo reached the pump, the thread's.
  const auto first_item = std::find_if(m_events.begin(), m_events.end(),
                                       [](const json& e) { return e["type"] == "item"; });
  ASSERT_NE(first_item, m_events.end()) << seen();
  EXPECT_TRUE(item_is(pending, "user", "SAY:hello there")(*first_item) ||
              item_is(id, "user", "SAY:hello there")(*first_item))
      << seen();
  const auto first_id = std::find_if(m_events.begin(), m_events.end(),
                                     [&](const json& e) { return key_of(e) == id; });
  EXPECT_TRUE(std::all_of(first_id, m_events.end(), [&](const json& e) { return key_of(e) == id; }))
      << seen();
  EXPECT_EQ(ok("threads.live", json::object()).size(), 1u);
  EXPECT_EQ(ok("threads.live", json::object())[0]["threadId"], id);

  // Idle: a send starts a turn of its own.
  const json live = ok("threads.send", {{"threadId", id}, {"text", "SAY:second reply"}});
  EXPECT_EQ(live["threadId"], id);
  ASSERT_TRUE(until(item_is(id, "assistant", "second reply")));
  ASSERT_TRUE(until(status_is(id, "idle")));
  EXPECT_TRUE(has(texts(id, "user"), "SAY:second reply")) << seen();
}

TEST_F(LivePiTest, ASendDuringASlowTurnSteersIt) {
  const std::string id = start_thread("ready");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(until(status_is(id, "idle")));
  const size_t from = m_events.size();
  ok("threads.send", {{"threadId", id}, {"text", "SLOW"}});
  ASSERT_TRUE(until(partial_of(id)));
  const json live = ok("threads.send", {{"threadId", id}, {"text", "SAY:steered"}});
  EXPECT_EQ(live["status"], "running") << live;
  ASSERT_TRUE(until(status_is(id, "idle")));
  // One turn took both: the steer was answered before that turn ended.
  const std::vector<json> turn(m_events.begin() + static_cast<std::ptrdiff_t>(from),
                               m_events.end());
  EXPECT_TRUE(std::any_of(turn.begin(), turn.end(), item_is(id, "assistant", "steered"))) << seen();
  EXPECT_TRUE(std::any_of(turn.begin(), turn.end(), item_is(id, "user", "SAY:steered"))) << seen();
}

TEST_F(LivePiTest, AModelPickIsStoredAndSentOnlyWhenItDiffers) {
  const std::string id = start_thread("ready");
  ASSERT_FALSE(id.empty());
  ok("threads.send", {{"threadId", id}, {"text", "SAY:one"}, {"model", "fake/fake-model"}});
  ASSERT_TRUE(until(item_is(id, "assistant", "one")));
  ASSERT_TRUE(until(status_is(id, "idle")));
  EXPECT_EQ(ok("threads.get", {{"threadId", id}})["model"], "fake/fake-model");

  ok("threads.send", {{"threadId", id}, {"text", "SAY:two"}, {"model", "fake/fake-model"}});
  ASSERT_TRUE(until(item_is(id, "assistant", "two")));
  ASSERT_TRUE(until(status_is(id, "idle")));
  // pi confirmed the first pick with a notice; the same pick again sent nothing.
  EXPECT_EQ(texts(id, "system"), std::vector<std::string>{"Model: fake/fake-model"}) << seen();
}

TEST_F(LivePiTest, AThreadStoppedMidTurnTakesAMessageRightAfterARestart) {
  const std::string id = start_thread("ready");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(until(status_is(id, "idle")));
  ok("threads.send", {{"threadId", id}, {"text", "SLOW"}});
  ASSERT_TRUE(until(partial_of(id)));
  restart(1);
  send_right_after_restart(id, "after the restart");
}

TEST_F(LivePiTest, AnInterruptDuringASlowTurnCutsItShort) {
  const std::string id = start_thread("ready");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(until(status_is(id, "idle")));
  ok("threads.send", {{"threadId", id}, {"text", "SLOW"}});
  ASSERT_TRUE(until(partial_of(id)));
  const auto asked = std::chrono::steady_clock::now();
  ok("threads.interrupt", {{"threadId", id}});
  ASSERT_TRUE(until(status_is(id, "idle"), 30s));
  // The slow reply streams for several seconds; an interrupt ends it at once.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  // The thread takes the next message as usual.
  ok("threads.send", {{"threadId", id}, {"text", "SAY:after"}});
  ASSERT_TRUE(until(item_is(id, "assistant", "after")));
}

TEST_F(LivePiTest, ChatCommandsReachPiAndAnswerWithItsNotices) {
  const std::string id = start_thread("ready");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(until(status_is(id, "idle")));
  // The first turn's user item may carry the thread's id (see above); only
  // what comes after it counts.
  const size_t from = m_events.size();
  struct Case {
    std::string command;
    // The notice pi's answer gives, or a part of it when it carries figures.
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"/name Release notes", "Renamed."},
      {"/model fake/fake-model", "Model: fake/fake-model"},
      {"/thinking off", "Thinking level changed."},
      {"/session", "messages (1 from you)"},
      // The scripted model's token counts are small, so pi declines; its
      // answer still comes back as a notice.
      {"/compact", "/compact: Nothing to compact"},
      {"/model nonsense",
       "/model takes provider/model, like anthropic/claude-sonnet-5-5 (got "
       "nonsense)"},
  };
  for (const auto& c : cases) {
    const std::string name = c.command.substr(0, c.command.find(' '));
    ok("threads.command", {{"threadId", id}, {"text", c.command}});
    // The command shows in the chat by its name, then pi's notice follows.
    EXPECT_TRUE(until(item_is(id, "system", name), 10s)) << c.command;
    const auto notice = until(
        [&](const json& e) {
          return e["type"] == "item" && e["threadId"] == id && e["item"]["kind"] == "system" &&
                 std::string(e["item"]["text"]).find(c.notice) != std::string::npos;
        },
        30s);
    EXPECT_TRUE(notice) << c.command;
  }
  // None of them started a turn, and the bad /model never reached pi: one
  // model change only.
  EXPECT_TRUE(std::none_of(
      m_events.begin() + static_cast<std::ptrdiff_t>(from), m_events.end(),
      [](const json& e) { return e["type"] == "item" && e["item"]["kind"] == "user"; }))
      << seen();
  const auto notices = texts(id, "system");
  EXPECT_EQ(std::count(notices.begin(), notices.end(), "Model: fake/fake-model"), 1) << seen();
  // pi kept the name.
  ok("threads.command", {{"threadId", id}, {"text", "/name"}});
  EXPECT_TRUE(until(item_is(id, "system", "Session name: Release notes"), 10s));
}

}  // namespace
}  // namespace zav_test
