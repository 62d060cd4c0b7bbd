#pragma once
// Whether a process still runs, and stopping a listening process together
// with the watchers that would start it again. Everything here runs `ps`,
// signals or sleeps: callers run it on the blocking pool.

#include "zavd/servers/process_table.hpp"

#include <cstdint>

namespace zavd::servers {

// Whether `pid` names a running process. Only "no such process" from signal
// 0 means gone: a process we may not signal (EPERM) still exists, and
// calling it gone would tell the owner a running program stopped. Otherwise
// `ps -o stat= -p pid` decides: no line, or a zombie, is gone; a `ps` that
// cannot run counts as alive. Ids of 0 and above INT_MAX are never alive, so
// they never reach `kill` (where they would name a process group). Blocking.
bool is_alive(uint32_t pid, const Tools& tools = system_tools());

}  // namespace zavd::servers
