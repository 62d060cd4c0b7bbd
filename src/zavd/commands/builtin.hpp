#pragma once
// The slash commands the daemon knows each harness has without asking it
// (claude, codex and pi; the others have none), and pi's own answer to
// "get_commands". Pure functions; any thread.

#include "protocol/json_value.hpp"
#include "protocol/results.hpp"
#include "protocol/types.hpp"

#include <vector>

namespace zavd::commands {

// The harness's built-in table in table order, each row with source
// "built-in" and run "native" when the daemon carries the command out in the
// chat itself, else "terminal". Empty for a harness without a table.
std::vector<zav_protocol::types::SlashCommand> builtin_list(zav_protocol::types::Harness harness);

// pi's commands from the "data" of its get_commands reply: each object of
// "commands" with a text "name", in order; source its "source" text, else
// "extension"; run "terminal" for extension commands, which need pi's own
// interface, else "chat". Anything else gives an empty list.
std::vector<zav_protocol::types::SlashCommand> from_get_commands(
    const zav_protocol::json::Value& data);

}  // namespace zavd::commands
