// threads.watch and threads.goal: codex threads running in another client,
// and a thread's goal. The live operations choose their own JSON-RPC errors,
// which these rows pass on unchanged.

#include "protocol/params.hpp"
#include "protocol/records.hpp"
#include "zavd/live/codex_watch.hpp"
#include "zavd/rpc/families.hpp"
#include "zavd/rpc/live_rows.hpp"

#include <utility>
#include <vector>

namespace zavd::rpc {

namespace {

namespace params = zav_protocol::params;
net::awaitable<live::RpcResult<bool>> threads_watch(State state, params::ThreadIdParams request) {
  co_return co_await live::watch(std::move(state), std::move(request.thread_id));
}

net::awaitable<live::RpcResult<std::optional<zav_protocol::live::Goal>>> threads_goal(
    State state, params::ThreadIdParams request) {
  co_return co_await live::goal(std::move(state), std::move(request.thread_id));
}

}  // namespace

std::vector<Row> codex_watch_rows() {
  return {
      {"threads.watch", &live_method<params::ThreadIdParams, threads_watch>},
      {"threads.goal", &live_method<params::ThreadIdParams, threads_goal>},
  };
}

}  // namespace zavd::rpc
