// The dev-server list and stopping a listed process (the servers module).

#include "protocol/params.hpp"
#include "zavd/rpc/families.hpp"
#include "zavd/servers/servers.hpp"

#include <utility>
#include <vector>

namespace zavd::rpc {

namespace {

namespace params = zav_protocol::params;
namespace types = zav_protocol::types;
using zav_core::Result;

// The Result passes through untouched, so the servers module decides which error a client sees.
net::awaitable<Result<std::vector<types::DevServer>>> servers_list(State state) {
  co_return co_await servers::list(std::move(state));
}

net::awaitable<Result<types::KillResult>> servers_kill(State state,
                                                       params::ServersKillParams kill) {
  co_return co_await servers::kill(std::move(state), std::move(kill));
}

}  // namespace

// A handler becomes reachable by its row here; the dispatcher collects this list once, on the
// first request, so it cannot change while the daemon runs.
std::vector<Row> server_rows() {
  return {
      {"servers.list", &method<servers_list>},
      {"servers.kill", &method<servers_kill>},
  };
}

}  // namespace zavd::rpc
