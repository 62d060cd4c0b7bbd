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

#include <utility>

namespace zavd::rpc {

namespace {

namespace params = zav_protocol::params;

// The row of a live operation taking params `P` and answering an RpcResult.
template <typename P, auto operation>
net::awaitable<Reply> live_row(State state, std::string_view, zav_protocol::json::Value value) {
  auto read = P::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  // Named: g++ 12 may destroy temporaries of a co_await expression twice.
  P request = std::move(read).value();
  auto outcome = co_await operation(std::move(state), std::move(request));
  if (const auto* refused = live::failure(outcome)) {
    co_return *refused;
  }
  try {
    co_return zav_protocol::types::value_of(std::get<0>(outcome));
  } catch (const zav_protocol::json::Value::exception& e) {
    co_return zav_protocol::rpc::RpcError{zav_protocol::rpc::k_internal_error, e.what(),
                                          std::nullopt};
  }
}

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
      {"threads.start", &live_row<params::ThreadStartParams, start_thread>},
      {"threads.send", &live_row<params::ThreadSendParams, live::send>},
      {"threads.holders", &live_row<params::ThreadIdParams, thread_holders>},
      {"threads.closeElsewhere", &live_row<params::ThreadIdParams, close_elsewhere>},
  };
}

}  // namespace zavd::rpc
