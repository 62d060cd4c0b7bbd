/*
 * Builds the command line for a turn and translates each JSON output line into driver events.
 * `parse_line` chooses by the line's type and hands results to `result_line`, tool steps to
 * `tool_step` and answers to `response_step`, which append to one vector in the order the receiver
 * should see. The parser passed in carries the state between lines: which tool calls were reported
 * and the text gathered so far for each step index. Lines must therefore reach the same parser in
 * output order, as the streamed pieces are joined as they come.
 */
#include "zavd/drivers/antigravity_events.hpp"

#include "protocol/value_read.hpp"
#include "zav_core/clock.hpp"
#include "zav_core/utf8.hpp"
#include "zav_import/util.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

namespace zavd::drivers::antigravity {

namespace json = zav_protocol::json;
namespace types = zav_protocol::types;
using zav_protocol::json::member;
using zav_protocol::live::TranscriptItem;

namespace {

// The 3 named in the text must match the autonomy level at which `turn_args` adds
// "--dangerously-skip-permissions".
constexpr std::string_view k_denied_text =
    "Antigravity wanted to run something it needs permission for, and ZAV can't ask in headless "
    "mode, so it was refused. Set this agent's autonomy to 3 to allow shell commands.";

// The pointer leads into `value` and is good only while the parsed line lives. Null stands for any
// other type, so callers treat a wrong type like a missing member.
const std::string* text_of(const json::Value& value) {
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

// A JSON integer that is not negative, however it was stored; else 0.
uint64_t count_of(const json::Value& value) {
  // The unsigned form is read first because a value above the int64_t maximum would not survive
  // the signed read below.
  if (value.is_number_unsigned()) {
    return value.get<uint64_t>();
  }
  if (value.is_number_integer() && value.get<int64_t>() >= 0) {
    return static_cast<uint64_t>(value.get<int64_t>());
  }
  return 0;
}

// The test subtracts instead of adding, so it cannot overflow itself. In 8-bit terms, 250 and 10
// compare 250 > 245 and give 255 instead of 4.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// Gives -1 for an index that is missing, not an integer or above the int64_t maximum. A negative
// integer passes through unchanged.
int64_t step_index(const json::Value& value) {
  if (value.is_number_unsigned()) {
    const uint64_t index = value.get<uint64_t>();
    return index > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? -1
               : static_cast<int64_t>(index);
  }
  return value.is_number_integer() ? value.get<int64_t>() : -1;
}

template <typename Body>
DriverEvent item_now(Body body) {
  return event::Item{TranscriptItem{std::move(body), zav_core::now_ms()}};
}

// Cuts space at the end only, since space at the start can be part of the answer's layout.
std::string without_trailing_space(const std::string& text) {
  const std::string_view trimmed = zav_core::utf8::trim(text);
  // An empty view need not point into `text`, so the pointer subtraction below must not be reached
  // with one.
  if (trimmed.empty()) {
    return {};
  }
  // The pointer difference is the length of the leading space. For "  hi \n" it is 2, the trimmed
  // size is 2, and the first 4 bytes "  hi" are kept.
  return text.substr(0, static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// Reports a failure as a visible item and as a turn error with the same text. It does not end the
// turn, so a caller for which the turn is over must add `TurnEnded` itself.
void failure(std::vector<DriverEvent>& events, std::string_view message) {
  const std::string text =
      fmt::format("agy: {}", zav_import::util::truncate(message, k_max_failure_text));
  events.push_back(system_item(text));
  events.push_back(event::TurnError{text});
}

void result_line(const json::Value& line, std::vector<DriverEvent>& events) {
  const json::Value& result = member(line, "result");
  const std::string* status = text_of(member(result, "status"));
  // A missing status, or one that is not a string, counts as failure.
  const bool succeeded = status != nullptr && *status == "SUCCESS";
  if (!succeeded) {
    // The message is looked for in order: `error.message`, `error` as a plain string, the status
    // word, then a fixed text. A result with status "CANCELLED" and no error gives "agy:
    // CANCELLED".
    const json::Value& error = member(result, "error");
    const std::string* message = text_of(member(error, "message"));
    if (message == nullptr) {
      message = text_of(error);
    }
    if (message == nullptr) {
      message = status;
    }
    // A failed turn is a turn error like any other harness's, so a scheduled
    // run of an agy agent is recorded as failed.
    failure(events, message != nullptr ? std::string_view(*message) : "turn failed");
  }
  const json::Value& denied = member(result, "denied_actions");
  // Checked whatever the status was, because a run can succeed overall and still have had actions
  // refused.
  if (denied.is_array() && !denied.empty()) {
    events.push_back(system_item(std::string(k_denied_text)));
  }
  // Last in the vector, so the failure and the refusal notice arrive while the turn is still open.
  events.push_back(event::TurnEnded{!succeeded});
}

// The first line for an index reports the call, and a finished one reports the result. A step that
// is already finished when first seen gives both at once, call first. Both carry the same id, such
// as "step-7", which pairs them.
void tool_step(AgyTurnParser& parser, const json::Value& step, int64_t index, bool done,
               std::vector<DriverEvent>& events) {
  const json::Value& tool = member(step, "tool_info");
  const std::string call_id = fmt::format("step-{}", index);
  // Repeated updates of a running step do not report the call again. Its name and input are
  // therefore those of the first line seen for the index.
  if (std::find(parser.seen.begin(), parser.seen.end(), index) == parser.seen.end()) {
    parser.seen.push_back(index);
    TranscriptItem::ToolCall call;
    call.call_id = call_id;
    if (const std::string* name = text_of(member(tool, "tool_name"))) {
      call.name = *name;
    } else if (const std::string* other = text_of(member(tool, "name"))) {
      call.name = *other;
    } else {
      call.name = "tool";
    }
    call.input = zav_import::util::truncate(
        zav_import::util::display_json(member(tool, "parameters")), k_max_tool_text);
    events.push_back(item_now(std::move(call)));
  }
  if (!done) {
    return;
  }
  // An error message takes the place of the output. A step in state "ERROR" without a message
  // keeps its output but is still marked as an error below.
  const std::string* error = text_of(member(member(tool, "error"), "message"));
  const std::string* output = error != nullptr ? error : text_of(member(tool, "output"));
  const std::string* state = text_of(member(step, "state"));
  TranscriptItem::ToolResult result;
  result.call_id = call_id;
  result.output = output != nullptr ? zav_import::util::truncate(*output, k_max_tool_text) : "";
  result.is_error = error != nullptr || (state != nullptr && *state == "ERROR");
  events.push_back(item_now(std::move(result)));
}

void response_step(AgyTurnParser& parser, const json::Value& step, int64_t index, bool done,
                   std::vector<DriverEvent>& events) {
  if (const std::string* thought = text_of(member(step, "thinking_delta"));
      thought != nullptr && !thought->empty()) {
    // A partial event carries the whole text so far, not the new piece: the deltas "Hel" and "lo"
    // send "Hel" and then "Hello".
    std::string& text = parser.thoughts[index];
    text += *thought;
    events.push_back(event::Partial{types::PartialKind::thinking, text});
  }
  if (const std::string* delta = text_of(member(step, "text_delta"));
      delta != nullptr && !delta->empty()) {
    std::string& text = parser.texts[index];
    text += *delta;
    // On the finishing line the last delta is only stored, because the complete assistant item
    // follows from the same call.
    if (!done) {
      events.push_back(event::Partial{types::PartialKind::assistant, text});
    }
  }
  if (!done) {
    return;
  }
  const json::Value& usage = member(step, "usage");
  if (usage.is_object()) {
    uint64_t used = 0;
    // The three counts are added up, so 100, 2000 and 50 give 2150. A count that is missing or of
    // the wrong type adds 0.
    for (const char* key : {"input_tokens", "cache_read_tokens", "output_tokens"}) {
      used = saturating_add(used, count_of(member(usage, key)));
    }
    events.push_back(
        event::Context{zav_protocol::live::ContextUsage{used, std::nullopt, std::nullopt}});
  }
  // `extract` removes the entry as it hands it over, so a second finishing line for the same index
  // does not repeat the item. A step that streamed nothing has no entry and gives no item. The
  // thought goes before the answer.
  if (auto thought = parser.thoughts.extract(index)) {
    events.push_back(item_now(TranscriptItem::Thinking{std::move(thought.mapped())}));
  }
  if (auto text = parser.texts.extract(index)) {
    events.push_back(
        item_now(TranscriptItem::Assistant{without_trailing_space(text.mapped()), std::nullopt}));
  }
  const std::string* state = text_of(member(step, "state"));
  const std::string* error = text_of(member(member(step, "error"), "message"));
  // Needs both the state and a message. The turn stays open afterwards, until a "result" line or
  // the end of the output closes it.
  if (state != nullptr && *state == "ERROR" && error != nullptr) {
    failure(events, *error);
  }
}

}  // namespace

DriverEvent system_item(std::string text) {
  return item_now(TranscriptItem::System{std::move(text)});
}

std::vector<std::string> turn_args(const DriverOptions& options,
                                   const std::optional<std::string>& conversation,
                                   const std::string& prompt) {
  // The prompt is joined to its option with "=", so one that starts with a dash is still read as
  // the value and not as another option.
  std::vector<std::string> args{"--print=" + prompt, "--output-format", "stream-json"};
  if (conversation) {
    args.insert(args.end(), {"--conversation", *conversation});
  }
  if (options.model) {
    args.insert(args.end(), {"--model", *options.model});
  }
  if (options.effort) {
    args.insert(args.end(), {"--effort", *options.effort});
  }
  if (options.autonomy >= 3) {
    args.emplace_back("--dangerously-skip-permissions");
  } else if (options.autonomy >= 1) {
    args.insert(args.end(), {"--mode", "accept-edits"});
  }
  return args;
}

std::vector<DriverEvent> parse_line(AgyTurnParser& parser, const json::Value& line) {
  std::vector<DriverEvent> events;
  const std::string* type = text_of(member(line, "type"));
  if (type == nullptr) {
    return events;
  }
  if (*type == "init") {
    const std::string* id = text_of(member(line, "conversation_id"));
    // Only the first id of a run is reported. An "init" line without an id leaves the flag unset,
    // so a later one can still count.
    if (id != nullptr && !parser.init_seen) {
      parser.init_seen = true;
      events.push_back(event::SessionId{fmt::format("antigravity:{}", *id)});
    }
  } else if (*type == "result") {
    result_line(line, events);
  } else if (*type == "step_update") {
    const json::Value& step = member(line, "step_update");
    const int64_t index = step_index(member(step, "step_index"));
    const std::string* state = text_of(member(step, "state"));
    // Any state but "ACTIVE" finishes the step, and so does a missing one. A state word not known
    // here thus cannot leave gathered text unsent.
    const bool done = state == nullptr || *state != "ACTIVE";
    const std::string* kind = text_of(member(step, "step_type"));
    if (kind != nullptr && *kind == "tool") {
      tool_step(parser, step, index, done, events);
    } else if (kind != nullptr && *kind == "agent_response") {
      response_step(parser, step, index, done, events);
    }
  }
  return events;
}

}  // namespace zavd::drivers::antigravity
