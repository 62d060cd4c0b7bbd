/*
 * Checks which compaction limit a driver gets from compact_limit: an agent's own saved limit comes
 * first, then the daemon-wide setting, and without either there is none. The agents and the
 * setting are written to a real store in a temporary folder, and the limits are then asked for
 * through the shared state.
 */
#include "zavd/drivers/driver.hpp"

#include "support/async.hpp"
#include "support/temp_dir.hpp"
#include "zav_store/store.hpp"
#include "zavd/app/open_state.hpp"
#include "zavd/runtime/runtime.hpp"
#include "zavd/state/state.hpp"

#include <gtest/gtest.h>

namespace {

using zavd::drivers::compact_limit;
using zavd::drivers::CompactSource;

TEST(CompactLimitTest, AnAgentsOwnLimitBeatsTheDaemonWideOne) {
  zav_test::TempDir tmp;
  zavd::runtime::BlockingPool pool{2};
  auto opened = zavd::app::open_state(tmp / "data", pool);
  ASSERT_OK(opened);
  auto state = *opened;
  auto save = [&](std::optional<uint64_t> limit) {
    zav_protocol::params::AgentSaveParams agent;
    agent.name = "worker";
    agent.harness = zav_protocol::types::Harness::pi;
    agent.compact_at = limit;
    auto op = [&](zav_core::store::Store& store) { return store.save_agent(agent); };
    auto saved = state->call_store(op);
    EXPECT_OK(saved);
    return saved.ok() ? saved->id : std::string();
  };
  const std::string own = save(120'000);
  const std::string plain = save(std::nullopt);

  // Neither limit set yet: the daemon never compacts by itself.
  EXPECT_EQ(compact_limit(CompactSource{plain, state}), std::nullopt);
  EXPECT_EQ(compact_limit(std::nullopt), std::nullopt);

  auto set = [](zav_core::store::Store& store) {
    return store.set_settings(zav_protocol::types::DaemonSettings{60'000});
  };
  ASSERT_OK(state->call_store(set));
  // The refresh has to follow the store call; one run earlier could not see the new 60'000.
  ASSERT_OK(zav_test::run_sync(state->refresh_compact_limits()));
  // The agent's 120'000 wins although 60'000 is lower, so the smaller limit is not what decides.
  EXPECT_EQ(compact_limit(CompactSource{own, state}), 120'000u);
  EXPECT_EQ(compact_limit(CompactSource{plain, state}), 60'000u);
  EXPECT_EQ(compact_limit(CompactSource{std::nullopt, state}), 60'000u);
}

}  // namespace
