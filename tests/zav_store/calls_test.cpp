/*
 * Exercises the free functions layered on the store, together with the store's own setters for a
 * thread's links. They assign an agent and model, look up the model for a thread, describe live
 * sessions, and gather what an import or the compact limits need. The tests fill the tables
 * through apply() or raw SQL, call the function, and compare its result or read the row back.
 * Thread ids aren't known beforehand, so tests find them by session name.
 */
#include "zav_store/calls.hpp"

#include "store_fixture.hpp"
#include "zav_store/store.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zav_core::store {
namespace {

using zav_protocol::types::Agent;
using zav_protocol::types::DaemonSettings;
using zav_protocol::types::Harness;
using zav_protocol::types::ImportSource;
using zav_protocol::types::ThreadStatus;

class CallsTest : public StoreFixture {
 protected:
  std::string thread_id(const std::string& session) {
    return scalar("SELECT id FROM threads WHERE session_id = '" + session + "'");
  }

  // Starts from "stale" so that a lookup which finds no model has to clear the value. One that
  // left it untouched would give "stale" instead of "none".
  std::string model(const std::optional<std::string>& agent_id, Harness harness) {
    std::optional<std::string> found = "stale";
    EXPECT_OK(thread_model(store(), agent_id, harness, found));
    return found.value_or("none");
  }
};

TEST_F(CallsTest, ThreadUpdatesWriteOneColumnAndFailOnUnknownReferences) {
  apply({imported_thread("t"), imported_thread("boss")});
  exec(
      "INSERT INTO agents (id, name, harness, created_at, updated_at) VALUES "
      "('a', 'a', 'codex', 1, 1)");
  // A marker value: it is still 7 after the updates below, which shows that they don't touch the
  // time.
  exec("UPDATE threads SET updated_at = 7");
  const std::string t = thread_id("t");
  // Joins four columns with "-" for NULL, so "a|opus|-|7" reads as agent, model pick, assigning
  // thread and time.
  const std::string row =
      "SELECT COALESCE(agent_id, '-') || '|' || COALESCE(model_pick, '-') || "
      "'|' || COALESCE(assigned_by, '-') || '|' || updated_at FROM threads "
      "WHERE id = '" +
      t + "'";

  // The agent must exist because agent_id is a foreign key. The failure leaves the whole row as it
  // was, so "opus" isn't stored as the pick either.
  auto unknown_agent = assign_agent(store(), t, "no-such-agent", "opus");
  ASSERT_FALSE(unknown_agent.ok());
  EXPECT_EQ(unknown_agent.error().one_line(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(scalar(row), "-|-|-|7");

  // Without a model the agent is set and the pick stays NULL.
  ASSERT_OK(assign_agent(store(), t, "a", std::nullopt));
  EXPECT_EQ(scalar(row), "a|-|-|7");
  ASSERT_OK(assign_agent(store(), t, "a", "opus"));
  ASSERT_OK(store().set_assigned_by(t, thread_id("boss")));
  EXPECT_EQ(scalar(row), "a|opus|" + thread_id("boss") + "|7");
  // An unknown assigning thread is refused, just as an unknown agent is.
  EXPECT_FALSE(store().set_assigned_by(t, "no-such-thread").ok());

  // An unknown thread is not an error.
  ASSERT_OK(store().set_model_pick("no-such-thread", "opus"));
  ASSERT_OK(store().set_thread_agent("no-such-thread", "a"));
  // The one pick counted is t's own, as the update for the unknown thread matched no row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM threads WHERE model_pick IS NOT NULL"), "1");
}

// Where assign_agent fails on an unknown agent, link_thread_agent reports a missing agent or
// thread as false within a successful result.
TEST_F(CallsTest, ALinkToAnAgentIsMadeOnlyWhileTheAgentIsThere) {
  apply({imported_thread("t")});
  exec(
      "INSERT INTO agents (id, name, harness, created_at, updated_at, hidden) VALUES "
      "('shown', 'shown', 'codex', 1, 1, 0), ('hidden', 'hidden', 'codex', 1, 1, 1)");
  const std::string t = thread_id("t");
  struct Case {
    std::string thread;
    std::string agent;
    bool linked;
    // What t holds afterwards, even when the case names another thread.
    std::string stored;
  };
  // The cases run in order on one thread and build on each other: the fourth expects "shown"
  // because the third stored it.
  const Case cases[] = {
      {t, "no-such-agent", false, "-"},
      {"no-such-thread", "shown", false, "-"},
      {t, "shown", true, "shown"},
      {t, "no-such-agent", false, "shown"},  // an existing link stays
      {t, "hidden", true, "hidden"},         // hidden agents keep their threads
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread + " " + c.agent);
    auto linked = store().link_thread_agent(c.thread, c.agent);
    ASSERT_OK(linked);
    EXPECT_EQ(*linked, c.linked);
    EXPECT_EQ(scalar("SELECT COALESCE(agent_id, '-') FROM threads WHERE id = '" + t + "'"),
              c.stored);
  }
}

TEST_F(CallsTest, ModelLookupPrefersTheAgentThenTheHarnessDefault) {
  // Two rows are called "claude (default)", and the hidden one must be passed over or
  // "hidden-model" could come back. "bare" and "own" are claude agents too but don't serve as the
  // default.
  exec(
      "INSERT INTO agents (id, name, harness, model, created_at, updated_at, hidden) VALUES "
      "('bare', 'bare', 'claude', NULL, 1, 1, 0),"
      "('own', 'own', 'claude', 'haiku', 1, 1, 0),"
      "('gone', 'claude (default)', 'claude', 'hidden-model', 1, 1, 1),"
      "('cdef', 'claude (default)', 'claude', 'sonnet', 1, 1, 0),"
      "('xdef', 'codex (default)', 'codex', 'gpt-5', 1, 1, 0)");
  struct Case {
    std::optional<std::string> agent;
    Harness harness;
    std::string model;
  };
  // "bare" exists without a model and gives none, because the default is used just for a thread
  // with no agent or with an id that isn't stored. Pi has no default row, so it gives none as
  // well.
  const Case cases[] = {
      {"own", Harness::claude, "haiku"},
      {"own", Harness::codex, "haiku"},  // the agent wins whatever the thread's harness
      {"bare", Harness::claude, "none"},
      {"no-such-agent", Harness::claude, "sonnet"},
      {std::nullopt, Harness::claude, "sonnet"},
      {std::nullopt, Harness::codex, "gpt-5"},
      {std::nullopt, Harness::pi, "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model(c.agent, c.harness), c.model)
        << c.agent.value_or("-") << " " << c.harness.wire_name();
  }
}

TEST_F(CallsTest, RunningSessionLinesLeaveOutTheCoordinatorsChatsAndMissingThreads) {
  ImportedThread mine = imported_thread("mine");
  // Quotes in a title go into the line unescaped.
  mine.title = "Fix \"the\" bug";
  ImportedThread desk = imported_thread("desk");
  ImportedThread helper = imported_thread("helper");
  helper.harness = Harness::claude;
  apply({mine, desk, helper});
  Agent profile;
  profile.name = "desk";
  profile.harness = Harness::claude;
  ASSERT_OK(store().upsert_builtin_agent(k_coordinator_key, profile));
  std::optional<std::string> coordinator;
  ASSERT_OK(store().coordinator_id(coordinator));
  ASSERT_TRUE(coordinator);
  // This link is what leaves the chat out of the lines below.
  ASSERT_OK(store().set_thread_agent(thread_id("desk"), *coordinator));
  exec(
      "INSERT INTO agents (id, name, harness, created_at, updated_at) VALUES "
      "('other', 'other', 'claude', 1, 1)");
  // Having an agent doesn't leave a thread out; the agent has to be the coordinator.
  ASSERT_OK(store().set_thread_agent(thread_id("helper"), "other"));

  // The lines follow this order. The unknown id is skipped without an error, and a done thread is
  // worded as running, while needs_input has words of its own.
  const std::vector<LiveThread> live = {
      {thread_id("helper"), ThreadStatus::needs_input},
      {"no-such-thread", ThreadStatus::running},
      {thread_id("desk"), ThreadStatus::running},
      {thread_id("mine"), ThreadStatus::done},
  };
  auto lines = running_session_lines(store(), live);
  ASSERT_OK(lines);
  EXPECT_EQ(*lines,
            (std::vector<std::string>{
                "- \"title helper\" (claude, needs the owner) [" + thread_id("helper") + "]",
                "- \"Fix \"the\" bug\" (codex, running) [" + thread_id("mine") + "]",
            }));

  // Without a coordinator agent every stored thread is listed.
  exec("UPDATE threads SET agent_id = NULL; DELETE FROM agents");
  // The links were cleared before the agents were deleted, so no thread points at a missing row.
  // Three of the four live entries are stored threads, which gives three lines.
  lines = running_session_lines(store(), live);
  ASSERT_OK(lines);
  EXPECT_EQ(lines->size(), 3u);
}

TEST_F(CallsTest, ImportStartAndCompactLimitsReadBothParts) {
  apply({imported_thread("s")});
  // Starting a run stores its row and returns the fingerprints known so far, keyed by import key,
  // so that a scan can tell which threads are unchanged.
  auto start = start_import_run(store(), ImportSource::codex);
  ASSERT_OK(start);
  EXPECT_EQ(start->fingerprints, (Fingerprints{{"codex:s", "fp-s"}}));
  // The run id, the source, and 1 because finished_at is still NULL.
  EXPECT_EQ(scalar("SELECT id || source || (finished_at IS NULL) FROM import_runs"),
            std::to_string(start->run_id) + "codex1");

  ASSERT_OK(store().set_settings(DaemonSettings{300000}));
  exec(
      "INSERT INTO agents (id, name, harness, created_at, updated_at, compact_at) VALUES "
      "('a', 'a', 'pi', 1, 1, 60000)");
  // One call returns the general setting and the limits of single agents side by side, without
  // merging them.
  auto limits = compact_limits(store());
  ASSERT_OK(limits);
  EXPECT_EQ(limits->settings, DaemonSettings{300000});
  EXPECT_EQ(limits->agents, (AgentCompactLimits{{"a", 60000}}));
}

}  // namespace
}  // namespace zav_core::store
