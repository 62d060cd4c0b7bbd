/*
 * Joins the rows of the method families into one table keyed by method name and answers a request
 * by finding its name there and awaiting that row's handler. The table is built by the first
 * request and only read afterwards, so concurrent requests share it without a lock.
 */
#include "zavd/rpc/rpc.hpp"

#include "zavd/rpc/families.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <string_view>
#include <utility>

namespace zavd::rpc {

namespace {

// The 60 methods, by family.
const std::map<std::string_view, Handler>& methods() {
  static const std::map<std::string_view, Handler> k_methods = [] {
    // The keys are views and outlive the row vectors, which die with the loop, so a row's name
    // must be static text such as a string literal.
    std::map<std::string_view, Handler> table;
    for (const auto& family : {
             daemon_rows(),
             thread_rows(),
             live_thread_rows(),
             feed_rows(),
             live_control_rows(),
             takeover_rows(),
             codex_watch_rows(),
             group_rows(),
             agent_rows(),
             project_rows(),
             settings_rows(),
             model_rows(),
             command_rows(),
             server_rows(),
             schedule_rows(),
             terminal_rows(),
             phone_rows(),
             attachment_rows(),
         }) {
      for (const Row& row : family) {
        // Two rows for one name would leave one of them dead.
        if (!table.emplace(row.method, row.handler).second) {
          std::abort();
        }
      }
    }
    return table;
  }();
  return k_methods;
}

}  // namespace

net::awaitable<Reply> dispatch(std::shared_ptr<state::AppState> state, std::string method,
                               zav_protocol::json::Value params) {
  const auto& table = methods();
  const auto found = table.find(method);
  if (found == table.end()) {
    co_return zav_protocol::rpc::RpcError{zav_protocol::rpc::k_method_not_found,
                                          fmt::format("unknown method {}", method), std::nullopt};
  }
  // `method` is passed on without a move: handlers take it as a view, and this frame keeps the
  // string alive until the awaited handler is done.
  co_return co_await found->second(std::move(state), method, std::move(params));
}

}  // namespace zavd::rpc
