#pragma once
// A deadline for one stream operation: the transport arms a timer before a
// read or write and disarms it after; if it expires first, the watchdog
// closes the transport, which ends the operation.

#include "zavd/runtime/use_nothrow.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace zavd::server {

// Closes `transport` once `timer` expires; a new expiry re-arms it. Ends when
// the transport has closed. `timer` belongs to the transport, which the
// shared pointer keeps alive.
template <typename Transport>
boost::asio::awaitable<void> watchdog(std::shared_ptr<Transport> transport,
                                      boost::asio::steady_timer& timer) {
  while (transport->is_open()) {
    if (timer.expiry() <= boost::asio::steady_timer::clock_type::now()) {
      transport->close();
      co_return;
    }
    auto [ec] = co_await timer.async_wait(runtime::use_nothrow);
    (void)ec;  // cancelled by a new expiry or by close; the loop looks again
  }
}

}  // namespace zavd::server
