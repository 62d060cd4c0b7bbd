/*
 * Turns each message hermes writes into session events and at most one reply, changing
 * `HermesState` on the way. `handle_message` sorts by shape: requests are answered at once,
 * notifications feed the text buffers and token count, and responses are matched by id against
 * what the state says is out. Chunks gather in `assistant` and `thinking` until a tool call or the
 * turn's end makes transcript items of them. A turn ending past the token limit sends the
 * compaction prompt instead of its `TurnEnded`; `capture` then collects hermes's answer until
 * `compaction_result` ends the turn.
 */
#include "zavd/drivers/hermes_messages.hpp"

#include "protocol/value_read.hpp"
#include "zav_core/clock.hpp"
#include "zav_core/utf8.hpp"
#include "zav_import/util.hpp"
#include "zavd/commands/reported.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

namespace zavd::drivers::hermes {

namespace json = zav_protocol::json;
namespace types = zav_protocol::types;
using zav_protocol::json::has_member;
using zav_protocol::json::member;
using zav_protocol::json::text_or;
using zav_protocol::live::TranscriptItem;

namespace {

// Compared word for word with a turn's whole trimmed answer in `turn_result`. If hermes words one
// of these differently, the turn passes as a normal answer rather than a failure.
constexpr std::array<std::string_view, 2> k_canned_failures = {
    "Your request was not processed. Send it again if you still want me to carry it out.",
    "This turn did not complete. Some actions may already have run; verify their effects before "
    "resending.",
};

// The pointer is into `value`, so it holds only while that value lives unchanged; null for
// anything but a string.
const std::string* text_of(const json::Value& value) {
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

// A JSON integer that is not negative, however it was stored.
std::optional<uint64_t> unsigned_of(const json::Value& value) {
  // The unsigned form is read first because a number above the int64 range would come out wrong
  // through the signed read below. 7 gives 7 in either form; -1, 7.0 and "7" give none.
  if (value.is_number_unsigned()) {
    return value.get<uint64_t>();
  }
  if (value.is_number_integer() && value.get<int64_t>() >= 0) {
    return static_cast<uint64_t>(value.get<int64_t>());
  }
  return std::nullopt;
}

bool blank(std::string_view text) { return zav_core::utf8::trim(text).empty(); }

DriverEvent item_event(TranscriptItem::System body) {
  return event::Item{TranscriptItem{std::move(body), zav_core::now_ms()}};
}

template <typename Body>
DriverEvent item_now(Body body) {
  return event::Item{TranscriptItem{std::move(body), zav_core::now_ms()}};
}

// `id` goes back exactly as hermes sent it, text or number, since that is how JSON-RPC pairs a
// reply with its request.
json::Value reply_result(const json::Value& id, json::Value result) {
  return json::Value{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// What a tool's "content" shows: each element's own "content" when it has
// one, else the element, as text; the empty ones left out.
std::string tool_output(const json::Value& content) {
  if (!content.is_array()) {
    return {};
  }
  std::string out;
  for (const auto& element : content) {
    const json::Value& inner = has_member(element, "content") ? element["content"] : element;
    const std::string text = block_text(inner);
    if (text.empty()) {
      continue;
    }
    // The newline goes between texts, not after them: "a", "" and "b" give "a\nb".
    if (!out.empty()) {
      out += '\n';
    }
    out += text;
  }
  return out;
}

// Closes the running texts into transcript items, thinking before the answer. Blank texts give no
// item, but both buffers are emptied regardless, so the next chunk starts a new text.
void flush_texts(HermesState& state, std::vector<DriverEvent>& events) {
  if (!blank(state.thinking)) {
    events.push_back(item_now(TranscriptItem::Thinking{state.thinking}));
  }
  if (!blank(state.assistant)) {
    events.push_back(item_now(TranscriptItem::Assistant{state.assistant, std::nullopt}));
  }
  state.thinking.clear();
  state.assistant.clear();
}

// Answers from the options hermes offers, by their "kind". The caller has checked that the message
// has an "id", which the reply reads without looking again.
void permission_request(HermesState& state, const json::Value& message, Handled& out) {
  const json::Value& params = member(message, "params");
  const std::string title = text_or(member(member(params, "toolCall"), "title"), "a tool call");
  // Autonomy 2 and up allows this one call; 0 and 1 reject it. A lasting "always" option is not
  // picked either way.
  const bool allow = state.autonomy >= 2;
  out.events.push_back(
      system_event(fmt::format("Hermes asked to run {}: {}", title,
                               allow ? "allowed once (agent autonomy ≥ 2)"
                                     : "denied (agent autonomy < 2; approvals arrive in P2)")));
  const std::string_view wanted = allow ? "allow_once" : "reject_once";
  // Stands when no option of the wanted kind is offered, or when that option has no text
  // "optionId"; hermes gets an answer in these cases too.
  json::Value outcome{{"outcome", "cancelled"}};
  const json::Value& options = member(params, "options");
  if (options.is_array()) {
    for (const auto& option : options) {
      const std::string* kind = text_of(member(option, "kind"));
      if (kind == nullptr || *kind != wanted) {
        continue;
      }
      if (const std::string* id = text_of(member(option, "optionId"))) {
        outcome = json::Value{{"outcome", "selected"}, {"optionId", *id}};
      }
      // The first option of the wanted kind decides, even if its id was unusable.
      break;
    }
  }
  // The two levels of "outcome" are the protocol's: a selection reads {"outcome": {"outcome":
  // "selected", "optionId": "x"}}.
  out.reply = reply_result(message["id"], json::Value{{"outcome", std::move(outcome)}});
}

void session_update(HermesState& state, const json::Value& update, Handled& out) {
  const std::string* kind = text_of(member(update, "sessionUpdate"));
  if (kind == nullptr) {
    return;
  }
  auto& events = out.events;
  if (*kind == "agent_message_chunk") {
    const std::string text = block_text(member(update, "content"));
    // While a compaction runs, the answer belongs to "/compress". It is kept aside for the notice
    // and never reaches the transcript as the agent's words.
    if (state.capture) {
      state.capture->append(text);
      return;
    }
    state.assistant.append(text);
    // A partial carries the whole text so far, not the new piece: chunks "Hel" and "lo" send
    // "Hel", then "Hello".
    events.push_back(event::Partial{types::PartialKind::assistant, state.assistant});
  } else if (*kind == "agent_thought_chunk") {
    if (state.capture) {
      return;
    }
    state.thinking.append(block_text(member(update, "content")));
    events.push_back(event::Partial{types::PartialKind::thinking, state.thinking});
  } else if (*kind == "tool_call") {
    // What was said before the call must become items first, or the transcript would show the call
    // ahead of the text that led to it.
    flush_texts(state, events);
    TranscriptItem::ToolCall call;
    if (const std::string* title = text_of(member(update, "title"))) {
      call.name = *title;
    } else if (const std::string* tool_kind = text_of(member(update, "kind"))) {
      call.name = *tool_kind;
    } else {
      call.name = "tool";
    }
    const json::Value& input = member(update, "rawInput");
    if (!input.is_null()) {
      call.input = zav_import::util::display_json(input);
    }
    if (const std::string* id = text_of(member(update, "toolCallId"))) {
      call.call_id = *id;
    }
    events.push_back(item_now(std::move(call)));
  } else if (*kind == "tool_call_update") {
    // Progress updates give nothing; the result item waits for one of the two final states.
    const std::string* status = text_of(member(update, "status"));
    if (status == nullptr || (*status != "completed" && *status != "failed")) {
      return;
    }
    std::string output = tool_output(member(update, "content"));
    const json::Value& raw = member(update, "rawOutput");
    // The raw output stands in only when the content shows no text, so the same output is not
    // shown twice.
    if (output.empty() && !raw.is_null()) {
      output = zav_import::util::display_json(raw);
    }
    TranscriptItem::ToolResult result;
    if (const std::string* id = text_of(member(update, "toolCallId"))) {
      result.call_id = *id;
    }
    result.output = zav_import::util::truncate(output, k_max_tool_output);
    result.is_error = *status == "failed";
    events.push_back(item_now(std::move(result)));
  } else if (*kind == "usage_update") {
    // Assigned before the check, so an unreadable "used" also clears the last count. With no count
    // `turn_result` does not compact. Updates during a compaction land here too, which is how
    // `compaction_result` learns the new size.
    state.used = unsigned_of(member(update, "used"));
    if (state.used) {
      events.push_back(event::Context{zav_protocol::live::ContextUsage{
          *state.used, unsigned_of(member(update, "size")), std::nullopt}});
    }
  } else if (*kind == "available_commands_update") {
    events.push_back(
        event::Commands{fmt::format("hermes:{}", state.profile),
                        commands::from_json_array(member(update, "availableCommands"))});
  }
}

// The error's "message" when it is a text, else `fallback`.
std::string error_text(const json::Value& message, std::string_view fallback) {
  return text_or(member(member(message, "error"), "message"), fallback);
}

// Needs `pending_model` set, which `handle_message` checks. A failed switch is reported even when
// it was to be quiet; `announce` governs success alone.
void model_result(HermesState& state, const json::Value& message, Handled& out) {
  const PendingModel pending = std::move(*state.pending_model);
  // Moving out of an optional leaves it engaged, so it has to be reset or the switch would still
  // count as out.
  state.pending_model.reset();
  if (has_member(message, "error")) {
    out.events.push_back(system_event(fmt::format("Hermes didn't switch to {}: {}", pending.model,
                                                  error_text(message, "unknown error"))));
  } else if (pending.announce) {
    out.events.push_back(system_event(fmt::format("Model: {}", pending.model)));
  }
}

// Ends the opening, whether by load or new. Taking `pending_open` also lets session updates
// through again, whatever the outcome.
void open_result(HermesState& state, const json::Value& message, Handled& out) {
  const std::optional<std::string> asked = std::exchange(state.pending_open, std::nullopt);
  std::optional<std::string> opened;
  if (!has_member(message, "error")) {
    const json::Value& result = member(message, "result");
    const std::string* id = text_of(member(result, "sessionId"));
    if (id != nullptr) {
      // An id in the result wins. A load's result need not carry one, so the id that was asked for
      // is used, unless the result is null, which counts as a session not found.
      opened = *id;
    } else if (asked && !result.is_null()) {
      opened = *asked;
    }
  }
  if (!opened) {
    out.events.push_back(system_event(fmt::format("Hermes could not open the session: {}",
                                                  error_text(message, "session not found"))));
    return;
  }
  state.session_id = *opened;
  out.events.push_back(event::SessionId{fmt::format("hermes:{}:{}", state.profile, *opened)});
}

// Ends the turn in a fixed order: find a failure, flush the texts, report, then compact or send
// `TurnEnded`. A stored failure goes before the response's own error, and that before a cancel.
void turn_result(HermesState& state, const json::Value& message, Handled& out) {
  auto& events = out.events;
  state.in_turn = false;
  std::optional<std::string> failure = std::exchange(state.failure, std::nullopt);
  if (!failure) {
    const std::string_view trimmed = zav_core::utf8::trim(state.assistant);
    for (const auto canned : k_canned_failures) {
      if (trimmed == canned) {
        failure = fmt::format("Hermes request failed. {}", state.assistant);
        // The text now lives in the failure message; left here, the flush below would show it a
        // second time as an answer.
        state.assistant.clear();
        break;
      }
    }
  }
  flush_texts(state, events);
  bool cut_short = false;
  if (failure) {
    events.push_back(system_event(*failure));
    events.push_back(event::TurnError{*failure});
    cut_short = true;
  } else if (has_member(message, "error")) {
    const std::string text = fmt::format("Hermes: {}", error_text(message, "prompt failed"));
    events.push_back(system_event(text));
    events.push_back(event::TurnError{text});
    cut_short = true;
  } else if (const std::string* reason = text_of(member(member(message, "result"), "stopReason"));
             reason != nullptr && *reason == "cancelled") {
    cut_short = true;
  }
  // A failed or cancelled turn is not followed by a compaction, nor is one whose size is unknown.
  if (state.session_id && !cut_short && state.used) {
    const std::optional<uint64_t> limit =
        state.compact_limit ? state.compact_limit() : std::nullopt;
    // Strictly past the limit: with a limit of 100000, 100000 used ends the turn and 100001
    // compacts.
    if (limit && *state.used > *limit) {
      // An empty but present `capture` is the mark that a compaction runs. Setting it here sends
      // the following chunks there and lets the answer to `k_compact_id` through.
      state.capture = std::string();
      state.limit = *limit;
      state.tokens_before = *state.used;
      events.push_back(
          system_event(fmt::format("Context is at {} tokens, past the {} limit. Compacting…",
                                   format_tokens(*state.used), format_tokens(*limit))));
      const json::Value prompt =
          json::Value::array({json::Value{{"type", "text"}, {"text", "/compress"}}});
      out.reply = rpc_message(k_compact_id, "session/prompt",
                              json::Value{{"sessionId", *state.session_id}, {"prompt", prompt}});
      // No `TurnEnded` yet: the turn stays open for its listeners until `compaction_result` sends
      // it.
      return;
    }
  }
  events.push_back(event::TurnEnded{cut_short});
}

// The first line of `text` that is not blank, trimmed.
std::optional<std::string> first_line(std::string_view text) {
  // "\n  \n Done \nmore" gives "Done"; a text of blank lines gives none.
  while (true) {
    const size_t end = text.find('\n');
    const std::string_view line = zav_core::utf8::trim(text.substr(0, end));
    if (!line.empty()) {
      return std::string(line);
    }
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    text.remove_prefix(end + 1);
  }
}

// Picks the best notice it has: the error, then the measured drop, then hermes's first line, then
// the old size alone. The turn ends as not cut short in all four cases, even when compacting
// failed.
void compaction_result(HermesState& state, const json::Value& message, Handled& out) {
  const std::string captured = std::move(*state.capture);
  // Reset, not just moved from, so later chunks go to the transcript again.
  state.capture.reset();
  std::string notice;
  if (has_member(message, "error")) {
    notice = fmt::format("Couldn't compact: {}", error_text(message, "Hermes refused"));
  } else if (state.used && *state.used < state.tokens_before) {
    notice = fmt::format("Compacted: {} → about {} tokens (limit {}).",
                         format_tokens(state.tokens_before), format_tokens(*state.used),
                         format_tokens(state.limit));
  } else if (const auto line = first_line(captured)) {
    notice = fmt::format("Hermes: {}", zav_import::util::truncate(*line, 300));
  } else {
    notice = fmt::format("Compacted from {} tokens (limit {}).", format_tokens(state.tokens_before),
                         format_tokens(state.limit));
  }
  out.events.push_back(system_event(std::move(notice)));
  out.events.push_back(event::TurnEnded{false});
}

}  // namespace

DriverEvent system_event(std::string text) {
  return item_event(TranscriptItem::System{std::move(text)});
}

std::optional<uint64_t> response_id(const json::Value& message) {
  if (!message.is_object() || message.contains("method")) {
    return std::nullopt;
  }
  return unsigned_of(member(message, "id"));
}

// Without an id this is a notification, to which JSON-RPC allows no answer.
json::Value rpc_message(std::optional<uint64_t> id, std::string_view method, json::Value params) {
  json::Value message{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  if (id) {
    message["id"] = *id;
  }
  return message;
}

std::optional<json::Value> set_model(HermesState& state, std::string model, bool announce) {
  if (!state.session_id) {
    return std::nullopt;
  }
  // Counts up before use, so the first id is 11 and cannot meet the fixed ids 1 to 3.
  const uint64_t id = ++state.counter;
  json::Value request = rpc_message(
      id, "session/set_model", json::Value{{"sessionId", *state.session_id}, {"modelId", model}});
  // `model` was copied into the request above and may be moved only now.
  state.pending_model = PendingModel{std::move(model), id, announce};
  return request;
}

Handled handle_message(HermesState& state, const json::Value& message) {
  Handled out;
  if (!message.is_object()) {
    return out;
  }
  const std::string* method = text_of(member(message, "method"));
  // A method with an id is a request, and hermes waits for its answer.
  if (method != nullptr && message.contains("id")) {
    if (*method == "session/request_permission") {
      permission_request(state, message, out);
    } else {
      // -32601 is JSON-RPC's "method not found"; it lets hermes go on instead of waiting for
      // something the daemon lacks.
      out.reply = json::Value{
          {"jsonrpc", "2.0"},
          {"id", message["id"]},
          {"error",
           {{"code", -32601}, {"message", fmt::format("ZAV does not provide {}", *method)}}}};
    }
    return out;
  }
  if (message.contains("method")) {
    // Loading a session replays its old conversation as updates. They are dropped until the load
    // is answered, or the history would be shown again as new.
    if (method != nullptr && *method == "session/update" && !state.pending_open) {
      session_update(state, member(member(message, "params"), "update"), out);
    }
    return out;
  }
  const std::optional<uint64_t> id = response_id(message);
  if (!id) {
    return out;
  }
  // Each branch also asks whether its request is still out, so a repeated answer to a switch, turn
  // or compaction does nothing. The handlers rely on this when they read `pending_model` and
  // `capture`.
  if (state.pending_model && *id == state.pending_model->id) {
    model_result(state, message, out);
  } else if (*id == k_open_id) {
    open_result(state, message, out);
  } else if (state.in_turn && *id == state.prompt_id) {
    turn_result(state, message, out);
  } else if (state.capture && *id == k_compact_id) {
    compaction_result(state, message, out);
  }
  return out;
}

}  // namespace zavd::drivers::hermes
