#pragma once
// Delivering a message to an existing thread (`threads.send`): the thread
// gets a driver if it has none, the owner's model pick is applied, a message
// to the coordinator gets its context block, and then the message starts a
// turn, joins the running one (a steer), goes to the harness's own
// follow-up queue, or waits in the daemon's queue until the turn ends.
//
// Threading: one task per request; two sends to one thread may interleave.
// The state lock is taken briefly three times and never across a wait.

#include "protocol/live.hpp"
#include "protocol/params.hpp"
#include "zav_core/result.hpp"
#include "zavd/state/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace zavd::live {

// Delivers the message and answers the session's live state afterwards.
// Refusals, in the order they are checked: the prompt's (invalid), not found
// "no thread {}", not supported for a varne-only chat or a harness without chat,
// the driver check's, invalid for a refused model provider, a failure when the
// model pick cannot be stored or read, process failed "the driver stopped; try
// again". Nothing is undone on a refusal.
boost::asio::awaitable<zav_core::Result<zav_protocol::live::LiveStatus>> send(
    std::shared_ptr<state::AppState> state, zav_protocol::params::ThreadSendParams params);

// invalid "Copilot is disabled in ZAV. Choose another model provider." when a
// word of the model's provider part (before the first ":" or "/") is
// "copilot" in any case; none otherwise.
std::optional<zav_core::Error> check_model_provider(std::string_view model);

}  // namespace zavd::live
