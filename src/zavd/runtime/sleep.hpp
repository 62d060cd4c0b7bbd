#pragma once
// Sleeping on the daemon's clock rather than the system's, so tests that move
// a clock by hand wake what sleeps on it. With the real clock a sleep is one
// timer; with a hand-moved clock the sleeper reads the clock again every
// `Clock::longest_sleep()`. A sleeper is parked on its clock (`Clock::park`)
// from the moment it takes its deadline until it wakes or is cancelled.
//
// The sleeps complete on the caller's executor and honour cancellation (as
// one side of an `||` of awaitables).

#include "zav_core/clock.hpp"
#include "zavd/runtime/signal.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

namespace zavd::runtime {

// Until `clock.monotonic()` reads `deadline` or later.
boost::asio::awaitable<void> sleep_until(const zav_core::Clock& clock,
                                         std::chrono::steady_clock::time_point deadline);
boost::asio::awaitable<void> sleep_for(const zav_core::Clock& clock,
                                       std::chrono::steady_clock::duration span);

// Until `signal`'s epoch moves past `seen` (true) or the deadline passes
// (false), whichever comes first.
boost::asio::awaitable<bool> wait_until(Signal& signal, uint64_t seen, const zav_core::Clock& clock,
                                        std::chrono::steady_clock::time_point deadline);

}  // namespace zavd::runtime
