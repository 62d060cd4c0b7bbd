/*
 * Turns each parsed line that claude prints into driver events, and the owner's answers into lines
 * for claude. handle_line picks a handler by the line's type; handlers append to one event list
 * and keep what later lines need in ClaudeState. A permission request enters `pending` in
 * permission_question and leaves it through the owner's answer, a cancel or the turn's result,
 * whichever comes first. Handlers queue their lines for claude in `outgoing`, while
 * permission_answer and add_dirs hand theirs back in a Reply. The caller has to report written
 * messages and interrupts through message_written and interrupt_sent, because on_result judges the
 * end of a turn by what they recorded.
 */
#include "zavd/drivers/claude_protocol.hpp"

#include "protocol/value_read.hpp"
#include "zav_core/utf8.hpp"
#include "zav_import/claude.hpp"
#include "zav_import/util.hpp"
#include "zavd/commands/reported.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace zavd::drivers::claude {

namespace json = zav_protocol::json;
namespace live = zav_protocol::live;
namespace types = zav_protocol::types;
using zav_protocol::json::member;
using zav_protocol::json::string_member;

namespace {

// question_id puts this in front and permission_answer takes it off again: request "7" is question
// "claude:7" to the owner and "7" in the reply.
constexpr std::string_view k_question_prefix = "claude:";

// A member's text when it is a string, else `fallback`.
std::string text_or(const json::Value& object, std::string_view key, std::string_view fallback) {
  const std::string* text = string_member(object, key);
  return text ? *text : std::string(fallback);
}

std::string question_id(std::string_view request_id) {
  return std::string(k_question_prefix) + std::string(request_id);
}

// Gives the tool's input back unchanged as updatedInput. `request` is the inner "request" object,
// not the whole line.
json::Value allow_payload(const json::Value& request) {
  return json::Value{{"behavior", "allow"}, {"updatedInput", member(request, "input")}};
}

json::Value deny_payload() { return json::Value{{"behavior", "deny"}, {"message", k_declined}}; }

void on_init(ClaudeState& state, const json::Value& line, std::vector<DriverEvent>& events) {
  if (!zav_import::util::is_text(member(line, "subtype"), "init") || state.init_seen) {
    return;
  }
  // An init without a session id leaves init_seen false, so a later one can still name the
  // session.
  if (const std::string* id = string_member(line, "session_id")) {
    state.init_seen = true;
    events.emplace_back(event::SessionId{"claude:" + *id});
  }
  if (member(line, "slash_commands").is_array()) {
    events.emplace_back(event::Commands{"claude", commands::from_claude_init(line)});
  }
}

// Gives the items of a finished message and forgets its streamed text. The sub-agent check comes
// first, so such a message neither clears the partials of the main one nor becomes last_record.
void on_message(ClaudeState& state, const json::Value& line, std::vector<DriverEvent>& events) {
  // A sub-agent's messages stay inside its tool call.
  if (member(line, "parent_tool_use_id").is_string()) {
    return;
  }
  const std::string* uuid = string_member(line, "uuid");
  const std::string* session_id = string_member(line, "session_id");
  // Both ids are needed to point at a record. When one is missing, the record of the message
  // before it stays.
  if (uuid && session_id) {
    state.last_record = SessionRecord{*session_id, *uuid};
  }
  state.partials.clear();
  std::vector<live::TranscriptItem> items;
  zav_import::claude::record_items(line, items);
  for (auto& item : items) {
    events.emplace_back(event::Item{std::move(item)});
  }
}

void on_stream_event(ClaudeState& state, const json::Value& line,
                     std::vector<DriverEvent>& events) {
  const json::Value& ev = member(line, "event");
  const json::Value& type = member(ev, "type");
  // A new message numbers its blocks from 0 again, so text left from the one before would run into
  // it.
  if (zav_import::util::is_text(type, "message_start")) {
    state.partials.clear();
    return;
  }
  if (!zav_import::util::is_text(type, "content_block_delta")) {
    return;
  }
  const json::Value& index_value = member(ev, "index");
  // A missing, negative or fractional index counts as block 0.
  const uint64_t index = index_value.is_number_unsigned() ? index_value.get<uint64_t>() : 0;
  const json::Value& delta = member(ev, "delta");
  const json::Value& delta_type = member(delta, "type");
  types::PartialKind kind;
  std::string piece;
  if (zav_import::util::is_text(delta_type, "thinking_delta")) {
    kind = types::PartialKind::thinking;
    piece = text_or(delta, "thinking", "");
  } else if (zav_import::util::is_text(delta_type, "text_delta")) {
    kind = types::PartialKind::assistant;
    piece = text_or(delta, "text", "");
  } else {
    // Other deltas, such as a tool's input arriving piece by piece, show no partial text.
    return;
  }
  events.emplace_back(event::Partial{kind, state.partials.append(index, kind, piece)});
}

// Closes one answer of claude's, which ends the turn only when no message was queued meanwhile.
// Questions are closed and errors told before TurnEnded, so that event is the last one of its
// turn.
void on_result(ClaudeState& state, const json::Value& line, std::vector<DriverEvent>& events) {
  state.partials.clear();
  // A turn's questions die with it; claude expects no reply to them.
  for (auto& [id, request] : std::exchange(state.pending, {})) {
    events.emplace_back(event::QuestionDone{id});
  }
  // Either sign of a normal end is enough. Subtype "error_during_execution" with stop_reason
  // "tool_use" is cut short; the same subtype with "end_turn" is not.
  const bool cut_short = !zav_import::util::is_text(member(line, "subtype"), "success") &&
                         !zav_import::util::is_text(member(line, "stop_reason"), "end_turn");
  const bool interrupted = std::exchange(state.interrupting, false);
  // claude answers what was written during this answer next, even after an
  // interrupt: the turn ends with the answer to the last message.
  const bool goes_on = std::exchange(state.queued, 0) > 0;
  if (zav_import::util::is_true(member(line, "is_error")) && interrupted) {
    // claude ends an interrupted turn with "error_during_execution"; the
    // owner asked for the stop, so it is told as every harness tells one.
    events.emplace_back(event::Item{system_item(state, "Stopped.")});
  } else if (zav_import::util::is_true(member(line, "is_error"))) {
    // The most telling text wins: the result, then the subtype, then the bare word "error".
    std::string error = text_or(line, "result", text_or(line, "subtype", "error"));
    std::string text = "Claude: " + zav_import::util::truncate(error, 500);
    events.emplace_back(event::Item{system_item(state, text)});
    // The turn's error is its last answer's.
    if (!goes_on) {
      events.emplace_back(event::TurnError{std::move(text)});
    }
  }
  // Say one message starts a turn and two more arrive during it, so `queued` is 2. The first
  // result sets it to 0 and returns here with in_turn still true; the second finds 0 and ends the
  // turn.
  if (goes_on) {
    return;
  }
  state.in_turn = false;
  // Taking last_record out keeps a later turn without messages from reporting this turn's record
  // again.
  events.emplace_back(event::TurnEnded{cut_short, std::exchange(state.last_record, std::nullopt)});
}

void on_control_request(ClaudeState& state, const json::Value& line,
                        std::vector<DriverEvent>& events) {
  const std::string request_id = text_or(line, "request_id", "");
  const json::Value& request = member(line, "request");
  if (zav_import::util::is_text(member(request, "subtype"), "can_use_tool")) {
    permission_question(state, request_id, request, events);
    return;
  }
  // A control request waits for a response with its own request_id, so one that isn't handled is
  // refused instead of left unanswered.
  state.outgoing.push_back(json::Value{
      {"type", "control_response"},
      {"response", {{"subtype", "error"}, {"request_id", request_id}, {"error", k_refusal}}}});
}

// Tells the owner when claude refuses a control request. A success shows nothing, and the
// request_id is not looked at, so a refusal shows whichever request it answers.
void on_control_response(ClaudeState& state, const json::Value& line,
                         std::vector<DriverEvent>& events) {
  const json::Value& response = member(line, "response");
  if (!zav_import::util::is_text(member(response, "subtype"), "error")) {
    return;
  }
  const std::string error = text_or(response, "error", "refused");
  events.emplace_back(
      event::Item{system_item(state, "Claude: " + zav_import::util::truncate(error, 300))});
}

void on_control_cancel(ClaudeState& state, const json::Value& line,
                       std::vector<DriverEvent>& events) {
  const std::string id = question_id(text_or(line, "request_id", ""));
  // The erase count guards against a second QuestionDone when the question was already answered or
  // closed by a result.
  if (state.pending.erase(id) > 0) {
    events.emplace_back(event::QuestionDone{id});
  }
}

bool one_of(std::string_view tool, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), tool) != names.end();
}

