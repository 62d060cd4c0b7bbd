/*
 * Reads JSON-RPC requests from text and writes responses and notifications back as compact text.
 * RpcRequest::read peeks at the first token, hands the reader to the object or array routine, and
 * checks for trailing text once that routine has succeeded. The writing methods stream their keys
 * directly into a writer, so the key order is simply the order of the calls.
 */
#include "protocol/rpc.hpp"

#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"

#include <fmt/format.h>

namespace zav_protocol::rpc {

using zav_core::Error;
using zav_core::Result;

namespace {

constexpr std::string_view k_expected_struct = "struct RpcRequest";
constexpr std::string_view k_expected_elements = "struct RpcRequest with 4 elements";

Result<RpcRequest> read_object(json::Reader& r) {
  ZAV_TRY(r.begin_object());
  // Optionals record presence apart from content. An explicit null id fills its optional and
  // passes the check below, while a missing id leaves it empty and is refused.
  std::optional<std::string> jsonrpc;
  std::optional<json::Value> id;
  std::optional<std::string> method;
  std::optional<json::Value> params;
  auto duplicate = [&](std::string_view name) {
    return r.error(fmt::format("duplicate field `{}`", name));
  };
  std::string key;
  while (true) {
    ZAV_TRY_ASSIGN(bool more, r.next_key(key));
    if (!more) {
      break;
    }
    if (key == "jsonrpc") {
      if (jsonrpc) {
        return duplicate("jsonrpc");
      }
      ZAV_TRY_ASSIGN(jsonrpc, r.string("a string"));
    } else if (key == "id") {
      if (id) {
        return duplicate("id");
      }
      ZAV_TRY_ASSIGN(id, r.value());
    } else if (key == "method") {
      if (method) {
        return duplicate("method");
      }
      ZAV_TRY_ASSIGN(method, r.string("a string"));
    } else if (key == "params") {
      if (params) {
        return duplicate("params");
      }
      ZAV_TRY_ASSIGN(params, r.value());
    } else {
      // The value of an unknown key still has to be consumed, or the next call to next_key would
      // start in front of it.
      ZAV_TRY(r.skip());
    }
  }
  // Reports the first gap in this order, so an empty object complains about `jsonrpc`. `params` is
  // left out because its absence is allowed and becomes null.
  for (auto [present, name] :
       {std::pair{jsonrpc.has_value(), "jsonrpc"}, std::pair{id.has_value(), "id"},
        std::pair{method.has_value(), "method"}}) {
    if (!present) {
      return r.error(fmt::format("missing field `{}`", name));
    }
  }
  return RpcRequest{std::move(*jsonrpc), std::move(*id), std::move(*method),
                    params ? std::move(*params) : json::Value()};
}

Result<RpcRequest> read_array(json::Reader& r) {
  ZAV_TRY(r.begin_array());
  RpcRequest req;
  // The count is the number of elements read before the array ended: `["2.0",7]` gives "invalid
  // length 2".
  auto too_short = [&](size_t count) {
    return r.error(fmt::format("invalid length {}, expected {}", count, k_expected_elements));
  };
  ZAV_TRY_ASSIGN(bool has, r.next_element());
  if (!has) {
    return too_short(0);
  }
  ZAV_TRY_ASSIGN(req.jsonrpc, r.string("a string"));
  ZAV_TRY_ASSIGN(has, r.next_element());
  if (!has) {
    return too_short(1);
  }
  ZAV_TRY_ASSIGN(req.id, r.value());
  ZAV_TRY_ASSIGN(has, r.next_element());
  if (!has) {
    return too_short(2);
  }
  ZAV_TRY_ASSIGN(req.method, r.string("a string"));
  ZAV_TRY_ASSIGN(has, r.next_element());
  // Three elements are enough despite the wording of the length error. The closing bracket is
  // already consumed here, so end_array is needed only after a fourth element.
  if (!has) {
    return req;  // params absent: null
  }
  ZAV_TRY_ASSIGN(req.params, r.value());
  ZAV_TRY(r.end_array());
  return req;
}

}  // namespace

Result<RpcRequest> RpcRequest::read(std::string_view text) {
  json::Reader r(text);
  ZAV_TRY_ASSIGN(json::Reader::Next next, r.peek());
  // A placeholder that both reading branches overwrite; the remaining branch returns before it is
  // looked at.
  Result<RpcRequest> req = Error("");
  if (next == json::Reader::Next::object) {
    req = read_object(r);
  } else if (next == json::Reader::Next::array) {
    req = read_array(r);
  } else {
    return r.invalid_type(k_expected_struct);
  }
  if (!req.ok()) {
    return req;
  }
  ZAV_TRY(r.finish());
  return req;
}

RpcResponse RpcResponse::ok(json::Value id, json::Value result) {
  RpcResponse r;
  r.id = std::move(id);
  r.result = std::move(result);
  return r;
}

RpcResponse RpcResponse::err(json::Value id, int32_t code, std::string_view message) {
  RpcResponse r;
  r.id = std::move(id);
  // `data` stays empty, so to_text leaves that key out.
  r.error = RpcError{code, std::string(message), std::nullopt};
  return r;
}

std::string RpcResponse::to_text() const {
  json::Writer w;
  w.begin_object().key("jsonrpc").string(jsonrpc).key("id").value(id);
  // Tests presence, not content: a result that holds JSON null is still written as
  // `"result":null`.
  if (result) {
    w.key("result").value(*result);
  }
  if (error) {
    w.key("error")
        .begin_object()
        .key("code")
        .integer(error->code)
        .key("message")
        .string(error->message);
    if (error->data) {
      w.key("data").value(*error->data);
    }
    w.end_object();
  }
  w.end_object();
  return w.take();
}

std::string RpcResponse::ok_text(const json::Value& id, std::string_view result_text) {
  json::Writer w;
  w.reserve(result_text.size() + 64);
  // The result text goes in verbatim, so it must be exactly one complete JSON value. The fixed
  // envelope takes 33 characters, which leaves 31 of the 64 extra for the id before the
  // reservation falls short.
  w.begin_object().key("jsonrpc").string("2.0").key("id").value(id).key("result").raw(result_text);
  w.end_object();
  return w.take();
}

std::string RpcNotification::to_text() const {
  json::Writer w;
  w.begin_object()
      .key("jsonrpc")
      .string(jsonrpc)
      .key("method")
      .string(method)
      .key("params")
      .value(params)
      .end_object();
  return w.take();
}

}  // namespace zav_protocol::rpc
