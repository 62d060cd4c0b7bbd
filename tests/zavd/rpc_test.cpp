/*
 * Calls dispatch by method name with JSON params and checks three things: the reply, what the
 * state then holds, and the notifications that went out. Each test works on its own AppState,
 * opened in a temporary directory. The fixture turns the coroutine into a plain call: call hands
 * back either outcome, and ok insists on a result. Tests that count notifications subscribe before
 * their first change and drain the receiver after each step, so a drain sees only what was sent
 * since the one before.
 */
#include "zavd/rpc.hpp"

#include "support/async.hpp"
#include "support/temp_dir.hpp"
#include "zavd/state.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zavd::rpc {
namespace {

using zav_protocol::json::Value;
using zav_protocol::rpc::RpcError;
using zav_protocol::rpc::RpcNotification;
using zav_test::run_sync;
using zav_test::TempDir;

// Text for failure messages. A Reply holds either an RpcError or a Value, so once the error is
// ruled out std::get cannot throw.
std::string describe(const Reply& reply) {
  if (const auto* error = std::get_if<RpcError>(&reply)) {
    return "error " + std::to_string(error->code) + " " + error->message;
  }
  return "result " + std::get<Value>(reply).dump();
}

class RpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = state::AppState::open(m_tmp / "data", m_pool);
    // A fatal failure here leaves SetUp before the dereference below, and gtest then skips the
    // test body, so no test runs with a null m_state.
    ASSERT_OK(opened);
    m_state = std::move(*opened);
  }

  Reply call(std::string method, Value params) {
    // The reply is complete when this returns, so a test may look at the state or drain its
    // receiver straight away.
    return run_sync(dispatch(m_state, std::move(method), std::move(params)));
  }

  // The result of a call that must succeed.
  Value ok(std::string method, Value params) {
    auto reply = call(std::move(method), std::move(params));
    EXPECT_TRUE(std::holds_alternative<Value>(reply)) << describe(reply);
    // The expectation above does not stop the test. A null Value stands in for the missing result,
    // so std::get does not throw on an error reply.
    return std::holds_alternative<Value>(reply) ? std::get<Value>(reply) : Value();
  }

  // Every notification sent so far, oldest first.
  static std::vector<RpcNotification> drain(Broadcast<RpcNotification>::Receiver& receiver) {
    std::vector<RpcNotification> out;
    // Two levels of empty: an empty got means nothing is waiting and ends the loop, while a got
    // without an item is passed over and does not show up in the counts.
    while (auto got = receiver.try_recv()) {
      if (got->item) {
        out.push_back(std::move(*got->item));
      }
    }
    return out;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the state first, then the
  // pool it was opened with, and the directory under both goes last. Keep this order.
  TempDir m_tmp;
  BlockingPool m_pool{4};
  std::shared_ptr<state::AppState> m_state;
};

