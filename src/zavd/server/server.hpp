#pragma once
// Serving: the `serve` command from the single-instance check to the removal
// of its files, the Unix-socket listener and its line transport, and the
// start-up import. The connection loop itself is in connection.hpp.
//
// Everything runs on the runtime's io_context; each Unix client gets a strand
// of its own, so one slow or broken client never holds up another.

#include "zav_core/result.hpp"
#include "zavd/server/admission.hpp"
#include "zavd/server/connection.hpp"
#include "zavd/server/serve_options.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <memory>

namespace zavd::state {
class AppState;
}

namespace zavd::server {

// Runs the daemon until SIGINT or SIGTERM, then cleans up and completes with
// success. Fails with the error of the first start-up step that failed, or
// with the kind `already_running` when another daemon answers on the socket
// (text "another zavd is already running ({socket path})").
boost::asio::awaitable<zav_core::Status> serve(std::shared_ptr<state::AppState> state,
                                               ServeOptions options);

// Accepts Unix clients forever, each served by `run_connection` on a strand
// of its own. Accept failures are logged and retried after 200 ms; when the
// process is out of descriptors, the pending client is taken through the
// spare descriptor of `admission` and closed, and accepting goes on at once.
boost::asio::awaitable<void> unix_accept_loop(
    std::shared_ptr<state::AppState> state, boost::asio::local::stream_protocol::acceptor acceptor,
    std::shared_ptr<Admission> admission);

// Whether an accept failed for want of a descriptor (EMFILE, ENFILE).
bool out_of_descriptors(const boost::system::error_code& ec);

// Imports every source once at start-up and logs how it went.
boost::asio::awaitable<void> initial_import(std::shared_ptr<state::AppState> state);

}  // namespace zavd::server
