// threads.watch and threads.goal: codex threads running in another client,
// and a thread's goal. The live operations choose their own JSON-RPC errors,
// which these rows pass on unchanged.

#include "protocol/params.hpp"
#include "protocol/records.hpp"
#include "zavd/live/codex_watch.hpp"
#include "zavd/rpc/families.hpp"

#include <utility>
#include <vector>

namespace zavd::rpc {

namespace {

namespace params = zav_protocol::params;
using zav_protocol::rpc::RpcError;

template <typename T, net::awaitable<live::RpcResult<T>> (*handler)(
                          std::shared_ptr<state::AppState>, std::string)>
net::awaitable<Reply> thread_method(State state, std::string_view,
                                    zav_protocol::json::Value value) {
  auto read = params::ThreadIdParams::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  // Named: g++ 12 may destroy temporaries of a co_await expression twice.
  std::string thread_id = std::move(read)->thread_id;
  auto outcome = co_await handler(std::move(state), std::move(thread_id));
  if (const RpcError* refused = live::failure(outcome)) {
    co_return *refused;
  }
  co_return zav_protocol::types::value_of(std::get<T>(outcome));
}

}  // namespace

std::vector<Row> codex_watch_rows() {
  return {
      {"threads.watch", &thread_method<bool, &live::watch>},
      {"threads.goal", &thread_method<std::optional<zav_protocol::live::Goal>, &live::goal>},
  };
}

}  // namespace zavd::rpc
