#pragma once
// Building the daemon's shared state: the one place that knows every
// registry AppState holds, so it makes them and hands them in.

#include "zav_core/clock.hpp"
#include "zav_core/environment.hpp"
#include "zav_core/result.hpp"
#include "zavd/runtime/runtime.hpp"
#include "zavd/state/state.hpp"

#include <filesystem>
#include <memory>

namespace zavd::app {

// Makes the data directory, opens and migrates zav.db, settles the token,
// builds the registries, reads the phone and compaction state, writes the
// coordinator's folder and prunes old attachments. The state and its store
// read time from `clock`, and the daemon reads its variables from
// `environment`. Errors come back without added context. `pool` must
// outlive the state.
zav_core::Result<std::shared_ptr<state::AppState>> open_state(
    const std::filesystem::path& data_dir, runtime::BlockingPool& pool,
    std::shared_ptr<const zav_core::Clock> clock = zav_core::system_clock(),
    std::shared_ptr<const zav_core::Environment> environment = zav_core::process_environment());

}  // namespace zavd::app
