#pragma once
// The coordinator's MCP endpoint at /mcp: every POST carries the tool key of
// a live coordinator conversation as a bearer token and one JSON-RPC message
// or a batch; every message is answered on its own, in order. There is no
// session, no event stream, and nothing kept between requests. A tool's
// failure is a successful reply whose result says "isError". A batch holds
// its request until its last element is done, so one of more than
// `k_max_batch` elements is refused whole, before any of it runs.
//
// The HTTP server reads the body (at most 2 MiB, valid UTF-8) and hands it
// here with the Authorization header; these functions only build answers.

#include "protocol/json_value.hpp"
#include "zavd/mcp/tool_call.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zavd::mcp {

struct HttpAnswer {
  unsigned status = 200;
  std::optional<std::string> content_type;  // none: no body
  std::string body;
};

inline constexpr std::string_view k_unknown_key = "unknown or expired ZAV tool key";
inline constexpr size_t k_max_batch = 100;

// POST /mcp. `authorization` is the request's first Authorization header.
boost::asio::awaitable<HttpAnswer> post(std::shared_ptr<state::AppState> state,
                                        std::optional<std::string> authorization, std::string body);
// GET /mcp: 405.
HttpAnswer get();
// The 401 of a request whose tool key is refused.
HttpAnswer unauthorized();

// The tool key of an Authorization value: what follows "Bearer ", untrimmed;
// "" for anything else, or for a value with a byte other than a tab or
// visible ASCII.
std::string bearer_key(const std::optional<std::string>& authorization);

// One message's reply, none for a message without "id".
boost::asio::awaitable<std::optional<zav_protocol::json::Value>> handle_message(
    zav_protocol::json::Value message, const ToolCall& call);

zav_protocol::json::Value error_reply(zav_protocol::json::Value id, int32_t code,
                                      std::string message);
HttpAnswer json_response(const zav_protocol::json::Value& value);

}  // namespace zavd::mcp
