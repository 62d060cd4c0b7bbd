#pragma once
// The JSON-RPC 2.0 envelope: the request a client sends, the response the
// daemon answers with, the notification it pushes, and the error codes it
// uses. The records only read and write text; framing, size limits and the
// hello gate belong to the connections.
//
// A request is read straight from its text (object or array form), so a
// repeated field is refused and every reading error carries its position;
// the connection answers such an error with code -32700.

#include "protocol/json_value.hpp"
#include "zav_core/result.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace zav_protocol::rpc {

// The only error codes the daemon answers with.
inline constexpr int32_t k_parse_error = -32700;      // unreadable JSON or request
inline constexpr int32_t k_invalid_request = -32600;  // also: not possible in this state
inline constexpr int32_t k_method_not_found = -32601;
inline constexpr int32_t k_invalid_params = -32602;  // also: validation failures
inline constexpr int32_t k_internal_error = -32603;
inline constexpr int32_t k_not_authenticated = -32001;
inline constexpr int32_t k_protocol_mismatch = -32002;
inline constexpr int32_t k_not_found = -32004;
inline constexpr int32_t k_busy = -32010;            // a limit, or held elsewhere
inline constexpr int32_t k_not_supported = -32011;   // for this harness or place
inline constexpr int32_t k_process_failed = -32012;  // a driver or terminal process

struct RpcRequest {
  std::string jsonrpc;  // any string; not compared with "2.0"
  json::Value id;       // null means: neither run nor answered
  std::string method;
  json::Value params;  // null when absent

  // Reads one complete message text. Errors read "{text} at line {l} column {c}".
  static zav_core::Result<RpcRequest> read(std::string_view text);

  friend bool operator==(const RpcRequest&, const RpcRequest&) = default;
};

struct RpcError {
  int32_t code = 0;
  std::string message;
  std::optional<json::Value> data;  // left out of the text when absent

  friend bool operator==(const RpcError&, const RpcError&) = default;
};

struct RpcResponse {
  std::string jsonrpc = "2.0";
  json::Value id;
  std::optional<json::Value> result;  // exactly one of result and error is set
  std::optional<RpcError> error;

  static RpcResponse ok(json::Value id, json::Value result);
  static RpcResponse err(json::Value id, int32_t code, std::string_view message);

  // Compact text, keys in declared order: jsonrpc, id, then result or error.
  std::string to_text() const;
  // The text `ok(id, result).to_text()` gives, for a result already written
  // as compact JSON text.
  static std::string ok_text(const json::Value& id, std::string_view result_text);

  friend bool operator==(const RpcResponse&, const RpcResponse&) = default;
};

struct RpcNotification {
  std::string jsonrpc = "2.0";
  std::string method;
  json::Value params;  // always written, also when null

  // A notification whose params are `record` as a JSON value (its `to_value()`
  // member). A record that cannot be converted gives null params.
  template <typename Record>
  static RpcNotification make(std::string method, const Record& record) {
    RpcNotification n;
    n.method = std::move(method);
    try {
      n.params = to_value_of(record);
    } catch (const std::exception&) {
      n.params = nullptr;
    }
    return n;
  }

  // Compact text, keys in declared order: jsonrpc, method, params.
  std::string to_text() const;

  friend bool operator==(const RpcNotification&, const RpcNotification&) = default;

 private:
  template <typename Record>
  static json::Value to_value_of(const Record& record) {
    if constexpr (std::is_convertible_v<const Record&, json::Value>) {
      return json::Value(record);
    } else {
      return record.to_value();
    }
  }
};

}  // namespace zav_protocol::rpc
