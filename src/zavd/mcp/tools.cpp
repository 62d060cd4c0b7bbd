/*
 * Runs the coordinator's tools by name and turns what the RPC methods return into short rows and
 * text for a model. call_tool picks the tool; the listing and reading tools fetch their data
 * through call_rpc, which makes an RPC error a ToolError, and shape it with the row and clip
 * helpers. Reads are lenient: text that is not a string becomes "" and a result that is not an
 * array becomes an empty list, so an odd record thins out the answer instead of failing it. Where
 * a thread has a live status, that one is shown before the stored one.
 */
#include "zavd/mcp/tools.hpp"

#include "protocol/json_writer.hpp"
#include "protocol/value_read.hpp"
#include "zav_core/utf8.hpp"
#include "zavd/mcp/schedule_tools.hpp"
#include "zavd/mcp/server_tools.hpp"
#include "zavd/mcp/thread_tools.hpp"
#include "zavd/rpc/rpc.hpp"
#include "zavd/state/state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace zavd::mcp {

namespace net = boost::asio;
namespace json = zav_protocol::json;
using zav_protocol::json::member;
using zav_protocol::json::text_or;

namespace {

using Values = std::vector<json::Value>;

// The params of the methods that take none.
const json::Value k_no_params;

std::string text_of(const json::Value& value, const char* key) {
  return text_or(member(value, key), "");
}

// An integer member that fits in a signed 64-bit number.
std::optional<int64_t> int64_member(const json::Value& value, const char* key) {
  const json::Value m = member(value, key);
  if (m.is_number_integer()) {
    return m.get<int64_t>();
  }
  if (m.is_number_unsigned() &&
      m.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(m.get<uint64_t>());
  }
  return std::nullopt;
}

// Null when the member is not an integer, so an unknown time is not shown as "just now".
json::Value ago_or_null(const json::Value& value, const char* key, int64_t now) {
  const auto then = int64_member(value, key);
  return then ? json::Value(ago(now, *then)) : json::Value();
}

// Returns copies, so a range-for can run over the elements of a temporary, as read_thread does
// with the page's items, without them dangling.
Values elements(const json::Value& value) {
  return value.is_array() ? value.get<Values>() : Values();
}

bool failed(const ToolOutcome& outcome) { return std::holds_alternative<ToolError>(outcome); }

// Clamps a whole-number argument: 0 becomes 1, above `most` becomes `most`.
uint64_t clamped(const json::Value& arguments, const char* key, uint64_t fallback, uint64_t most) {
  const auto n = whole_number(arguments, key);
  // A negative, fractional or textual argument counts as missing: "limit": -3 in list_threads
  // gives the fallback 20, not 1.
  if (!n) {
    return fallback;
  }
  return std::clamp<uint64_t>(*n, 1, most);
}

// The "status" of the first live status of thread `id`, if any.
std::optional<json::Value> live_status_of(const Values& live, const std::string& id) {
  for (const auto& status : live) {
    const json::Value thread = member(status, "threadId");
    if (thread.is_string() && thread.get_ref<const std::string&>() == id) {
      // The first entry with the id ends the search, whatever its status holds. Callers fall back
      // to the stored status when no entry has the id.
      return member(status, "status");
    }
  }
  return std::nullopt;
}

net::awaitable<ToolOutcome> list_agents(const ToolCall& call) {
  auto got = co_await agents(call);
  if (auto* error = std::get_if<ToolError>(&got)) {
    co_return *error;
  }
  json::Value rows = json::Value::array();
  for (const auto& agent : std::get<Values>(got)) {
    // start_thread refuses the coordinator agent, so a row for it would offer a choice that cannot
    // be used.
    if (member(agent, "coordinator") == json::Value(true)) {
      continue;
    }
    rows.push_back(agent_row(agent));
  }
  co_return rows;
}

net::awaitable<ToolOutcome> list_projects(const ToolCall& call) {
  // Read once, so that the rows measure their ages from the same instant.
  const int64_t now = call.state->clock().wall_ms();
  auto projects = co_await call_rpc(call.state, "projects.list", k_no_params);
  if (failed(projects)) {
    co_return projects;
  }
  json::Value rows = json::Value::array();
  for (const auto& project : elements(std::get<json::Value>(projects))) {
    rows.push_back(project_row(project, now));
  }
  co_return rows;
}

// Gathers candidates in one of two ways, then filters and cuts them in common code. With
// active_only they come from the live statuses, and "query" and "project" are not read; otherwise
// threads.list does the searching.
net::awaitable<ToolOutcome> list_threads(const ToolCall& call, const json::Value& arguments) {
  const int64_t now = call.state->clock().wall_ms();
  const uint64_t limit = clamped(arguments, "limit", 20, 50);
  auto live_result = co_await call_rpc(call.state, "threads.live", k_no_params);
  if (failed(live_result)) {
    co_return live_result;
  }
  const Values live = elements(std::get<json::Value>(live_result));
  auto agent_list = co_await agents(call);
  if (auto* error = std::get_if<ToolError>(&agent_list)) {
    co_return *error;
  }
  const auto names = agent_names(std::get<Values>(agent_list));
  const bool active_only = flag(arguments, "active_only");
  const bool started_by_me = flag(arguments, "started_by_me");
  std::optional<std::string> own;
  // Asked for when needed and not before, because this_thread can wait up to 20 seconds for a
  // pending id.
  if (started_by_me) {
    own = co_await this_thread(call);
  }

  Values candidates;
  if (active_only) {
    for (const auto& status : live) {
      const json::Value s = member(status, "status");
      if (s != json::Value("running") && s != json::Value("needs-input")) {
        continue;
      }
      json::Value params = {{"threadId", member(status, "threadId")}};
      auto thread = co_await call_rpc(call.state, "threads.get", params);
      // A thread that cannot be read, such as one gone since threads.live answered, is dropped;
      // the rest of the list still goes out.
      if (!failed(thread)) {
        candidates.push_back(std::get<json::Value>(std::move(thread)));
      }
    }
  } else {
    json::Value params = json::Value::object();
    // The assigner is compared here, after the fetch, so a larger batch is requested to have
    // enough left. With a limit of 20 and 30 matches among the 200, 20 rows come out; matches
    // beyond those 200 are not seen.
    params["limit"] = started_by_me ? 200 : limit;
    params["coordinator"] = false;
    if (auto query = optional_text(arguments, "query")) {
      params["query"] = *query;
    }
    if (auto project = optional_text(arguments, "project")) {
      // Turns the name, id or folder the model gave into the id that threads.list expects; an
      // unknown project ends the tool instead of listing unfiltered threads.
      auto resolved = co_await resolve_project(call, *project);
      if (auto* error = std::get_if<ToolError>(&resolved)) {
        co_return *error;
      }
      params["projectId"] = std::get<std::string>(resolved);
    }
    auto listed = co_await call_rpc(call.state, "threads.list", params);
    if (failed(listed)) {
      co_return listed;
    }
    candidates = elements(member(std::get<json::Value>(listed), "items"));
  }
  if (started_by_me && own) {
    // start_thread stores the caller's thread as the assigner, so equality with `own` picks the
    // threads this conversation started. A thread without an assigner is dropped.
    std::erase_if(candidates, [&](const json::Value& thread) {
      const json::Value by = member(thread, "assignedBy");
      return !by.is_string() || by.get_ref<const std::string&>() != *own;
    });
  }
  json::Value rows = json::Value::array();
  // The cut comes after the filters, so a dropped candidate does not use up a row.
  for (size_t i = 0; i < candidates.size() && i < limit; ++i) {
    rows.push_back(thread_row(candidates[i], now, live, names));
  }
  co_return rows;
}

// The owner's words of a user item, without the context block the daemon
// appended.
std::string owner_text(std::string text) {
  // The first marker counts; it and whatever follows it are removed.
  const auto context = text.find("<zav-context>");
  if (context != std::string::npos) {
    const std::string_view before = std::string_view(text).substr(0, context);
    // Only the end is trimmed: the trimmed view borrows from `before`.
    const std::string_view trimmed = zav_core::utf8::trim(before);
    // For "  hi " before the marker, `trimmed` starts at offset 2 and is 2 long, so 4 bytes are
    // kept: "  hi". An empty view gets 0 directly, because its data pointer need not point into
    // `before`.
    const size_t keep =
        trimmed.empty() ? 0 : static_cast<size_t>(trimmed.data() - before.data()) + trimmed.size();
    text.resize(keep);
  }
  // Clipped after the context block is gone, so the 1500 characters are counted on the owner's
  // words alone.
  return clip(text, 1500);
}

// Renders one transcript item by its kind; an unknown kind gives none and read_thread leaves it
// out. The limits bound the page: 40 agent replies of 4000 characters come to about 160,000.
std::optional<std::string> item_line(const json::Value& item) {
  const json::Value kind = member(item, "kind");
  if (!kind.is_string()) {
    return std::nullopt;
  }
  const std::string& k = kind.get_ref<const std::string&>();
  if (k == "user") {
    return fmt::format("**Owner:** {}", owner_text(text_of(item, "text")));
  }
  if (k == "assistant") {
    return fmt::format("**Agent:** {}", clip(text_of(item, "text"), 4000));
  }
  if (k == "system") {
    return fmt::format("[{}]", clip(text_of(item, "text"), 300));
  }
  if (k == "toolCall") {
    return fmt::format("→ {} {}", text_of(item, "name"), clip(text_of(item, "input"), 200));
  }
  if (k == "toolResult") {
    return fmt::format("← {}{}", member(item, "isError") == json::Value(true) ? "error: " : "",
                       clip(text_of(item, "output"), 300));
  }
  return std::nullopt;
}

net::awaitable<ToolOutcome> read_thread(const ToolCall& call, const json::Value& arguments) {
  auto id_or = required(arguments, "thread_id");
  if (auto* error = std::get_if<ToolError>(&id_or)) {
    co_return *error;
  }
  const std::string id = std::get<std::string>(id_or);
  const uint64_t last = clamped(arguments, "last", 10, 40);
  // The record is needed for the title, the folder and the status to fall back on, so a failed
  // lookup ends the tool before the transcript is read.
  json::Value get_params = {{"threadId", id}};
  auto thread_result = co_await call_rpc(call.state, "threads.get", get_params);
  if (failed(thread_result)) {
    co_return thread_result;
  }
  const json::Value thread = std::get<json::Value>(std::move(thread_result));
  json::Value page_params = {{"threadId", id}, {"limit", last}};
  auto page = co_await call_rpc(call.state, "threads.transcript", page_params);
  if (failed(page)) {
    co_return page;
  }
  const json::Value total_value = member(std::get<json::Value>(page), "total");
  // A missing, negative or non-integer total counts as 0, which makes the test below false and
  // keeps the first page.
  const uint64_t total = total_value.is_number_unsigned() ? total_value.get<uint64_t>()
                         : total_value.is_number_integer() && total_value.get<int64_t>() >= 0
                             ? static_cast<uint64_t>(total_value.get<int64_t>())
                             : 0;
  // The first page begins at the start of the transcript, so a longer thread needs a second read
  // for its end. With 57 items and `last` 10, offset 47 skips the first 47 and gives the final 10.
  // The heading keeps the total of the first read, even if the thread has grown since.
  if (last < total) {
    json::Value tail_params = {{"threadId", id}, {"offset", total - last}, {"limit", last}};
    page = co_await call_rpc(call.state, "threads.transcript", tail_params);
    if (failed(page)) {
      co_return page;
    }
  }
  // Read after the transcript, so the status is the newest part of the answer.
  auto live = co_await call_rpc(call.state, "threads.live", k_no_params);
  if (failed(live)) {
    co_return live;
  }
  const json::Value status =
      live_status_of(elements(std::get<json::Value>(live)), id).value_or(member(thread, "status"));
  const json::Value cwd = member(thread, "cwd");
  std::vector<std::string> lines;
  lines.push_back("# " + text_of(thread, "title"));
  // The status is written as JSON because it may be null; a running thread therefore reads status:
  // "running", quotes included.
  lines.push_back(fmt::format("status: {}, folder: {}, {} items", json::to_compact(status),
                              cwd.is_string() ? cwd.get<std::string>() : std::string("?"), total));
  for (const auto& item : elements(member(std::get<json::Value>(page), "items"))) {
    // Items without a line still count in the total, so fewer paragraphs than `last` can appear.
    if (auto line = item_line(item)) {
      lines.push_back(std::move(*line));
    }
  }
  co_return json::Value(fmt::format("{}", fmt::join(lines, "\n\n")));
}

}  // namespace

