/*
 * Converts system-clock times to epoch milliseconds through unix_ms, which now_ms and
 * SystemClock::wall_ms share, and takes monotonic time straight from the steady clock.
 */
#include "zav_core/clock.hpp"

namespace zav_core {

int64_t unix_ms(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) {
    return 0;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

int64_t now_ms() { return unix_ms(std::chrono::system_clock::now()); }

int64_t SystemClock::wall_ms() const { return now_ms(); }

std::chrono::steady_clock::time_point SystemClock::monotonic() const {
  return std::chrono::steady_clock::now();
}

std::shared_ptr<const Clock> system_clock() {
  // Built on the first call; the language makes this initialisation thread-safe, so simultaneous
  // first callers share one object.
  static const std::shared_ptr<const Clock> shared = std::make_shared<SystemClock>();
  return shared;
}

}  // namespace zav_core
