#include "zavd/rpc/adapter.hpp"

#include <fmt/format.h>

#include <string>

namespace zavd::rpc {

using zav_protocol::rpc::RpcError;

zav_core::Error refused(std::string message) {
  return zav_core::Error(std::move(message)).with_kind(std::string(k_refused));
}

// The readers of records in JSON values never carry a text position, so
// their text is the whole message.
RpcError invalid_params(const zav_core::Error& error) {
  return RpcError{zav_protocol::rpc::k_invalid_params, error.one_line(), std::nullopt};
}

RpcError error_reply(const zav_core::Error& error) {
  int32_t code = zav_protocol::rpc::k_internal_error;
  if (error.kind() == zav_core::k_invalid) {
    code = zav_protocol::rpc::k_invalid_params;
  } else if (error.kind() == zav_core::k_not_found) {
    code = zav_protocol::rpc::k_not_found;
  } else if (error.kind() == zav_core::k_busy) {
    code = zav_protocol::rpc::k_busy;
  } else if (error.kind() == k_refused) {
    code = zav_protocol::rpc::k_invalid_request;
  }
  return RpcError{code, error.one_line(), std::nullopt};
}

}  // namespace zavd::rpc
