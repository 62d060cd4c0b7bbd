/*
 * Starts, messages, interrupts, waits on and opens threads by passing JSON parameters to the
 * daemon's own RPC methods. Each tool checks its arguments in order and returns the first
 * ToolError, so a later argument isn't looked at once an earlier one has failed. Sending,
 * interrupting and waiting also go through refuse_self before they touch a thread. Waiting polls
 * the live registry for status, then reads titles and last replies over RPC.
 */
#include "zavd/mcp/thread_tools.hpp"

#include "protocol/rpc.hpp"
#include "protocol/value_read.hpp"
#include "zav_core/utf8.hpp"
#include "zavd/live/live_registry.hpp"
#include "zavd/mcp/tools.hpp"
#include "zavd/runtime/sleep.hpp"
#include "zavd/state/state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zavd::mcp {

namespace net = boost::asio;
namespace json = zav_protocol::json;
using zav_protocol::json::member;
using zav_protocol::types::ThreadStatus;

namespace {

// The type test must come first: get_ref throws on a value that isn't a string.
bool is_text(const json::Value& value, const std::string& text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// The argument as a string that is not empty, untrimmed.
std::optional<std::string> given_text(const json::Value& arguments, const char* key) {
  auto text = optional_text(arguments, key);
  return text && !text->empty() ? text : std::nullopt;
}

// The first agent whose id is `text` exactly or whose name is `text` in any
// case; both tests on one agent before the next.
const json::Value* find_agent(const std::vector<json::Value>& agents, const std::string& text) {
  const std::string lowered = zav_core::utf8::to_lower(text);
  // List order decides between a name and an id. For "Ops", an agent named "ops" that comes first
  // wins over a later one whose id is "Ops".
  for (const auto& agent : agents) {
    const json::Value name = member(agent, "name");
    if (is_text(member(agent, "id"), text) ||
        (name.is_string() &&
         zav_core::utf8::to_lower(name.get_ref<const std::string&>()) == lowered)) {
      return &agent;
    }
  }
  return nullptr;
}

// No status means the thread has no live entry, which reads as finished, just like done and idle.
const char* status_word(const std::optional<ThreadStatus>& status) {
  if (!status) {
    return "finished";
  }
  switch (*status) {
    case ThreadStatus::running:
      return "still running";
    case ThreadStatus::needs_input:
      return "needs the owner";
    case ThreadStatus::failed:
      return "failed";
    case ThreadStatus::done:
    case ThreadStatus::idle:
      break;
  }
  return "finished";
}

// Only `running` holds up a wait. A thread that needs input or has failed ends it, and an id with
// no live entry counts as not running.
bool any_running(const std::vector<zav_protocol::live::LiveStatus>& live,
                 const std::vector<std::string>& ids) {
  return std::any_of(live.begin(), live.end(), [&](const auto& status) {
    return status.status == ThreadStatus::running &&
           std::find(ids.begin(), ids.end(), status.thread_id) != ids.end();
  });
}

// The text of the last assistant item among the thread's last few; null
// when there is none or a read fails.
net::awaitable<json::Value> last_reply(const ToolCall& call, const std::string& id) {
  // The first read asks for a single item just to learn `total`; the second fetches the end of the
  // transcript by offset.
  json::Value count_params = {{"threadId", id}, {"limit", 1}};
  auto counted = co_await call_rpc(call.state, "threads.transcript", count_params);
  if (std::holds_alternative<ToolError>(counted)) {
    co_return nullptr;
  }
  const json::Value total = member(std::get<json::Value>(counted), "total");
  // A JSON integer may be held as signed or unsigned, so both are accepted. A negative, missing or
  // non-integer total becomes 0, and the tail is then read from the start.
  const uint64_t items = total.is_number_unsigned() ? total.get<uint64_t>()
                         : total.is_number_integer() && total.get<int64_t>() >= 0
                             ? static_cast<uint64_t>(total.get<int64_t>())
                             : 0;
  // The subtraction is unsigned and would wrap for a short transcript. If the window were 10, 25
  // items would give offset 15 and 4 items offset 0.
  const uint64_t offset = items >= k_reply_window ? items - k_reply_window : 0;
  json::Value tail_params = {{"threadId", id}, {"offset", offset}, {"limit", k_reply_window}};
  auto tail = co_await call_rpc(call.state, "threads.transcript", tail_params);
  if (std::holds_alternative<ToolError>(tail)) {
    co_return nullptr;
  }
  const json::Value page_items = member(std::get<json::Value>(tail), "items");
  if (!page_items.is_array()) {
    co_return nullptr;
  }
  // Walks from the newest item back. The first assistant item found decides the result: if its
  // text isn't a string the reply is null, and older items aren't tried.
  for (auto item = page_items.rbegin(); item != page_items.rend(); ++item) {
    if (is_text(member(*item, "kind"), "assistant")) {
      const json::Value text = member(*item, "text");
      co_return text.is_string() ? json::Value(clip(text.get_ref<const std::string&>(), 4000))
                                 : json::Value();
    }
  }
  co_return nullptr;
}

}  // namespace

net::awaitable<ToolOutcome> start_thread(const ToolCall& call, const json::Value& arguments) {
  auto agent_text = required(arguments, "agent");
  if (auto* error = std::get_if<ToolError>(&agent_text)) {
    co_return *error;
  }
  const std::string wanted = std::get<std::string>(agent_text);
  auto listed = co_await agents(call);
  if (auto* error = std::get_if<ToolError>(&listed)) {
    co_return *error;
  }
  // `found` points into the vector inside `listed`, which must stay alive and unchanged until the
  // agent is copied below.
  const json::Value* found = find_agent(std::get<std::vector<json::Value>>(listed), wanted);
  if (!found) {
    co_return ToolError{fmt::format("no agent called {}; list_agents shows them", wanted)};
  }
  const json::Value agent = *found;
  // Only a JSON true marks the coordinator; any other value lets the agent through.
  if (member(agent, "coordinator") == json::Value(true)) {
    co_return ToolError{"start a different agent; this conversation is the coordinator"};
  }
  auto prompt = required(arguments, "prompt");
  if (auto* error = std::get_if<ToolError>(&prompt)) {
    co_return *error;
  }
  json::Value params = {{"agentId", member(agent, "id")}, {"text", std::get<std::string>(prompt)}};
  // Optional settings are added only when given and not empty, so "" means the same as leaving the
  // argument out. The project is the one that needs resolving to an id, and a failure there ends
  // the call.
  if (auto project = given_text(arguments, "project")) {
    auto resolved = co_await resolve_project(call, *project);
    if (auto* error = std::get_if<ToolError>(&resolved)) {
      co_return *error;
    }
    params["projectId"] = std::get<std::string>(resolved);
  }
  if (auto folder = given_text(arguments, "folder")) {
    params["cwd"] = *folder;
  }
  if (auto model = given_text(arguments, "model")) {
    params["model"] = *model;
  }
  auto started = co_await call_rpc(call.state, "threads.start", params);
  if (std::holds_alternative<ToolError>(started)) {
    co_return started;
  }
  const json::Value thread = std::get<json::Value>(std::move(started));
  const json::Value id = member(thread, "id");
  // A reply without a string id gives an empty id here instead of an exception.
  const std::string thread_id = id.is_string() ? id.get<std::string>() : std::string();

  // Records the calling thread as the assigner, if there is one. The operation holds its own
  // copies of both ids, so it doesn't depend on this coroutine's locals.
  if (auto own = co_await this_thread(call)) {
    auto op = [thread_id, assigner = *own](zav_core::store::Store& store) {
      return store.set_assigned_by(thread_id, assigner);
    };
    // The thread runs either way; a failed mark only hides it from
    // "started_by_me".
    (void)co_await call.state->with_store(std::move(op));
  }
  // The status is fixed text, not read from the reply, and the agent's name comes from the agent
  // list. Title and folder are what threads.start returned.
  co_return json::Value{{"thread_id", thread_id},
                        {"title", member(thread, "title")},
                        {"agent", member(agent, "name")},
                        {"folder", member(thread, "cwd")},
                        {"status", "running"}};
}

// Both spellings of follow-up are accepted and sent on with the hyphen. A missing or unknown mode,
// such as "Steer" with a capital, falls back to "prompt" without an error.
net::awaitable<ToolOutcome> send_message(const ToolCall& call, const json::Value& arguments) {
  const json::Value mode_value = member(arguments, "mode");
  std::string mode = "prompt";
  if (is_text(mode_value, "steer")) {
    mode = "steer";
  } else if (is_text(mode_value, "follow_up") || is_text(mode_value, "follow-up")) {
    mode = "follow-up";
  }
  auto id = required(arguments, "thread_id");
  if (auto* error = std::get_if<ToolError>(&id)) {
    co_return *error;
  }
  const std::string thread_id = std::get<std::string>(id);
  // Comes before the text is checked, so a refused thread is reported even when the text is
  // missing too.
  if (auto refused = co_await refuse_self(call, thread_id)) {
    co_return *refused;
  }
  auto text = required(arguments, "text");
  if (auto* error = std::get_if<ToolError>(&text)) {
    co_return *error;
  }
  json::Value params = {
      {"threadId", thread_id}, {"text", std::get<std::string>(text)}, {"mode", mode}};
  auto sent = co_await call_rpc(call.state, "threads.send", params);
  if (std::holds_alternative<ToolError>(sent)) {
    co_return sent;
  }
  // Refers into `sent`, which lives until the coroutine returns.
  const json::Value& result = std::get<json::Value>(sent);
  co_return json::Value{
      {"sent", true}, {"status", member(result, "status")}, {"queued", member(result, "queued")}};
}

// Success gives fixed text; of the RPC's result only an error is passed on.
net::awaitable<ToolOutcome> interrupt_thread(const ToolCall& call, const json::Value& arguments) {
  auto id = required(arguments, "thread_id");
  if (auto* error = std::get_if<ToolError>(&id)) {
    co_return *error;
  }
  const std::string thread_id = std::get<std::string>(id);
  if (auto refused = co_await refuse_self(call, thread_id)) {
    co_return *refused;
  }
  json::Value params = {{"threadId", thread_id}};
  auto done = co_await call_rpc(call.state, "threads.interrupt", params);
  if (std::holds_alternative<ToolError>(done)) {
    co_return done;
  }
  co_return json::Value("Interrupted.");
}

net::awaitable<ToolOutcome> wait_for_threads(const ToolCall& call, const json::Value& arguments) {
  std::vector<std::string> ids;
  const json::Value listed = member(arguments, "thread_ids");
  if (listed.is_array()) {
    // Entries that aren't strings are dropped: [7, "a"] waits for "a" alone, and [7] fails as if
    // no ids were given. A repeated id is kept and gets a report each time.
    for (const auto& id : listed) {
      if (id.is_string()) {
        ids.push_back(id.get<std::string>());
      }
    }
  }
  if (ids.empty()) {
    co_return ToolError{"thread_ids is required"};
  }
  // One refused id fails the whole call before any waiting starts.
  for (const auto& id : ids) {
    if (auto refused = co_await refuse_self(call, id)) {
      co_return *refused;
    }
  }
  // The default fills in for a missing timeout, and the clamp then applies to either, so 0 can't
  // go below k_wait_least_s.
  const uint64_t seconds =
      std::clamp(whole_number(arguments, "timeout_seconds").value_or(k_wait_default_s),
                 k_wait_least_s, k_wait_most_s);
  const zav_core::Clock& clock = call.state->clock();
  // Measured on the monotonic clock, so a change of the wall clock neither shortens nor stretches
  // the wait.
  const auto deadline = clock.monotonic() + std::chrono::seconds(seconds);
  // Takes a new snapshot on each turn and tests it before sleeping, so threads that are already
  // finished return at once. The deadline is checked only between sleeps, so the wait can run over
  // by about one poll. Running out of time is no error: the report then says "still running".
  while (any_running(call.state->live().snapshot(), ids) && clock.monotonic() <= deadline) {
    const std::chrono::steady_clock::duration poll = k_wait_poll;
    co_await runtime::sleep_for(clock, poll);
  }

  // Taken once after the loop, so the reported statuses belong to one moment, while titles and
  // replies are read afterwards.
  const auto live = call.state->live().snapshot();
  json::Value reports = json::Value::array();
  for (const auto& id : ids) {
    const auto entry = std::find_if(live.begin(), live.end(),
                                    [&](const auto& status) { return status.thread_id == id; });
    std::optional<ThreadStatus> status;
    json::Value error;
    if (entry != live.end()) {
      status = entry->status;
      if (entry->error) {
        error = *entry->error;
      }
    }
    json::Value get_params = {{"threadId", id}};
    auto thread = co_await call_rpc(call.state, "threads.get", get_params);
    // A failed read costs only the title; the thread keeps its place in the reports, which follow
    // the order of the ids.
    json::Value title = std::holds_alternative<ToolError>(thread)
                            ? json::Value()
                            : member(std::get<json::Value>(thread), "title");
    // Also read for a thread that is still running, where it may be the answer to an earlier
    // message.
    json::Value reply = co_await last_reply(call, id);
    reports.push_back(json::Value{{"thread_id", id},
                                  {"title", std::move(title)},
                                  {"status", status_word(status)},
                                  {"error", std::move(error)},
                                  {"last_reply", std::move(reply)}});
  }
  co_return reports;
}

// Reads the thread before announcing it: an id that threads.get rejects returns that error and
// nothing is broadcast. The read also supplies the title for the answer.
net::awaitable<ToolOutcome> open_thread(const ToolCall& call, const json::Value& arguments) {
  auto id = required(arguments, "thread_id");
  if (auto* error = std::get_if<ToolError>(&id)) {
    co_return *error;
  }
  const std::string thread_id = std::get<std::string>(id);
  json::Value params = {{"threadId", thread_id}};
  auto thread = co_await call_rpc(call.state, "threads.get", params);
  if (std::holds_alternative<ToolError>(thread)) {
    co_return thread;
  }
  zav_protocol::rpc::RpcNotification note;
  note.method = "ui.openThread";
  note.params = json::Value{{"threadId", thread_id}};
  // The broadcast returns nothing that is used here, so the answer below doesn't depend on a
  // window having received it.
  call.state->broadcast(std::move(note));
  const json::Value title = member(std::get<json::Value>(thread), "title");
  co_return json::Value(fmt::format("Opened \"{}\" in the owner's ZAV window.",
                                    title.is_string() ? title.get<std::string>() : std::string()));
}

}  // namespace zavd::mcp
