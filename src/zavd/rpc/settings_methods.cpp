// The daemon's settings. A change refreshes the compaction limits the
// drivers read and is sent to every client as "settings.changed".

#include "protocol/notifications.hpp"
#include "protocol/params.hpp"
#include "zav_store/store.hpp"
#include "zavd/rpc/families.hpp"
#include "zavd/state/state.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace zavd::rpc {

namespace {

namespace types = zav_protocol::types;
using zav_core::Result;
using zav_core::store::Store;

net::awaitable<Result<types::DaemonSettings>> settings_get(State state) {
  auto op = [](Store& store) { return store.get_settings(); };
  co_return co_await state->with_store(std::move(op));
}

net::awaitable<Result<types::DaemonSettings>> settings_set(State state,
                                                           types::DaemonSettings settings) {
  if (settings.compact_at) {
    if (auto refused = check_compact_at(*settings.compact_at)) {
      co_return std::move(*refused);
    }
  }
  // Stored, reloaded and told in one store call, so concurrent changes reach
  // the limits and the clients in the order they were stored. Stored
  // settings stay when the reload fails, but nobody is told of them.
  auto op = [state, settings](Store& store) -> zav_core::Status {
    ZAV_TRY(store.set_settings(settings));
    ZAV_TRY(state->reload_compact_limits(store));
    state->broadcast(zav_protocol::notify::settings_changed(settings));
    return zav_core::ok();
  };
  ZAV_CO_TRY(co_await state->with_store(std::move(op)));
  co_return settings;
}

}  // namespace

std::optional<zav_core::Error> check_compact_at(uint64_t tokens) {
  if (tokens >= k_min_compact_at && tokens <= k_max_compact_at) {
    return std::nullopt;
  }
  return zav_core::Error::invalid(fmt::format("compactAt must be between {} and {} tokens",
                                              k_min_compact_at, k_max_compact_at));
}

std::vector<Row> settings_rows() {
  return {
      {"settings.get", &method<settings_get>},
      {"settings.set", &method<settings_set>},
  };
}

}  // namespace zavd::rpc
