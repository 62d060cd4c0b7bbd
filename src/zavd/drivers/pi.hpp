#pragma once
// The pi driver. pi runs as `pi --mode rpc`: the driver writes one JSON
// request per line to its standard input and reads one JSON object per line
// (responses and events) from its standard output. One child serves the
// whole session; its runner task owns the child, the `PiState` and both
// queue ends, and nothing else touches them. What the runner makes of pi's
// objects is `handle_event` (pi_events.hpp).
//
// The functions below other than `start` and `run` are pure and callable
// from any thread.

#include "protocol/json_value.hpp"
#include "zav_core/clock.hpp"
#include "zav_core/result.hpp"
#include "zavd/drivers/child.hpp"
#include "zavd/drivers/driver.hpp"
#include "zavd/drivers/pi_events.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zavd::drivers::pi {

// pi's arguments after the program name: "--mode rpc"; "--session" and the
// session file (else its id) on resume, else the model, a known thinking
// level and non-blank instructions; the coordinator's tool flags last.
std::vector<std::string> arguments(const DriverOptions& options);

// The child's extra environment: ZAV_MCP_TOKEN with the coordinator's tool
// key when there is an endpoint, else nothing.
std::vector<std::pair<std::string, std::string>> child_env(const std::optional<McpEndpoint>& mcp);

// The coordinator's `.pi/mcp.json` document for the endpoint at `url`. It
// names the variable ZAV_MCP_TOKEN; the key itself is never written.
zav_protocol::json::Value mcp_config(std::string_view url);

// Starts `pi --mode rpc` in `options.cwd` and its runner on
// `options.executor`. Fails with spawn_cli's error ("pi is not installed",
// "spawn pi: …"), or when the options carry no executor; no runner exists
// then. Never waits for pi to answer.
zav_core::Result<DriverHandle> start(DriverOptions options);

// The runner: writes the opening `get_state`, then serves commands and pi's
// output until the output ends, and sends `Exited` last.
boost::asio::awaitable<void> run(CliChild child, CommandReceiver commands, EventSender events,
                                 PiState state);

// What an in-chat command gives: notices to send first, then the request to
// write, if any.
struct CommandOutcome {
  std::vector<DriverEvent> events;
  std::optional<zav_protocol::json::Value> request;
};

// The in-chat command `name` (no leading "/", matched case-sensitively) with
// its arguments, trimmed. A command pi cannot run in chat, and malformed
// "/model" arguments, give a notice and no request.
CommandOutcome run_slash_command(const zav_core::Clock& clock, std::string_view name,
                                 std::string_view args);

// A "set_model" request with id `id` for "provider/model" (the model may hold
// further "/"); none unless both sides of the first "/" are non-empty.
std::optional<zav_protocol::json::Value> set_model(std::string_view text, std::string_view id);

// The request that answers question `question_id`: the daemon's thinking
// and model pickers become "set_thinking_level" and "set_model" (nothing when
// cancelled or without a value); any other id is an extension's question,
// answered with "extension_ui_response". An absent `confirmed` is no
// confirmation, which differs from false.
std::optional<zav_protocol::json::Value> ui_response(std::string_view question_id,
                                                     const std::optional<std::string>& value,
                                                     std::optional<bool> confirmed, bool cancelled);

// {"type": "image", "data": data, "mimeType": mime}.
zav_protocol::json::Value image_block(std::string_view mime, std::string_view data);

// A turn request ("prompt" or "abort") with id "zav-{id}". `prompt` is absent
// for "abort"; its images that can be inlined are sent, the others left out.
// A non-empty `streaming` ("steer", "followUp") is the prompt's
// "streamingBehavior": what pi does with it while a run streams. Reads the
// image files.
zav_protocol::json::Value turn_request(uint64_t id, std::string_view type, const Prompt* prompt,
                                       std::string_view streaming = {});

}  // namespace zavd::drivers::pi
