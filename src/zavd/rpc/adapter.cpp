/*
 * Turns the errors of params readers and handlers into JSON-RPC errors: error_reply takes its code
 * from code_of, while invalid_params uses one fixed code whatever the error's kind.
 */
#include "zavd/rpc/adapter.hpp"

#include "protocol/json_reader.hpp"

#include <string>

namespace zavd::rpc {

using zav_core::ErrorKind;
using zav_protocol::rpc::RpcError;
namespace codes = zav_protocol::rpc;

// The readers of records in JSON values never carry a text position, so
// their text is the whole message.
RpcError invalid_params(const zav_core::Error& error) {
  return RpcError{codes::k_invalid_params, error.one_line(), std::nullopt};
}

int32_t code_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::not_found:
      return codes::k_not_found;
    case ErrorKind::invalid:
      return codes::k_invalid_params;
    case ErrorKind::busy:
      return codes::k_busy;
    case ErrorKind::refused:
      return codes::k_invalid_request;
    case ErrorKind::not_supported:
      return codes::k_not_supported;
    case ErrorKind::process_failed:
      return codes::k_process_failed;
    // Named rather than left to a default label, so a compiler that warns of unhandled enum values
    // can point out a new kind.
    case ErrorKind::failure:
    case ErrorKind::already_running:
    case ErrorKind::corrupt:
      break;
  }
  return codes::k_internal_error;
}

RpcError error_reply(const zav_core::Error& error) {
  RpcError reply{code_of(error.kind()), error.one_line(), std::nullopt};
  if (!error.detail().empty()) {
    // Detail that does not parse as JSON is dropped; the reply still goes out with its code and
    // text.
    auto data = zav_protocol::json::parse(error.detail());
    if (data.ok()) {
      reply.data = std::move(data).value();
    }
  }
  return reply;
}

}  // namespace zavd::rpc
