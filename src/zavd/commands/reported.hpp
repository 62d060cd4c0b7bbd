#pragma once
// Slash-command lists as the harnesses report them, turned into our records:
// claude's system/init message and hermes's "availableCommands". Pure
// functions of a JSON value; any thread. Whatever the value holds, they
// return a list (empty when nothing in it reads as a command).

#include "protocol/json_value.hpp"
#include "protocol/results.hpp"

#include <vector>

namespace zavd::commands {

// claude's commands from its init message: one entry per text of
// "slash_commands" except internal ("__…") and MCP ("mcp__…") ones; run
// "terminal" for a name also in "terminal_slash_commands", else "chat";
// source "skill" for a name in "skills", else "plugin" for a name with a
// ":", else "command".
std::vector<zav_protocol::types::SlashCommand> from_claude_init(
    const zav_protocol::json::Value& init);

// hermes's commands: each object of the array with a text "name" (leading
// "/" removed), its non-empty "description", run "chat", source "hermes".
std::vector<zav_protocol::types::SlashCommand> from_json_array(
    const zav_protocol::json::Value& commands);

// `first`, then each entry of `second` whose name is not in the result yet.
std::vector<zav_protocol::types::SlashCommand> merge(
    std::vector<zav_protocol::types::SlashCommand> first,
    const std::vector<zav_protocol::types::SlashCommand>& second);

}  // namespace zavd::commands
