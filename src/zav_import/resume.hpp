#pragma once
// The command that continues an imported thread in a terminal with the
// harness's own program: program, arguments, environment, working folder and
// a one-line text to paste into a shell. `threads.resumeCommand` sends it to
// clients, and resume terminals run it.
//
// Pure functions; any thread.

#include "protocol/records.hpp"
#include "protocol/spawn.hpp"
#include "protocol/types.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zav_import::resume {

using zav_protocol::types::Harness;
using zav_protocol::types::SpawnSpec;
using zav_protocol::types::Thread;

// The resume command of `thread`'s harness session, or none for a harness
// that has no such command (gemini, shell). Never fails.
std::optional<SpawnSpec> resume_command(const Thread& thread);

// The part of a resume command that is the harness's own: sets `spec`'s
// program, arguments and environment for `thread`'s session. `resume_command`
// adds the working folder and the shell line.
using HarnessCommand = void (*)(const Thread& thread, SpawnSpec& spec);

// One per harness that can resume a session:
// pi --session {session path, else id}
void pi_command(const Thread& thread, SpawnSpec& spec);
// hermes [-p {profile other than "default"}] --resume {id}
void hermes_command(const Thread& thread, SpawnSpec& spec);
// claude --resume {id}
void claude_command(const Thread& thread, SpawnSpec& spec);
// codex resume {id}, with CODEX_HOME set to the session's codex home if any
void codex_command(const Thread& thread, SpawnSpec& spec);
// cursor-agent --resume {id}
void cursor_command(const Thread& thread, SpawnSpec& spec);
// agy --conversation {id}
void antigravity_command(const Thread& thread, SpawnSpec& spec);

// The command part `resume_command` uses for `harness`; null for a harness
// without one.
HarnessCommand harness_command(Harness harness);

// `text` as one word a POSIX shell reads back unchanged: as it is when it is
// not empty and made only of ASCII letters, digits and "-_./=:@%+,"; else in
// single quotes, each "'" written as '\''.
std::string shell_quote(std::string_view text);

}  // namespace zav_import::resume
