/*
 * Turns an HTTP request's key and body into an answer. post first finds the thread that the key
 * belongs to and binds key, thread and state into a ToolCall, then parses the body and passes one
 * message, or a batch's messages in turn, to handle_message. That picks the method, and for
 * tools/call awaits call_tool and lets tool_result wrap the outcome. Failures show at three
 * levels: a refused key as HTTP 401, a malformed request as a JSON-RPC error under HTTP 200, and a
 * failed tool as a normal result with "isError" true.
 */
#include "zavd/mcp/endpoint.hpp"

#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"
#include "zavd/live/live_registry.hpp"
#include "zavd/mcp/catalogue.hpp"
#include "zavd/mcp/tools.hpp"
#include "zavd/state/state.hpp"

#include <fmt/format.h>

#include <array>

namespace zavd::mcp {

namespace net = boost::asio;
namespace json = zav_protocol::json;

namespace {

constexpr std::string_view k_text_plain = "text/plain; charset=utf-8";
constexpr std::string_view k_instructions =
    "ZAV runs the owner's coding agents as threads. Use these tools to find agents, projects and "
    "threads, start and steer agents, wait for their results, schedule tasks, and manage dev "
    "servers.";
// Newest first: negotiated_version falls back to the front element, so a new version belongs at
// the start.
constexpr std::array<std::string_view, 3> k_versions = {"2025-06-18", "2025-03-26", "2024-11-05"};

// A version on the list is echoed back, so "2025-03-26" gets "2025-03-26". An unknown, missing or
// non-string one gets "2025-06-18" instead of an error, and the client decides whether it can go
// on with that.
std::string negotiated_version(const json::Value& params) {
  if (params.is_object()) {
    const auto asked = params.find("protocolVersion");
    if (asked != params.end() && asked->is_string()) {
      for (const auto version : k_versions) {
        if (asked->get_ref<const std::string&>() == version) {
          return std::string(version);
        }
      }
    }
  }
  return std::string(k_versions.front());
}

json::Value tool_result(ToolOutcome outcome) {
  std::string text;
  bool is_error = false;
  if (auto* error = std::get_if<ToolError>(&outcome)) {
    text = std::move(error->text);
    is_error = true;
  } else {
    auto& value = std::get<json::Value>(outcome);
    // A string goes out as it is, since serializing it would add quotes and escapes to what the
    // model reads. Other values become indented JSON text.
    text = value.is_string() ? value.get<std::string>() : json::to_pretty(value);
  }
  return json::Value{
      {"content", json::Value::array({json::Value{{"type", "text"}, {"text", text}}})},
      {"isError", is_error}};
}

}  // namespace

std::string bearer_key(const std::optional<std::string>& authorization) {
  if (!authorization) {
    return {};
  }
  for (const char c : *authorization) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) {
      return {};
    }
  }
  constexpr std::string_view k_scheme = "Bearer ";
  // The match is exact, case and single space included: "bearer abc" gives "". So does "Bearer "
  // with nothing after it, and post treats "" as no key.
  if (!authorization->starts_with(k_scheme)) {
    return {};
  }
  return authorization->substr(k_scheme.size());
}

json::Value error_reply(json::Value id, int32_t code, std::string message) {
  return json::Value{{"jsonrpc", "2.0"},
                     {"id", std::move(id)},
                     {"error", json::Value{{"code", code}, {"message", std::move(message)}}}};
}

HttpAnswer json_response(const json::Value& value) {
  return HttpAnswer{200, std::string("application/json"), json::to_compact(value)};
}

HttpAnswer get() {
  return HttpAnswer{405, std::string(k_text_plain),
                    std::string("ZAV's MCP server answers POST requests only")};
}

