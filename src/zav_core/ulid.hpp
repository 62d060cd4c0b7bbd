#pragma once
// ULIDs: the identifiers of threads, sessions and messages. A ULID is 26
// characters of Crockford base32 (upper case, no I, L, O or U): ten for the
// creation time in milliseconds since the Unix epoch, sixteen for 80 random
// bits. Sorting ULIDs as strings sorts them by creation time to the
// millisecond; within one millisecond the order is arbitrary, but two ULIDs
// are still distinct with overwhelming probability.
//
// All functions are safe to call from any thread.

#include "zav_core/clock.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zav_core {

// A fresh ULID for the time `clock` reads now (a clock set before 1970 reads
// as time 0).
std::string new_ulid(const Clock& clock);

// The ULID for time `ms` and the given random part. `ms` is clamped to the
// 48 bits a ULID can hold (negative becomes 0). `ten_random_bytes` must be
// exactly ten bytes; any other size is a programming error and aborts.
std::string ulid_at(std::int64_t ms, std::string_view ten_random_bytes);

// The time part of `ulid` in milliseconds, or nothing when `ulid` is not 26
// characters of the alphabet (lower case accepted) or its time overflows 48
// bits.
std::optional<std::int64_t> ulid_time_ms(std::string_view ulid);

}  // namespace zav_core
