#pragma once
// One client connection, whatever carries it. The loop reads messages from a
// MessageTransport, refuses oversized and unreadable ones, holds everything
// but `hello` back until the client has authenticated, then runs each request
// as a task of its own. Replies and pushed notifications go through one
// bounded queue drained by a single writer, so at most one write is in flight
// per connection and the order on the wire is the order of queuing.
//
// Threading: the loop, its writer, its notification forwarder and its
// revocation watcher all run on the executor the loop was started on, which
// must be a strand (or a one-thread context): the transport is touched only
// from there. Request tasks share that executor; they only ever queue text.
// An exception ends the one connection it happens in.

#include "protocol/json_value.hpp"
#include "protocol/rpc.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zavd::state {
class AppState;
}

namespace zavd::server {

// The largest message a client may send; one byte more is refused.
inline constexpr size_t k_max_message_bytes = 32 * 1024 * 1024;
// Serialised messages a connection's outgoing queue holds before producers wait.
inline constexpr size_t k_outgoing_queue = 256;

// One incoming message, or the mark of one that was over the size limit (its
// bytes are not kept).
struct Incoming {
  std::string text;
  bool too_large = false;
};

// What the connection loop needs of a transport. All calls come from the
// connection's executor; `next` and `write` may each be in progress once at
// the same time.
class MessageTransport {
 public:
  virtual ~MessageTransport() = default;
  // The next message; none once the stream has ended or failed, and on every
  // later call.
  virtual boost::asio::awaitable<std::optional<Incoming>> next() = 0;
  // Sends one whole message; false when the transport can no longer write.
  virtual boost::asio::awaitable<bool> write(const std::string& text) = 0;
  // Called once the writer is done: no more messages will be sent.
  virtual void finish_writing() = 0;
  // Ends the connection now: a `next` or `write` in progress completes with
  // its end-of-stream answer. Safe to call more than once.
  virtual void close() = 0;
};

// Serves one client until its stream ends or its device is revoked; then the
// transport is closed. Queued replies are dropped; request tasks still running
// finish alone and their replies are discarded.
boost::asio::awaitable<void> run_connection(std::shared_ptr<state::AppState> state,
                                            std::shared_ptr<MessageTransport> transport);

// A successful handshake: the result to send and the device the client logged
// in as (none for the daemon token), with the token it presented.
struct HelloAccepted {
  zav_protocol::json::Value result;
  std::optional<std::string> device;
  std::string token;
};

// The `hello` handshake. The token is checked before the protocol version, so
// a wrong token with a wrong version reads "invalid token". A device's last
// use is recorded by a task started on `ex`; its failure does not matter here.
std::variant<HelloAccepted, zav_protocol::rpc::RpcError> hello(
    const std::shared_ptr<state::AppState>& state, const zav_protocol::json::Value& params,
    const boost::asio::any_io_executor& ex);

}  // namespace zavd::server
