// Agents: the list, saving one (new or by id) and deleting one. A save
// refreshes the compaction limits the drivers read.

#include "protocol/params.hpp"
#include "zav_core/utf8.hpp"
#include "zav_store/store.hpp"
#include "zavd/rpc/families.hpp"
#include "zavd/state/state.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zavd::rpc {

namespace {

namespace params = zav_protocol::params;
namespace types = zav_protocol::types;
using zav_core::Error;
using zav_core::Result;
using zav_core::store::Store;

net::awaitable<Result<std::vector<types::Agent>>> agents_list(State state) {
  auto op = [](Store& store) { return store.list_agents(); };
  co_return co_await state->with_store(std::move(op));
}

net::awaitable<Result<types::Agent>> agents_save(State state, params::AgentSaveParams agent) {
  if (zav_core::utf8::trim(agent.name).empty()) {
    co_return Error::invalid("name is required");
  }
  if (agent.compact_at) {
    if (auto refused = check_compact_at(*agent.compact_at)) {
      co_return std::move(*refused);
    }
  }
  // An unknown id is the client's mistake, told apart from a failing store
  // under the same hold of the store mutex.
  const std::string id = agent.id.value_or("");
  auto op = [agent = std::move(agent)](Store& store) -> Result<std::optional<types::Agent>> {
    if (agent.id) {
      auto known = store.get_agent(*agent.id);
      if (!known.ok()) {
        return std::move(known).error();
      }
      if (!known->has_value()) {
        return std::optional<types::Agent>();
      }
    }
    auto stored = store.save_agent(agent);
    if (!stored.ok()) {
      return std::move(stored).error();
    }
    return std::optional<types::Agent>(std::move(*stored));
  };
  auto saved = co_await state->with_store(std::move(op));
  if (!saved.ok()) {
    co_return std::move(saved).error();
  }
  if (!saved->has_value()) {
    co_return Error::not_found(fmt::format("no agent {}", id));
  }
  // The agent stays stored when this fails; the old limits stay in force
  // until a later refresh.
  ZAV_CO_TRY(co_await state->refresh_compact_limits());
  co_return std::move(**saved);
}

net::awaitable<Result<std::nullptr_t>> agents_delete(State state, params::AgentIdParams agent) {
  // Not trimmed: an id of blanks is the store's to refuse.
  if (agent.agent_id.empty()) {
    co_return Error::invalid("agentId is required");
  }
  auto op = [id = agent.agent_id](Store& store) { return store.delete_agent(id); };
  auto deleted = co_await state->with_store(std::move(op));
  if (!deleted.ok()) {
    co_return std::move(deleted).error();
  }
  if (!*deleted) {
    co_return Error::not_found("no such agent");
  }
  co_return nullptr;
}

}  // namespace

std::vector<Row> agent_rows() {
  return {
      {"agents.list", &method<agents_list>},
      {"agents.save", &method<agents_save>},
      {"agents.delete", &method<agents_delete>},
  };
}

}  // namespace zavd::rpc
