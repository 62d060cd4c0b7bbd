#pragma once
// `commands.run`: carrying out a slash command that needs a harness's own
// terminal interface. For an agent it opens a terminal running the agent's
// harness in the agent's folder; claude's and codex's "/login" open their
// sign-in program instead. The answer is the terminal's record at once; a
// detached task then waits for the harness to draw its interface, types the
// command, waits again and sends Enter.
//
// Threading: `run` in the caller's task (store calls and the spawn go to the
// blocking pool); each typing task polls the registry ten times a second and
// takes its locks only briefly. Nothing orders typing tasks on one terminal.

#include "protocol/params.hpp"
#include "protocol/records.hpp"
#include "protocol/spawn.hpp"
#include "protocol/types.hpp"
#include "zav_core/clock.hpp"
#include "zav_core/environment.hpp"
#include "zav_core/result.hpp"
#include "zavd/state/state.hpp"
#include "zavd/terminals/terminals.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zavd::slash {

using zav_protocol::types::SpawnSpec;

// One wait for a terminal's output to settle: it has printed something since
// the wait began, then been quiet for `quiet`, and `minimum` has passed; or
// `maximum` has passed, whatever it did.
struct Settle {
  std::chrono::milliseconds quiet;
  std::chrono::milliseconds minimum;
  std::chrono::milliseconds maximum;
};

struct TypingWaits {
  Settle before_text{std::chrono::milliseconds(1500), std::chrono::milliseconds(3000),
                     std::chrono::milliseconds(25000)};
  Settle before_enter{std::chrono::milliseconds(500), std::chrono::milliseconds(300),
                      std::chrono::milliseconds(5000)};
};

inline constexpr std::string_view k_not_a_command = "a slash command is one line starting with /";

// The text trimmed, or the invalid refusal: under 2 bytes, no leading "/", or
// any control character but tab inside (a carriage return would be Enter in
// the terminal, so "/model\r/login" would run two commands).
zav_core::Result<std::string> checked_text(std::string_view text);

// The sign-in command of claude ("claude auth login") or codex ("codex
// login") in `cwd` when that is an existing folder; none for the others.
std::optional<SpawnSpec> login_spec(zav_protocol::types::Harness harness,
                                    const std::optional<std::string>& cwd,
                                    const zav_core::Environment& env);

// The agent's harness program in the agent's folder (hermes with "-p" and
// its profile unless that is "default"); invalid "a shell has no slash
// commands" for a shell agent.
zav_core::Result<SpawnSpec> harness_cli(const zav_protocol::types::Agent& agent,
                                        const zav_core::Environment& env);

// The handler of `commands.run`: the terminal's record, or the error by its
// kind. A command for a thread first moves the thread's session into a
// terminal (takeover; its refusals pass unchanged) and is typed there.
boost::asio::awaitable<zav_core::Result<zav_protocol::types::TerminalInfo>> run(
    std::shared_ptr<state::AppState> state, zav_protocol::params::CommandsRunParams params,
    TypingWaits waits = {});

// True once the terminal's output settled or `settle.maximum` passed; false
// as soon as the terminal is not running.
boost::asio::awaitable<bool> wait_settled(const terminals::Terminals& terminals,
                                          const zav_core::Clock& clock, const std::string& id,
                                          Settle settle);

// Waits, types `text` without a line end, waits, sends "\r". Stops silently
// when the terminal exits or a write fails. `state` keeps the registry alive.
boost::asio::awaitable<void> type_into_terminal(std::shared_ptr<state::AppState> state,
                                                std::string id, std::string text,
                                                TypingWaits waits);

}  // namespace zavd::slash
