#pragma once
// One client connection, whatever carries it. The loop reads messages from a
// MessageTransport, refuses oversized and unreadable ones, holds everything
// but `hello` back until the client has authenticated, then runs each request
// as a task of its own. Replies and pushed notifications go through one
// bounded queue drained by a single writer, so at most one write is in flight
// per connection and the order on the wire is the order of queuing.
//
// What one client can make the daemon hold is bounded. Before `hello` it has
// `k_hello_timeout` and `k_max_hello_bytes` in all. After it, the loop reads
// no further request while `k_max_in_flight` of its requests run or its
// unread replies pass `k_reply_budget_bytes`; a client that takes nothing is
// closed by the transport's write time limit, which frees all it held.
//
// Threading: the loop, its writer, its notification forwarder and its
// revocation watcher all run on the executor the loop was started on, which
// must be a strand (or a one-thread context): the transport is touched only
// from there. Request tasks share that executor; they only ever queue text.
// An exception ends the one connection it happens in.

#include "protocol/json_value.hpp"
#include "protocol/rpc.hpp"
#include "zavd/server/admission.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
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
// Requests of one connection running at once. Generous, because a request may
// wait minutes (threads.start) while the same client's interrupt must not.
inline constexpr size_t k_max_in_flight = 64;
// Bytes of replies queued for a connection and not yet taken by its peer
// above which the loop reads no more requests. A page of threads is about
// 100 KiB, so this is many pages, yet bounds a client that never reads.
inline constexpr size_t k_reply_budget_bytes = 8 * 1024 * 1024;
// Bytes of notifications queued for a connection and not yet taken by its
// peer above which its forwarder waits (and, if the wait is long, skips what
// the broadcast no longer keeps). Counted apart from replies, so a flood of
// notifications never stops the client's requests being read; small, because
// a reply waits behind what is queued.
inline constexpr size_t k_notification_budget_bytes = 1024 * 1024;
// Time to say hello from the moment of connecting, and what may be sent
// before that (a hello is a few hundred bytes).
inline constexpr std::chrono::seconds k_hello_timeout{10};
inline constexpr size_t k_max_hello_bytes = 64 * 1024;

// Time allowed for a whole line (or WebSocket message) from its first bytes
// to its end, and for one message to be written; a peer that takes nothing
// for the write limit is closed. Between messages an authenticated client
// may stay silent as long as it likes.
inline constexpr std::chrono::seconds k_line_timeout{60};
inline constexpr std::chrono::seconds k_write_timeout{300};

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
  // The largest message `next` takes whole from now on (at first
  // `k_max_message_bytes`); a longer one comes as `too_large`, or ends the
  // stream where the transport cannot skip it.
  virtual void limit_message_bytes(size_t max) = 0;
  // Called once the writer is done: no more messages will be sent.
  virtual void finish_writing() = 0;
  // Ends the connection now: a `next` or `write` in progress completes with
  // its end-of-stream answer. Safe to call more than once.
  virtual void close() = 0;
};

// Serves one client until its stream ends, its device is revoked or it fails
// to say hello in time or in size; then the transport is closed. Queued
// replies are dropped; request tasks still running finish alone and their
// replies are discarded. `waiting` is the connection's place among those
// that have not said hello, given back by the hello (an empty one for the
// Unix socket).
boost::asio::awaitable<void> run_connection(std::shared_ptr<state::AppState> state,
                                            std::shared_ptr<MessageTransport> transport,
                                            Admission::Slot waiting = {});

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
