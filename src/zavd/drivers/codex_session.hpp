#pragma once
// The protocol state of one codex runner and the pure functions that move it:
// what an app-server message, a live session's command and the answer to one
// of the driver's own requests each become. Every step gives a `CodexOutput`:
// messages for the app-server, to be sent first and in order, then events for
// the live session. Nothing here does I/O or waits, and nothing fails: a
// message that cannot be used gives an empty output.
//
// A `CodexSession` belongs to its runner task alone; nothing in it is locked.
// These functions build without Asio's coroutine machinery, so the message
// handler can be fuzzed with coverage.

#include "protocol/json_value.hpp"
#include "protocol/live.hpp"
#include "zav_core/clock.hpp"
#include "zavd/drivers/driver.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zavd::drivers::codex {

namespace json = zav_protocol::json;

// What each outgoing request was for, remembered under its id until codex
// answers it.
namespace pending {
struct Initialize {};
struct OpenThread {};
struct TurnStart {};
// A refused steer starts a turn with the same input, so it is kept.
struct Steer {
  json::Value input;
};
// from_prompt: the /goal came as a chat message, so the result ends the turn
// the live session began for it. keeps_working: codex goes on working.
struct GoalSet {
  bool from_prompt = false;
  bool keeps_working = false;
};
struct GoalGet {
  bool show = false;
  bool from_prompt = false;
};
struct GoalClear {
  bool from_prompt = false;
};
struct Compact {};
struct ModelList {};
struct NameSet {};
struct RateLimits {};
struct TurnsList {};
struct Interrupt {};
}  // namespace pending

using PendingRequest =
    std::variant<pending::Initialize, pending::OpenThread, pending::TurnStart, pending::Steer,
                 pending::GoalSet, pending::GoalGet, pending::GoalClear, pending::Compact,
                 pending::ModelList, pending::NameSet, pending::RateLimits, pending::TurnsList,
                 pending::Interrupt>;

// A question codex asked the owner, kept until answered or withdrawn.
namespace question {
struct Approval {
  json::Value request_id;                  // as codex sent it
  std::optional<json::Value> permissions;  // none: a command or file change
};
struct UserInput {
  json::Value request_id;
  std::string question_id;  // codex's own id of the question
};
// An MCP server's elicitation that codex marks as the approval of a tool
// call; answered in the elicitation's own form.
struct ToolCall {
  json::Value request_id;
};
}  // namespace question

using PendingQuestion = std::variant<question::Approval, question::UserInput, question::ToolCall>;

struct CodexOutput {
  std::vector<DriverEvent> events;
  std::vector<json::Value> messages;

  void append(CodexOutput other);
};

struct CodexSession {
  // Reads "now" for the items' time stamps and the rate-limit resets.
  std::shared_ptr<const zav_core::Clock> clock = zav_core::system_clock();

  std::optional<uint64_t> compact_limit;
  std::optional<zav_protocol::live::Goal> goal;
  bool goal_read = false;
  std::vector<DriverCommand> held;  // commands that came before the thread opened
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> last_turn_id;
  std::optional<std::string> model;
  std::optional<std::string> next_model;
  std::optional<std::string> next_effort;
  // Set after a step: the runner ends with this text.
  std::optional<std::string> exit;
  // {"method", "params"} of "thread/start" or "thread/resume".
  json::Value open_request = json::Value::object();
  std::map<uint64_t, PendingRequest> pending;
  uint64_t next_id = 0;  // the last request id used
  std::map<std::string, PendingQuestion> questions;
  std::map<std::string, json::Value> answers;  // by request key, while some are open
  bool shared = false;                         // on codex's shared app-server
  bool ready = false;                          // the thread is open
  uint8_t autonomy = 3;
  std::string output;                           // streamed command output, all commands
  std::map<std::string, std::string> partials;  // streamed texts by item id

