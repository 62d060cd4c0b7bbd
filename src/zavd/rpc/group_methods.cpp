// Groups of threads. Every change answers with, and sends to every client as
// "groups.changed", the whole list read again in the store call that made it.

#include "protocol/notifications.hpp"
#include "protocol/params.hpp"
#include "zav_core/utf8.hpp"
#include "zav_store/calls.hpp"
#include "zav_store/store.hpp"
#include "zavd/rpc/families.hpp"
#include "zavd/state/state.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zavd::rpc {

namespace {

namespace params = zav_protocol::params;
namespace types = zav_protocol::types;
using zav_core::Error;
using zav_core::Result;
using zav_core::store::Store;
using Groups = std::vector<types::Group>;

net::awaitable<Result<Groups>> groups_list(State state) {
  auto op = [](Store& store) { return store.list_groups(); };
  co_return co_await state->with_store(std::move(op));
}

// A change of the groups, then every group read again and sent to every
// client, in one store call: the lists go out in the order the changes were
// stored, so the last one clients get is the latest. `change` answers
// whether its group was there; a missing group (-32004) or a failed read
// sends nothing.
template <typename Change>
net::awaitable<Result<Groups>> change_groups(State state, Change change, std::string id) {
  auto op = [state, change = std::move(change)](Store& store) -> Result<std::optional<Groups>> {
    ZAV_TRY_ASSIGN(const bool found, change(store));
    if (!found) {
      return std::optional<Groups>();
    }
    ZAV_TRY_ASSIGN(Groups groups, store.list_groups());
    state->broadcast(zav_protocol::notify::groups_changed(groups));
    return std::optional(std::move(groups));
  };
  ZAV_CO_TRY_ASSIGN(std::optional<Groups> groups, co_await state->with_store(std::move(op)));
  if (!groups) {
    co_return Error::not_found(fmt::format("no group {}", id));
  }
  co_return std::move(*groups);
}

bool blank(std::string_view text) { return zav_core::utf8::trim(text).empty(); }

net::awaitable<Result<Groups>> groups_create(State state, params::GroupCreateParams group) {
  if (blank(group.name)) {
    co_return Error::invalid("a group needs a name");
  }
  // Created and filled under one hold of the store mutex.
  auto change = [group = std::move(group)](Store& store) -> Result<bool> {
    ZAV_TRY(zav_core::store::create_group_with_threads(store, group));
    return true;
  };
  co_return co_await change_groups(std::move(state), std::move(change), "");
}

net::awaitable<Result<Groups>> groups_update(State state, params::GroupUpdateParams update) {
  if (update.name && blank(*update.name)) {
    co_return Error::invalid("a group needs a name");
  }
  auto change = [update](Store& store) {
    return store.update_group(update.group_id, update.name, update.pinned);
  };
  co_return co_await change_groups(std::move(state), std::move(change), update.group_id);
}

net::awaitable<Result<Groups>> groups_delete(State state, params::GroupIdParams group) {
  auto change = [id = group.group_id](Store& store) { return store.delete_group(id); };
  co_return co_await change_groups(std::move(state), std::move(change), group.group_id);
}

net::awaitable<Result<Groups>> groups_add(State state, params::GroupAddParams add) {
  auto change = [add](Store& store) { return store.add_to_group(add.group_id, add.thread_ids); };
  co_return co_await change_groups(std::move(state), std::move(change), add.group_id);
}

net::awaitable<Result<Groups>> groups_remove(State state, params::ThreadIdParams thread) {
  // A thread in no group is not an error, and the list still goes out.
  auto change = [id = thread.thread_id](Store& store) -> Result<bool> {
    ZAV_TRY(store.remove_from_group(id));
    return true;
  };
  co_return co_await change_groups(std::move(state), std::move(change), "");
}

}  // namespace

std::vector<Row> group_rows() {
  // Kept one row a line; clang-format would pack these short rows in columns.
  // clang-format off
  return {
      {"groups.list", &method<groups_list>},
      {"groups.create", &method<groups_create>},
      {"groups.update", &method<groups_update>},
      {"groups.delete", &method<groups_delete>},
      {"groups.add", &method<groups_add>},
      {"groups.remove", &method<groups_remove>},
  };
  // clang-format on
}

}  // namespace zavd::rpc
