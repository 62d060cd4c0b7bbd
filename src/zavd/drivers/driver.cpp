/*
 * Hands a session's options to the driver of its harness, and holds two lookups that drivers
 * share. The options are moved into the one start function that matches, so its result or error
 * goes back to the caller as it is.
 */
#include "zavd/drivers/driver.hpp"

#include "zavd/drivers/antigravity.hpp"
#include "zavd/drivers/claude.hpp"
#include "zavd/drivers/codex.hpp"
#include "zavd/drivers/hermes.hpp"
#include "zavd/drivers/pi.hpp"
#include "zavd/state/state.hpp"

#include <fmt/format.h>

namespace zavd::drivers {

zav_core::Result<DriverHandle> start_driver(DriverOptions options) {
  if (options.harness == zav_protocol::types::Harness::pi) {
    return pi::start(std::move(options));
  }
  if (options.harness == zav_protocol::types::Harness::claude) {
    return claude::start(std::move(options));
  }
  if (options.harness == zav_protocol::types::Harness::codex) {
    return codex::start(std::move(options));
  }
  if (options.harness == zav_protocol::types::Harness::hermes) {
    return hermes::start(std::move(options));
  }
  if (options.harness == zav_protocol::types::Harness::antigravity) {
    return antigravity::start(std::move(options));
  }
  // gemini, cursor and the plain shell are only run in terminals.
  return zav_core::Error(
      fmt::format("{} has no structured driver yet", options.harness.wire_name()));
}

// A source whose state pointer is null counts as no source. An empty `agent_id` optional is passed
// on as it is, leaving the choice of limit to the limits object.
std::optional<uint64_t> compact_limit(const std::optional<CompactSource>& source) {
  if (!source || !source->state) {
    return std::nullopt;
  }
  return source->state->compact_limits().for_agent(source->agent_id);
}

// The pointer leads into `command` itself, so it holds only while that command lives and is not
// moved from or reassigned.
const Prompt* prompt_of(const DriverCommand& command) {
  if (const auto* prompt = std::get_if<command::Prompt>(&command)) {
    return &prompt->prompt;
  }
  if (const auto* steer = std::get_if<command::Steer>(&command)) {
    return &steer->prompt;
  }
  if (const auto* follow_up = std::get_if<command::FollowUp>(&command)) {
    return &follow_up->prompt;
  }
  return nullptr;
}

}  // namespace zavd::drivers
