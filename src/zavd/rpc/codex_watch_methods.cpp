// threads.watch and threads.goal: codex threads running in another client,
// and a thread's goal. The live operations' errors say by
// their kind which refusal they are; the adapter answers them.

#include "protocol/params.hpp"
#include "protocol/records.hpp"
#include "zavd/live/codex_watch.hpp"
#include "zavd/rpc/adapter.hpp"
#include "zavd/rpc/families.hpp"

#include <utility>
#include <vector>

namespace zavd::rpc {

namespace {

namespace params = zav_protocol::params;
net::awaitable<zav_core::Result<bool>> threads_watch(State state, params::ThreadIdParams request) {
  co_return co_await live::watch(std::move(state), std::move(request.thread_id));
}

net::awaitable<zav_core::Result<std::optional<zav_protocol::live::Goal>>> threads_goal(
    State state, params::ThreadIdParams request) {
  co_return co_await live::goal(std::move(state), std::move(request.thread_id));
}

}  // namespace

std::vector<Row> codex_watch_rows() {
  return {
      {"threads.watch", &method<threads_watch>},
      {"threads.goal", &method<threads_goal>},
  };
}

}  // namespace zavd::rpc