net::awaitable<std::optional<json::Value>> handle_message(json::Value message,
                                                          const ToolCall& call) {
  // JSON-RPC calls a message without "id" a notification, which gets no reply. Returning here also
  // means that its method is not run, even if it is tools/call.
  if (!message.is_object() || !message.contains("id")) {
    co_return std::nullopt;
  }
  // Copied whatever its type, because the reply must carry the same id back. An "id" of null
  // counts as present and is answered.
  json::Value id = message["id"];
  const auto method_member = message.find("method");
  // A missing or non-string method becomes "", which matches no branch and ends as an unknown
  // method.
  const std::string method = method_member != message.end() && method_member->is_string()
                                 ? method_member->get<std::string>()
                                 : std::string();
  const auto params_member = message.find("params");
  json::Value params = params_member != message.end() ? *params_member : json::Value();

  json::Value result;
  if (method == "ping") {
    result = json::Value::object();
  } else if (method == "initialize") {
    result =
        json::Value{{"protocolVersion", negotiated_version(params)},
                    {"capabilities", json::Value{{"tools", json::Value{{"listChanged", false}}}}},
                    {"serverInfo", json::Value{{"name", "zav"}, {"version", "0.1.0"}}},
                    {"instructions", k_instructions}};
  } else if (method == "tools/list") {
    result = json::Value{{"tools", tool_list()}};
  } else if (method == "tools/call") {
    std::string name;
    // Left-out arguments reach the tool as {}. Given ones are passed on as they are, even when
    // they are not an object.
    json::Value arguments = json::Value::object();
    if (params.is_object()) {
      const auto n = params.find("name");
      if (n != params.end() && n->is_string()) {
        name = n->get<std::string>();
      }
      const auto a = params.find("arguments");
      if (a != params.end()) {
        arguments = *a;
      }
    }
    // `call` is a reference held across this wait, so the caller must keep it alive until the
    // reply is there; post keeps it in its own frame.
    auto outcome = co_await call_tool(call, std::move(name), std::move(arguments));
    result = tool_result(std::move(outcome));
  } else {
    co_return error_reply(std::move(id), -32601, fmt::format("unknown method {}", method));
  }
  co_return json::Value{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", std::move(result)}};
}

HttpAnswer unauthorized() {
  return HttpAnswer{401, std::string(k_text_plain), std::string(k_unknown_key)};
}

net::awaitable<HttpAnswer> post(std::shared_ptr<state::AppState> state,
                                std::optional<std::string> authorization, std::string body) {
  std::string key = bearer_key(authorization);
  // An empty key ends here without a lookup. The lookup comes before the parse, so a refused
  // request's body is not parsed at all.
  const auto thread = key.empty() ? std::nullopt : state->live().thread_for_tool_key(key);
  if (!thread) {
    co_return unauthorized();
  }
  // Takes over `key` and `state`, which must not be used below this line; the lookup above needed
  // both.
  const ToolCall call{std::move(key), *thread, std::move(state)};
  auto parsed = json::parse(body);
  if (!parsed.ok()) {
    // The id is null because none could be read from the body.
    co_return json_response(error_reply(nullptr, -32700, "parse error"));
  }
  json::Value value = std::move(*parsed);
  // A batch of 100 passes and one of 101 is refused.
  if (value.is_array() && value.size() > k_max_batch) {
    co_return json_response(error_reply(
        nullptr, -32600,
        fmt::format("batch of {} messages is over the limit of {}", value.size(), k_max_batch)));
  }
  if (value.is_array()) {
    json::Value replies = json::Value::array();
    // One message finishes before the next starts, so a later one can build on what an earlier one
    // did, and the replies keep the order of their messages.
    for (auto& element : value) {
      auto reply = co_await handle_message(std::move(element), call);
      if (reply) {
        replies.push_back(std::move(*reply));
      }
    }
    // JSON-RPC does not allow an empty array as a reply, so when no message had an "id" the answer
    // is a bare 202.
    if (replies.empty()) {
      co_return HttpAnswer{202, std::nullopt, std::string()};
    }
    co_return json_response(replies);
  }
  auto reply = co_await handle_message(std::move(value), call);
  if (!reply) {
    co_return HttpAnswer{202, std::nullopt, std::string()};
  }
  co_return json_response(*reply);
}

}  // namespace zavd::mcp
