/*
 * Works out which thread a tool call comes from and reads the arguments a call must have. An id
 * can still be a pending placeholder, so this_thread polls the live registry on the state's clock
 * until a real id appears, and refuse_self builds on its answer.
 */
#include "zavd/mcp/tool_call.hpp"

#include "protocol/value_read.hpp"
#include "zav_core/utf8.hpp"
#include "zavd/live/live_registry.hpp"
#include "zavd/runtime/sleep.hpp"
#include "zavd/state/state.hpp"

#include <chrono>

namespace zavd::mcp {

namespace net = boost::asio;
namespace json = zav_protocol::json;
using zav_protocol::json::member;
using zav_protocol::json::text_or;

namespace {

constexpr std::chrono::milliseconds k_pending_poll{250};
constexpr std::chrono::seconds k_pending_limit{20};

}  // namespace

net::awaitable<std::optional<std::string>> this_thread(const ToolCall& call) {
  const zav_core::Clock& clock = call.state->clock();
  const auto deadline = clock.monotonic() + k_pending_limit;
  while (true) {
    // The registry's present answer for the key wins; the id found when the request came in is the
    // fallback.
    std::string id = call.state->live().thread_for_tool_key(call.key).value_or(call.thread_id);
    if (!live::is_pending_key(id)) {
      co_return id;
    }
    // Tested after the lookup, so the id gets one more look after the last sleep.
    if (clock.monotonic() > deadline) {
      co_return std::nullopt;
    }
    // A named local, so that no converted temporary lives inside the co_await.
    const std::chrono::steady_clock::duration poll = k_pending_poll;
    co_await runtime::sleep_for(clock, poll);
  }
}

net::awaitable<std::optional<ToolError>> refuse_self(const ToolCall& call,
                                                     const std::string& thread_id) {
  const auto own = co_await this_thread(call);
  if (own && *own == thread_id) {
    co_return ToolError{"that's this conversation"};
  }
  co_return std::nullopt;
}

std::variant<std::string, ToolError> required(const json::Value& arguments,
                                              const std::string& key) {
  if (arguments.is_object()) {
    const auto found = arguments.find(key);
    if (found != arguments.end() && found->is_string()) {
      // The trimmed view borrows from `arguments`, hence the copy on return. A value of blanks
      // counts as missing.
      const std::string_view trimmed = zav_core::utf8::trim(found->get_ref<const std::string&>());
      if (!trimmed.empty()) {
        return std::string(trimmed);
      }
    }
  }
  return ToolError{key + " is required"};
}

std::vector<std::pair<std::string, std::string>> agent_names(
    const std::vector<json::Value>& agents) {
  std::vector<std::pair<std::string, std::string>> names;
  names.reserve(agents.size());
  for (const auto& agent : agents) {
    names.emplace_back(text_or(member(agent, "id"), ""), text_or(member(agent, "name"), ""));
  }
  return names;
}

}  // namespace zavd::mcp
