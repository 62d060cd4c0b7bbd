#pragma once
// The coordinator's schedule tools: create, change, list, delete and run the
// owner's schedules. They call the schedule operations directly (the same
// ones behind schedules.*), read times as people type them in the local zone,
// and show each schedule as a flat row of twenty keys.
//
// An update reads the list, then saves every field: only what the arguments
// name changes, except that naming a thread drops the agent and naming an
// agent drops the thread. A change another client makes in between is
// overwritten. Nothing is saved when a call fails.

#include "protocol/json_value.hpp"
#include "protocol/results.hpp"
#include "zavd/mcp/tool_call.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zavd::mcp {

// A time as milliseconds since the Unix epoch: RFC 3339 with its offset
// ("Z", "z" or ±hh:mm; blank, "T" or "t" before the time; seconds required,
// a fraction allowed), else "YYYY-MM-DD HH:MM" with "T" or a blank and
// optional seconds, in the local zone. A time a daylight-saving jump skips is
// refused; one it repeats means its later instant. `text` comes trimmed.
std::variant<int64_t, ToolError> parse_local_time(std::string_view text);

// The row the tools show for `schedule`; `now` dates "last_run".
zav_protocol::json::Value schedule_row(const zav_protocol::types::Schedule& schedule, int64_t now);

// Reads the arguments of schedule_task (no `id`) and update_schedule onto the
// new or existing schedule, saves it, and gives its row.
boost::asio::awaitable<ToolOutcome> schedule_from_args(const ToolCall& call,
                                                       std::optional<std::string> id,
                                                       const zav_protocol::json::Value& arguments);

boost::asio::awaitable<ToolOutcome> schedule_task(const ToolCall& call,
                                                  const zav_protocol::json::Value& arguments);
boost::asio::awaitable<ToolOutcome> update_schedule(const ToolCall& call,
                                                    const zav_protocol::json::Value& arguments);
// {"now": the local time, "schedules": rows in the list's order}.
boost::asio::awaitable<ToolOutcome> list_schedules(const ToolCall& call);
// "Deleted."
boost::asio::awaitable<ToolOutcome> delete_schedule(const ToolCall& call,
                                                    const zav_protocol::json::Value& arguments);
// `Started a run of "{title}".`
boost::asio::awaitable<ToolOutcome> run_schedule_now(const ToolCall& call,
                                                     const zav_protocol::json::Value& arguments);

}  // namespace zavd::mcp
