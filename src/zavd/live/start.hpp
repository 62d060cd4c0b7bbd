#pragma once
// Starting a new conversation with an agent profile (`threads.start`). A
// thread enters the database only through an import, so the new session
// runs under a pending key ("pending:" and a ULID) while the harness works
// on the first message; the daemon waits for the harness to report its
// session, imports the harness's source until the thread is stored, then
// moves the session to the thread's id and ties the thread to the agent and
// the model.
//
// Threading: one task per start; its waits are asynchronous, and the
// session's pump streams the first turn to clients meanwhile.

#include "protocol/params.hpp"
#include "protocol/records.hpp"
#include "protocol/types.hpp"
#include "zav_core/result.hpp"
#include "zavd/live/live_session.hpp"
#include "zavd/runtime/watch.hpp"
#include "zavd/state/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zavd::live {

// How long a start waits, for tests to shorten.
struct StartLimits {
  // for the harness to report its session
  std::chrono::steady_clock::duration open = std::chrono::seconds(90);
  // for the import to find the reported session
  std::chrono::steady_clock::duration import = std::chrono::seconds(90);
  // between two imports
  std::chrono::steady_clock::duration poll = std::chrono::milliseconds(750);
};

// Starts a thread for `params.agentId` and answers the stored thread once
// the import found it, with the agent and the model pick set. Refusals:
// not found "no agent {}", not supported for a harness without a chat driver, invalid
// for a refused model provider or prompt, the attach's busy and process failed;
// process failed when the harness stops before its session is known, when it never
// reports one, when it fails before the import finds its session (the
// driver's last notice, else its exit reason) or when the session never
// appears on disk; a failure for store and import failures. Every process failed of
// the waits shuts the driver down and forgets the pending session.
boost::asio::awaitable<zav_core::Result<zav_protocol::types::Thread>> start(
    std::shared_ptr<state::AppState> state, zav_protocol::params::ThreadStartParams params,
    StartLimits limits = {});

// The import source of a harness that can be started from chat; not supported
// "{} agents can't be started from chat yet" for gemini, cursor and shell.
zav_core::Result<zav_protocol::types::ImportSource> no_chat_driver_error(
    zav_protocol::types::Harness harness);

// True for hermes's "provider:model" form: a non-empty provider without "/"
// before the first ":", and something after it.
bool is_provider_model(std::string_view model);

enum class SessionOpen { opened, stopped, timed_out };

struct OpenOutcome {
  SessionOpen outcome;
  std::string key;  // the reported session key, when opened
};

// Waits up to `limit` for the session to report its harness session or for
// its driver to stop. A session key already reported counts as opened; no
// stop watch (no driver attached), a watch already reading true, and a
// closed watch count as stopped at once.
boost::asio::awaitable<OpenOutcome> wait_session_open(
    std::shared_ptr<LiveSession> session, std::optional<runtime::Watch<bool>::Receiver> stopped,
    std::chrono::steady_clock::duration limit);

}  // namespace zavd::live