// The table also pins the order of the checks: method name, then params, then whether the record
// exists. A blank name for the unknown group g-x answers -32602, and only a valid change to it
// gets as far as -32004. An empty threadIds list does not skip the lookup either.
TEST_F(RpcTest, AnswersEachFailureWithItsCodeAndMessage) {
  struct Case {
    std::string method;
    Value params;
    int32_t code;
    std::string message;
  };
  // Shared by the settings and agent cases, which must word the refusal alike. 49999 and 1000001
  // lie one step outside each end.
  const std::string range = "compactAt must be between 50000 and 1000000 tokens";
  const std::vector<Case> cases = {
      // Names match whole and case-sensitively, before the params are read.
      {"Threads.list", nullptr, -32601, "unknown method Threads.list"},
      {"doctor ", nullptr, -32601, "unknown method doctor "},
      {"threads", {{"threadId", 5}}, -32601, "unknown method threads"},
      {"hello", {{"token", "x"}}, -32600, "already authenticated"},
      // Only threads.list and import.run take null for a record.
      {"threads.get", nullptr, -32602, "invalid type: null, expected struct ThreadIdParams"},
      {"threads.get", Value::object(), -32602, "missing field `threadId`"},
      {"threads.get", {{"threadId", "t-none"}}, -32004, "no thread t-none"},
      {"import.run", {{"sources", nullptr}}, -32602, "invalid type: null, expected a sequence"},
      {"settings.set", {{"compactAt", -1}}, -32602, "invalid value: integer `-1`, expected u64"},
      {"settings.set", {{"compactAt", 49999}}, -32602, range},
      {"settings.set", {{"compactAt", 1000001}}, -32602, range},
      {"groups.create", {{"name", " \t "}}, -32602, "a group needs a name"},
      {"groups.update", {{"groupId", "g-x"}, {"name", ""}}, -32602, "a group needs a name"},
      {"groups.update", {{"groupId", "g-x"}, {"pinned", true}}, -32004, "no group g-x"},
      {"groups.delete", {{"groupId", "g-x"}}, -32004, "no group g-x"},
      {"groups.add", {{"groupId", "g-x"}}, -32602, "missing field `threadIds`"},
      {"groups.add", {{"groupId", "g-x"}, {"threadIds", Value::array()}}, -32004, "no group g-x"},
      {"agents.save",
       {{"name", " "}, {"harness", "pi"}, {"autonomy", 0}},
       -32602,
       "name is required"},
      {"agents.save",
       {{"name", "a"}, {"harness", "pi"}, {"autonomy", 0}, {"compactAt", 10}},
       -32602,
       range},
      {"agents.delete", {{"agentId", ""}}, -32602, "agentId is required"},
      {"agents.delete", {{"agentId", " "}}, -32004, "no such agent"},
      {"projects.files", {{"projectId", "p-none"}}, -32004, "no project p-none"},
      // Unbuilt methods still read their params first.
      {"threads.send", {{"threadId", "t"}}, -32602, "missing field `text`"},
      {"threads.send",
       {{"threadId", "t"}, {"text", "hi"}},
       -32011,
       "threads.send is not available in this build"},
      {"terminals.list", 5, -32011, "terminals.list is not available in this build"},
      {"devices.revoke", nullptr, -32602, "invalid type: null, expected struct DeviceIdParams"},
  };
  for (const auto& c : cases) {
    // Many cases share a method, so the trace carries the params too.
    SCOPED_TRACE(c.method + " " + c.params.dump());
    const Reply reply = call(c.method, c.params);
    const auto* error = std::get_if<RpcError>(&reply);
    // Fatal, because the lines below dereference error; a wrong code or message only marks its
    // case and the loop goes on.
    ASSERT_NE(error, nullptr) << describe(reply);
    EXPECT_EQ(error->code, c.code);
    EXPECT_EQ(error->message, c.message);
    EXPECT_FALSE(error->data.has_value());
  }
  // None of the refused changes was stored.
  EXPECT_EQ(ok("settings.get", nullptr), Value({{"compactAt", nullptr}}));
  EXPECT_EQ(ok("groups.list", nullptr), Value::array());
}

TEST_F(RpcTest, ReadsParamsLikeTheFinishedMethod) {
  // threads.list reads null, no fields and the array form alike.
  const Value empty = ok("threads.list", nullptr);
  // An empty thread list serves as the yardstick for the other spellings of the params below.
  EXPECT_EQ(empty["total"], 0);
  EXPECT_EQ(ok("threads.list", Value::object()), empty);
  EXPECT_EQ(ok("threads.list", Value::array()), empty);
  // An unknown key is ignored rather than refused, and a limit of 5 changes nothing when there are
  // no threads.
  EXPECT_EQ(ok("threads.list", {{"limit", 5}, {"unknownKey", true}}), empty);
  // Methods without a params record take anything.
  EXPECT_EQ(ok("settings.get", 5), Value({{"compactAt", nullptr}}));
  EXPECT_EQ(ok("groups.list", Value::array({1, 2})), Value::array());
  EXPECT_TRUE(ok("agents.list", "x").is_array());
  EXPECT_EQ(ok("projects.list", true), Value::array());
}

TEST_F(RpcTest, SettingsSetStoresRefreshesAndTellsEveryone) {
  // Subscribed before the first call, so that the refused one would be noticed if it sent
  // anything.
  auto receiver = m_state->events().subscribe();

  const Reply refused = call("settings.set", {{"compactAt", 10}});
  ASSERT_TRUE(std::holds_alternative<RpcError>(refused));
  EXPECT_EQ(std::get<RpcError>(refused),
            (RpcError{-32602, "compactAt must be between 50000 and 1000000 tokens", std::nullopt}));
  EXPECT_TRUE(drain(receiver).empty());

  // The bounds themselves are allowed.
  EXPECT_EQ(ok("settings.set", {{"compactAt", 1000000}}), Value({{"compactAt", 1000000}}));
  // In the array form a param is given by position: the single element is compactAt.
  EXPECT_EQ(ok("settings.set", Value::array({50000})), Value({{"compactAt", 50000}}));
  EXPECT_EQ(ok("settings.get", nullptr), Value({{"compactAt", 50000}}));
  // The limits kept in the state must follow the store, without reopening it.
  EXPECT_EQ(m_state->compact_limits().settings.compact_at, 50000u);

  auto sent = drain(receiver);
  // One for each of the two successful sets; the refused set and settings.get add none.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].method, "settings.changed");
  EXPECT_EQ(sent[1].params, Value({{"compactAt", 50000}}));

  // {} clears the limit and still tells clients.
  EXPECT_EQ(ok("settings.set", Value::object()), Value({{"compactAt", nullptr}}));
  EXPECT_FALSE(m_state->compact_limits().settings.compact_at.has_value());
  sent = drain(receiver);
  // The drain above emptied the receiver, so this counts the clearing call alone.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].params, Value({{"compactAt", nullptr}}));
}

