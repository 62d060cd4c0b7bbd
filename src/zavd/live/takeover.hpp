#pragma once
// Moving a thread out of chat into a real terminal, where the harness's own
// interactive program resumes the same session, and handing it back.
//
// A takeover stops the daemon's driver for the thread (when it has one),
// opens a resume terminal and marks the live session as held by that
// terminal, so chat operations refuse it until it comes back. A release,
// by the owner or by the terminal ending, kills the terminal if it still
// runs, forgets the session and re-imports the thread, so that what was done
// in the terminal reaches the transcript.
//
// Threading: any task. The session's state lock is taken only to read or
// change fields, never across a wait; the waits for the driver and for the
// terminal use the session's driver-stopped watch and the terminal's exited
// watch, each with a time limit.

#include "protocol/live.hpp"
#include "protocol/results.hpp"
#include "zav_core/result.hpp"
#include "zavd/runtime/watch.hpp"
#include "zavd/state/state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace zavd::live {

namespace net = boost::asio;

// How long a takeover waits for the driver it told to shut down.
inline constexpr std::chrono::seconds k_takeover_driver_wait{6};
// How long a release waits for the terminal it killed.
inline constexpr std::chrono::seconds k_release_terminal_wait{3};

// Hands thread `thread_id` to a resume terminal and answers that terminal's
// record. A session a terminal already holds answers that terminal (and
// opens none); one a driver holds is refused busy during a turn, else the
// driver is told to shut down and waited for at most 6 s (a driver that
// takes longer does not stop the takeover, and the open-elsewhere check is
// skipped: the daemon itself held the session). A session nobody holds
// passes the open-elsewhere check first (`force` skips only its
// recent-write part). not found for an unknown thread; the resume request's
// and the spawn's errors pass unchanged. A terminal failing after the
// driver was stopped leaves the session without one; the next chat
// operation starts a new driver. Also starts `release_on_terminal_exit`.
net::awaitable<zav_core::Result<zav_protocol::types::TerminalInfo>> takeover(
    std::shared_ptr<state::AppState> state, std::string thread_id, uint16_t cols, uint16_t rows,
    bool force);

// Gives a terminal's session back to chat: kills the terminal when it still
// runs (waiting at most 3 s for it), forgets the session and re-imports the
// thread; answers the status it emitted (owner none). A session held by a
// driver or by nobody is answered as it is, unchanged. not found "this thread
// isn't held" without a session; the thread itself is not read.
net::awaitable<zav_core::Result<zav_protocol::live::LiveStatus>> release(
    std::shared_ptr<state::AppState> state, std::string thread_id);

// Waits until terminal `terminal_id` has exited (or its watch ends) and
// then releases the thread, unless its session has meanwhile been released
// or taken over by another terminal. Never fails.
net::awaitable<void> release_on_terminal_exit(std::shared_ptr<state::AppState> state,
                                              std::string thread_id, std::string terminal_id,
                                              runtime::Watch<bool>::Receiver exited);

}  // namespace zavd::live
