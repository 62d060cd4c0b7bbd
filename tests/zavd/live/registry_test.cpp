/*
 * Checks how the live registry hands out, lists, renames and drops sessions, calling it directly
 * with no driver or daemon behind it. Each registry test gets a new registry on a fake clock, so a
 * release ages only when the test advances that clock. The tests keep shared pointers to sessions
 * while they change the registry, which lets them compare identity and look at a session whose
 * entry is gone. The last test covers the choice of a working folder and needs no registry.
 */
#include "support/fake_clock.hpp"
#include "zav_core/paths.hpp"
#include "zavd/live/emit.hpp"
#include "zavd/live/live_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace zavd::live {
namespace {

namespace types = zav_protocol::types;
using namespace std::chrono_literals;

class RegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<zav_test::FakeClock> m_clock = std::make_shared<zav_test::FakeClock>();
  // Built from m_clock, so it has to stay declared after it: members are initialised in the order
  // of their declaration.
  LiveRegistry m_registry{m_clock};
};

TEST_F(RegistryTest, GetOrInsertKeepsOneSessionPerKeyAndItsFirstSource) {
  auto first = m_registry.get_or_insert("t1", types::ImportSource::codex);
  // The source differs on purpose: the key alone finds the session, and pi does not replace codex.
  auto again = m_registry.get_or_insert("t1", types::ImportSource::pi);
  EXPECT_EQ(first, again);
  EXPECT_EQ(again->source(), types::ImportSource::codex);
  EXPECT_EQ(m_registry.get("t1"), first);
  EXPECT_EQ(m_registry.get("t2"), nullptr);

  const auto status = first->status();
  EXPECT_EQ(status.thread_id, "t1");
  EXPECT_EQ(status.status, types::ThreadStatus::idle);
  EXPECT_EQ(status.owner, types::LiveOwner::none);
  EXPECT_FALSE(first->lock()->driver);
  EXPECT_EQ(m_registry.owner("t1"), types::LiveOwner::none);
  EXPECT_EQ(m_registry.owner("nothing"), types::LiveOwner::none);
  EXPECT_EQ(context_usage(m_registry, "nothing"), std::nullopt);

  m_registry.remove("t1");
  EXPECT_EQ(m_registry.get("t1"), nullptr);
  // Holders keep their session.
  EXPECT_EQ(first->thread_id(), "t1");
}

TEST_F(RegistryTest, SnapshotListsOwnedAndFailedSessionsOfRealThreads) {
  struct Case {
    std::string key;
    types::LiveOwner owner;
    types::ThreadStatus status;
    bool listed;
  };
  // A session is listed when it has an owner or has failed, unless its key starts with "pending:".
  // So "idle" is left out for want of both, "failed" is in without an owner, and the bare prefix
  // is out even though a driver owns it.
  const Case cases[] = {
      {"idle", types::LiveOwner::none, types::ThreadStatus::idle, false},
      {"driven", types::LiveOwner::driver, types::ThreadStatus::running, true},
      {"held", types::LiveOwner::terminal, types::ThreadStatus::idle, true},
      {"failed", types::LiveOwner::none, types::ThreadStatus::failed, true},
      {"pending:01HZY8N9W0X9Q6Y3K0V5R2T7AB", types::LiveOwner::driver, types::ThreadStatus::running,
       false},
      {"pending:", types::LiveOwner::driver, types::ThreadStatus::running, false},
      // Too short to be a pending key.
      {"pending", types::LiveOwner::driver, types::ThreadStatus::running, true},
  };
  for (const auto& c : cases) {
    auto session = m_registry.get_or_insert(c.key, types::ImportSource::pi);
    // The lock ends with each round, so none of these sessions is still locked when snapshot()
    // runs.
    auto s = session->lock();
    s->live.owner = c.owner;
    s->live.status = c.status;
  }
  auto listed = m_registry.snapshot();
  for (const auto& c : cases) {
    const bool found = std::any_of(listed.begin(), listed.end(),
                                   [&](const auto& status) { return status.thread_id == c.key; });
    EXPECT_EQ(found, c.listed) << c.key;
  }
}

