#pragma once
// The coordinator's tools: the dispatcher that runs a tool by name, the
// bridge into the RPC dispatcher (the same methods and records clients use,
// in-process, without hello), and the tools that look at agents, projects
// and threads, with the text helpers they share. Everything that reaches the
// model is bounded: at most 50 thread rows, 40 transcript items, each text
// clipped.
//
// A tool ends at its first failure and its text is the outcome; nothing is
// logged and nothing done before is undone. Tools keep no state.

#include "protocol/json_value.hpp"
#include "zavd/mcp/tool_call.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zavd::mcp {

// Runs the tool `name` (exact, with case); "unknown tool {name}" otherwise.
boost::asio::awaitable<ToolOutcome> call_tool(const ToolCall& call, std::string name,
                                              zav_protocol::json::Value arguments);

// An RPC method's result, or its error's message.
// Taken by reference so that no temporary lives inside a caller's co_await
// (g++ 12 may destroy such temporaries twice).
boost::asio::awaitable<ToolOutcome> call_rpc(const std::shared_ptr<state::AppState>& state,
                                             std::string_view method,
                                             const zav_protocol::json::Value& params);

// The agents.list elements; a result that is not an array gives none.
boost::asio::awaitable<std::variant<std::vector<zav_protocol::json::Value>, ToolError>> agents(
    const ToolCall& call);

// A project's id by its exact id, its name in any case (trimmed), or its
// exact folder; "no project called {name}; list_projects shows them".
boost::asio::awaitable<std::variant<std::string, ToolError>> resolve_project(
    const ToolCall& call, const std::string& name);

// `text` with at most `limit` characters, else its first `limit` and " …".
std::string clip(std::string_view text, size_t limit);
// "just now", "{n}m ago", "{n}h ago", "{n}d ago".
std::string ago(int64_t now, int64_t then);

zav_protocol::json::Value agent_row(const zav_protocol::json::Value& agent);
zav_protocol::json::Value project_row(const zav_protocol::json::Value& project, int64_t now);
zav_protocol::json::Value thread_row(const zav_protocol::json::Value& thread, int64_t now,
                                     const std::vector<zav_protocol::json::Value>& live,
                                     const std::vector<std::pair<std::string, std::string>>& names);

// Argument readers: a whole number is a JSON integer of 0 or more; a flag is
// the value true; optional text is a string as given.
std::optional<uint64_t> whole_number(const zav_protocol::json::Value& arguments, const char* key);
bool flag(const zav_protocol::json::Value& arguments, const char* key);
std::optional<std::string> optional_text(const zav_protocol::json::Value& arguments,
                                         const char* key);

}  // namespace zavd::mcp
