/*
 * Turns each JSON object pi writes into an ordered list of driver events and at most one request
 * to write back. `handle_event` picks a helper by the object's "type"; the helpers add to one
 * `Out`, whose content is the result. `PiState` carries what must survive between objects:
 * streamed text, ids of joining prompts and the compaction step. A turn that settles with a
 * threshold set stays open through `agent_settled`, `stats_arrived` and, if the context is too
 * large, `compaction_arrived`; whichever step ends that chain sends `TurnEnded`.
 */
#include "zavd/drivers/pi_events.hpp"

#include "protocol/value_read.hpp"
#include "zav_import/pi.hpp"
#include "zav_import/util.hpp"

#include <fmt/format.h>

namespace zavd::drivers::pi {

namespace json = zav_protocol::json;
namespace types = zav_protocol::types;
using zav_import::util::truncate;
using zav_protocol::json::member;
using zav_protocol::json::string_member;
using zav_protocol::live::Question;
using zav_protocol::live::TranscriptItem;

namespace {

constexpr std::string_view k_command_prefix = "zav-cmd-";
// Longest texts a notice or a partial takes from pi.
constexpr size_t k_short_clip = 300;
constexpr size_t k_error_clip = 500;
constexpr size_t k_tool_clip = 8000;

// A JSON integer that is not negative.
std::optional<uint64_t> whole(const json::Value& value) {
  // The unsigned form is tried first because a value above the int64_t range would not survive the
  // signed read below. A fraction such as 12.5 matches neither branch and gives none.
  if (value.is_number_unsigned()) {
    return value.get<uint64_t>();
  }
  if (value.is_number_integer() && value.get<int64_t>() >= 0) {
    return static_cast<uint64_t>(value.get<int64_t>());
  }
  return std::nullopt;
}

// A count that is missing, negative or fractional reads as 0. Where "unknown" must differ from
// zero, as for the context size, call `whole` instead.
uint64_t whole_or_zero(const json::Value& value) { return whole(value).value_or(0); }

std::string text_or(const json::Value& value, std::string_view fallback) {
  return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

// The first line of a string error, without its line ending.
std::optional<std::string> first_line(const json::Value& value) {
  if (!value.is_string()) {
    return std::nullopt;
  }
  std::string_view text = value.get_ref<const std::string&>();
  // Without a newline `find` gives npos and `substr` keeps the whole text. "busy\r\nretry" is cut
  // to "busy\r" here, and the check below drops the "\r".
  text = text.substr(0, text.find('\n'));
  if (text.ends_with('\r')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// Gathers the result of one `handle_event` call. It keeps a reference to the clock behind
// `state.clock`, so that pointer must be set and must not be replaced while an `Out` is alive.
class Out {
 public:
  explicit Out(const PiState& state) : m_clock(*state.clock) {}

  void notice(std::string text) {
    m_handled.events.emplace_back(event::Item{system_item(m_clock, std::move(text))});
  }
  void event(DriverEvent e) { m_handled.events.push_back(std::move(e)); }
  // Holds a single request: a second call would replace the first.
  void reply(json::Value request) { m_handled.reply = std::move(request); }
  // Moves the result out, so it has to be the last call on the object.
  Handled take() { return std::move(m_handled); }

 private:
  const zav_core::Clock& m_clock;
  Handled m_handled;
};

json::Value request(std::string_view id, std::string_view type) {
  json::Value out = json::Value::object();
  out["id"] = id;
  out["type"] = type;
  return out;
}

// "12 messages (3 from you), 7 tool calls. Tokens: 45k in, 3k out, 48k
// total, $0.42. Context 51k of 200k."
std::string stats_notice(const json::Value& data) {
  const json::Value& tokens = member(data, "tokens");
  std::string text = fmt::format(
      "{} messages ({} from you), {} tool calls. Tokens: {} in, {} out, {} total",
      whole_or_zero(member(data, "totalMessages")), whole_or_zero(member(data, "userMessages")),
      whole_or_zero(member(data, "toolCalls")),
      format_tokens(whole_or_zero(member(tokens, "input"))),
      format_tokens(whole_or_zero(member(tokens, "output"))),
      format_tokens(whole_or_zero(member(tokens, "total"))));
  const json::Value& cost = member(data, "cost");
  // A cost of zero, or one that is not a number, is left out rather than shown as $0.00.
  if (cost.is_number() && cost.get<double>() > 0) {
    text += fmt::format(", ${:.2f}", cost.get<double>());
  }
  const json::Value& usage = member(data, "contextUsage");
  const auto used = whole(member(usage, "tokens"));
  const auto window = whole(member(usage, "contextWindow"));
  // The context part needs both numbers; with only one known the sentence ends after the totals.
  if (used && window) {
    text += fmt::format(". Context {} of {}", format_tokens(*used), format_tokens(*window));
  }
  text += ".";
  return text;
}

// The results of the in-chat commands and the pickers' answers.
void command_result(const json::Value& message, std::string_view suffix, Out& out) {
  // Success has to be stated: a response without "success" is reported as a refusal. This comes
  // before the suffixes are compared, so even a suffix unknown below gets a notice when it fails.
  if (!zav_import::util::is_true(member(message, "success"))) {
    std::string_view name = suffix;
    // Queries carry a "-get" suffix the user never typed, so a failed "name-get" is reported as
    // "/name: …".
    while (name.ends_with("-get")) {
      name.remove_suffix(4);
    }
    out.notice(
        fmt::format("/{}: {}", name, first_line(member(message, "error")).value_or("pi refused")));
    return;
  }
  const json::Value& data = member(message, "data");
  if (suffix == "name") {
    out.event(event::TranscriptChanged{});
    out.notice("Renamed.");
  } else if (suffix == "model") {
    out.event(event::TranscriptChanged{});
    out.notice(fmt::format("Model: {}/{}", text_or(member(data, "provider"), "?"),
                           text_or(member(data, "id"), "?")));
  } else if (suffix == "models") {
    // The question's id is what later tells `ui_response` that the answer is a model choice and
    // not an extension's, so the two must agree. The same holds for "zav:thinking" below.
    out.event(event::Question{make_question("zav:model", types::QuestionKind::select,
                                            "Switch this chat to",
                                            model_labels(member(data, "models")))});
  } else if (suffix == "levels") {
    out.event(
        event::Question{make_question("zav:thinking", types::QuestionKind::select, "Thinking level",
                                      entry_texts(member(data, "levels")))});
  } else if (suffix == "thinking") {
    out.notice("Thinking level changed.");
  } else if (suffix == "export") {
    out.notice(fmt::format("Exported to {}", text_or(member(data, "path"), "?")));
  } else if (suffix == "compact") {
    const std::string before = format_tokens(whole_or_zero(member(data, "tokensBefore")));
    // The estimate is optional in pi's answer; without it the notice gives just the size before.
    if (const auto after = whole(member(data, "estimatedTokensAfter"))) {
      out.notice(fmt::format("Compacted: {} → about {} tokens.", before, format_tokens(*after)));
    } else {
      out.notice(fmt::format("Compacted from {} tokens.", before));
    }
  } else if (suffix == "session") {
    out.notice(stats_notice(data));
  } else if (suffix == "name-get") {
    const std::string* name = string_member(data, "sessionName");
    out.notice(name != nullptr ? "Session name: " + *name
                               : std::string("This session has no name yet; /name <name> sets "
                                             "one."));
  }
}

bool is_idle(const PiState& state) {
  return std::holds_alternative<compaction::Idle>(state.compaction);
}

// The limit the running compaction was started with. It is kept in the state because the threshold
// may change between the steps, and the notices must name the value that was compared. Idle gives
// 0, which `response` prevents by checking `is_idle` before it calls either user of this function.
uint64_t held_limit(const PiState& state) {
  if (const auto* waiting = std::get_if<compaction::AwaitingStats>(&state.compaction)) {
    return waiting->limit;
  }
  if (const auto* compacting = std::get_if<compaction::Compacting>(&state.compaction)) {
    return compacting->limit;
  }
  return 0;
}

void agent_settled(PiState& state, const json::Value& message, Out& out) {
  state.partials.clear();
  const json::Value& aborted_value = member(message, "aborted");
  const bool aborted = aborted_value.is_boolean() && aborted_value.get<bool>();
  // An aborted turn is never compacted, and a turn settling while a compaction is under way does
  // not start a second one. `threshold` is tested before the call because calling an empty
  // std::function throws.
  if (!aborted && is_idle(state) && state.threshold) {
    if (const auto limit = state.threshold()) {
      // The turn stays open until the statistics (and a compaction) are back.
      state.compaction = compaction::AwaitingStats{*limit};
      out.reply(request("zav-stats", "get_session_stats"));
      return;
    }
  }
  out.event(event::TurnEnded{aborted});
}

void stats_arrived(PiState& state, const json::Value& message, Out& out) {
  const uint64_t limit = held_limit(state);
  const auto tokens = whole(member(member(member(message, "data"), "contextUsage"), "tokens"));
  // The size must be strictly past the limit: with a limit of 150000, 150000 tokens end the turn
  // and 150001 start a compaction. Failed statistics or a missing size also end the turn, so it
  // cannot stay open for want of a number.
  if (tokens && zav_import::util::is_true(member(message, "success")) && *tokens > limit) {
    state.compaction = compaction::Compacting{limit, *tokens};
    out.notice(fmt::format("Context is at {} tokens, past the {} limit. Compacting…",
                           format_tokens(*tokens), format_tokens(limit)));
    out.reply(request("zav-compact", "compact"));
    return;
  }
  state.compaction = compaction::Idle{};
  // Not aborted, since `agent_settled` starts this chain for unaborted turns only.
  out.event(event::TurnEnded{false});
}

void compaction_arrived(PiState& state, const json::Value& message, Out& out) {
  const uint64_t limit = held_limit(state);
  uint64_t held = 0;
  // Limit and size are copied before the state returns to Idle below, because that assignment
  // destroys the `Compacting` value the pointer refers to.
  if (const auto* compacting = std::get_if<compaction::Compacting>(&state.compaction)) {
    held = compacting->tokens;
  }
  state.compaction = compaction::Idle{};
  if (zav_import::util::is_true(member(message, "success"))) {
    const json::Value& data = member(message, "data");
    // Falls back on the size the statistics gave when pi does not repeat it.
    const uint64_t before = whole(member(data, "tokensBefore")).value_or(held);
    if (const auto after = whole(member(data, "estimatedTokensAfter"))) {
      out.notice(fmt::format("Compacted: {} → about {} tokens (limit {}).", format_tokens(before),
                             format_tokens(*after), format_tokens(limit)));
    } else {
      out.notice(fmt::format("Compacted from {} tokens (limit {}).", format_tokens(before),
                             format_tokens(limit)));
    }
  } else {
    // A failed compaction is told as a notice and not as a `TurnError`: the turn itself had
    // already succeeded, and it still ends normally below.
    out.notice("Couldn't compact: " + text_or(member(message, "error"), "pi refused"));
  }
  out.event(event::TurnEnded{false});
}

void response(PiState& state, const json::Value& message, Out& out) {
  const json::Value& id = member(message, "id");
  // The id alone is not enough: an answer arriving when no compaction is under way must not end a
  // turn, so it falls through to the general handling, where a failure gives a notice and nothing
  // else.
  if (zav_import::util::is_text(id, "zav-stats") && !is_idle(state)) {
    stats_arrived(state, message, out);
    return;
  }
  if (zav_import::util::is_text(id, "zav-compact") && !is_idle(state)) {
    compaction_arrived(state, message, out);
    return;
  }
  const json::Value& success = member(message, "success");
  // Matched by the command's name and not by the id. A failed "get_state" goes on to the failure
  // notice below.
  if (zav_import::util::is_text(member(message, "command"), "get_state") &&
      zav_import::util::is_true(success)) {
    if (const std::string* session = string_member(member(message, "data"), "sessionId")) {
      out.event(event::SessionId{"pi:" + *session});
    }
    return;
  }
  // A prompt that joins a run answers once; its failure ends no turn.
  bool joining = false;
  if (const std::string* sent = string_member(message, "id")) {
    // The id is removed whether the prompt succeeded or failed, so the list holds unanswered
    // prompts only. This must run before the failure check, which needs `joining`.
    joining = std::erase(state.joining, *sent) > 0;
  }
  // Only an explicit false is a failure here; unlike in `command_result`, an absent "success"
  // passes silently.
  if (success.is_boolean() && !success.get<bool>()) {
    const std::string command = text_or(member(message, "command"), "command");
    const std::string error = first_line(member(message, "error")).value_or("failed");
    out.notice(fmt::format("pi {}: {}", command, error));
    // If "zav-3" opened its own turn and is refused, nothing else will close that turn, so the
    // error and the end are sent here. If "zav-3" was listed in `state.joining`, the run it meant
    // to join goes on and the notice is enough.
    if (command == "prompt" && !joining) {
      out.event(event::TurnError{"pi: " + error});
      out.event(event::TurnEnded{true});
    }
  }
}

void message_update(PiState& state, const json::Value& message, Out& out) {
  const json::Value& update = member(message, "assistantMessageEvent");
  const json::Value& type = member(update, "type");
  types::PartialKind kind;
  if (zav_import::util::is_text(type, "text_delta")) {
    kind = types::PartialKind::assistant;
  } else if (zav_import::util::is_text(type, "thinking_delta")) {
    kind = types::PartialKind::thinking;
  } else {
    // Leaving here for other update types also keeps `kind` from being read unset.
    return;
  }
  // An update without an index counts as block 0.
  const uint64_t index = whole_or_zero(member(update, "contentIndex"));
  const std::string* delta = string_member(update, "delta");
  // The event carries what `append` returns for the block, not the bare delta. A missing delta
  // appends nothing but still sends the event.
  out.event(event::Partial{
      kind, state.partials.append(index, kind, delta != nullptr ? *delta : std::string_view())});
}

void message_end(PiState& state, const json::Value& message, Out& out) {
  // The finished message replaces its streamed text, so the partials are dropped before the final
  // items go out.
  state.partials.clear();
  const json::Value& finished = member(message, "message");
  for (auto& item : zav_import::pi::message_items(finished, std::nullopt, std::nullopt)) {
    out.event(event::Item{std::move(item)});
  }
  if (zav_import::util::is_text(member(finished, "stopReason"), "error")) {
    // Reports the error but leaves the turn open; "agent_settled" closes it.
    out.event(event::TurnError{truncate(
        text_or(member(finished, "errorMessage"), "the model call failed"), k_error_clip)});
  }
}

void queue_update(const json::Value& message, Out& out) {
  // Steering messages come first, then follow-ups. The event holds the whole queue each time, and
  // two empty lists still send an empty one.
  std::vector<std::string> queued = entry_texts(member(message, "steering"));
  for (auto& text : entry_texts(member(message, "followUp"))) {
    queued.push_back(std::move(text));
  }
  out.event(event::Queue{std::move(queued)});
}

void extension_request(const json::Value& message, Out& out) {
  const json::Value& method = member(message, "method");
  if (!method.is_string()) {
    return;
  }
  const std::string& name = method.get_ref<const std::string&>();
  // A notification becomes a notice and asks for no answer, so it needs no id.
  if (name == "notify") {
    if (const std::string* text = string_member(message, "message")) {
      out.notice(truncate(*text, k_error_clip));
    }
    return;
  }
  std::optional<types::QuestionKind> kind;
  // The method names are compared with the wire names of the question kinds, so a kind added to
  // `QuestionKind::all` is accepted here without a change.
  for (const auto candidate : types::QuestionKind::all) {
    if (types::QuestionKind(candidate).wire_name() == name) {
      kind = candidate;
    }
  }
  const std::string* id = string_member(message, "id");
  // Without a known kind there is nothing to show, and without an id no answer could be addressed
  // to the question.
  if (!kind || id == nullptr) {
    return;
  }
  Question question =
      make_question(*id, *kind, text_or(member(message, "title"), "pi has a question"),
                    entry_texts(member(message, "options")));
  // Keeps an absent text apart from an empty one: the first gives none, the second an empty
  // string.
  auto optional_text = [&](std::string_view key) -> std::optional<std::string> {
    const std::string* text = string_member(message, key);
    return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
  };
  question.message = optional_text("message");
  question.placeholder = optional_text("placeholder");
  question.prefill = optional_text("prefill");
  out.event(event::Question{std::move(question)});
}

}  // namespace

TranscriptItem system_item(const zav_core::Clock& clock, std::string text) {
  return TranscriptItem{TranscriptItem::System{std::move(text)}, clock.wall_ms()};
}

Question make_question(std::string id, types::QuestionKind kind, std::string title,
                       std::vector<std::string> options) {
  Question question;
  question.id = std::move(id);
  question.kind = kind;
  question.title = std::move(title);
  question.options = std::move(options);
  return question;
}

std::optional<std::string> entry_text(const json::Value& entry) {
  if (entry.is_string()) {
    return entry.get<std::string>();
  }
  for (const json::Value* source : {&member(entry, "content"), &member(entry, "message"), &entry}) {
    if (std::string text = block_text(*source); !text.empty()) {
      return text;
    }
  }
  return std::nullopt;
}

std::vector<std::string> entry_texts(const json::Value& list) {
  std::vector<std::string> out;
  if (list.is_array()) {
    for (const auto& entry : list) {
      if (auto text = entry_text(entry)) {
        out.push_back(std::move(*text));
      }
    }
  }
  return out;
}

std::optional<std::string> model_label(const json::Value& model) {
  const std::string* provider = string_member(model, "provider");
  const std::string* id = string_member(model, "id");
  if (provider == nullptr || id == nullptr) {
    return std::nullopt;
  }
  // `set_model` splits a chosen label at its first "/", so the id may hold more of them: provider
  // "a" and id "b/c" give "a/b/c", which splits back into the same two parts.
  return *provider + "/" + *id;
}

std::vector<std::string> model_labels(const json::Value& models) {
  std::vector<std::string> out;
  if (models.is_array()) {
    for (const auto& model : models) {
      if (auto label = model_label(model)) {
        out.push_back(std::move(*label));
      }
    }
  }
  return out;
}

Handled handle_event(PiState& state, const json::Value& message) {
  Out out(state);
  const std::string* type = string_member(message, "type");
  if (type == nullptr) {
    return out.take();
  }
  if (*type == "response") {
    const std::string* id = string_member(message, "id");
    // Tested before `response` because command results have their own notices. "zav-cmd-levels"
    // reaches `command_result` as "levels", a view into the message's own id.
    if (id != nullptr && id->starts_with(k_command_prefix)) {
      command_result(message, std::string_view(*id).substr(k_command_prefix.size()), out);
    } else {
      response(state, message, out);
    }
  } else if (*type == "agent_start") {
    out.event(event::TurnStarted{});
  } else if (*type == "message_start") {
    // Block indexes are counted per message, so text left from the last one would run into block 0
    // of the new one.
    state.partials.clear();
  } else if (*type == "message_update") {
    message_update(state, message, out);
  } else if (*type == "message_end") {
    message_end(state, message, out);
  } else if (*type == "tool_execution_update") {
    std::string text = block_text(member(member(message, "partialResult"), "content"));
    if (!text.empty()) {
      // Tool output is passed on as received, clipped and without going through `state.partials`.
      out.event(event::Partial{types::PartialKind::tool, truncate(text, k_tool_clip)});
    }
  } else if (*type == "queue_update") {
    queue_update(message, out);
  } else if (*type == "agent_settled") {
    agent_settled(state, message, out);
  } else if (*type == "compaction_start") {
    // During the daemon's own compaction `stats_arrived` has already announced it, so a second
    // notice is held back.
    if (is_idle(state)) {
      out.notice("Compacting context…");
    }
  } else if (*type == "auto_retry_start") {
    const json::Value& attempt = member(message, "attempt");
    // Anything but an integer is shown as attempt 1.
    const std::string number =
        attempt.is_number_unsigned()  ? std::to_string(attempt.get<uint64_t>())
        : attempt.is_number_integer() ? std::to_string(attempt.get<int64_t>())
                                      : std::string("1");
    out.notice(fmt::format("Retrying after error (attempt {}): {}", number,
                           truncate(text_or(member(message, "errorMessage"), ""), k_short_clip)));
  } else if (*type == "extension_error") {
    out.notice("pi extension error: " +
               truncate(text_or(member(message, "error"), ""), k_short_clip));
  } else if (*type == "extension_ui_request") {
    extension_request(message, out);
  }
  return out.take();
}

}  // namespace zavd::drivers::pi
