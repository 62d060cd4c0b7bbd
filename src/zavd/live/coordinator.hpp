#pragma once
// What a coordinator session needs to reach the daemon's tool endpoint: a
// fresh tool key tied to the session, the endpoint's address and, for pi, the
// tool configuration file in the coordinator's folder; and the context block
// appended to every message sent to the coordinator, so the agent knows what
// the owner is looking at and which threads run.
//
// Tool keys live only in the registry's memory: restarting the daemon
// invalidates every key. Threading: any task; no live lock is held while the
// context block awaits the store.

#include "protocol/types.hpp"
#include "zav_core/result.hpp"
#include "zavd/drivers/driver.hpp"
#include "zavd/live/live_session.hpp"
#include "zavd/state/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavd::live {

// A tool key is this many random bytes, written as lower-case hex.
inline constexpr size_t k_tool_key_bytes = 24;
// The context block shows this many characters of the owner's view ...
inline constexpr size_t k_view_chars = 600;
// ... and this many running threads.
inline constexpr size_t k_running_lines = 12;

// The coordinator's working folder: "tavo" in the data directory.
std::filesystem::path coordinator_folder(const state::AppState& state);

// The tool endpoint for a coordinator session, with a new tool key that
// replaces the session's earlier one (entries of sessions that are gone are
// dropped at the same time). None, and no key made, when the daemon has no
// TCP port yet, for harnesses other than claude and pi, for a pi coordinator
// outside the coordinator's folder, and when pi's `mcp.json` cannot be
// written (the last two are logged). Blocks briefly on the file system.
std::optional<drivers::McpEndpoint> prepare_coordinator(state::AppState& state,
                                                        const std::shared_ptr<LiveSession>& session,
                                                        zav_protocol::types::Harness harness,
                                                        const std::string& cwd);

// pi's tool configuration for `url`: pretty JSON with a two-space indent,
// keys in byte order, no final line break. It names the environment variable
// that carries the key, never the key itself.
std::string mcp_document(std::string_view url);

// Writes `bytes` to `folder`/mcp.json, creating or truncating it (a plain
// write: the file holds no secret). Fails with the system error.
zav_core::Status write_mcp_json(const std::filesystem::path& folder, std::string_view bytes);

// `text` with the coordinator's context block: the owner's view when
// `context` has more than white space (its first 600 characters), then up
// to 12 running threads of other agents, or "Running: nothing". A store
// failure counts as nothing running; never fails.
boost::asio::awaitable<std::string> context_block(std::shared_ptr<state::AppState> state,
                                                  std::string text,
                                                  std::optional<std::string> context);

// The block itself from its parts; `running` are the lines already made.
std::string format_context_block(std::string_view text, const std::optional<std::string>& context,
                                 const std::vector<std::string>& running);

}  // namespace zavd::live