std::optional<uint64_t> whole_number(const json::Value& arguments, const char* key) {
  const json::Value m = member(arguments, key);
  // Unsigned values are taken first, so the signed read below meets none too large for int64_t. A
  // fractional form such as 5.0 is not an integer to the JSON reader and gives none.
  if (m.is_number_unsigned()) {
    return m.get<uint64_t>();
  }
  if (m.is_number_integer() && m.get<int64_t>() >= 0) {
    return static_cast<uint64_t>(m.get<int64_t>());
  }
  return std::nullopt;
}

bool flag(const json::Value& arguments, const char* key) {
  // Compared with the JSON value true, so 1 and "true" read as false.
  return member(arguments, key) == json::Value(true);
}

std::optional<std::string> optional_text(const json::Value& arguments, const char* key) {
  // Not trimmed, and blank text is still returned, unlike in required.
  const json::Value m = member(arguments, key);
  return m.is_string() ? std::optional<std::string>(m.get<std::string>()) : std::nullopt;
}

// `name` and `arguments` are taken by value and so live in this coroutine's frame while the chosen
// tool, which holds a reference to `arguments`, is suspended. `call` is a reference: the caller
// must keep it alive until the result is there.
net::awaitable<ToolOutcome> call_tool(const ToolCall& call, std::string name,
                                      json::Value arguments) {
  if (name == "list_agents") {
    co_return co_await list_agents(call);
  }
  if (name == "list_projects") {
    co_return co_await list_projects(call);
  }
  if (name == "list_threads") {
    co_return co_await list_threads(call, arguments);
  }
  if (name == "read_thread") {
    co_return co_await read_thread(call, arguments);
  }
  if (name == "start_thread") {
    co_return co_await start_thread(call, arguments);
  }
  if (name == "send_message") {
    co_return co_await send_message(call, arguments);
  }
  if (name == "interrupt_thread") {
    co_return co_await interrupt_thread(call, arguments);
  }
  if (name == "wait_for_threads") {
    co_return co_await wait_for_threads(call, arguments);
  }
  if (name == "open_thread") {
    co_return co_await open_thread(call, arguments);
  }
  if (name == "list_dev_servers") {
    co_return co_await list_dev_servers(call, arguments);
  }
  if (name == "stop_dev_server") {
    co_return co_await stop_dev_server(call, arguments);
  }
  if (name == "schedule_task") {
    co_return co_await schedule_task(call, arguments);
  }
  if (name == "update_schedule") {
    co_return co_await update_schedule(call, arguments);
  }
  if (name == "list_schedules") {
    co_return co_await list_schedules(call);
  }
  if (name == "delete_schedule") {
    co_return co_await delete_schedule(call, arguments);
  }
  if (name == "run_schedule_now") {
    co_return co_await run_schedule_now(call, arguments);
  }
  co_return ToolError{fmt::format("unknown tool {}", name)};
}

