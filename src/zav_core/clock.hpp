#pragma once
// Wall-clock time as the daemon stores and sends it: signed 64-bit
// milliseconds since the Unix epoch. A clock set before 1970 reads as 0.

#include <chrono>
#include <cstdint>

namespace zav_core {

// Now, in milliseconds since the epoch. Never fails.
int64_t now_ms();

// `t` in milliseconds since the epoch, truncated; 0 for times before 1970.
int64_t unix_ms(std::chrono::system_clock::time_point t);

}  // namespace zav_core
