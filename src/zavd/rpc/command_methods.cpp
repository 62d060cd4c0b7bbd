// commands.list and commands.run: the slash-command catalogue.

#include "protocol/params.hpp"
#include "zavd/rpc/families.hpp"
#include "zavd/slash/listing.hpp"
#include "zavd/slash/run.hpp"
#include "zavd/state/state.hpp"

#include <utility>

namespace zavd::rpc {

namespace {

namespace params = zav_protocol::params;
namespace types = zav_protocol::types;
using zav_core::Result;

net::awaitable<Result<std::vector<types::SlashCommand>>> commands_list(
    State state, params::CommandsListParams asked) {
  co_return co_await slash::list(std::move(state), std::move(asked));
}

net::awaitable<Reply> commands_run(State state, std::string_view, zav_protocol::json::Value value) {
  // Null params go to the record's reader like any other value, and an error from it ends the call
  // before slash::run starts.
  auto read = read_params<params::CommandsRunParams>(value, Absent::refused);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  // Named: g++ 12 may destroy temporaries of a co_await expression twice.
  params::CommandsRunParams asked = std::move(read).value();
  auto outcome = co_await slash::run(std::move(state), std::move(asked));
  co_return reply_of(outcome);
}

}  // namespace

std::vector<Row> command_rows() {
  // commands_run already has the Handler signature, so its address is the row's entry as it
  // stands. Wrapping it in method<> would not compile, as HandlerParams matches no function of
  // three parameters.
  return {
      {"commands.list", &method<commands_list>},
      {"commands.run", &commands_run},
  };
}

}  // namespace zavd::rpc