// The question's title and first message line for `tool` with `input`.
std::pair<std::string, std::string> describe_tool(const std::string& tool,
                                                  const json::Value& request,
                                                  const json::Value& input) {
  if (one_of(tool, {"LS", "Read", "Glob", "Grep", "NotebookRead"})) {
    std::string message;
    for (const char* key : {"file_path", "pattern", "path"}) {
      if (const std::string* text = string_member(input, key)) {
        message += message.empty() ? *text : "\n" + *text;
      }
    }
    return {"Let Claude read this?", message};
  }
  if (tool == "Bash") {
    return {"Run this command?", text_or(input, "command", "")};
  }
  if (one_of(tool, {"Edit", "Write", "MultiEdit", "NotebookEdit"})) {
    // file_path wins when both are present; notebook_path is only the fallback.
    return {"Let Claude change this file?",
            text_or(input, "file_path", text_or(input, "notebook_path", ""))};
  }
  if (one_of(tool, {"WebFetch", "WebSearch"})) {
    return {"Let Claude go online?", text_or(input, "url", text_or(input, "query", ""))};
  }
  // The request's display_name is preferred to the raw tool name. The input can be of any size, so
  // its JSON is cut at 600.
  return {fmt::format("Let Claude use {}?", text_or(request, "display_name", tool)),
          zav_import::util::truncate(zav_import::util::display_json(input), 600)};
}

}  // namespace

