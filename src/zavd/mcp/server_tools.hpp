#pragma once
// The coordinator's dev-server tools: list the processes that listen on
// ports (dev servers only unless asked for all) and stop one by its pid.
// They call the same operations as servers.list and servers.kill; only the
// operations' messages reach the model, never their codes.

#include "protocol/json_value.hpp"
#include "protocol/results.hpp"
#include "zavd/mcp/tool_call.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace zavd::mcp {

// The ten keys the model sees of one listener; `now` dates "running_for".
zav_protocol::json::Value server_row(const zav_protocol::types::DevServer& server, int64_t now);

// Rows of the listed servers of kind dev, or of all with "all": true.
boost::asio::awaitable<ToolOutcome> list_dev_servers(const ToolCall& call,
                                                     const zav_protocol::json::Value& arguments);
// "Stopped.", or the still-running text when SIGTERM was not enough. A pid
// beyond 32 bits names no listed process.
boost::asio::awaitable<ToolOutcome> stop_dev_server(const ToolCall& call,
                                                    const zav_protocol::json::Value& arguments);

}  // namespace zavd::mcp
