// threads.takeover and threads.release: handing a thread to a terminal and
// back. The live operations choose their own JSON-RPC errors, which these
// rows pass on unchanged.

#include "protocol/live.hpp"
#include "protocol/params.hpp"
#include "protocol/results.hpp"
#include "zavd/live/takeover.hpp"
#include "zavd/rpc/families.hpp"
#include "zavd/state/state.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zavd::rpc {

namespace {

namespace params = zav_protocol::params;
using zav_protocol::rpc::RpcError;

template <typename T>
Reply reply_of(const live::RpcResult<T>& outcome) {
  if (const RpcError* refused = live::failure(outcome)) {
    return *refused;
  }
  try {
    return zav_protocol::types::value_of(std::get<T>(outcome));
  } catch (const zav_protocol::json::Value::exception& e) {
    return RpcError{zav_protocol::rpc::k_internal_error, e.what(), std::nullopt};
  }
}

net::awaitable<Reply> threads_takeover(State state, std::string_view,
                                       zav_protocol::json::Value value) {
  auto read = params::ThreadTakeoverParams::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  params::ThreadTakeoverParams p = std::move(read).value();
  // Named: g++ 12 may destroy temporaries of a co_await expression twice.
  auto taking = live::takeover(std::move(state), std::move(p.thread_id), p.cols, p.rows,
                               p.force.value_or(false));
  auto outcome = co_await std::move(taking);
  co_return reply_of(outcome);
}

net::awaitable<Reply> threads_release(State state, std::string_view,
                                      zav_protocol::json::Value value) {
  auto read = params::ThreadIdParams::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  params::ThreadIdParams p = std::move(read).value();
  auto releasing = live::release(std::move(state), std::move(p.thread_id));
  auto outcome = co_await std::move(releasing);
  co_return reply_of(outcome);
}

}  // namespace

std::vector<Row> takeover_rows() {
  return {
      {"threads.takeover", &threads_takeover},
      {"threads.release", &threads_release},
  };
}

}  // namespace zavd::rpc