bool message_written(ClaudeState& state) {
  if (state.in_turn) {
    // The count matters only as zero or more, since on_result takes up all queued messages with
    // one answer.
    ++state.queued;
    return false;
  }
  state.in_turn = true;
  return true;
}

void interrupt_sent(ClaudeState& state) {
  if (state.in_turn) {
    state.interrupting = true;
  }
}

std::vector<DriverEvent> handle_line(ClaudeState& state, const json::Value& line) {
  std::vector<DriverEvent> events;
  if (!line.is_object()) {
    return events;
  }
  // A missing or non-text type becomes an empty string, which matches no branch and gives no
  // events.
  const std::string type = text_or(line, "type", "");
  if (type == "system") {
    on_init(state, line, events);
  } else if (type == "assistant" || type == "user") {
    on_message(state, line, events);
  } else if (type == "stream_event") {
    on_stream_event(state, line, events);
  } else if (type == "result") {
    on_result(state, line, events);
  } else if (type == "control_request") {
    on_control_request(state, line, events);
  } else if (type == "control_response") {
    on_control_response(state, line, events);
  } else if (type == "control_cancel_request") {
    on_control_cancel(state, line, events);
  }
  return events;
}

void permission_question(ClaudeState& state, const std::string& request_id,
                         const json::Value& request, std::vector<DriverEvent>& events) {
  // Returns before `pending` is touched, so a later cancel of this request finds nothing and emits
  // nothing.
  if (state.autonomy >= 3) {
    state.outgoing.push_back(control_response(request_id, allow_payload(request)));
    return;
  }
  const std::string id = question_id(request_id);
  const std::string tool = text_or(request, "tool_name", "a tool");
  auto [title, message] = describe_tool(tool, request, member(request, "input"));

  // A description already contained in the message is left out: "npm test" adds nothing to the
  // command "npm test --watch".
  if (const std::string* description = string_member(request, "description");
      description && !description->empty() && message.find(*description) == std::string::npos) {
    message = fmt::format("{}\n\n{}", message, *description);
  }
  if (const std::string* blocked = string_member(request, "blocked_path")) {
    message = fmt::format("{}\n\nOutside this chat's folders: {}", message, *blocked);
  }
  if (const std::string* reason = string_member(request, "decision_reason");
      reason && !reason->empty()) {
    message = fmt::format("{}\n\n{}", message, *reason);
  }

  const json::Value& suggestions = member(request, "permission_suggestions");
  // permission_answer compares the answer with these same words. A label changed only here would
  // come back as an unknown choice and be taken as a denial.
  std::vector<std::string> options = {"Allow", "Deny"};
  // The middle choice works by sending claude's suggestions back, so it is offered only when there
  // are some.
  if (suggestions.is_array() && !suggestions.empty()) {
    options = {"Allow", "Allow for this chat", "Deny"};
  }
  // The whole request is kept because the answer needs its input and its suggestions. A second
  // request with the same id replaces the first.
  state.pending[id] = request;

  live::Question question;
  question.id = id;
  question.kind = types::QuestionKind::select;
  question.title = std::move(title);
  // With no first line, the additions above leave blank lines in front: an empty message and the
  // reason "x" make two line breaks and "x", trimmed to "x". If nothing remains, the question has
  // no message at all.
  const std::string_view trimmed = zav_core::utf8::trim(message);
  if (!trimmed.empty()) {
    question.message = std::string(trimmed);
  }
  question.options = std::move(options);
  events.emplace_back(event::Question{std::move(question)});
}

