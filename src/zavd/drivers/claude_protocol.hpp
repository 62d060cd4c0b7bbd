#pragma once
// claude's stream-json protocol as the claude driver speaks it, without any
// I/O: the lines claude writes turned into driver events (and the control
// responses they call for), the owner's answers to claude's permission
// requests, and the in-chat "/add-dir" command. Everything here works on one
// `ClaudeState`, which belongs to the session's runner (claude.hpp); nothing
// is shared, so nothing is locked. Pure functions otherwise: whatever a line
// holds, they never fail and never throw.

#include "protocol/json_value.hpp"
#include "protocol/live.hpp"
#include "protocol/types.hpp"
#include "zav_core/clock.hpp"
#include "zavd/drivers/driver.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavd::drivers::claude {

// The text claude gets when it asks for anything but a tool's permission.
inline constexpr std::string_view k_refusal = "ZAV doesn't handle this request";
// What claude is told when the owner declines.
inline constexpr std::string_view k_declined = "The owner declined this in ZAV.";

struct ClaudeState {
  // The text streamed so far for each block of the message being written.
  PartialTexts partials;
  // The folders Claude may use in this chat: the granted ones, then each
  // "/add-dir" folder once.
  std::vector<std::string> dirs;
  // Control responses a line called for, written after that line.
  std::vector<zav_protocol::json::Value> outgoing;
  // The "request" object of each permission request waiting for the owner,
  // by question id ("claude:{request id}").
  std::map<std::string, zav_protocol::json::Value> pending;
  // The first init carrying a session id was handled; later ones are not.
  bool init_seen = false;
  uint8_t autonomy = 3;
  // Stamps the driver's notices; the system clock when none is given.
  std::shared_ptr<const zav_core::Clock> clock;
  // A message started a turn that no "result" has ended yet.
  bool in_turn = false;
  // Messages written while claude was answering: it takes them all up as one
  // answer after its next "result", so the turn goes on through that answer.
  size_t queued = 0;
  // The last message of the main conversation since the last "result":
  // claude writes it to its session file after it prints the "result".
  std::optional<SessionRecord> last_record;
  // The owner interrupted the running turn: its failed "result" is the stop
  // asked for, not an error. Cleared by every "result", so an interrupt sent
  // while idle never hides the next real failure.
  bool interrupting = false;
};

// The runner's view of its own commands: a message written while no turn
// runs starts one (true); one written during a turn is queued. An interrupt
// counts only while a turn runs.
bool message_written(ClaudeState& state);
void interrupt_sent(ClaudeState& state);

// The events a line of claude's output gives, in order. May append to
// `outgoing` and change the partials, the pending requests and `init_seen`.
// A line that is not an object, or of a type nobody handles, gives nothing.
std::vector<DriverEvent> handle_line(ClaudeState& state, const zav_protocol::json::Value& line);

// Turns claude's permission request `request` (the line's "request" object)
// into a question appended to `events`, or at autonomy 3 into an allow
// queued in `outgoing` with nothing shown.
void permission_question(ClaudeState& state, const std::string& request_id,
                         const zav_protocol::json::Value& request,
                         std::vector<DriverEvent>& events);

// A line for claude (when there is one) and the events to emit before it.
struct Reply {
  std::optional<zav_protocol::json::Value> line;
  std::vector<DriverEvent> events;
};

// The owner's answer to a pending permission question: "Allow", "Allow for
// this chat" (whose folders and rules also come back as a Grants event), or
// anything else as a denial; cancelled or valueless answers deny. An answer
// to a question that is no longer pending gives nothing.
Reply permission_answer(ClaudeState& state, const std::string& question_id,
                        const std::optional<std::string>& value, bool cancelled);

// Adds the folders and allow rules of one permission suggestion to `grants`.
void suggestion_grants(const zav_protocol::json::Value& suggestion,
                       zav_protocol::types::Grants& grants);

// {"type": "control_response", "response": {"subtype": "success",
// "request_id": …, "response": payload}}.
zav_protocol::json::Value control_response(std::string_view request_id,
                                           zav_protocol::json::Value payload);

// An in-chat slash command (its name without "/"): "add-dir" with a folder
// lets Claude use it through an "apply_flag_settings" request numbered
// `request`; any other command is only explained to the owner.
Reply add_dirs(ClaudeState& state, std::string_view name, std::string_view args, uint64_t request);

// A "system" transcript item with `text`, stamped with the state's clock.
zav_protocol::live::TranscriptItem system_item(const ClaudeState& state, std::string text);

}  // namespace zavd::drivers::claude
