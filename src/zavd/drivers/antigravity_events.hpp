#pragma once
// The antigravity (`agy`) driver's pure half: the arguments of one turn's
// run and the reading of the JSON events `agy` writes on its standard output
// during it. No I/O, so both are tested and fuzzed on their own; the runner
// that spawns `agy` is antigravity.hpp.
//
// An `AgyTurnParser` is made new for every turn and belongs to its runner.

#include "protocol/json_value.hpp"
#include "zavd/drivers/driver.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zavd::drivers::antigravity {

// Clip lengths, in characters.
inline constexpr size_t k_max_tool_text = 4000;
inline constexpr size_t k_max_failure_text = 500;

struct AgyTurnParser {
  std::vector<int64_t> seen;  // tool steps whose call was reported
  std::map<int64_t, std::string> texts;
  std::map<int64_t, std::string> thoughts;
  bool init_seen = false;
};

// The arguments of one `agy` run: the prompt as one "--print={text}"
// argument, stream-json output, the conversation to continue, the model and
// effort when set, and the permissions of the agent's autonomy (3: skip
// every prompt; 1 and 2: accept edits; 0: agy's own defaults).
std::vector<std::string> turn_args(const DriverOptions& options,
                                   const std::optional<std::string>& conversation,
                                   const std::string& prompt);

// The events of one output line: the conversation on "init", the end of the
// turn on "result" (a failed one as "agy: {}" item, turn error and a cut-short
// end), and tool calls, results, streamed texts, usage and step failures on
// "step_update". Anything else, and members of the wrong types, give nothing.
std::vector<DriverEvent> parse_line(AgyTurnParser& parser, const zav_protocol::json::Value& line);

// A "system" transcript item stamped now.
DriverEvent system_item(std::string text);

}  // namespace zavd::drivers::antigravity
