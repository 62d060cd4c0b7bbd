#pragma once
// How full a thread's context window is, read from the harness's own session
// file when no live session reports it: the usage of the newest response
// record that fits the harness's line rule.
//
// pi, claude and codex append JSON lines, so the newest usage sits near the
// end. `tail_context` searches the last 4 MiB first and reads the whole file
// only when the tail holds no fitting line. Both searches walk the file
// backwards through a fixed buffer, from the last line to the first, and stop
// at the first line that fits; so memory stays bounded by the buffer and the
// longest line, whatever the file's size. Lines without the marker bytes are
// never parsed.
//
// Pure functions of the file; they block on it, so call them on the blocking
// pool.

#include "protocol/json_value.hpp"
#include "protocol/live.hpp"
#include "zav_core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace zav_import::util {

using zav_protocol::live::ContextUsage;

// The tail searched first: 4 MiB.
inline constexpr uint64_t k_context_tail = 4 * 1024 * 1024;

// The bytes a line must hold to be parsed at all, double quotes included.
inline constexpr std::string_view k_usage_marker = "\"usage\"";              // pi and claude
inline constexpr std::string_view k_token_count_marker = "\"token_count\"";  // codex

// Turns one parsed line into a usage, or none when the line does not fit.
using LineRule = std::function<std::optional<ContextUsage>(const zav_protocol::json::Value&)>;

// The usage of the last line of the file at `path` that holds `marker`
// (never empty), parses as JSON once trimmed of ASCII white space, and
// fits `rule`; none when no line does. Only file errors (open, size, read)
// are errors, returned without added context; a FIFO or device at `path` is
// refused rather than read.
zav_core::Result<std::optional<ContextUsage>> tail_context(const std::filesystem::path& path,
                                                           std::string_view marker,
                                                           const LineRule& rule);

// The line rules. A count is a non-negative JSON integer, anything else 0.

// pi: an assistant "message" with a "usage" object; used = input + cacheRead
// + cacheWrite + output, and a used of 0 does not fit; model
// "{provider}/{model}" or the model alone.
std::optional<ContextUsage> pi_line_usage(const zav_protocol::json::Value& line);

// codex: a "payload" of type "token_count" whose "info" holds
// "last_token_usage"; used = its input + output tokens; window from
// "info"."model_context_window".
std::optional<ContextUsage> codex_line_usage(const zav_protocol::json::Value& line);

// claude: an "assistant" line whose message has a "usage" object and a string
// model not starting with "<"; side-chain lines fit only when
// `accept_sidechain`. used = input + cache creation + cache read + output.
std::optional<ContextUsage> claude_line_usage(const zav_protocol::json::Value& line,
                                              bool accept_sidechain);

}  // namespace zav_import::util
