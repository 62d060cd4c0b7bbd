/*
 * Sends live events to the daemon's listeners and settles which folder a harness runs in, falling
 * back to the home directory so that there is a path to return.
 */
#include "zavd/live/emit.hpp"

#include "protocol/notifications.hpp"
#include "zav_core/paths.hpp"
#include "zav_import/util.hpp"

#include <filesystem>
#include <system_error>

namespace zavd::live {

void emit(state::AppState& state, const zav_protocol::live::LiveEvent& event) {
  state.broadcast(zav_protocol::notify::thread_event(event));
}

std::string_view harness_name(zav_protocol::types::Harness harness) { return harness.wire_name(); }

std::string pick_cwd(const std::vector<std::optional<std::string>>& candidates) {
  for (const auto& candidate : candidates) {
    if (!candidate) {
      continue;
    }
    const std::filesystem::path path = zav_import::util::expand_home(*candidate);
    std::error_code ec;
    // The error_code form makes a missing or unreadable path count as no directory instead of
    // throwing, so the search moves on to the next candidate.
    if (std::filesystem::is_directory(path, ec)) {
      return path.string();
    }
  }
  return zav_core::paths::home_dir().string();
}

}  // namespace zavd::live
