#pragma once
// The daemon's version and the one client protocol version it speaks.
//
// A leaf: it includes nothing of the daemon, so every module may include it.

#include <cstdint>

namespace zavd {

inline constexpr const char* DAEMON_VERSION = "0.1.0";
inline constexpr uint32_t PROTOCOL_VERSION = 1;

}  // namespace zavd
