#pragma once
// What a client gets for an operation's outcome: the JSON-RPC error the wire
// edge makes of its error, or none for a value. Tests of the live, terminal
// and slash operations check codes and texts as the client sees them.

#include "protocol/rpc.hpp"
#include "zav_core/result.hpp"
#include "zavd/rpc/adapter.hpp"

#include <optional>

namespace zavd {

template <typename T>
std::optional<zav_protocol::rpc::RpcError> failure(const zav_core::Result<T>& outcome) {
  if (outcome.ok()) {
    return std::nullopt;
  }
  return rpc::error_reply(outcome.error());
}

}  // namespace zavd
