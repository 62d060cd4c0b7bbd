#pragma once
// The claude driver: one `claude -p` process per live session, spoken to in
// stream-json on both standard streams and kept for the driver's whole life,
// so every message of the session goes to the same process. The runner task
// owns the process, its `ClaudeState` (claude_protocol.hpp) and, for a
// coordinator session, the private file that holds the tool endpoint's
// configuration.
//
// That configuration carries the coordinator's tool key, which lets its
// holder steer the owner's agents, so it never goes on the command line
// (where any local user reads it with ps): it is written to a file of mode
// 0600 in the folder "mcp" (mode 0700) of the data directory, claude is given
// the file's path, and the runner removes the file when it ends.

#include "protocol/json_value.hpp"
#include "zav_core/result.hpp"
#include "zavd/attachments/attachments.hpp"
#include "zavd/drivers/driver.hpp"

#include <filesystem>

namespace zavd::drivers::claude {

// The folder of the data directory that holds the tool endpoint files.
inline constexpr std::string_view k_mcp_folder = "mcp";

// Removes the tool endpoint files that a daemon killed mid-session left in
// `data_dir`/mcp. Only for start-up, once this daemon holds the data
// directory alone: a running claude session's file would go too. A missing
// folder, or one reached through a link, is left alone; failures are logged,
// never returned. Runs blocking file calls.
void prune_mcp_files(const std::filesystem::path& data_dir);

// Starts claude for `options` (which must name an executor) and its runner.
// Fails with spawn_cli's error ("claude is not installed", "spawn claude: …")
// or, for a coordinator session, when the endpoint's file cannot be written;
// nothing is left behind then. A resumed session's SessionId is the first
// event, before claude has said anything.
zav_core::Result<DriverHandle> start(DriverOptions options);

// The user message line of a prompt: an image block for each image that can
// be read (others are left out without notice), then the text block, always
// last. Reads the images: blocks.
zav_protocol::json::Value user_line(const Prompt& prompt);

// An image content block with the image's data in base64.
zav_protocol::json::Value image_block(const attachments::ImageAttachment& image);

}  // namespace zavd::drivers::claude
