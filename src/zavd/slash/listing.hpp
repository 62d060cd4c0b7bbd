#pragma once
// `commands.list`: the slash commands a harness offers, for the app's picker.
// The built-in table of the harness first, then what the harness itself
// says: pi is asked ("get_commands" over `pi --mode rpc`, kept 600 seconds
// per folder), while claude's and hermes's lists come from their live
// sessions through the CommandsCache. The result is sorted by name.
//
// This module sits above `commands` (the tables, readers and the cache),
// which the drivers use, so that it may start pi and read the store without
// an include cycle.
//
// Threading: `list` runs in the caller's task; the pi probe awaits its child
// without blocking a worker, and the cache's locks are never held across it.

#include "protocol/json_value.hpp"
#include "protocol/params.hpp"
#include "protocol/results.hpp"
#include "zav_core/environment.hpp"
#include "zav_core/result.hpp"
#include "zavd/drivers/child.hpp"
#include "zavd/state/state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zavd::slash {

using zav_protocol::types::SlashCommand;

// The id of the daemon's own get_commands request.
inline constexpr std::string_view k_request_id = "zav-commands";
// How long pi has to answer, from the moment the request was written.
inline constexpr std::chrono::milliseconds k_probe_limit{20'000};

// The handler of `commands.list`. An unknown `agentId` is no error; a failed
// store read is. pi's trouble is logged and costs only pi's own entries.
boost::asio::awaitable<zav_core::Result<std::vector<SlashCommand>>> list(
    std::shared_ptr<state::AppState> state, zav_protocol::params::CommandsListParams params,
    std::chrono::milliseconds probe_limit = k_probe_limit);

// The folder pi is asked in: the agent's folder (with "~" expanded) when it
// is an existing directory, else the home directory.
std::string probe_folder(const std::optional<std::string>& agent_cwd,
                         const zav_core::Environment& env);

// Starts pi in `folder`, asks it for its commands and stops it again: the
// list, or "pi didn't list its commands" (no answer in `limit`, or its output
// ended), "pi get_commands: {error as JSON}", or the start's or write's
// error. Caches nothing.
boost::asio::awaitable<zav_core::Result<std::vector<SlashCommand>>> ask_pi(
    const boost::asio::any_io_executor& executor, const zav_core::Environment& env,
    const std::string& folder, std::chrono::milliseconds limit);

// Reads pi's output until the reply to our request: none when the output
// ends first. Every other line is skipped.
boost::asio::awaitable<std::optional<zav_protocol::json::Value>> read_reply(
    drivers::OutputLines& lines);

}  // namespace zavd::slash
