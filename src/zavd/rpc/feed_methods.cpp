// threads.start and threads.send: starting a conversation and feeding it;
// threads.holders and threads.closeElsewhere: the other programs that hold
// its session.
// Their operations answer the JSON-RPC error themselves (the code depends on
// which step refused), so the rows pass those errors on unchanged.

#include "protocol/params.hpp"
#include "protocol/records.hpp"
#include "zavd/elsewhere/elsewhere.hpp"
#include "zavd/live/rpc_outcome.hpp"
#include "zavd/live/send.hpp"
#include "zavd/live/start.hpp"
#include "zavd/rpc/families.hpp"
#include "zavd/rpc/live_rows.hpp"

#include <utility>

namespace zavd::rpc {

namespace {

namespace params = zav_protocol::params;

net::awaitable<live::RpcResult<zav_protocol::types::Thread>> start_thread(
    State state, params::ThreadStartParams request) {
  co_return co_await live::start(std::move(state), std::move(request));
}

net::awaitable<live::RpcResult<std::vector<zav_protocol::live::SessionHolder>>> thread_holders(
    State state, params::ThreadIdParams request) {
  co_return co_await elsewhere::holders(std::move(state), std::move(request.thread_id));
}

net::awaitable<live::RpcResult<zav_protocol::live::CloseElsewhereResult>> close_elsewhere(
    State state, params::ThreadIdParams request) {
  co_return co_await elsewhere::close_elsewhere(std::move(state), std::move(request.thread_id));
}

}  // namespace

std::vector<Row> feed_rows() {
  return {
      {"threads.start", &live_method<params::ThreadStartParams, start_thread>},
      {"threads.send", &live_method<params::ThreadSendParams, live::send>},
      {"threads.holders", &live_method<params::ThreadIdParams, thread_holders>},
      {"threads.closeElsewhere", &live_method<params::ThreadIdParams, close_elsewhere>},
  };
}

}  // namespace zavd::rpc
