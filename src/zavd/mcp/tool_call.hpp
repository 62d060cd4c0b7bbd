#pragma once
// What every coordinator tool call shares: the request's context (the tool
// key, the thread it resolved to, the daemon's state) and the small helpers
// the tools use to find "this conversation" and read required arguments.
//
// A tool's outcome is a JSON value or an error text; the endpoint shapes
// both into a successful tools/call result.

#include "protocol/json_value.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zavd::state {
class AppState;
}

namespace zavd::mcp {

// One authenticated /mcp request.
struct ToolCall {
  std::string key;        // the bearer key as sent
  std::string thread_id;  // what it resolved to then; may still be "pending:…"
  std::shared_ptr<state::AppState> state;
};

// A tool's failure, in words for the model.
struct ToolError {
  std::string text;
};

using ToolOutcome = std::variant<zav_protocol::json::Value, ToolError>;

// The caller's own thread id once its harness has reported it: looked up
// again every 250 ms for up to 20 s while it still reads "pending:…"; none
// if it never stops pending.
boost::asio::awaitable<std::optional<std::string>> this_thread(const ToolCall& call);

// Fails with "that's this conversation" when `thread_id` is the caller's own.
boost::asio::awaitable<std::optional<ToolError>> refuse_self(const ToolCall& call,
                                                             const std::string& thread_id);

// The argument `key` as a non-blank string, trimmed; else "{key} is required".
std::variant<std::string, ToolError> required(const zav_protocol::json::Value& arguments,
                                              const std::string& key);

// (id, name) of each element of an agents.list result; a member that is not
// a string reads as "".
std::vector<std::pair<std::string, std::string>> agent_names(
    const std::vector<zav_protocol::json::Value>& agents);

}  // namespace zavd::mcp
