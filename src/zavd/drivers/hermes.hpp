#pragma once
// The hermes driver: one `hermes [-p PROFILE] acp` child per live session,
// spoken to over the Agent Client Protocol on its standard streams. The
// runner opens or loads the session, holds the owner's commands until it is
// open, switches to the start model once, answers hermes's permission
// requests by the agent's autonomy (the owner is never asked), and compacts
// the conversation with "/compress" when a turn ends past the session's
// limit. What it does with each message is `handle_message`
// (hermes_messages.hpp).
//
// Write failures to hermes are ignored: the message is lost and the runner
// goes on; hermes's own exit ends the runner.

#include "zavd/drivers/driver.hpp"
#include "zavd/drivers/hermes_messages.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zavd::drivers::hermes {

// The profile of the session to continue, else the options' own; "default"
// when that is absent or empty.
std::string profile_of(const DriverOptions& options);

// ["acp"] for the default profile, else ["-p", profile, "acp"].
std::vector<std::string> arguments(const std::string& profile);

// Starts `hermes` and its runner. Fails with "hermes is not installed", or
// the spawn error, before anything runs; and without a context to run in.
zav_core::Result<DriverHandle> start(DriverOptions options);

// The message one held command gives, if any: prompts (all three kinds)
// start a turn, Interrupt cancels, SetModel switches with an announcement;
// slash commands and answers are dropped. Only once the session is open.
// `images` are the prompt's images already read, when hermes takes them.
std::optional<zav_protocol::json::Value> request(
    HermesState& state, const DriverCommand& command, std::vector<DriverEvent>& events,
    const std::vector<zav_protocol::json::Value>& images);

// The next held command that may be handled now, taken out of the list;
// none while everything must wait. A SetModel at the front waits for the turn
// or compaction in progress, and everything behind it waits too, except an
// Interrupt that only SetModels stand before: it goes at once, so a cancel
// reaches the turn it was meant for.
std::optional<DriverCommand> next_held(HermesState& state);

}  // namespace zavd::drivers::hermes
