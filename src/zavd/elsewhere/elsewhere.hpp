#pragma once
// Sessions open in another program: listing the processes of other programs
// (the same agent in the owner's terminal, or inside an editor) that hold a
// thread's harness session, and closing them so the daemon can drive it.
//
// Threading: any task. Process listings and liveness checks run on the
// blocking pool; the waits between signals are asynchronous and hold no lock.

#include "protocol/live.hpp"
#include "zav_core/result.hpp"
#include "zavd/state/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace zavd::elsewhere {

// After each signal, the holders are looked at this many times, this far
// apart, before the next signal.
inline constexpr int k_close_polls = 15;
inline constexpr std::chrono::milliseconds k_close_poll{200};

// The other programs' processes holding the thread's session; none while a
// driver of this daemon holds it. not found "no thread {}" for an unknown id.
boost::asio::awaitable<zav_core::Result<std::vector<zav_protocol::live::SessionHolder>>> holders(
    std::shared_ptr<state::AppState> state, std::string thread_id);

// Asks the holders of the thread's session, and the harness processes they
// started for it, to end: SIGHUP, then SIGTERM for those still alive, never
// SIGKILL. Answers how many of the holders found first are gone and which
// holders remain. When it closed some and none remain, the thread counts as
// just released, so the session file the other program just wrote does not
// refuse the next start. not found "no thread {}" for an unknown id.
boost::asio::awaitable<zav_core::Result<zav_protocol::live::CloseElsewhereResult>> close_elsewhere(
    std::shared_ptr<state::AppState> state, std::string thread_id,
    std::chrono::milliseconds poll = k_close_poll);

}  // namespace zavd::elsewhere