net::awaitable<ToolOutcome> call_rpc(const std::shared_ptr<state::AppState>& state,
                                     std::string_view method, const json::Value& params) {
  // dispatch takes its arguments by value; these named copies are moved in, and the caller's
  // params, often the shared k_no_params, stay unchanged.
  auto shared = state;
  std::string name(method);
  json::Value copy = params;
  auto reply = co_await rpc::dispatch(std::move(shared), std::move(name), std::move(copy));
  if (auto* error = std::get_if<zav_protocol::rpc::RpcError>(&reply)) {
    // The message alone is passed on, since a ToolError is plain words for the model.
    co_return ToolError{error->message};
  }
  // A reply can come as JSON text that is already written; it is parsed back so that the tools see
  // one form.
  if (const auto* written = std::get_if<rpc::ResultText>(&reply)) {
    co_return json::Value::parse(written->text);
  }
  co_return std::get<json::Value>(std::move(reply));
}

net::awaitable<std::variant<Values, ToolError>> agents(const ToolCall& call) {
  auto listed = co_await call_rpc(call.state, "agents.list", k_no_params);
  if (auto* error = std::get_if<ToolError>(&listed)) {
    co_return *error;
  }
  co_return elements(std::get<json::Value>(listed));
}

net::awaitable<std::variant<std::string, ToolError>> resolve_project(const ToolCall& call,
                                                                     const std::string& name) {
  auto listed = co_await call_rpc(call.state, "projects.list", k_no_params);
  if (auto* error = std::get_if<ToolError>(&listed)) {
    co_return *error;
  }
  // The lowered and trimmed key is used for the name alone. " Zav " finds a project named "zav",
  // while an id or folder must equal `name` as given, blanks included.
  const std::string key = zav_core::utf8::to_lower(zav_core::utf8::trim(name));
  for (const auto& project : elements(std::get<json::Value>(listed))) {
    const json::Value id = member(project, "id");
    const json::Value project_name = member(project, "name");
    const json::Value root = member(project, "rootPath");
    // The first project in list order that matches in one of the three ways wins, so a name match
    // early in the list beats an id match later on.
    const bool matches =
        (id.is_string() && id.get_ref<const std::string&>() == name) ||
        (project_name.is_string() &&
         zav_core::utf8::to_lower(project_name.get_ref<const std::string&>()) == key) ||
        (root.is_string() && root.get_ref<const std::string&>() == name);
    if (!matches) {
      continue;
    }
    if (id.is_string()) {
      co_return id.get<std::string>();
    }
    // A match without a string id has nothing to return, so the search stops and ends in the same
    // error as no match.
    break;
  }
  co_return ToolError{fmt::format("no project called {}; list_projects shows them", name)};
}

