#pragma once
// The prompt of a message the owner sends: its text with one line per
// attached file, and the images a driver may pass inline.

#include "zav_core/result.hpp"
#include "zavd/drivers/driver.hpp"
#include "zavd/state/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace zavd::live {

// Resolves `attachment_ids` in order against the data directory's
// attachments (on the blocking pool) and builds the prompt. Fails with invalid
// and the first id's error ("unknown attachment {}", "attachment {} is gone;
// attach the file again"), or "empty message" when nothing is left to send;
// a failed blocking task is a failure.
boost::asio::awaitable<zav_core::Result<drivers::Prompt>> build_prompt(
    std::shared_ptr<state::AppState> state, std::string text,
    std::vector<std::string> attachment_ids);

}  // namespace zavd::live
