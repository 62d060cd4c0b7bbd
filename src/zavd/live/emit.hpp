#pragma once
// The small pieces every session operation shares: sending "thread.event",
// the harness names of its texts and the choice of a harness's working folder.

#include "protocol/live.hpp"
#include "protocol/types.hpp"
#include "zavd/state/state.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavd::live {

// Broadcasts one "thread.event" notification. Never fails: nobody listening
// is fine, and an event that cannot be made JSON goes out with null params.
void emit(state::AppState& state, const zav_protocol::live::LiveEvent& event);

// The harness's name in the session operations' texts (its wire name).
std::string_view harness_name(zav_protocol::types::Harness harness);

// The working folder for a harness: the first candidate, with a leading "~"
// expanded, that is an existing directory; else the owner's home directory.
// Blocks on the file system.
std::string pick_cwd(const std::vector<std::optional<std::string>>& candidates);

}  // namespace zavd::live
