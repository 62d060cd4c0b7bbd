/*
 * Translates between an app-server's JSON messages and the driver's commands and events, returning
 * both directions as `CodexOutput` values for the caller to publish and send. A conversation
 * begins with `initialize`; its answer leads to opening a thread, and the answer to that makes the
 * session ready and replays the commands held until then. Requests made through
 * `CodexSession::request` leave an entry in `pending`, and `handle_message` uses it to pick the
 * handler for the answer or the error. Questions put to the owner wait in `questions` until an
 * answer arrives or codex withdraws them. The session object carries all state between calls, so
 * messages and commands must be fed in the order they arrive.
 */
#include "zavd/drivers/codex_session.hpp"

#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/value_read.hpp"
#include "zav_core/utf8.hpp"
#include "zav_import/util.hpp"
#include "zavd/version.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <utility>

namespace zavd::drivers::codex {

namespace live = zav_protocol::live;
namespace types = zav_protocol::types;
using live::TranscriptItem;
using zav_protocol::json::has_member;
using zav_protocol::json::member;
using zav_protocol::json::text_or;

namespace {

// Both limits count bytes. Cutting to half the cap, not to the cap itself, means that a long
// stream of small deltas is trimmed about once per 8,000 bytes and not on each delta.
constexpr size_t k_output_cap = 16'000;
constexpr size_t k_output_keep = 8'000;
// Applied to a tool call's input in `started_item` and to a tool result's text in `item_text`.
constexpr size_t k_tool_chars = 4'000;
constexpr size_t k_error_chars = 500;

// Yields nothing for a value that isn't a JSON string. A comparison such as `text_of(x) ==
// "failed"` is then simply false for a number or a null, so callers need no type check of their
// own.
std::optional<std::string> text_of(const json::Value& value) {
  if (value.is_string()) {
    return value.get<std::string>();
  }
  return std::nullopt;
}

// Accepts both integer representations a JSON value can have, since a non-negative number may be
// stored as signed. A negative number, a fraction or a string yields nothing.
std::optional<uint64_t> non_negative(const json::Value& value) {
  if (value.is_number_unsigned()) {
    return value.get<uint64_t>();
  }
  if (value.is_number_integer() && value.get<int64_t>() >= 0) {
    return static_cast<uint64_t>(value.get<int64_t>());
  }
  return std::nullopt;
}

// For "  ab \n" the trimmed view starts at offset 2 and is 2 long, so `end` is 4 and the result is
// "  ab". The leading white space stays because it can carry meaning, such as the indentation of a
// first line.
std::string trim_end(std::string_view text) {
  const std::string_view trimmed = zav_core::utf8::trim(text);
  if (trimmed.empty()) {
    return {};
  }
  // `trim` cuts both ends; keep the start where it was.
  const size_t end = static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size();
  return std::string(text.substr(0, end));
}

bool blank(std::string_view text) { return zav_core::utf8::trim(text).empty(); }

TranscriptItem item_at(TranscriptItem::System body, int64_t ts) { return TranscriptItem{body, ts}; }

std::optional<std::string> call_id(const json::Value& item) { return text_of(member(item, "id")); }

DriverEvent item_event(TranscriptItem item) { return event::Item{std::move(item)}; }

CodexOutput only_events(std::vector<DriverEvent> events) {
  CodexOutput out;
  out.events = std::move(events);
  return out;
}

CodexOutput one_message(json::Value message) {
  CodexOutput out;
  out.messages.push_back(std::move(message));
  return out;
}

CodexOutput system_line(const CodexSession& session, std::string text) {
  return only_events({system_item(std::move(text), session.now_ms())});
}

// `opened` sets the thread id together with `ready`, and commands other than an interrupt are held
// until then, so the empty string is a fallback and not the usual case.
std::string thread_or_empty(const CodexSession& session) {
  return session.thread_id.value_or(std::string());
}

// The image types a harness is handed, by extension in any letter case, as
// attachments tell them apart.
bool is_image_path(const std::string& path) {
  const std::filesystem::path p(path);
  // A name such as ".png" is all stem and has no extension, so it isn't taken for an image.
  if (!p.has_stem() || p.stem().string().empty() || !p.has_extension()) {
    return false;
  }
  // `extension` includes the dot, which the substr drops: "shot.PNG" gives "PNG", lowered to "png"
  // below. The lambda takes an unsigned char because `tolower` is undefined for negative values.
  std::string ext = p.extension().string().substr(1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp";
}

// -- notifications ----------------------------------------------------------

CodexOutput turn_completed(CodexSession& session, const json::Value& params) {
  const json::Value& turn = member(params, "turn");
  // The finished turn's id moves to `last_turn_id`, so that a late "item/" notification of this
  // turn isn't mistaken in `handle_notification` for a turn that someone else began.
  session.turn_id.reset();
  session.last_turn_id = text_of(member(turn, "id"));
  // Streamed text belongs to the turn that just ended; left in place, it would run into the next
  // turn's partials.
  session.partials.clear();
  session.output.clear();
  const auto status = text_of(member(turn, "status"));
  // `TurnEnded` carries true for a failed or interrupted turn and false otherwise. The failure
  // text goes out twice, as a transcript line and as a `TurnError`.
  if (status == "failed") {
    const auto message = text_of(member(member(turn, "error"), "message"));
    const std::string reason = message ? error_text(*message) : "the turn failed";
    const std::string text = fmt::format("codex: {}", reason);
    return only_events(
        {system_item(text, session.now_ms()), event::TurnError{text}, event::TurnEnded{true}});
  }
  if (status == "interrupted") {
    return only_events({system_item("Stopped.", session.now_ms()), event::TurnEnded{true}});
  }
  // Any other status, including a missing one, counts as a normal end.
  return only_events({event::TurnEnded{false}});
}

// Collects the running command's output and publishes the whole retained tail each time, not just
// the delta, so a receiver replaces what it shows.
CodexOutput command_output(CodexSession& session, const json::Value& params) {
  if (const auto delta = text_of(member(params, "delta"))) {
    session.output += *delta;
  }
  if (session.output.size() > k_output_cap) {
    // At 16,001 bytes `from` is 8,001 and 8,000 bytes stay. If that offset falls on the second
    // byte of a three-byte character, the loop moves on by two and 7,998 bytes stay, so the text
    // never begins inside a character.
    size_t from = session.output.size() - k_output_keep;
    // Forward to the next character boundary: past continuation bytes.
    while (from < session.output.size() &&
           (static_cast<unsigned char>(session.output[from]) & 0xC0) == 0x80) {
      ++from;
    }
    session.output.erase(0, from);
  }
  return only_events({event::Partial{types::PartialKind::tool, session.output}});
}

// Withdraws what was asked for a request that codex has settled. A question the owner has already
// answered is gone from `questions` and produces no event here.
CodexOutput resolved(CodexSession& session, const json::Value& params) {
  // This must be the same text form that `handle_request` puts into question ids and `answer` uses
  // as the key of `answers`, or nothing would match.
  const std::string request = value_text(member(params, "requestId"));
  const std::string key = "codex:" + request;
  session.answers.erase(request);  // answers gathered for a request codex dropped
  CodexOutput out;
  for (auto it = session.questions.begin(); it != session.questions.end();) {
    const std::string& id = it->first;
    // An approval's id is the key itself, while a user-input question has ":" and its own id
    // appended. Requiring the colon keeps request 1 from matching request 12: "codex:1:name"
    // belongs to "codex:1", "codex:12" does not.
    if (id == key || (id.size() > key.size() && id.starts_with(key) && id[key.size()] == ':')) {
      // The event is built before the erase because `id` refers to the map's own key, which the
      // erase destroys.
      out.events.push_back(event::QuestionDone{id});
      it = session.questions.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// Filters by thread, adopts an unannounced turn if needed, then dispatches on the method. An
// unknown method adds nothing of its own.
CodexOutput handle_notification(CodexSession& session, const std::string& method,
                                const json::Value& params) {
  if (const auto thread = text_of(member(params, "threadId"))) {
    // A message passes when it names no thread or when our own thread isn't known yet.
    if (session.thread_id && *session.thread_id != *thread) {
      return {};  // another thread of the same app-server
    }
  }
  CodexOutput out;
  if (method.starts_with("item/") && !session.turn_id) {
    // After turn "t1" has completed, a straggling item of "t1" equals `last_turn_id` and changes
    // nothing, while an item of "t2" opens that turn. `TurnStarted` is queued before the item's
    // own event, so the item lands inside the turn.
    if (const auto turn = text_of(member(params, "turnId")); turn && turn != session.last_turn_id) {
      // Items of a turn we never saw start (begun by another client, or its
      // start notification was missed): adopt it.
      session.turn_id = turn;
      out.events.push_back(event::TurnStarted{});
    }
  }
  const int64_t now = session.now_ms();
  if (method == "turn/started") {
    session.turn_id = text_of(member(member(params, "turn"), "id"));
    out.events.push_back(event::TurnStarted{});
  } else if (method == "turn/completed") {
    out.append(turn_completed(session, params));
  } else if (method == "item/started") {
    if (auto item = started_item(member(params, "item"), now)) {
      out.events.push_back(item_event(std::move(*item)));
    }
  } else if (method == "item/completed") {
    const json::Value& item = member(params, "item");
    // Command output is gathered in one buffer per session, not per item, so it has to be emptied
    // before another command streams into it.
    session.output.clear();
    if (const auto id = text_of(member(item, "id"))) {
      // The complete text follows from `item_text`, so the streamed copy is no longer needed.
      session.partials.erase(*id);
    }
    for (auto& done : item_text(item, now)) {
      out.events.push_back(item_event(std::move(done)));
    }
  } else if (method == "item/agentMessage/delta" || method == "item/plan/delta") {
    out.events.push_back(
        event::Partial{types::PartialKind::assistant, append_partial(session, params)});
  } else if (method == "item/reasoning/summaryTextDelta") {
    out.events.push_back(
        event::Partial{types::PartialKind::thinking, append_partial(session, params)});
  } else if (method == "item/commandExecution/outputDelta") {
    out.append(command_output(session, params));
  } else if (method == "thread/tokenUsage/updated") {
    const json::Value& usage = member(params, "tokenUsage");
    // Takes the usage of the last step, not a running total over the thread. Without that count
    // there is no event; a missing context window just leaves that field unset.
    if (const auto used = non_negative(member(member(usage, "last"), "totalTokens"))) {
      out.events.push_back(event::Context{live::ContextUsage{
          *used, non_negative(member(usage, "modelContextWindow")), session.model}});
    }
  } else if (method == "thread/compacted") {
    out.events.push_back(system_item("Compacted the conversation.", now));
  } else if (method == "thread/name/updated") {
    out.events.push_back(event::TranscriptChanged{});
  } else if (method == "thread/goal/updated") {
    // The same change can arrive both here and as the answer to our own request. `update_goal`
    // compares with the stored goal, so the second arrival reports nothing.
    out.append(update_goal(session, parse_goal(member(params, "goal"))));
  } else if (method == "thread/goal/cleared") {
    // codex answers our own clear and then announces it as well: the answer
    // has said it already when no goal is left.
    if (session.goal) {
      session.goal.reset();
      out.events.push_back(event::Goal{std::nullopt});
      out.events.push_back(system_item("Goal cleared.", now));
    }
  } else if (method == "serverRequest/resolved") {
    out.append(resolved(session, params));
  } else if (method == "error") {
    const json::Value& retry = member(params, "willRetry");
    const auto message = text_of(member(member(params, "error"), "message"));
    // Shown only when codex won't retry and no turn is running. During a turn the reason comes
    // with the failed "turn/completed", and showing it here as well would repeat it.
    if (!(retry.is_boolean() && retry.get<bool>()) && !session.turn_id && message) {
      out.events.push_back(system_item(fmt::format("codex: {}", error_text(*message)), now));
    }
  }
  return out;
}

// -- results ----------------------------------------------------------------

CodexOutput initialized(CodexSession& session) {
  CodexOutput out;
  // A notification, hence without an id and without a pending entry. It is queued ahead of the
  // request that opens the thread, as the handshake demands.
  out.messages.push_back(json::Value{{"method", "initialized"}});
  // The stored request is an object with "method" and "params", the shape that `open_request`
  // builds. A method that isn't text falls back to starting a new thread.
  const json::Value& method = member(session.open_request, "method");
  json::Value params = member(session.open_request, "params");
  if (session.shared && session.compact_limit) {
    // The own app-server got the limit on its command line instead.
    if (!params.is_object()) {
      params = json::Value::object();
    }
    // The assignment replaces a "config" that the stored params may already hold; it doesn't merge
    // with it.
    params["config"] = json::Value{{"model_auto_compact_token_limit", *session.compact_limit}};
  }
  // The answer to this request goes to `opened`, and a refusal to the `OpenThread` branch of
  // `handle_error`.
  out.messages.push_back(
      session.request(method.is_string() ? method.get<std::string>() : std::string("thread/start"),
                      std::move(params), pending::OpenThread{}));
  return out;
}

// Finishes the start: records the thread, announces the session id, asks for the goal, looks for a
// turn already in progress and then runs the held commands.
CodexOutput opened(CodexSession& session, const json::Value& result) {
  const json::Value& thread = member(result, "thread");
  const auto id = text_of(member(thread, "id"));
  if (!id) {
    // Setting `exit` reports that the session can't go on. `ready` stays false, so held commands
    // are not sent.
    session.exit = "codex didn't say which thread it opened";
    return {};
  }
  session.thread_id = *id;
  // This must be set before the held commands are replayed below, because `handle_command` would
  // otherwise put them straight back into `held`.
  session.ready = true;
  if (auto model = text_of(member(result, "model"))) {
    session.model = std::move(model);
  }
  CodexOutput out;
  out.events.push_back(event::SessionId{"codex:" + *id});
  out.messages.push_back(
      session.request("thread/goal/get", json::Value{{"threadId", *id}}, pending::GoalGet{}));
  // A resumed thread may be working already. `TurnStarted` goes out at once, but the turn's id
  // isn't in this answer, so the newest turn is requested and `adopt_listed_turn` fills in the id.
  if (text_of(member(member(thread, "status"), "type")) == "active" && !session.turn_id) {
    out.events.push_back(event::TurnStarted{});
    out.messages.push_back(
        session.request("thread/turns/list",
                        json::Value{{"threadId", *id}, {"limit", 1}, {"sortDirection", "desc"}},
                        pending::TurnsList{}));
  }
  // The list is taken out of the session first, so the loop walks a list that `handle_command`
  // can't change. The commands keep the order in which they came.
  auto held = std::exchange(session.held, {});
  for (auto& command : held) {
    out.append(handle_command(session, std::move(command)));
  }
  return out;
}

// "5-hour limit", "Weekly limit", "2-day limit", or the window's default.
std::string window_label(const json::Value& window, std::string_view fallback) {
  // The weekly test must precede the day test, which would call 10,080 minutes a "7-day limit",
  // and days must precede hours, or 2,880 would read "48-hour limit" and not "2-day limit". 180
  // gives "3-hour limit"; 90 fits no rule and takes the fallback.
  if (const auto minutes = non_negative(member(window, "windowDurationMins"))) {
    if (*minutes == 300) {
      return "5-hour limit";
    }
    if (*minutes == 10'080) {
      return "Weekly limit";
    }
    if (*minutes % 1'440 == 0) {
      return fmt::format("{}-day limit", *minutes / 1'440);
    }
    if (*minutes % 60 == 0) {
      return fmt::format("{}-hour limit", *minutes / 60);
    }
  }
  return std::string(fallback);
}

// `a - b` held to the range of a signed 64-bit count.
int64_t saturating_sub(int64_t a, int64_t b) {
  // The subtraction can only overflow upwards when `b` is negative and downwards when it is not,
  // so the sign of `b` picks the bound. The smallest value minus 1 gives the smallest value again.
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

// Builds one line from whatever is known, such as "Model m · 5-hour limit 42% used, resets in 1h
// 30m · Goal active". Parts without data are left out.
std::string status_text(const CodexSession& session, const json::Value& result) {
  std::vector<std::string> parts;
  if (session.model) {
    parts.push_back(fmt::format("Model {}", *session.model));
  }
  const json::Value& limits = member(result, "rateLimits");
  // Each window's name in the answer, with the label used when its duration gives none.
  const std::pair<std::string_view, std::string_view> windows[] = {{"primary", "Usage"},
                                                                   {"secondary", "Second limit"}};
  for (const auto& [name, fallback] : windows) {
    const json::Value& window = member(limits, name);
    const json::Value& used = member(window, "usedPercent");
    // A window that isn't an object or has no numeric usage is skipped, so one missing window
    // doesn't hide the other.
    if (!window.is_object() || !used.is_number()) {
      continue;
    }
    // In the default rounding mode a half goes to the even neighbour: 42.5 shows as 42 and 43.5 as
    // 44.
    std::string part = fmt::format("{} {}% used", window_label(window, fallback),
                                   fmt::format("{:.0f}", std::nearbyint(used.get<double>())));
    const json::Value& resets = member(window, "resetsAt");
    std::optional<int64_t> reset_at;
    if (resets.is_number_unsigned()) {
      // An unsigned value beyond the signed range leaves `reset_at` unset. The usage is still
      // shown, just without a reset time.
      if (resets.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        reset_at = static_cast<int64_t>(resets.get<uint64_t>());
      }
    } else if (resets.is_number_integer()) {
      reset_at = resets.get<int64_t>();
    }
    if (reset_at) {
      // The clock gives milliseconds while the reset time is counted in seconds. A reset 5,400
      // seconds ahead reads "1h 30m"; one in the past is clamped by `format_duration` to "0s".
      const int64_t now_seconds = session.now_ms() / 1'000;
      part +=
          fmt::format(", resets in {}", format_duration(saturating_sub(*reset_at, now_seconds)));
    }
    parts.push_back(std::move(part));
  }
  if (session.goal) {
    parts.push_back(fmt::format("Goal {}", goal_status_word(session.goal->status)));
  }
  if (parts.empty()) {
    return "Codex didn't report its status";
  }
  std::string text;
  for (const auto& part : parts) {
    text += text.empty() ? part : " · " + part;
  }
  return text;
}

CodexOutput model_question(CodexSession& session, const json::Value& result) {
  auto ids = visible_model_ids(member(result, "data"));
  if (ids.empty()) {
    return system_line(session, "Codex didn't list any models");
  }
  live::Question question;
  // This fixed id has no entry in `session.questions`, since no codex request waits behind it.
  // `answer` recognizes it before its lookup and handles the choice as "/model" with that name.
  question.id = "zav:model";
  question.kind = types::QuestionKind::select;
  question.title = "Switch this chat to";
  question.options = std::move(ids);
  if (session.model) {
    question.message =
        fmt::format("Now: {}. The new model applies from your next message.", *session.model);
  }
  return only_events({event::Question{std::move(question)}});
}

// Fills in the id of the turn that `opened` has already announced, which is why it emits no
// `TurnStarted` of its own.
CodexOutput adopt_listed_turn(CodexSession& session, const json::Value& result) {
  const json::Value& data = member(result, "data");
  // A notification may have supplied the turn id while the listing was under way; that id is kept.
  if (session.turn_id || !data.is_array() || data.empty()) {
    return {};
  }
  const json::Value& first = data.front();
  const auto id = text_of(member(first, "id"));
  // The turn may also have ended in the meantime. The listing then still says "inProgress", and
  // the comparison with `last_turn_id` keeps the finished turn from being taken up again.
  if (text_of(member(first, "status")) == "inProgress" && id && id != session.last_turn_id) {
    session.turn_id = id;
  }
  return {};
}

// Handles the answer to setting, pausing or resuming a goal. `goal_read` is set first because
// `update_goal` writes no transcript line before the goal has been read once.
CodexOutput goal_result(CodexSession& session, const pending::GoalSet& kind,
                        const json::Value& result) {
  session.goal_read = true;
  CodexOutput out = update_goal(session, parse_goal(member(result, "goal")));
  // A "/goal pause" sent as a prompt starts no work, so the prompt's turn has to be ended here.
  // After a new objective or a resume codex goes on working, and that turn's own completion ends
  // it.
  if (kind.from_prompt && !kind.keeps_working) {
    out.events.push_back(event::TurnEnded{false});
  }
  return out;
}

// Stores the goal directly and not through `update_goal`: a read is no change, so it produces the
// `Goal` event even when nothing differs and no "Goal set" line.
CodexOutput goal_result(CodexSession& session, const pending::GoalGet& kind,
                        const json::Value& result) {
  session.goal = parse_goal(member(result, "goal"));
  session.goal_read = true;
  CodexOutput out;
  out.events.push_back(event::Goal{session.goal});
  if (kind.show) {
    out.events.push_back(system_item(
        session.goal ? goal_summary(*session.goal)
                     : "No goal. /goal <what to achieve> sets one; Codex then keeps working "
                       "until it's done.",
        session.now_ms()));
  }
  // The prompt asked just for this answer, and no codex turn follows that would end it.
  if (kind.from_prompt) {
    out.events.push_back(event::TurnEnded{false});
  }
  return out;
}

// Emptying the stored goal here is what keeps a later "thread/goal/cleared" notification from
// saying the same again.
CodexOutput goal_result(CodexSession& session, const pending::GoalClear& kind) {
  session.goal.reset();
  CodexOutput out;
  out.events.push_back(event::Goal{std::nullopt});
  out.events.push_back(system_item("Goal cleared.", session.now_ms()));
  if (kind.from_prompt) {
    out.events.push_back(event::TurnEnded{false});
  }
  return out;
}

// Lets `handle_error` treat the three goal requests in one branch and still learn whether a prompt
// is waiting for its turn to end.
bool goal_from_prompt(const PendingRequest& kind) {
  if (const auto* set = std::get_if<pending::GoalSet>(&kind)) {
    return set->from_prompt;
  }
  if (const auto* get = std::get_if<pending::GoalGet>(&kind)) {
    return get->from_prompt;
  }
  if (const auto* clear = std::get_if<pending::GoalClear>(&kind)) {
    return clear->from_prompt;
  }
  return false;
}

// -- server requests --------------------------------------------------------

const std::vector<std::string> k_approval_options = {"Allow", "Allow for this session", "Deny"};

// Asks the owner at autonomy 0 and 1; above, grants at once without asking.
CodexOutput approval(CodexSession& session, const json::Value& id, live::Question question,
                     std::optional<json::Value> permissions) {
  // Both strings mean a plain grant to `approval_reply`, which singles out just "Deny" and "Allow
  // for this session".
  if (session.autonomy >= 2) {
    return one_message(
        approval_reply(id, permissions, permissions ? "Allow for this turn" : "Allow"));
  }
  // The question's id is used as the key before the question is moved into the event on the next
  // line. Once stored, the entry holds what `answer` needs to build the reply: the request's id
  // and any permissions asked for.
  session.questions.insert_or_assign(question.id, question::Approval{id, std::move(permissions)});
  return only_events({event::Question{std::move(question)}});
}

CodexOutput user_input(CodexSession& session, const json::Value& id, const std::string& key,
                       const json::Value& params) {
  const json::Value& questions = member(params, "questions");
  // With nothing to ask, the request is answered at once with an empty set of answers, since no
  // owner's answer would ever come to complete it.
  if (!questions.is_array() || questions.empty()) {
    json::Value reply = json::Value::object();
    reply["id"] = id;
    reply["result"] = json::Value{{"answers", json::Value::object()}};
    return one_message(std::move(reply));
  }
  CodexOutput out;
  for (const auto& entry : questions) {
    const std::string qid = text_or(member(entry, "id"), "q");
    const auto header = text_of(member(entry, "header"));
    const auto asked = text_of(member(entry, "question"));
    const bool titled = header && !header->empty();
    live::Question question;
    // Request 7 with a question "name" gives "codex:7:name". `resolved` relies on this prefix and
    // colon to find all questions of one request.
    question.id = fmt::format("{}:{}", key, qid);
    // With a header, the header is the title and the question's text goes below it. Without one,
    // the text itself becomes the title and no message is set, so it isn't shown twice.
    question.title = titled ? *header : asked.value_or("Codex asks");
    if (titled) {
      question.message = asked;
    }
    question.options = option_labels(member(entry, "options"));
    // A question without usable option labels becomes a free text input.
    question.kind =
        question.options.empty() ? types::QuestionKind::input : types::QuestionKind::select;
    const json::Value& secret = member(entry, "isSecret");
    if (secret.is_boolean() && secret.get<bool>()) {
      question.placeholder = "Not shown in the chat afterwards";
    }
    // Keeps the request's id as codex sent it along with the question's own id; `answer` groups by
    // the first and files the reply under the second.
    session.questions.insert_or_assign(question.id, question::UserInput{id, qid});
    out.events.push_back(event::Question{std::move(question)});
  }
  return out;
}

// Codex asks before every MCP tool call through an elicitation marked in its
// "_meta"; declining those would leave a driven codex without MCP tools, so
// they are approvals. Any other form is declined: there is no form to show.
CodexOutput elicitation(CodexSession& session, const json::Value& id, const std::string& key,
                        const json::Value& params) {
  const std::string server = text_or(member(params, "serverName"), "an MCP server");
  const std::string message = text_or(member(params, "message"), "");
  if (text_of(member(member(params, "_meta"), "codex_approval_kind")) == "mcp_tool_call") {
    // From autonomy 2 on the call is accepted without asking, the same threshold that `approval`
    // uses.
    if (session.autonomy >= 2) {
      return one_message(elicitation_reply(id, "Allow"));
    }
    live::Question question = approval_question(key, fmt::format("Let {} run this tool?", server),
                                                message, {"Allow", "Deny"});
    // A tool call asks one question, so the request's key serves as the question's id without a
    // suffix.
    session.questions.insert_or_assign(key, question::ToolCall{id});
    return only_events({event::Question{std::move(question)}});
  }
  const auto url = text_of(member(params, "url"));
  CodexOutput out = system_line(
      session, fmt::format("{} asked for input ZAV can't show yet, so it was declined: {}{}",
                           server, message, url ? fmt::format(" ({})", *url) : std::string()));
  // The request is declined and the owner is told so in the same output; without the reply codex
  // would be left waiting.
  out.messages.push_back(elicitation_reply(id, "Deny"));
  return out;
}

// -- commands ---------------------------------------------------------------

CodexOutput steer(CodexSession& session, const Prompt& prompt) {
  json::Value input = input_items(prompt);
  // With no turn to steer, the message starts one.
  if (!session.turn_id) {
    return turn_start(session, std::move(input));
  }
  // The turn id names the turn we mean, so that the message doesn't land in another one. The input
  // goes into the request and also into the pending entry, from which `handle_error` starts a new
  // turn if codex refuses to steer.
  json::Value params{{"threadId", thread_or_empty(session)},
                     {"input", input},
                     {"expectedTurnId", *session.turn_id}};
  return one_message(session.request("turn/steer", std::move(params), pending::Steer{input}));
}

CodexOutput interrupt(CodexSession& session) {
  CodexOutput out;
  if (session.turn_id && session.thread_id) {
    out.messages.push_back(
        session.request("turn/interrupt",
                        json::Value{{"threadId", *session.thread_id}, {"turnId", *session.turn_id}},
                        pending::Interrupt{}));
  }
  // An active goal keeps codex working beyond the current turn, so stopping the turn alone
  // wouldn't stop the work. The stored status changes when codex confirms the pause, not here.
  if (session.goal && session.goal->status == live::GoalStatus::active) {
    out.messages.push_back(session.request(
        "thread/goal/set",
        json::Value{
            {"threadId", thread_or_empty(session)}, {"status", "paused"}, {"origin", "user"}},
        pending::GoalSet{}));
  }
  return out;
}

// The goal command's argument when `text` is "/goal" alone or "/goal" and
// white space first.
std::optional<std::string_view> goal_prompt(std::string_view text) {
  // "/goal" gives an empty argument, " /goal  ship it " gives "ship it", and "/goals" is no goal
  // command.
  const std::string_view trimmed = zav_core::utf8::trim(text);
  constexpr std::string_view k_goal = "/goal";
  if (!trimmed.starts_with(k_goal)) {
    return std::nullopt;
  }
  const std::string_view rest = trimmed.substr(k_goal.size());
  if (rest.empty()) {
    return rest;
  }
  // The next character must be white space; trimming it away shows that.
  const std::string_view after = zav_core::utf8::trim(rest);
  // `trim` returns a view into the same text, so an unchanged start means no white space followed
  // "/goal". The result can't be empty here: the outer trim already cut trailing white space, so
  // `rest` ends in something visible.
  if (after.data() == rest.data()) {
    return std::nullopt;
  }
  return after;
}

CodexOutput answer(CodexSession& session, const command::Answer& answer) {
  if (answer.question_id == "zav:model") {
    if (answer.value && !answer.cancelled.value_or(false)) {
      return run_slash_command(session, "model", *answer.value);
    }
    return {};
  }
  auto found = session.questions.find(answer.question_id);
  if (found == session.questions.end()) {
    return {};  // answered already, withdrawn, or never asked
  }
  // The entry is taken out before any reply is built. A second answer to the same question then
  // finds nothing, and the loop over open questions below sees just the others.
  const PendingQuestion pending = std::move(found->second);
  session.questions.erase(found);
  const bool cancelled = answer.cancelled.value_or(false);
  // A cancellation outranks a value, and a value outranks a bare confirmation. An answer with none
  // of these refuses.
  const std::string option = cancelled                          ? "Deny"
                             : answer.value                     ? *answer.value
                             : answer.confirmed.value_or(false) ? "Allow"
                                                                : "Deny";
  if (const auto* approval = std::get_if<question::Approval>(&pending)) {
    return one_message(approval_reply(approval->request_id, approval->permissions, option));
  }
  if (const auto* tool = std::get_if<question::ToolCall>(&pending)) {
    return one_message(elicitation_reply(tool->request_id, option));
  }
  // One request may ask several questions: gather the answers and reply
  // when the last of them comes.
  const auto& input = std::get<question::UserInput>(pending);
  const std::string key = value_text(input.request_id);
  // Creates the entry on the first answer to a request. It is keyed by the request's text form,
  // because the pending questions of one request are separate entries of `questions`.
  json::Value& gathered = session.answers[key];
  if (!gathered.is_object()) {
    gathered = json::Value::object();
  }
  // A cancelled question still gets an entry, with an empty list. A given value "yes" for question
  // "q1" is filed as {"q1": {"answers": ["yes"]}}.
  json::Value values = json::Value::array();
  if (!cancelled && answer.value) {
    values.push_back(*answer.value);
  }
  gathered[input.question_id] = json::Value{{"answers", std::move(values)}};
  for (const auto& [id, other] : session.questions) {
    const auto* open = std::get_if<question::UserInput>(&other);
    // Another question of the same request is still open, so the reply waits for it; codex expects
    // a single answer for the whole request.
    if (open != nullptr && value_text(open->request_id) == key) {
      return {};
    }
  }
  json::Value reply = json::Value::object();
  // Uses the id as codex sent it, not the text key, so that a numeric id goes back as a number.
  reply["id"] = input.request_id;
  reply["result"] = json::Value{{"answers", std::move(gathered)}};
  // `gathered` refers into this entry, so it has to be moved into the reply before the erase.
  session.answers.erase(key);
  return one_message(std::move(reply));
}

}  // namespace

// Adds the other output's events and messages after our own, each list keeping its order. Callers
// depend on this, as with a `TurnStarted` queued before the rest of a notification's events.
void CodexOutput::append(CodexOutput other) {
  events.insert(events.end(), std::make_move_iterator(other.events.begin()),
                std::make_move_iterator(other.events.end()));
  messages.insert(messages.end(), std::make_move_iterator(other.messages.begin()),
                  std::make_move_iterator(other.messages.end()));
}

// Builds the message and records what its answer will mean, but sends nothing. The caller must put
// the result into an output, or the pending entry waits for an answer that can't come. Ids count
// upwards, so an id isn't reused while its entry is open.
json::Value CodexSession::request(std::string_view method, json::Value params,
                                  PendingRequest kind) {
  const uint64_t id = ++next_id;
  pending.insert_or_assign(id, std::move(kind));
  json::Value message = json::Value::object();
  message["id"] = id;
  message["method"] = std::string(method);
  message["params"] = std::move(params);
  return message;
}

// A limit of 200000 gives "app-server", "-c", "model_auto_compact_token_limit=200000". A shared
// app-server gets the same setting through the "config" that `initialized` adds.
std::vector<std::string> app_server_args(std::optional<uint64_t> compact_limit) {
  std::vector<std::string> args{"app-server"};
  if (compact_limit) {
    args.emplace_back("-c");
    args.push_back(fmt::format("model_auto_compact_token_limit={}", *compact_limit));
  }
  return args;
}

// Chooses between resuming a thread and starting one, and maps autonomy to codex's settings: 0 is
// read-only, 1 and 2 may write in the workspace, and all three ask on request; 3 and above has
// full access and doesn't ask.
json::Value open_request(const DriverOptions& options) {
  const bool full = options.autonomy >= 3;
  if (options.session) {
    json::Value params{{"threadId", options.session->session_id}, {"excludeTurns", true}};
    // Below full autonomy a resumed thread is sent no policy or sandbox, so this request doesn't
    // change the ones it has.
    if (full) {
      params["approvalPolicy"] = "never";
      params["sandbox"] = "danger-full-access";
    }
    return json::Value{{"method", "thread/resume"}, {"params", std::move(params)}};
  }
  json::Value params = json::Value::object();
  params["cwd"] = zav_core::utf8::lossy(options.cwd);
  params["sandbox"] = options.autonomy == 0 ? "read-only"
                      : full                ? "danger-full-access"
                                            : "workspace-write";
  params["approvalPolicy"] = full ? "never" : "on-request";
  params["threadSource"] = "zav";
  if (options.model) {
    params["model"] = *options.model;
  }
  // Instructions of nothing but white space are treated as none.
  if (options.instructions && !blank(*options.instructions)) {
    params["developerInstructions"] = *options.instructions;
  }
  return json::Value{{"method", "thread/start"}, {"params", std::move(params)}};
}

json::Value initialize_params() {
  return json::Value{
      {"capabilities", nullptr},
      {"clientInfo", {{"name", "zav"}, {"title", "ZAV"}, {"version", DAEMON_VERSION}}}};
}

// Must be the first request of a connection: its answer triggers `initialized`, which opens the
// thread.
json::Value initialize(CodexSession& session) {
  return session.request("initialize", initialize_params(), pending::Initialize{});
}

// Sorts a message by its shape: a method with an id is a request we must answer, a method alone is
// a notification, and the rest is taken as an answer to one of our requests. Anything that fits
// none of these is dropped.
CodexOutput handle_message(CodexSession& session, const json::Value& message) {
  if (!message.is_object()) {
    return {};
  }
  const json::Value& method = member(message, "method");
  if (method.is_string()) {
    const json::Value& params = member(message, "params");
    if (has_member(message, "id")) {
      return handle_request(session, member(message, "id"), method.get<std::string>(), params);
    }
    return handle_notification(session, method.get<std::string>(), params);
  }
  // Our ids are unsigned integers, so an answer carrying another kind of id can't be ours.
  const auto id = non_negative(member(message, "id"));
  if (!id) {
    return {};
  }
  auto found = session.pending.find(*id);
  if (found == session.pending.end()) {
    return {};
  }
  // Moved out and erased before the handler runs. Handlers take it by reference and may add
  // requests to `pending` themselves, and an id answered twice finds no entry the second time.
  const PendingRequest kind = std::move(found->second);
  session.pending.erase(found);
  const json::Value& error = member(message, "error");
  // A null error counts as success, so an answer that carries "error": null next to its result is
  // handled as a result.
  if (!error.is_null()) {
    return handle_error(session, kind, text_or(member(error, "message"), "request failed"));
  }
  return handle_result(session, kind, member(message, "result"));
}

// Answers a request from codex, either at once or by asking the owner and leaving an entry for
// `answer`. The key built from the request's id links the question to later answers and to
// `resolved`.
CodexOutput handle_request(CodexSession& session, const json::Value& id, std::string_view method,
                           const json::Value& params) {
  const std::string key = "codex:" + value_text(id);
  if (method == "item/commandExecution/requestApproval") {
    const bool stdin_write = text_of(member(params, "kind")) == "writeStdin";
    // Command "ls" with reason "to look" shows as "ls", a blank line and "to look". If the command
    // is missing, the trim below removes the blank lines left in front.
    std::string text = text_or(member(params, "command"), "");
    if (const auto reason = text_of(member(params, "reason"))) {
      text += "\n\n" + *reason;
    }
    return approval(
        session, id,
        approval_question(key,
                          stdin_write ? "Send input to the running command?" : "Run this command?",
                          zav_core::utf8::trim(text), k_approval_options),
        std::nullopt);
  }
  if (method == "item/fileChange/requestApproval") {
    std::string text = text_or(member(params, "reason"), "");
    if (const auto root = text_of(member(params, "grantRoot"))) {
      // The trim drops the leading blank lines when codex gave no reason.
      text =
          std::string(zav_core::utf8::trim(fmt::format("{}\n\nWrite access to {}", text, *root)));
    }
    return approval(
        session, id,
        approval_question(key, "Let Codex change these files?", text, k_approval_options),
        std::nullopt);
  }
  if (method == "item/permissions/requestApproval") {
    // The permissions are shown as JSON and also kept with the question, because the reply has to
    // repeat the ones granted.
    const json::Value& permissions = member(params, "permissions");
    const std::string text = fmt::format("{}\n\n{}", text_or(member(params, "reason"), ""),
                                         zav_import::util::display_json(permissions));
    return approval(session, id,
                    approval_question(key, "Give Codex more access?", zav_core::utf8::trim(text),
                                      {"Allow for this turn", "Allow for this session", "Deny"}),
                    permissions);
  }
  if (method == "item/tool/requestUserInput") {
    return user_input(session, id, key, params);
  }
  if (method == "mcpServer/elicitation/request") {
    return elicitation(session, id, key, params);
  }
  // -32601 is JSON-RPC's code for an unknown method. Replying with an error keeps codex from
  // waiting for an answer to a request we can't serve.
  json::Value reply = json::Value::object();
  reply["id"] = id;
  reply["error"] =
      json::Value{{"code", -32601}, {"message", fmt::format("ZAV doesn't handle {}", method)}};
  return one_message(std::move(reply));
}

live::Question approval_question(std::string id, std::string title, std::string_view message,
                                 std::vector<std::string> options) {
  live::Question question;
  question.id = std::move(id);
  question.kind = types::QuestionKind::select;
  question.title = std::move(title);
  if (!blank(message)) {
    question.message = std::string(message);
  }
  question.options = std::move(options);
  return question;
}

// Builds one of two reply shapes: a "decision" for commands and file changes, or the granted
// "permissions" with a "scope" when permissions were asked for. The option's text is compared
// literally, so the wording offered in the questions and the wording here must change together.
json::Value approval_reply(const json::Value& id, const std::optional<json::Value>& permissions,
                           std::string_view option) {
  // Whatever isn't exactly "Deny" grants, so a caller that means to refuse must pass that word.
  const bool granted = option != "Deny";
  const bool for_session = option == "Allow for this session";
  json::Value result = json::Value::object();
  if (!permissions) {
    result["decision"] = !granted ? "decline" : for_session ? "acceptForSession" : "accept";
  } else {
    // A refusal is expressed by leaving this object empty. On a grant, just the "network" and
    // "fileSystem" parts are copied back as asked; other members of the request are not passed on.
    json::Value given = json::Value::object();
    if (granted) {
      for (const char* name : {"network", "fileSystem"}) {
        if (const json::Value& asked = member(*permissions, name); !asked.is_null()) {
          given[name] = asked;
        }
      }
    }
    result["permissions"] = std::move(given);
    result["scope"] = for_session ? "session" : "turn";
  }
  json::Value reply = json::Value::object();
  reply["id"] = id;
  reply["result"] = std::move(result);
  return reply;
}

// "content" is null because the owner is shown a plain choice and no form whose fields could be
// returned.
json::Value elicitation_reply(const json::Value& id, std::string_view option) {
  json::Value reply = json::Value::object();
  reply["id"] = id;
  reply["result"] = json::Value{{"action", option == "Deny" ? "decline" : "accept"},
                                {"content", nullptr},
                                {"_meta", nullptr}};
  return reply;
}

// Entries without a text label are skipped. An empty result makes `user_input` ask for free text.
std::vector<std::string> option_labels(const json::Value& options) {
  std::vector<std::string> labels;
  if (!options.is_array()) {
    return labels;
  }
  for (const auto& option : options) {
    if (auto label = text_of(member(option, "label"))) {
      labels.push_back(std::move(*label));
    }
  }
  return labels;
}

CodexOutput handle_command(CodexSession& session, DriverCommand command) {
  // Before the thread is open there is no thread id to put into a request, so commands wait for
  // `opened`. An interrupt goes through at once, since replaying it later could stop work that it
  // wasn't meant for.
  if (!session.ready && !std::holds_alternative<command::Interrupt>(command)) {
    session.held.push_back(std::move(command));
    return {};
  }
  return std::visit(
      [&](auto& c) -> CodexOutput {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, command::Prompt>) {
          // A prompt that begins with "/goal" is run as the goal command and not sent as text. The
          // true marks it as coming from a prompt, so the goal's answer also ends the turn the
          // prompt opened. Steering and follow-up messages aren't examined this way.
          if (const auto goal = goal_prompt(c.prompt.text)) {
            return goal_command(session, *goal, true);
          }
          return turn_start(session, input_items(c.prompt));
        } else if constexpr (std::is_same_v<C, command::Steer> ||
                             std::is_same_v<C, command::FollowUp>) {
          return steer(session, c.prompt);
        } else if constexpr (std::is_same_v<C, command::Interrupt>) {
          return interrupt(session);
        } else if constexpr (std::is_same_v<C, command::SetModel>) {
          // Takes effect with the next "turn/start"; `session.model` keeps the current model until
          // then.
          session.next_model = c.model;
          return system_line(session, fmt::format("Model: {}", c.model));
        } else if constexpr (std::is_same_v<C, command::SlashCommand>) {
          return run_slash_command(session, c.name, zav_core::utf8::trim(c.args));
        } else if constexpr (std::is_same_v<C, command::Answer>) {
          return answer(session, c);
        } else {
          return {};  // Shutdown is the runner's
        }
      },
      command);
}

// The type stored when the request was made picks the handler, since an answer itself carries just
// an id.
CodexOutput handle_result(CodexSession& session, const PendingRequest& kind,
                          const json::Value& result) {
  return std::visit(
      [&](const auto& k) -> CodexOutput {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, pending::Initialize>) {
          return initialized(session);
        } else if constexpr (std::is_same_v<K, pending::OpenThread>) {
          return opened(session, result);
        } else if constexpr (std::is_same_v<K, pending::GoalSet> ||
                             std::is_same_v<K, pending::GoalGet>) {
          return goal_result(session, k, result);
        } else if constexpr (std::is_same_v<K, pending::GoalClear>) {
          return goal_result(session, k);
        } else if constexpr (std::is_same_v<K, pending::Compact>) {
          // The answer means that compaction was accepted. Its end is reported separately, by a
          // notification or a completed item.
          return system_line(session, "Compacting the conversation…");
        } else if constexpr (std::is_same_v<K, pending::ModelList>) {
          return model_question(session, result);
        } else if constexpr (std::is_same_v<K, pending::NameSet>) {
          return only_events(
              {system_item("Renamed.", session.now_ms()), event::TranscriptChanged{}});
        } else if constexpr (std::is_same_v<K, pending::RateLimits>) {
          return system_line(session, status_text(session, result));
        } else if constexpr (std::is_same_v<K, pending::TurnsList>) {
          return adopt_listed_turn(session, result);
        } else {
          return {};  // turn start, steer, interrupt: codex's notifications tell the rest
        }
      },
      kind);
}

// Decides by request what a refusal means: failing to initialize or open a thread ends the session
// through `exit`, a refused turn ends the turn, a refused steer becomes a new turn, and the rest
// produce a line in the chat.
CodexOutput handle_error(CodexSession& session, const PendingRequest& kind,
                         std::string_view message) {
  const std::string shown = error_text(message);
  return std::visit(
      [&](const auto& k) -> CodexOutput {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, pending::Initialize>) {
          session.exit = fmt::format("codex app-server didn't start: {}", shown);
          return {};
        } else if constexpr (std::is_same_v<K, pending::OpenThread>) {
          // The case is recognized by words in codex's message, so the explanation depends on that
          // wording; any other text falls through to the general message.
          if (shown.find("active writer") != std::string::npos) {
            session.exit =
                "This Codex session is open somewhere else (Codex in a terminal, or the Codex "
                "app). Close it there, then send again.";
          } else {
            session.exit = fmt::format("codex couldn't open the session: {}", shown);
          }
          return {};
        } else if constexpr (std::is_same_v<K, pending::TurnStart>) {
          const std::string text = fmt::format("codex: {}", shown);
          // The turn never began on codex's side, so its end has to be reported here or the prompt
          // would look unfinished.
          return only_events({system_item(text, session.now_ms()), event::TurnError{text},
                              event::TurnEnded{true}});
        } else if constexpr (std::is_same_v<K, pending::Steer>) {
          // The owner's message is not lost: it starts the next turn.
          return turn_start(session, k.input);
        } else if constexpr (std::is_same_v<K, pending::GoalSet> ||
                             std::is_same_v<K, pending::GoalGet> ||
                             std::is_same_v<K, pending::GoalClear>) {
          CodexOutput out = system_line(session, fmt::format("/goal: {}", shown));
          if (goal_from_prompt(kind)) {
            out.events.push_back(event::TurnEnded{true});
          }
          return out;
        } else {
          return system_line(session, fmt::format("codex: {}", shown));
        }
      },
      kind);
}

// Builds the request that begins a turn, and is the place where a pending model or effort change
// is applied.
CodexOutput turn_start(CodexSession& session, json::Value input) {
  json::Value params = json::Value::object();
  params["threadId"] = thread_or_empty(session);
  params["input"] = std::move(input);
  if (session.next_model) {
    params["model"] = *session.next_model;
    // The change is sent once and then cleared, and the model becomes the session's current one,
    // which status lines and usage events show.
    session.model = std::exchange(session.next_model, std::nullopt);
  }
  if (session.next_effort) {
    params["effort"] = *std::exchange(session.next_effort, std::nullopt);
  }
  // Full access is stated again with each turn. Here the sandbox is an object under
  // "sandboxPolicy", unlike the plain string under "sandbox" that opens a thread.
  if (session.autonomy >= 3) {
    params["approvalPolicy"] = "never";
    params["sandboxPolicy"] = json::Value{{"type", "dangerFullAccess"}};
  }
  return one_message(session.request("turn/start", std::move(params), pending::TurnStart{}));
}

// The text comes first, followed by the images in the prompt's order. Paths that don't have an
// image extension are left out.
json::Value input_items(const Prompt& prompt) {
  json::Value items = json::Value::array();
  items.push_back(json::Value{
      {"type", "text"}, {"text", prompt.text}, {"text_elements", json::Value::array()}});
  for (const auto& path : prompt.images) {
    if (is_image_path(path)) {
      items.push_back(json::Value{{"type", "localImage"}, {"path", path}});
    }
  }
  return items;
}

// Runs a slash command given without its slash. `answer` also calls it with "model" when the owner
// picks from the model list, so both ways of switching behave alike.
CodexOutput run_slash_command(CodexSession& session, std::string_view name, std::string_view args) {
  if (name == "goal") {
    return goal_command(session, args, false);
  }
  if (name == "name" || name == "rename") {
    if (args.empty()) {
      return system_line(session, fmt::format("/{} takes the new name", name));
    }
    return one_message(session.request(
        "thread/name/set", json::Value{{"threadId", thread_or_empty(session)}, {"name", args}},
        pending::NameSet{}));
  }
  if (name == "model") {
    if (args.empty()) {
      // Without a name, the list is requested first; its answer becomes a question in
      // `model_question`.
      return one_message(
          session.request("model/list", json::Value{{"limit", 100}}, pending::ModelList{}));
    }
    // Nothing is sent now: `turn_start` adds the model to the next turn.
    session.next_model = std::string(args);
    return system_line(session, fmt::format("Model: {}, from your next message", args));
  }
  if (name == "status") {
    return one_message(session.request("account/rateLimits/read", nullptr, pending::RateLimits{}));
  }
  if (name == "compact") {
    return one_message(session.request("thread/compact/start",
                                       json::Value{{"threadId", thread_or_empty(session)}},
                                       pending::Compact{}));
  }
  return system_line(session,
                     fmt::format("/{} doesn't run in chat; ZAV opens it in a terminal", name));
}

// Picks the request by the whole argument. "pause" pauses, but "pause the nightly job" is a new
// objective, since just the bare words are commands. `from_prompt` travels in the pending entry so
// that the answer or error can end the prompt's turn.
CodexOutput goal_command(CodexSession& session, std::string_view args, bool from_prompt) {
  const std::string thread = thread_or_empty(session);
  if (args.empty()) {
    // The first flag asks for the goal to be shown in the chat; the read that `opened` makes
    // leaves it unset and stays silent.
    return one_message(session.request("thread/goal/get", json::Value{{"threadId", thread}},
                                       pending::GoalGet{true, from_prompt}));
  }
  if (args == "pause" || args == "resume") {
    const bool resume = args == "resume";
    // The second flag says whether codex goes on working afterwards: true for a resume, false for
    // a pause, which therefore ends a waiting prompt's turn at once.
    return one_message(session.request(
        "thread/goal/set",
        json::Value{
            {"threadId", thread}, {"status", resume ? "active" : "paused"}, {"origin", "user"}},
        pending::GoalSet{from_prompt, resume}));
  }
  if (args == "clear") {
    return one_message(session.request("thread/goal/clear",
                                       json::Value{{"threadId", thread}, {"origin", "user"}},
                                       pending::GoalClear{from_prompt}));
  }
  return one_message(session.request(
      "thread/goal/set",
      json::Value{
          {"threadId", thread}, {"objective", args}, {"status", "active"}, {"origin", "user"}},
      pending::GoalSet{from_prompt, true}));
}

DriverEvent system_item(std::string text, int64_t ts) {
  return item_event(item_at(TranscriptItem::System{std::move(text)}, ts));
}

// Codex may pass on an error that is itself JSON. From {"error": {"message": "no such model"}}
// this takes "no such model"; next it tries a top-level "message", and text that fits neither is
// shown as it is. All three are cut to the same length.
std::string error_text(std::string_view text) {
  auto value = json::parse(text);
  if (value.ok()) {
    if (const auto inner = text_of(member(member(*value, "error"), "message"))) {
      return zav_import::util::truncate(*inner, k_error_chars);
    }
    if (const auto message = text_of(member(*value, "message"))) {
      return zav_import::util::truncate(*message, k_error_chars);
    }
  }
  return zav_import::util::truncate(text, k_error_chars);
}

// Gives the call half of a tool use when it starts; `item_text` supplies the result half under the
// same id. Other types yield nothing here, as their content comes with completion.
std::optional<TranscriptItem> started_item(const json::Value& item, int64_t ts) {
  const auto type = text_of(member(item, "type"));
  if (!type) {
    return std::nullopt;
  }
  std::string name;
  std::string input;
  if (*type == "commandExecution") {
    name = "shell";
    input = text_or(member(item, "command"), "");
  } else if (*type == "webSearch") {
    name = "web_search";
    input = text_or(member(item, "query"), "");
  } else if (*type == "mcpToolCall") {
    name = fmt::format("{}.{}", text_or(member(item, "server"), "mcp"),
                       text_or(member(item, "tool"), "tool"));
    input = zav_import::util::display_json(member(item, "arguments"));
  } else if (*type == "dynamicToolCall") {
    name = text_or(member(item, "tool"), "tool");
    input = zav_import::util::display_json(member(item, "arguments"));
  } else if (*type == "collabAgentToolCall") {
    name = fmt::format("agents.{}", text_or(member(item, "tool"), "call"));
    const auto prompt = text_of(member(item, "prompt"));
    // Without a prompt, the threads addressed are shown instead, so the call isn't left without
    // input.
    input = prompt ? *prompt : zav_import::util::display_json(member(item, "receiverThreadIds"));
  } else {
    return std::nullopt;
  }
  return TranscriptItem{TranscriptItem::ToolCall{call_id(item), std::move(name),
                                                 zav_import::util::truncate(input, k_tool_chars)},
                        ts};
}

// Turns a completed item into its transcript entries: text, thinking, a tool's result or a note.
// Unknown types and blank texts give an empty list.
std::vector<TranscriptItem> item_text(const json::Value& item, int64_t ts) {
  std::vector<TranscriptItem> out;
  const auto type = text_of(member(item, "type"));
  if (!type) {
    return out;
  }
  const auto status = text_of(member(item, "status"));
  const bool failed = status == "declined" || status == "failed";
  const auto id = call_id(item);
  auto result = [&](std::string output, bool is_error) {
    out.push_back(TranscriptItem{
        TranscriptItem::ToolResult{id, zav_import::util::truncate(output, k_tool_chars), is_error},
        ts});
  };
  // Codex may send a member as null, which must not count as there: an "error" of null would
  // otherwise mark a good call as failed.
  auto present = [&](std::string_view key) {
    return has_member(item, key) && !member(item, key).is_null();
  };
  if (*type == "agentMessage" || *type == "plan") {
    if (const auto text = text_of(member(item, "text")); text && !blank(*text)) {
      out.push_back(TranscriptItem{TranscriptItem::Assistant{trim_end(*text), std::nullopt}, ts});
    }
  } else if (*type == "reasoning") {
    std::string text;
    // Text entries are joined with a blank line between them, and entries of other types are
    // skipped.
    const json::Value& summary = member(item, "summary");
    if (summary.is_array()) {
      for (const auto& entry : summary) {
        if (entry.is_string()) {
          text += text.empty() ? entry.get<std::string>() : "\n\n" + entry.get<std::string>();
        }
      }
    }
    if (!blank(text)) {
      out.push_back(TranscriptItem{TranscriptItem::Thinking{std::move(text)}, ts});
    }
  } else if (*type == "commandExecution") {
    const json::Value& code = member(item, "exitCode");
    // The check reads the number in the representation it is stored in. An exit code of 1 or -1
    // marks an error, 0 does not, and a null or missing code leaves the decision to the status.
    const bool nonzero =
        code.is_number_integer() &&
        !(code.is_number_unsigned() ? code.get<uint64_t>() == 0 : code.get<int64_t>() == 0);
    result(text_or(member(item, "aggregatedOutput"), ""), failed || nonzero);
  } else if (*type == "fileChange") {
    std::string input;
    const json::Value& changes = member(item, "changes");
    if (changes.is_array()) {
      for (const auto& change : changes) {
        const std::string line =
            fmt::format("{} {}", text_or(member(member(change, "kind"), "type"), "update"),
                        text_or(member(change, "path"), "?"));
        input += input.empty() ? line : "\n" + line;
      }
    }
    // `started_item` reports nothing for a file change, so both the call and its result are
    // written here, in that order. The input lists one change per line, such as "update
    // src/a.cpp".
    out.push_back(
        TranscriptItem{TranscriptItem::ToolCall{id, "apply_patch", std::move(input)}, ts});
    result(failed ? "Not applied" : "Applied", failed);
  } else if (*type == "mcpToolCall" || *type == "dynamicToolCall") {
    // An error is shown in preference to content items, and those in preference to the plain
    // result.
    const json::Value& shown = present("error")          ? member(item, "error")
                               : present("contentItems") ? member(item, "contentItems")
                                                         : member(item, "result");
    const json::Value& success = member(item, "success");
    // Only an explicit false counts as a refusal; an item without "success" is judged by its
    // status and error.
    const bool refused = success.is_boolean() && !success.get<bool>();
    result(zav_import::util::display_json(shown), failed || present("error") || refused);
  } else if (*type == "webSearch") {
    result("Searched", false);
  } else if (*type == "collabAgentToolCall") {
    result(status.value_or("done"), failed);
  } else if (*type == "contextCompaction") {
    out.push_back(item_at(TranscriptItem::System{"Compacted the conversation."}, ts));
  } else if (*type == "enteredReviewMode") {
    out.push_back(item_at(TranscriptItem::System{"Reviewing…"}, ts));
  }
  return out;
}

// Adds a delta to the text gathered for its item and returns the whole text so far, because a
// partial event replaces the previous one. Entries go away when the item or the turn completes.
std::string append_partial(CodexSession& session, const json::Value& params) {
  std::string& text = session.partials[text_or(member(params, "itemId"), "")];
  if (const auto delta = text_of(member(params, "delta"))) {
    text += *delta;
  }
  return text;
}

// The id 7 gives "7" and the id "abc" gives "abc" without quotes. Question ids, the `answers` map
// and `resolved` all depend on this one form.
std::string value_text(const json::Value& value) {
  if (value.is_string()) {
    return value.get<std::string>();
  }
  return json::to_compact(value);
}

// Rounds down and shows at most two units: 59 gives "59s", 3,599 gives "59m", 5,400 gives "1h 30m"
// and 90,000 gives "1d 1h". Negative input counts as 0.
std::string format_duration(int64_t seconds) {
  const int64_t n = std::max<int64_t>(seconds, 0);
  if (n < 60) {
    return fmt::format("{}s", n);
  }
  if (n < 3'600) {
    return fmt::format("{}m", n / 60);
  }
  if (n < 86'400) {
    return fmt::format("{}h {}m", n / 3'600, n % 3'600 / 60);
  }
  return fmt::format("{}d {}h", n / 86'400, n % 86'400 / 3'600);
}

std::vector<std::string> visible_model_ids(const json::Value& data) {
  std::vector<std::string> ids;
  if (!data.is_array()) {
    return ids;
  }
  for (const auto& entry : data) {
    const json::Value& hidden = member(entry, "hidden");
    // A model is left out only when "hidden" is the boolean true; a missing or oddly typed flag
    // keeps it listed.
    if (!entry.is_object() || (hidden.is_boolean() && hidden.get<bool>())) {
      continue;
    }
    if (auto id = text_of(member(entry, "id"))) {
      ids.push_back(std::move(*id));
    }
  }
  return ids;
}

// Needs an objective and a status we know; otherwise there is no goal, and callers can't tell a
// missing goal from one with an unknown status. Missing counts become 0, while a missing budget
// stays unset, because `goal_usage` words the two cases differently.
std::optional<live::Goal> parse_goal(const json::Value& value) {
  const auto objective = text_of(member(value, "objective"));
  const auto status_name = text_of(member(value, "status"));
  if (!objective || !status_name) {
    return std::nullopt;
  }
  const auto status = live::GoalStatus::parse(*status_name);
  if (!status) {
    return std::nullopt;
  }
  live::Goal goal;
  goal.objective = *objective;
  goal.status = *status;
  goal.tokens_used = non_negative(member(value, "tokensUsed")).value_or(0);
  goal.token_budget = non_negative(member(value, "tokenBudget"));
  goal.time_used_seconds = non_negative(member(value, "timeUsedSeconds")).value_or(0);
  return goal;
}

std::string_view goal_status_word(live::GoalStatus status) {
  switch (status) {
    case live::GoalStatus::active:
      return "active";
    case live::GoalStatus::paused:
      return "paused";
    case live::GoalStatus::blocked:
      return "blocked";
    case live::GoalStatus::usage_limited:
      return "paused at the usage limit";
    case live::GoalStatus::budget_limited:
      return "out of budget";
    case live::GoalStatus::complete:
      return "complete";
  }
  return "active";
}

std::string goal_usage(const live::Goal& goal) {
  const std::string tokens = goal.token_budget
                                 ? fmt::format("{} of {} tokens", format_tokens(goal.tokens_used),
                                               format_tokens(*goal.token_budget))
                                 : fmt::format("{} tokens", format_tokens(goal.tokens_used));
  // The count is unsigned and `format_duration` takes a signed number, so it is held to the signed
  // maximum first; a larger one would turn negative and show as "0s". 12,500 seconds read "3h
  // 28m".
  const uint64_t seconds = std::min<uint64_t>(
      goal.time_used_seconds, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  return fmt::format("{}, {}", tokens, format_duration(static_cast<int64_t>(seconds)));
}

// Describes the goal in two lines, the second naming the command that fits its status: pause for
// an active goal, a new objective for a complete one, resume for the others.
std::string goal_summary(const live::Goal& goal) {
  std::string_view hint = "/goal resume continues it";
  if (goal.status == live::GoalStatus::active) {
    hint = "/goal pause stops it";
  } else if (goal.status == live::GoalStatus::complete) {
    hint = "/goal <new objective> starts another";
  }
  return fmt::format("Goal ({}, {}): {}\n{}; /goal clear removes it.",
                     goal_status_word(goal.status), goal_usage(goal),
                     zav_import::util::truncate(goal.objective, 600), hint);
}

// Stores the goal and reports what changed since the one before. Both our own requests' answers
// and codex's notifications pass through here, so whichever comes first produces the events and
// the other finds nothing new.
CodexOutput update_goal(CodexSession& session, std::optional<live::Goal> goal) {
  std::optional<live::Goal> before = std::exchange(session.goal, goal);
  // The comparison takes in the whole goal, so a change in usage alone still gives a `Goal` event,
  // though no line in the chat.
  if (before == goal) {
    return {};
  }
  CodexOutput out;
  out.events.push_back(event::Goal{goal});
  // No line is written for a goal that is gone, nor before the first read has finished: until then
  // a goal that existed before this session would look newly set.
  if (!goal || !session.goal_read) {
    return out;
  }
  // True as well when there was no goal before, which is what makes reading `before` on the next
  // line valid.
  const bool new_objective = !before || before->objective != goal->objective;
  if (!new_objective && before->status == goal->status) {
    return out;  // only the usage moved
  }
  std::string text;
  switch (goal->status) {
    case live::GoalStatus::active:
      // From paused to active with the same objective reads "Goal resumed."; with another
      // objective it reads "Goal set:" and the new text.
      text = new_objective
                 ? fmt::format("Goal set: {}", zav_import::util::truncate(goal->objective, 300))
                 : "Goal resumed.";
      break;
    case live::GoalStatus::paused:
      text = "Goal paused. /goal resume continues it.";
      break;
    case live::GoalStatus::blocked:
      text =
          "Goal blocked: Codex needs your help to go on. Answer it, or /goal resume to try again.";
      break;
    case live::GoalStatus::usage_limited:
      text = "Goal paused at the usage limit. /goal resume continues it once the limit resets.";
      break;
    case live::GoalStatus::budget_limited:
      text = "Goal stopped: its token budget is used up.";
      break;
    case live::GoalStatus::complete:
      text = fmt::format("Goal complete ({}).", goal_usage(*goal));
      break;
  }
  out.events.push_back(system_item(std::move(text), session.now_ms()));
  return out;
}

}  // namespace zavd::drivers::codex
