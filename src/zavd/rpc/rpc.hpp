#pragma once
// The RPC dispatcher: the one entry point for every client request after
// `hello`. It matches the method name against the 60 methods of the client
// API and runs that method's row, which reads the params into the method's
// record, runs the work and turns the outcome into a result value or a
// JSON-RPC error. It knows nothing of connections: the connection loops wrap
// its answer into the response envelope, and the coordinator endpoint calls
// it in-process.
//
// It keeps no state between calls; every call is a task of its own and may
// run concurrently with others. Store work goes through
// `AppState::with_store`, so nothing here blocks an I/O thread. The rows
// live one file per method family beside this one (families.hpp).

#include "protocol/json_value.hpp"
#include "protocol/rpc.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <variant>

namespace zavd::state {
class AppState;
}

namespace zavd::rpc {

// A result already written as compact JSON text, for answers too large to be
// worth building as a value first (a page of threads).
struct ResultText {
  std::string text;
  friend bool operator==(const ResultText&, const ResultText&) = default;
};

// A method's answer: its result value or text, or the error to send.
using Reply = std::variant<zav_protocol::json::Value, zav_protocol::rpc::RpcError, ResultText>;

// Runs one request. `params` is null when the request had none. An unknown
// method is -32601 "unknown method {method}", matched whole and
// case-sensitively before the params are looked at.
boost::asio::awaitable<Reply> dispatch(std::shared_ptr<state::AppState> state, std::string method,
                                       zav_protocol::json::Value params);

}  // namespace zavd::rpc
