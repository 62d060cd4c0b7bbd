#pragma once
// Rows of the live operations. A live operation chooses its own JSON-RPC
// error (the code depends on which step refused), so its row passes that
// error on unchanged, and answers the value otherwise.

#include "protocol/records.hpp"
#include "zavd/live/rpc_outcome.hpp"
#include "zavd/rpc/adapter.hpp"

#include <string_view>
#include <utility>

namespace zavd::rpc {

// The reply for a live operation's outcome. A value that cannot be made
// JSON (a number out of range) is -32603 with the writer's text.
template <typename T>
Reply reply_of_live(const live::RpcResult<T>& outcome) {
  if (const auto* refused = live::failure(outcome)) {
    return *refused;
  }
  try {
    return zav_protocol::types::value_of(std::get<T>(outcome));
  } catch (const zav_protocol::json::Value::exception& e) {
    return zav_protocol::rpc::RpcError{zav_protocol::rpc::k_internal_error, e.what(), std::nullopt};
  }
}

// The row of `operation(state, P)`, a live operation taking params record `P`.
template <typename P, auto operation>
net::awaitable<Reply> live_method(State state, std::string_view, zav_protocol::json::Value value) {
  auto read = P::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  // Named: g++ 12 may destroy temporaries of a co_await expression twice.
  P request = std::move(read).value();
  auto outcome = co_await operation(std::move(state), std::move(request));
  co_return reply_of_live(outcome);
}

}  // namespace zavd::rpc
