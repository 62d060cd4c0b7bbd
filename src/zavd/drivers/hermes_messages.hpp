#pragma once
// The hermes driver's protocol state and its handler of what hermes writes.
// Hermes speaks the Agent Client Protocol: JSON-RPC 2.0, one message a line,
// with the daemon as the client. `handle_message` turns one message from
// hermes into the events for the live session and at most one message back
// (a reply to hermes's request, or the compaction prompt); it reads and
// changes the runner's `HermesState` and does no I/O, so it is tested and
// fuzzed on its own.
//
// A `HermesState` belongs to its one runner task.

#include "protocol/json_value.hpp"
#include "zavd/drivers/driver.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zavd::drivers::hermes {

// Fixed request ids; prompts and model switches count on from 11.
inline constexpr uint64_t k_initialize_id = 1;
inline constexpr uint64_t k_open_id = 2;
inline constexpr uint64_t k_compact_id = 3;
inline constexpr uint64_t k_first_counter = 10;
// A tool's output is cut to this many characters.
inline constexpr size_t k_max_tool_output = 4000;

struct PendingModel {
  std::string model;
  uint64_t id = 0;
  bool announce = false;
};

struct HermesState {
  std::string profile = "default";
  std::string cwd;
  std::optional<std::string> resume_id;
  uint8_t autonomy = 3;
  std::optional<std::string> start_model;
  bool model_applied = false;
  // The session's compaction threshold, asked at each turn's end so that a
  // changed setting counts from the next one; none: never compact.
  std::function<std::optional<uint64_t>()> compact_limit;

  std::optional<std::string> session_id;
  std::optional<std::string> pending_open;  // while a session/load is out
  bool images = false;
  uint64_t counter = k_first_counter;
  bool in_turn = false;
  uint64_t prompt_id = 0;
  int64_t turn_start = 0;
  std::string assistant;
  std::string thinking;
  std::optional<PendingModel> pending_model;
  std::optional<uint64_t> used;
  std::optional<std::string> capture;  // while a compaction runs
  uint64_t limit = 0;
  uint64_t tokens_before = 0;
  std::optional<std::string> failure;  // fetched from hermes's store at a turn's end

  std::deque<DriverCommand> held;
  bool stopping = false;
};

struct Handled {
  std::vector<DriverEvent> events;
  std::optional<zav_protocol::json::Value> reply;  // written before the events are sent
};

// The id of a response (an object with an integer "id" and no "method");
// none for anything else or a negative id, which answers nothing of ours.
std::optional<uint64_t> response_id(const zav_protocol::json::Value& message);

// Handles one message from hermes other than the initialize result. A
// message that fits nothing (an unknown kind, a response to nothing that is
// out, members of the wrong types) changes nothing and gives nothing.
Handled handle_message(HermesState& state, const zav_protocol::json::Value& message);

// A JSON-RPC request or notification (`id` none) to hermes.
zav_protocol::json::Value rpc_message(std::optional<uint64_t> id, std::string_view method,
                                      zav_protocol::json::Value params);

// The session/set_model request for `model`, remembering it as pending;
// none without a session.
std::optional<zav_protocol::json::Value> set_model(HermesState& state, std::string model,
                                                   bool announce);

// A "system" transcript item stamped now.
DriverEvent system_event(std::string text);

}  // namespace zavd::drivers::hermes
