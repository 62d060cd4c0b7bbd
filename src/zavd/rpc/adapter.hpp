#pragma once
// The typed adapter between the method table and the handlers. A handler is
// a coroutine taking the shared state and the method's params record (or the
// state alone, for a method without params) and completing with a
// `Result<T>`; `method<handler>` makes it a table row: it reads the params,
// runs the handler and turns the outcome into the reply. So a handler holds
// its logic only.
//
// The outcome maps to the wire like this: a value becomes its JSON value; an
// error becomes the code of its kind (`code_of`), with the error's one-line
// text and its detail, if any, as data. This is the one place where the
// daemon's errors become JSON-RPC codes. Params that do not read are -32602
// with the reader's text, before the handler runs.
//
// Nothing here keeps state or knows of connections; the rows may run
// concurrently from any thread of the runtime.

#include "protocol/json_value.hpp"
#include "protocol/records.hpp"
#include "protocol/rpc.hpp"
#include "zav_core/error.hpp"
#include "zav_core/result.hpp"
#include "zavd/rpc/rpc.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zavd::state {
class AppState;
}

namespace zavd::rpc {

namespace net = boost::asio;
using State = std::shared_ptr<state::AppState>;

// A row's entry point. It gets the method's name too, so that the rows of
// methods not built yet can say which method they are.
using Handler = net::awaitable<Reply> (*)(State state, std::string_view method,
                                          zav_protocol::json::Value params);

struct Row {
  std::string_view method;
  Handler handler;
};

// -32602 with the params reader's text.
zav_protocol::rpc::RpcError invalid_params(const zav_core::Error& error);

// The JSON-RPC code of an error kind: not found -32004, invalid -32602, busy
// -32010, refused -32600, not supported -32011, process failed -32012; any
// other kind is the program's failure, -32603.
int32_t code_of(zav_core::ErrorKind kind);

// The JSON-RPC error for a handler's error: the code of its kind, its
// one-line text, and its detail (JSON text) as data when it has one.
zav_protocol::rpc::RpcError error_reply(const zav_core::Error& error);

// The reply for a handler's outcome. A value that cannot be made JSON (a
// number out of range) is -32603 with the writer's text.
template <typename T>
Reply reply_of(const zav_core::Result<T>& outcome) {
  if (!outcome.ok()) {
    return error_reply(outcome.error());
  }
  try {
    return zav_protocol::types::value_of(*outcome);
  } catch (const zav_protocol::json::Value::exception& e) {
    return zav_protocol::rpc::RpcError{zav_protocol::rpc::k_internal_error, e.what(), std::nullopt};
  }
}

// What absent (null) params mean to a method: an error from the record's
// reader, or the record with every field absent. Only `threads.list` and
// `import.run` take the second.
enum class Absent { refused, empty };

// The params record `P` read from `value` by the lenient reader.
template <typename P>
zav_core::Result<P> read_params(const zav_protocol::json::Value& value, Absent absent) {
  if (absent == Absent::empty && value.is_null()) {
    return P{};
  }
  return P::from_value(value);
}

namespace detail {

// The params record of a handler; void for one that takes none.
template <typename F>
struct HandlerParams;
template <typename T, typename P>
struct HandlerParams<net::awaitable<zav_core::Result<T>> (*)(State, P)> {
  using type = P;
};
template <typename T>
struct HandlerParams<net::awaitable<zav_core::Result<T>> (*)(State)> {
  using type = void;
};

}  // namespace detail

// The row for `handler`. A handler without a params record takes any params,
// null included, and never looks at them.
template <auto handler, Absent absent = Absent::refused>
net::awaitable<Reply> method(State state, std::string_view, zav_protocol::json::Value value) {
  using P = typename detail::HandlerParams<decltype(handler)>::type;
  if constexpr (std::is_void_v<P>) {
    auto outcome = co_await handler(std::move(state));
    co_return reply_of(outcome);
  } else {
    auto read = read_params<P>(value, absent);
    if (!read.ok()) {
      co_return invalid_params(read.error());
    }
    // Named: g++ 12 may destroy temporaries of a co_await expression twice.
    P params = std::move(read).value();
    auto outcome = co_await handler(std::move(state), std::move(params));
    co_return reply_of(outcome);
  }
}

}  // namespace zavd::rpc