// Takes the question out of `pending`, closes it for the owner and builds claude's reply. Taking
// it out first means that a second answer to the same question finds nothing.
Reply permission_answer(ClaudeState& state, const std::string& question_id,
                        const std::optional<std::string>& value, bool cancelled) {
  Reply reply;
  const auto found = state.pending.find(question_id);
  if (found == state.pending.end()) {
    return reply;  // answered late: claude has moved on
  }
  // The request is moved out before the erase destroys its map entry. request_id below is a view
  // into the caller's question_id, not into the erased key.
  const json::Value request = std::move(found->second);
  state.pending.erase(found);
  std::string_view request_id = question_id;
  if (request_id.starts_with(k_question_prefix)) {
    request_id.remove_prefix(k_question_prefix.size());
  }
  reply.events.emplace_back(event::QuestionDone{question_id});

  // A cancel outweighs a value: cancelled with "Allow" still denies.
  const std::string choice = cancelled || !value ? std::string("Deny") : *value;
  json::Value payload;
  if (choice == "Allow") {
    payload = allow_payload(request);
  } else if (choice == "Allow for this chat") {
    types::Grants grants;
    json::Value updated = json::Value::array();
    const json::Value& suggestions = member(request, "permission_suggestions");
    if (suggestions.is_array()) {
      // Every suggestion goes back to claude, while suggestion_grants picks out just the folders
      // and allow rules that the Grants event reports.
      for (const json::Value& suggestion : suggestions) {
        suggestion_grants(suggestion, grants);
        json::Value copy = suggestion;
        // Only an object (or null, which becomes one) has room for where
        // the rule lives; anything else goes back as claude sent it.
        if (copy.is_object() || copy.is_null()) {
          // The destination claude suggested is overwritten, so the rule holds for this session
          // and isn't saved to a settings file.
          copy["destination"] = "session";
        }
        updated.push_back(std::move(copy));
      }
    }
    // Suggestions that yield no folder and no allow rule, such as a mode change, still go to
    // claude but emit no Grants event.
    if (!grants.dirs.empty() || !grants.rules.empty()) {
      reply.events.emplace_back(event::Grants{std::move(grants)});
    }
    payload = allow_payload(request);
    payload["updatedPermissions"] = std::move(updated);
  } else {
    payload = deny_payload();
  }
  reply.line = control_response(request_id, std::move(payload));
  return reply;
}

// Only appends, without looking for duplicates, so one `grants` can collect several suggestions.
// Entries of the wrong shape are skipped one by one and the rest still count.
void suggestion_grants(const json::Value& suggestion, types::Grants& grants) {
  const json::Value& type = member(suggestion, "type");
  if (zav_import::util::is_text(type, "addDirectories")) {
    const json::Value& dirs = member(suggestion, "directories");
    if (dirs.is_array()) {
      for (const json::Value& dir : dirs) {
        if (dir.is_string()) {
          grants.dirs.push_back(dir.get<std::string>());
        }
      }
    }
    return;
  }
  const bool rules_type = zav_import::util::is_text(type, "addRules") ||
                          zav_import::util::is_text(type, "replaceRules");
  // Rules that deny or ask are not grants. Folders above are taken without a behavior check.
  if (!rules_type || !zav_import::util::is_text(member(suggestion, "behavior"), "allow")) {
    return;
  }
  const json::Value& rules = member(suggestion, "rules");
  if (!rules.is_array()) {
    return;
  }
  for (const json::Value& rule : rules) {
    const std::string* tool = string_member(rule, "toolName");
    if (!tool) {
      continue;
    }
    const std::string* content = string_member(rule, "ruleContent");
    // "Bash" with content "npm test:*" becomes "Bash(npm test:*)"; without content the rule is
    // just "Bash" and covers the whole tool.
    grants.rules.push_back(content ? fmt::format("{}({})", *tool, *content) : *tool);
  }
}

json::Value control_response(std::string_view request_id, json::Value payload) {
  return json::Value{{"type", "control_response"},
                     {"response",
                      {{"subtype", "success"},
                       {"request_id", std::string(request_id)},
                       {"response", std::move(payload)}}}};
}

Reply add_dirs(ClaudeState& state, std::string_view name, std::string_view args, uint64_t request) {
  Reply reply;
  // "add-dir" without a folder gets the same notice as an unknown command, and no line is sent.
  if (name != "add-dir" || args.empty()) {
    reply.events.emplace_back(event::Item{system_item(
        state, fmt::format("/{} doesn't run in chat; ZAV opens it in a terminal", name))});
    return reply;
  }
  const std::string folder(args);
  // A folder already listed isn't added twice, but the request and the notice still go out.
  if (std::find(state.dirs.begin(), state.dirs.end(), folder) == state.dirs.end()) {
    state.dirs.push_back(folder);
  }
  // Each request names every folder of the chat, not just the new one.
  reply.line =
      json::Value{{"type", "control_request"},
                  {"request_id", fmt::format("zav-dir-{}", request)},
                  {"request",
                   {{"subtype", "apply_flag_settings"},
                    {"settings", {{"permissions", {{"additionalDirectories", state.dirs}}}}}}}};
  reply.events.emplace_back(
      event::Item{system_item(state, fmt::format("Claude can now use {}", folder))});
  return reply;
}

live::TranscriptItem system_item(const ClaudeState& state, std::string text) {
  live::TranscriptItem item;
  item.body = live::TranscriptItem::System{std::move(text)};
  item.ts = state.clock ? state.clock->wall_ms() : zav_core::now_ms();
  return item;
}

}  // namespace zavd::drivers::claude
