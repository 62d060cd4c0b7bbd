#pragma once
// The command that continues an imported thread in a terminal with the
// harness's own program: program, arguments, environment, working folder and
// a one-line text to paste into a shell. `threads.resumeCommand` sends it to
// clients, and resume terminals run it.
//
// Pure functions; any thread.

#include "protocol/records.hpp"
#include "protocol/spawn.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zav_import::resume {

// The resume command of `thread`'s harness session, or none for a harness
// that has no such command (gemini, shell). Never fails.
std::optional<zav_protocol::types::SpawnSpec> resume_command(
    const zav_protocol::types::Thread& thread);

// `text` as one word a POSIX shell reads back unchanged: as it is when it is
// not empty and made only of ASCII letters, digits and "-_./=:@%+,"; else in
// single quotes, each "'" written as '\''.
std::string shell_quote(std::string_view text);

}  // namespace zav_import::resume
