#pragma once
// Phone access through Tailscale. The daemon listens on loopback only; to let
// paired phones in, it asks the `tailscale` command-line tool to publish its
// HTTP port on the Mac's tailnet HTTPS address, and reads back Tailscale's
// state and serve configuration every time it is asked. Nothing is cached
// and nothing is logged here.
//
// Every Tailscale run is a child process with a time limit, run on the
// blocking pool; a program that hangs is killed with its process group and
// reaped. The RPC handlers `status`, `enable` and `disable` run as request
// tasks and may overlap; Tailscale itself settles concurrent changes.

#include "protocol/results.hpp"
#include "zav_core/environment.hpp"
#include "zav_core/result.hpp"
#include "zavd/runtime/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavd::state {
class AppState;
}

namespace zavd::phone {

// The time limits of the four Tailscale calls.
inline constexpr std::chrono::seconds k_state_limit{8};
inline constexpr std::chrono::seconds k_serve_status_limit{8};
inline constexpr std::chrono::seconds k_serve_on_limit{20};
inline constexpr std::chrono::seconds k_serve_off_limit{10};

// What one Tailscale run printed (standard output, then standard error, as
// UTF-8 with invalid bytes replaced) and whether it exited with status 0 in
// time. A run that was killed at its limit keeps what it printed before.
struct TailscaleRun {
  std::string text;
  bool success = false;
};

// The first executable "tailscale" on the widened search path, else the Mac
// app's own binary when it is there; none when Tailscale is not installed.
// Looked up afresh in `env` on every call; touches the file system.
std::optional<std::filesystem::path> tailscale_program(const zav_core::Environment& env);

// Runs `tailscale` with `args` on the blocking pool: standard input from the
// null device, both output pipes read together, killed and reaped once
// `limit` has passed; found and run from `env`, which must outlive the call.
// None when the program is missing or cannot be started.
boost::asio::awaitable<std::optional<TailscaleRun>> run_tailscale(runtime::BlockingPool& pool,
                                                                  const zav_core::Environment& env,
                                                                  std::vector<std::string> args,
                                                                  std::chrono::milliseconds limit);

// The state word ("missing", "needs-login", "running", "stopped" or
// "unknown") and the Mac's tailnet DNS name without trailing dots.
struct TailscaleState {
  std::string word;
  std::optional<std::string> dns_name;
};

// Reads the output of `tailscale status --json`; output that is not the
// expected JSON is "unknown".
TailscaleState parse_state(std::string_view text);

// Runs the state call and reads it; "missing" when it cannot run.
boost::asio::awaitable<TailscaleState> tailscale_state(runtime::BlockingPool& pool,
                                                       const zav_core::Environment& env);

// The proxy target of the HTTPS web handler in the output of
// `tailscale serve status --json`, or none.
std::optional<std::string> serve_target(std::string_view text);

// Whether `target` is this daemon's loopback address on `port`.
bool is_our_target(std::string_view target, uint16_t port);

// The first word of a failed switch-on call's output that is a Tailscale
// login link (where the owner switches HTTPS on), or none.
std::optional<std::string> login_link(std::string_view output);

// RPC `phone.status`. Learns the tailnet host on the way. Fails only when the
// device list cannot be read.
boost::asio::awaitable<zav_core::Result<zav_protocol::types::PhoneStatus>> status(
    std::shared_ptr<state::AppState> state);

// RPC `phone.enable` and `phone.disable`. A failure's message is the text to
// show the owner, whole, with no causes.
boost::asio::awaitable<zav_core::Result<zav_protocol::types::PhoneStatus>> enable(
    std::shared_ptr<state::AppState> state);
boost::asio::awaitable<zav_core::Result<zav_protocol::types::PhoneStatus>> disable(
    std::shared_ptr<state::AppState> state);

// Reads Tailscale's state once and records the tailnet host (none when
// Tailscale is missing or unreadable).
boost::asio::awaitable<void> learn_tailnet_host(std::shared_ptr<state::AppState> state);

// Starts `learn_tailnet_host` on `ex` without waiting for it; serve calls it
// once the HTTP port is recorded.
void spawn_startup(std::shared_ptr<state::AppState> state, const boost::asio::any_io_executor& ex);

}  // namespace zavd::phone
