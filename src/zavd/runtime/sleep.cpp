#include "zavd/runtime/sleep.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <variant>

namespace zavd::runtime {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

net::awaitable<void> sleep_until(const zav_core::Clock& clock,
                                 std::chrono::steady_clock::time_point deadline) {
  if (clock.monotonic() >= deadline) {
    co_return;
  }
  // Held until the sleep ends, however it ends: a test that moves the clock
  // by hand waits for it before it moves the clock.
  const zav_core::Clock::Parked parked = clock.park(deadline);
  net::steady_timer timer(co_await net::this_coro::executor);
  while (true) {
    const auto now = clock.monotonic();
    if (now >= deadline) {
      co_return;
    }
    const auto left = deadline - now;
    const auto slice = clock.longest_sleep();
    // Compared before the conversion: milliseconds::max() overflows a
    // nanosecond duration.
    const bool capped = slice != std::chrono::milliseconds::max() &&
                        std::chrono::duration_cast<std::chrono::milliseconds>(left) >= slice;
    timer.expires_after(capped ? std::chrono::steady_clock::duration(slice) : left);
    boost::system::error_code ec;
    co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
    if (ec == net::error::operation_aborted) {
      co_return;
    }
  }
}

net::awaitable<void> sleep_for(const zav_core::Clock& clock,
                               std::chrono::steady_clock::duration span) {
  // Named: g++ 12 may destroy temporaries inside a co_await twice.
  const auto deadline = clock.monotonic() + span;
  co_await sleep_until(clock, deadline);
}

net::awaitable<bool> wait_until(Signal& signal, uint64_t seen, const zav_core::Clock& clock,
                                std::chrono::steady_clock::time_point deadline) {
  // Named first: g++ 12 may destroy temporaries inside a co_await twice.
  auto woken = signal.wait(seen);
  auto slept = sleep_until(clock, deadline);
  auto either = std::move(woken) || std::move(slept);
  const auto first = co_await std::move(either);
  co_return first.index() == 0;
}

}  // namespace zavd::runtime
