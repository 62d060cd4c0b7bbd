#pragma once
// The antigravity driver: `agy` runs once per turn, with the owner's message
// on its command line, standard input at end of file and its JSON events on
// standard output, in a process group of its own. Between turns no process
// runs; the runner keeps the conversation id for the next turn. A turn is
// stopped with SIGINT to the group, then SIGKILL 0.8 s later. The driver
// cannot ask the owner anything: the agent's autonomy sets agy's
// permissions on its command line.

#include "zavd/drivers/antigravity_events.hpp"
#include "zavd/drivers/driver.hpp"

#include <chrono>
#include <cstddef>

namespace zavd::drivers::antigravity {

// How long a stopped turn's group has between SIGINT and SIGKILL.
inline constexpr auto k_interrupt_grace = std::chrono::milliseconds(800);
// How long a finished turn's process has to exit before SIGKILL.
inline constexpr auto k_exit_grace = std::chrono::seconds(5);
// How long the standard-error text is waited for once the output ended.
inline constexpr auto k_stderr_wait = std::chrono::seconds(1);
// The standard-error bytes a turn keeps.
inline constexpr size_t k_stderr_keep = 4000;

// Looks `agy` up and starts the runner; no process starts until the first
// prompt. Fails with "agy (Antigravity CLI) is not installed", and without a
// context to run in.
zav_core::Result<DriverHandle> start(DriverOptions options);

// `text` with `line` and a line feed appended, cut to its last `keep` bytes
// at a character boundary.
void keep_stderr_line(std::string& text, std::string_view line, size_t keep = k_stderr_keep);

}  // namespace zavd::drivers::antigravity
