#pragma once
// Whether a process still runs, and stopping a listening process together
// with the watchers that would start it again. Everything here reads the
// process table, runs `ps`, signals or sleeps: callers run it on the
// blocking pool.

#include "zavd/servers/process_table.hpp"

#include <cstdint>
#include <vector>

namespace zavd::servers {

// Whether `pid` names a running process. Only "no such process" from signal
// 0 means gone: a process we may not signal (EPERM) still exists, and
// calling it gone would tell the owner a running program stopped. Otherwise
// `tools.alive`, or where it cannot tell `ps -o stat= -p pid`, decides: no
// line, or a zombie, is gone; a `ps` that cannot run counts as alive. Ids of
// 0 and above INT_MAX are never alive, so they never reach `kill` (where
// they would name a process group). Blocking.
bool is_alive(uint32_t pid, const Tools& tools = system_tools());

// The watchers and wrappers above `pid` that would start it again (npm,
// nodemon, cargo watch, a runtime with --watch …), nearest first. At most
// its four nearest ancestors are looked at; an `sh -c` between them is
// passed over, any other program ends the walk.
std::vector<uint32_t> watcher_parents(uint32_t pid, const ProcessTable& table);

// How hard to stop: SIGTERM, or SIGKILL for a process that ignored it.
enum class Force { no, yes };

// Signals `pid`'s watchers (nearest first) and then `pid`, and waits up to
// 3 s, testing every 100 ms, for it to be gone. True when it is. Watchers
// that are protected (the daemon, what started it, ids below 2) are never
// signalled, and neither are ids of 0, 1 or above INT_MAX. Blocking.
bool stop_process(uint32_t pid, Force force, const Tools& tools = system_tools());

}  // namespace zavd::servers
