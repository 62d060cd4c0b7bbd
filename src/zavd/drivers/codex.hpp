#pragma once
// The codex driver: one runner task per codex thread. It reaches an
// app-server (codex's shared one through its control socket, or its own
// `codex app-server` child), initializes, opens the thread, and then turns
// the live session's commands into requests and the app-server's messages
// into events (codex_session.hpp) until Shutdown, the end of the
// app-server's side, or a failure to open.
//
// The runner owns its session state and its transport; only it touches
// them.

#include "zav_core/result.hpp"
#include "zavd/drivers/driver.hpp"

namespace zavd::drivers::codex {

// Starts the runner on `options.executor`. A session with its own codex home
// always gets its own child with CODEX_HOME set to that home; otherwise a
// control socket file means the shared app-server, whose child (should it
// not answer) the handle does not report. Fails only when the own child
// cannot be launched ("codex is not installed", "spawn codex: …").
zav_core::Result<DriverHandle> start(DriverOptions options);

}  // namespace zavd::drivers::codex