  // The next request message, recorded under a fresh id (the first is 1).
  json::Value request(std::string_view method, json::Value params, PendingRequest kind);
  int64_t now_ms() const { return clock->wall_ms(); }
};

// Where the app-server is reached and how a thread is opened, from the
// session's options.
std::vector<std::string> app_server_args(std::optional<uint64_t> compact_limit);
json::Value open_request(const DriverOptions& options);
// The "initialize" request, the first message of every connection.
json::Value initialize(CodexSession& session);
// The initialize parameters, shared with the listing of running threads.
json::Value initialize_params();

// One app-server message. Never fails.
CodexOutput handle_message(CodexSession& session, const json::Value& message);
// One command of the live session other than Shutdown. Never fails.
CodexOutput handle_command(CodexSession& session, DriverCommand command);
// A server request: approvals and questions. Never fails.
CodexOutput handle_request(CodexSession& session, const json::Value& id, std::string_view method,
                           const json::Value& params);
// The answer to one of the driver's own requests.
CodexOutput handle_result(CodexSession& session, const PendingRequest& kind,
                          const json::Value& result);
CodexOutput handle_error(CodexSession& session, const PendingRequest& kind,
                         std::string_view message);

// A "turn/start" request carrying `input`, with the model and effort waiting
// for the next turn.
CodexOutput turn_start(CodexSession& session, json::Value input);
// The text item, then a "localImage" item per image path.
json::Value input_items(const Prompt& prompt);
CodexOutput run_slash_command(CodexSession& session, std::string_view name, std::string_view args);
CodexOutput goal_command(CodexSession& session, std::string_view args, bool from_prompt);

// The select question of an approval; no message when `message` is blank.
zav_protocol::live::Question approval_question(std::string id, std::string title,
                                               std::string_view message,
                                               std::vector<std::string> options);
// The reply to an approval with the chosen option: every option but "Deny"
// grants, "Allow for this session" for the session. With `permissions` the
// grant names what was asked for; without, it is a command's or a file
// change's decision.
json::Value approval_reply(const json::Value& id, const std::optional<json::Value>& permissions,
                           std::string_view option);
// The reply to an MCP elicitation: accepted unless the option is "Deny",
// never with content.
json::Value elicitation_reply(const json::Value& id, std::string_view option);
// The "label" texts of a codex question's options, in order.
std::vector<std::string> option_labels(const json::Value& options);

// A "system" transcript line.
DriverEvent system_item(std::string text, int64_t ts);
// The text to show of an error codex gave, which may hold a JSON error body;
// at most 500 characters.
std::string error_text(std::string_view text);
// The "toolCall" of a codex item that just started, when it is a tool.
std::optional<zav_protocol::live::TranscriptItem> started_item(const json::Value& item, int64_t ts);
// The transcript items of a finished codex item: none, one or two.
std::vector<zav_protocol::live::TranscriptItem> item_text(const json::Value& item, int64_t ts);
// Adds a delta to its item's streamed text and returns the whole text.
std::string append_partial(CodexSession& session, const json::Value& params);
// A JSON string as its text, any other value as compact JSON.
std::string value_text(const json::Value& value);
// "59s", "1m", "1h 0m", "1d 0h"; a negative count is 0.
std::string format_duration(int64_t seconds);
// The ids of a model listing's entries that are not hidden.
std::vector<std::string> visible_model_ids(const json::Value& data);
// Codex's goal record, when it has an objective and a known status.
std::optional<zav_protocol::live::Goal> parse_goal(const json::Value& value);
// Replaces the goal and gives the events of the change.
CodexOutput update_goal(CodexSession& session, std::optional<zav_protocol::live::Goal> goal);
std::string goal_usage(const zav_protocol::live::Goal& goal);
std::string goal_summary(const zav_protocol::live::Goal& goal);
std::string_view goal_status_word(zav_protocol::live::GoalStatus status);

}  // namespace zavd::drivers::codex
