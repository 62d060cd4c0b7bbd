#pragma once
// The completion token for operations whose failure is expected: a co_await
// with `use_nothrow` gives back a tuple of the error code and the results
// instead of throwing a `system_error`. The daemon meets such failures as
// part of normal work (a peer closed, end of stream, a timer cancelled by a
// new expiry or by close) and wants to branch on them, not unwind; anything
// the code does not expect still throws to the `co_spawn` handler.
//
//   auto [ec, n] = co_await socket.async_read_some(buffer, runtime::use_nothrow);

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zavd::runtime {

inline constexpr auto use_nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace zavd::runtime
