/*
 * Shows listening servers as JSON rows and stops one of them by pid. Both tools are coroutines
 * that await an operation in servers:: and turn its failure into a one-line ToolError. Arguments
 * of the wrong JSON type count as not given where the code tests the type itself.
 */
#include "zavd/mcp/server_tools.hpp"

#include "zavd/mcp/tools.hpp"
#include "zavd/servers/servers.hpp"
#include "zavd/state/state.hpp"

#include <limits>
#include <string>
#include <utility>

namespace zavd::mcp {

namespace net = boost::asio;
namespace json = zav_protocol::json;
using zav_protocol::types::DevServer;
using zav_protocol::types::ServerKind;

namespace {

// Wording of `servers.kill` for a pid that is not listed.
constexpr const char* k_not_listening = "that process isn't listening on a port any more";

}  // namespace

json::Value server_row(const DevServer& server, int64_t now) {
  // The key already says how long, so "X ago" is cut to "X"; a text without that ending stays
  // whole, and the size can't underflow.
  std::string running_for = ago(now, server.started_at);
  if (running_for.ends_with(" ago")) {
    running_for.resize(running_for.size() - 4);
  }
  json::Value row = json::Value::object();
  row["pid"] = server.pid;
  row["name"] = server.name;
  // Without a folder the key stays in the row as null, so the set of keys doesn't vary.
  row["folder"] = server.cwd ? json::Value(*server.cwd) : json::Value();
  row["ports"] = server.ports;
  row["kind"] = std::string(server.kind.wire_name());
  row["in_use"] = server.connections != 0;
  row["reachable_from_network"] = server.exposed;
  row["running_for"] = std::move(running_for);
  row["memory_mb"] = server.memory / 1'048'576;
  row["protected"] = server.is_protected;
  return row;
}

net::awaitable<ToolOutcome> list_dev_servers(const ToolCall& call, const json::Value& arguments) {
  const bool all = flag(arguments, "all");
  // Read once before the await, so the rows are dated against the same instant.
  const int64_t now = call.state->clock().wall_ms();
  auto state = call.state;
  auto listed = co_await servers::list(std::move(state));
  if (!listed.ok()) {
    co_return ToolError{listed.error().one_line()};
  }
  json::Value rows = json::Value::array();
  for (const auto& server : *listed) {
    if (all || server.kind == ServerKind::dev) {
      rows.push_back(server_row(server, now));
    }
  }
  co_return rows;
}

net::awaitable<ToolOutcome> stop_dev_server(const ToolCall& call, const json::Value& arguments) {
  const auto pid = whole_number(arguments, "pid");
  if (!pid) {
    co_return ToolError{"pid is required"};
  }
  // Never narrowed: a wrapped value would name some other process.
  if (*pid > std::numeric_limits<uint32_t>::max()) {
    // For example, 4294968530 cast to 32 bits would be 1234.
    co_return ToolError{k_not_listening};
  }
  zav_protocol::params::ServersKillParams params;
  params.pid = static_cast<uint32_t>(*pid);
  const json::Value force =
      arguments.is_object() && arguments.contains("force") ? arguments.at("force") : json::Value();
  // Only a JSON boolean counts: "true" or 1 leaves `force` at its default.
  if (force.is_boolean()) {
    params.force = force.get<bool>();
  }
  auto state = call.state;
  auto killed = co_await servers::kill(std::move(state), std::move(params));
  if (!killed.ok()) {
    co_return ToolError{killed.error().one_line()};
  }
  // A process that survives is a normal result, not a ToolError.
  co_return json::Value(killed->stopped ? "Stopped."
                                        : "It's still running 3 s after SIGTERM; call again with "
                                          "force: true to kill it.");
}

}  // namespace zavd::mcp
