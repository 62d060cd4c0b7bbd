// models.list: the model catalogue.

#include "protocol/params.hpp"
#include "zavd/models/models.hpp"
#include "zavd/rpc/families.hpp"
#include "zavd/state/state.hpp"

#include <utility>

namespace zavd::rpc {

namespace {

namespace params = zav_protocol::params;
using zav_core::Result;
using zav_protocol::types::ModelChoice;

net::awaitable<Result<std::vector<ModelChoice>>> models_list(State state,
                                                             params::ModelsListParams asked) {
  // Named: g++ 12 may destroy temporaries of a co_await expression twice.
  models::Sources sources{state->environment(), state->clock(), state->blocking(),
                          models::process_slots()};
  auto listed = co_await models::list(sources, asked.harness, std::move(asked.profile));
  co_return listed;
}

}  // namespace

std::vector<Row> model_rows() {
  return {
      {"models.list", &method<models_list>},
  };
}

}  // namespace zavd::rpc