TEST_F(RegistryTest, StatusListsTheDaemonsQueueBeforeTheHarnesss) {
  auto session = m_registry.get_or_insert("t1", types::ImportSource::pi);
  {
    auto s = session->lock();
    // Filled before the daemon's queue, so the expected d1, d2, h1 cannot come from the order of
    // filling.
    s->harness_queue = {"h1"};
    s->queue.push_back(drivers::Prompt{"d1", {}});
    s->queue.push_back(drivers::Prompt{"d2", {"/a.png"}});
  }
  EXPECT_EQ(session->status().queued, (std::vector<std::string>{"d1", "d2", "h1"}));
}

TEST_F(RegistryTest, AReleaseIsRecentForUnderTwoMinutes) {
  EXPECT_FALSE(m_registry.released_recently("t1"));
  m_registry.mark_released("t1");
  EXPECT_TRUE(m_registry.released_recently("t1"));
  // 119,999 ms is still recent; the one more below makes exactly 120,000, which no longer is.
  m_clock->advance(119'999ms);
  EXPECT_TRUE(m_registry.released_recently("t1"));
  m_clock->advance(1ms);
  EXPECT_FALSE(m_registry.released_recently("t1"));
  m_registry.mark_released("t1");
  EXPECT_TRUE(m_registry.released_recently("t1"));
}

TEST_F(RegistryTest, ARekeyMovesTheSessionToItsThreadAndDropsTheOneThere) {
  const std::string pending = "pending:01HZY8N9W0X9Q6Y3K0V5R2T7AB";
  auto starting = m_registry.get_or_insert(pending, types::ImportSource::pi);
  auto older = m_registry.get_or_insert("t1", types::ImportSource::pi);
  // The key t1 is taken when this runs: starting takes it over, and older loses its place.
  m_registry.rekey(starting, pending, "t1");
  EXPECT_EQ(m_registry.get(pending), nullptr);
  EXPECT_EQ(m_registry.get("t1"), starting);
  EXPECT_EQ(starting->thread_id(), "t1");
  EXPECT_EQ(starting->lock()->live.thread_id, "t1");
  // Nothing here calls mark_released, so the mark comes from the rekey itself.
  EXPECT_TRUE(m_registry.released_recently("t1"));

  // Removing by identity leaves the session that took the key alone.
  m_registry.remove_if_same("t1", *older);
  EXPECT_EQ(m_registry.get("t1"), starting);
  EXPECT_TRUE(m_registry.displaced("t1", *older));
  m_registry.remove_if_same("t1", *starting);
  EXPECT_EQ(m_registry.get("t1"), nullptr);
}

TEST_F(RegistryTest, ToolKeysNameTheirSessionsCurrentKeyWhileItLives) {
  const std::string pending = "pending:01HZY8N9W0X9Q6Y3K0V5R2T7AB";
  auto session = m_registry.get_or_insert(pending, types::ImportSource::pi);
  m_registry.add_tool_key("k1", session);
  EXPECT_EQ(m_registry.thread_for_tool_key("k1"), pending);
  m_registry.rekey(session, pending, "t1");
  // The tool key is not added again after the rekey; its answer follows the session to the new
  // key.
  EXPECT_EQ(m_registry.thread_for_tool_key("k1"), "t1");
  m_registry.remove("t1");
  // The test's own pointer goes too, so nothing here keeps the session alive for the lookup.
  session.reset();
  EXPECT_EQ(m_registry.thread_for_tool_key("k1"), std::nullopt);
  EXPECT_EQ(m_registry.thread_for_tool_key("k2"), std::nullopt);
}

TEST_F(RegistryTest, TurnNumbersNeverRepeat) {
  const uint64_t first = next_turn_seq();
  const uint64_t second = next_turn_seq();
  EXPECT_GE(first, 1u);
  EXPECT_EQ(second, first + 1);
}

TEST(PickCwdTest, TakesTheFirstExistingFolderElseHome) {
  const std::string home = zav_core::paths::home_dir().string();
  // The unset and the missing folder are passed over, and /tmp wins over / by coming first.
  EXPECT_EQ(pick_cwd({std::nullopt, "/no/such/folder", "/tmp", "/"}), "/tmp");
  EXPECT_EQ(pick_cwd({"~"}), home);
  EXPECT_EQ(pick_cwd({std::nullopt, "/no/such/folder"}), home);
  EXPECT_EQ(pick_cwd({}), home);
}

}  // namespace
}  // namespace zavd::live