TEST_F(RpcTest, GroupChangesAnswerAndBroadcastTheWholeList) {
  auto receiver = m_state->events().subscribe();

  const Value created = ok("groups.create", {{"name", " Work "}, {"pinned", true}});
  // The answer is the list of groups, not the new group, hence the index in the lines below.
  ASSERT_EQ(created.size(), 1u);
  const std::string id = created[0]["id"];
  // The name was sent as " Work " and is stored without the outer spaces.
  EXPECT_EQ(created[0]["name"], "Work");
  EXPECT_EQ(created[0]["pinned"], true);
  EXPECT_EQ(created[0]["threads"], Value::array());
  ok("groups.create", {{"name", "Later"}, {"threadIds", {"t-unknown"}}});

  const Value renamed = ok("groups.update", {{"groupId", id}, {"name", "Home"}});
  ASSERT_EQ(renamed.size(), 2u);
  // The renamed group keeps its place in front of "Later", and the name it was not sent for stays
  // as it was.
  EXPECT_EQ(renamed[0]["name"], "Home");
  // A thread in no group is not an error, and the list still goes out.
  EXPECT_EQ(ok("groups.remove", {{"threadId", "t-loose"}}), renamed);
  // Adding a thread id that does not exist succeeds and leaves the answered list as it was.
  EXPECT_EQ(ok("groups.add", {{"groupId", id}, {"threadIds", {"t-unknown"}}}), renamed);
  const Value left = ok("groups.delete", {{"groupId", id}});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["name"], "Later");
  EXPECT_EQ(ok("groups.list", nullptr), left);

  const auto sent = drain(receiver);
  // Two creates, then update, remove, add and delete make six; groups.list sends nothing. So index
  // 0 is the first create, 2 the update and 5 the delete.
  ASSERT_EQ(sent.size(), 6u);
  for (const auto& n : sent) {
    EXPECT_EQ(n.method, "groups.changed");
  }
  EXPECT_EQ(sent[0].params, created);
  EXPECT_EQ(sent[2].params, renamed);
  EXPECT_EQ(sent[5].params, left);

  // A refused change sends nothing.
  EXPECT_TRUE(std::holds_alternative<RpcError>(call("groups.delete", {{"groupId", id}})));
  EXPECT_TRUE(drain(receiver).empty());
}

TEST_F(RpcTest, AgentSaveRefreshesTheLimitsAndDeleteRemovesIt) {
  const Value saved =
      ok("agents.save",
         {{"name", "Reviewer"}, {"harness", "claude"}, {"autonomy", 2}, {"compactAt", 60000}});
  ASSERT_TRUE(saved.is_object());
  // No id was sent, so the save made one; the calls below need it.
  const std::string id = saved["id"];
  EXPECT_EQ(saved["name"], "Reviewer");
  EXPECT_EQ(saved["compactAt"], 60000);
  // The agent's own limit is readable at once, without a settings call in between.
  EXPECT_EQ(m_state->compact_limits().for_agent(id), 60000u);

  bool listed = false;
  // Looks for the id instead of comparing the whole list, so other agents in it do not matter.
  for (const auto& agent : ok("agents.list", nullptr)) {
    listed = listed || agent["id"] == id;
  }
  EXPECT_TRUE(listed);

  // A successful delete answers null. ok also returns null after an error, so it is the check
  // inside ok that tells the two apart.
  EXPECT_EQ(ok("agents.delete", {{"agentId", id}}), Value(nullptr));
  const Reply again = call("agents.delete", {{"agentId", id}});
  ASSERT_TRUE(std::holds_alternative<RpcError>(again));
  // The second delete finds nothing, which shows that the first one took the agent out.
  EXPECT_EQ(std::get<RpcError>(again).code, -32004);
}

}  // namespace
}  // namespace zavd::rpc
