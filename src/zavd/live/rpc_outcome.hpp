#pragma once
// What the live operations answer: a value, or the JSON-RPC error a client
// gets. The codes here (a limit reached, a driver that failed, a message
// refused) are the operations' own answers, chosen where the operation knows
// which it is, so the wire edge passes them on unchanged.

#include "protocol/rpc.hpp"
#include "zav_core/error.hpp"

#include <string>
#include <variant>

namespace zavd::live {

using zav_protocol::rpc::RpcError;

template <typename T>
using RpcResult = std::variant<T, RpcError>;

// The error of a failed outcome, or null for a value.
template <typename T>
const RpcError* failure(const RpcResult<T>& outcome) {
  return std::get_if<RpcError>(&outcome);
}

// -32603 with the error's message and causes joined by ": ".
RpcError internal_error(const zav_core::Error& error);
// -32010: a limit is reached, or the thread is held elsewhere.
RpcError busy(std::string message);
// -32012: a driver failed to start or stopped under the operation.
RpcError process_failed(std::string message);
// -32602: the request itself is refused.
RpcError invalid_request(std::string message);

}  // namespace zavd::live
