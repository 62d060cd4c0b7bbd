#pragma once
// What the owner does to a running chat besides sending messages: answering
// a question the harness put, interrupting the turn, and running a slash
// command inside the chat. Each answers the session's LiveStatus, or an error
// whose kind says which refusal it is (the wire edge gives it its code).
//
// Threading: any task. `answer` and `interrupt` never wait: they work under
// one hold of the session's state lock, so of two answers to one question
// only the first reaches the driver. `command` awaits the thread lookup, the
// grant of "/add-dir" and the driver check, and takes the state lock only
// to hand the command over.

#include "protocol/live.hpp"
#include "protocol/params.hpp"
#include "protocol/records.hpp"
#include "protocol/types.hpp"
#include "zav_core/result.hpp"
#include "zavd/live/live_session.hpp"
#include "zavd/state/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zavd::live {

namespace net = boost::asio;

// Removes the pending question and hands the answer to the driver, under
// one lock hold. The status leaves needs-input when the last question goes:
// running in a turn, idle outside one. Fails with not found "this thread isn't
// running any more" without a session, not found "that question was already
// answered" without that question (nothing is sent), and process failed "the driver
// stopped; try again" without a driver (the question stays removed).
// `cancelled` counts only when true; `confirmed` passes on as given.
zav_core::Result<zav_protocol::live::LiveStatus> answer(
    state::AppState& state, const zav_protocol::params::ThreadAnswerParams& params);

// Empties the daemon's queue of waiting messages and, when a driver is
// attached, sends it `Interrupt` and marks the turn interrupted; the turn
// ends when the driver says so. The harness's own queue is its to drop.
// Fails only with not found "this thread isn't running" without a session.
zav_core::Result<zav_protocol::live::LiveStatus> interrupt(state::AppState& state,
                                                           const std::string& thread_id);

// Gives the thread's session with a driver attached, starting one when it
// has none; its error is answered as it is. `force` is false for commands.
using EnsureDriver = std::function<net::awaitable<zav_core::Result<std::shared_ptr<LiveSession>>>(
    std::shared_ptr<state::AppState>, zav_protocol::types::Thread,
    zav_protocol::types::ImportSource, bool force)>;

// A slash command in the chat: "/name args" is parsed, checked against what
// the thread's harness runs in chat (pi and codex every command, claude only
// "/add-dir", which is resolved and granted here first, the others none),
// and sent to the driver that `ensure` gives. Emits a "system" item "/name"
// unless the name is "add-dir", and no state event. A folder granted stays
// granted when a later step fails.
net::awaitable<zav_core::Result<zav_protocol::live::LiveStatus>> command(
    std::shared_ptr<state::AppState> state, zav_protocol::params::ThreadCommandParams params,
    EnsureDriver ensure);

// The folder "/add-dir" names, as a canonical path: quotes around it and
// backslashes before blanks are dropped, "~" is the home directory, and a
// relative path is taken from the thread's folder (the home directory when
// that is gone). Fails with invalid for an empty argument, a path that does
// not resolve, or a file. Blocks on the file system.
zav_core::Result<std::string> add_dir(const zav_protocol::types::Thread& thread,
                                      std::string_view args);

}  // namespace zavd::live
