/*
 * Each builder pairs a fixed JSON-RPC code with a message and leaves the last field empty;
 * internal_error takes its text from an Error, the others move in the caller's string.
 */
#include "zavd/live/rpc_outcome.hpp"

#include <utility>

namespace zavd::live {

namespace rpc = zav_protocol::rpc;

RpcError internal_error(const zav_core::Error& error) {
  return RpcError{rpc::k_internal_error, error.one_line(), std::nullopt};
}

RpcError busy(std::string message) {
  return RpcError{rpc::k_busy, std::move(message), std::nullopt};
}

RpcError process_failed(std::string message) {
  return RpcError{rpc::k_process_failed, std::move(message), std::nullopt};
}

RpcError invalid_request(std::string message) {
  return RpcError{rpc::k_invalid_params, std::move(message), std::nullopt};
}

}  // namespace zavd::live