std::string clip(std::string_view text, size_t limit) {
  // Measured in characters, not bytes, so the cut does not split a multi-byte character. The
  // marker comes on top: a limit of 300 can give 302 characters.
  if (zav_core::utf8::count(text) <= limit) {
    return std::string(text);
  }
  return std::string(zav_core::utf8::cut(text, limit)) + " …";
}

std::string ago(int64_t now, int64_t then) {
  // Saturating: times far apart never overflow.
  int64_t d = 0;
  if (__builtin_sub_overflow(now, then, &d)) {
    // The sign must survive saturation: a `then` far in the future gives the minimum and reads
    // "just now", one far in the past gives the maximum and reads as days.
    d = now < then ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  // A time ahead of `now` gives a negative difference and lands here too. The divisions below
  // round down: 5,400,000 ms, an hour and a half, is "1h ago".
  if (d < 60'000) {
    return "just now";
  }
  if (d < 3'600'000) {
    return fmt::format("{}m ago", d / 60'000);
  }
  if (d < 86'400'000) {
    return fmt::format("{}h ago", d / 3'600'000);
  }
  return fmt::format("{}d ago", d / 86'400'000);
}

json::Value agent_row(const json::Value& agent) {
  // The agent's "cwd" is shown to the model as "folder", the same word the project and thread rows
  // use.
  return json::Value{{"id", member(agent, "id")},           {"name", member(agent, "name")},
                     {"harness", member(agent, "harness")}, {"model", member(agent, "model")},
                     {"role", member(agent, "role")},       {"folder", member(agent, "cwd")}};
}

json::Value project_row(const json::Value& project, int64_t now) {
  return json::Value{{"id", member(project, "id")},
                     {"name", member(project, "name")},
                     {"folder", member(project, "rootPath")},
                     {"threads", member(project, "threadCount")},
                     {"last_activity", ago_or_null(project, "lastActivityAt", now)}};
}

json::Value thread_row(const json::Value& thread, int64_t now, const Values& live,
                       const std::vector<std::pair<std::string, std::string>>& names) {
  const json::Value id_value = member(thread, "id");
  const std::string id = id_value.is_string() ? id_value.get<std::string>() : std::string();
  // Stays null when the thread has no agent id or `names` does not hold it.
  json::Value agent;
  const json::Value agent_id = member(thread, "agentId");
  if (agent_id.is_string()) {
    for (const auto& [pair_id, pair_name] : names) {
      if (pair_id == agent_id.get_ref<const std::string&>()) {
        agent = pair_name;
        break;
      }
    }
  }
  const json::Value by = member(thread, "assignedBy");
  // The live status replaces the stored one when `live` has an entry for the thread.
  // "started_by_tavo" is true for whatever non-null assigner is stored, while the started_by_me
  // filter of list_threads compares it with the caller's own thread.
  return json::Value{{"thread_id", id},
                     {"title", member(thread, "title")},
                     {"agent", agent},
                     {"harness", member(thread, "harness")},
                     {"status", live_status_of(live, id).value_or(member(thread, "status"))},
                     {"folder", member(thread, "cwd")},
                     {"updated", ago_or_null(thread, "updatedAt", now)},
                     {"started_by_tavo", !by.is_null()}};
}

}  // namespace zavd::mcp
