// The live-session threads.* methods that read the live registry.

#include "protocol/live.hpp"
#include "protocol/params.hpp"
#include "zavd/live/live_registry.hpp"
#include "zavd/rpc/families.hpp"
#include "zavd/state/state.hpp"

#include <vector>

namespace zavd::rpc {

namespace {

namespace params = zav_protocol::params;
using zav_core::Result;

// Every thread a driver or terminal holds, and every failed one.
net::awaitable<Result<std::vector<zav_protocol::live::LiveStatus>>> threads_live(State state) {
  co_return state->live().snapshot();
}

}  // namespace

std::vector<Row> live_thread_rows() {
  return {
      {"threads.live", &method<threads_live>},
  };
}

}  // namespace zavd::rpc
