// Groups of threads. Every change answers with, and sends to every client as
// "groups.changed", the whole list read again.

#include "protocol/notifications.hpp"
#include "protocol/params.hpp"
#include "zav_core/utf8.hpp"
#include "zav_store/calls.hpp"
#include "zav_store/store.hpp"
#include "zavd/rpc/families.hpp"
#include "zavd/state/state.hpp"

#include <fmt/format.h>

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

// After a change: every group, read again and sent to every client. A failed
// read sends nothing.
net::awaitable<Result<Groups>> groups_changed(State state) {
  auto op = [](Store& store) { return store.list_groups(); };
  auto groups = co_await state->with_store(std::move(op));
  if (groups.ok()) {
    state->broadcast(zav_protocol::notify::groups_changed(*groups));
  }
  co_return groups;
}

// The end of a change of group `id`: its failure, the group missing (which
// sends nothing), or `groups_changed`.
net::awaitable<Result<Groups>> group_changed(State state, const Result<bool>& found,
                                             std::string id) {
  if (!found.ok()) {
    co_return found.error();
  }
  if (!*found) {
    co_return Error::not_found(fmt::format("no group {}", id));
  }
  co_return co_await groups_changed(std::move(state));
}

bool blank(std::string_view text) { return zav_core::utf8::trim(text).empty(); }

net::awaitable<Result<Groups>> groups_create(State state, params::GroupCreateParams group) {
  if (blank(group.name)) {
    co_return Error::invalid("a group needs a name");
  }
  // Created and filled under one hold of the store mutex.
  auto op = [group = std::move(group)](Store& store) {
    return zav_core::store::create_group_with_threads(store, group);
  };
  ZAV_CO_TRY(co_await state->with_store(std::move(op)));
  co_return co_await groups_changed(std::move(state));
}

net::awaitable<Result<Groups>> groups_update(State state, params::GroupUpdateParams update) {
  if (update.name && blank(*update.name)) {
    co_return Error::invalid("a group needs a name");
  }
  auto op = [update](Store& store) {
    return store.update_group(update.group_id, update.name, update.pinned);
  };
  auto found = co_await state->with_store(std::move(op));
  co_return co_await group_changed(std::move(state), found, std::move(update.group_id));
}

net::awaitable<Result<Groups>> groups_delete(State state, params::GroupIdParams group) {
  auto op = [id = group.group_id](Store& store) { return store.delete_group(id); };
  auto found = co_await state->with_store(std::move(op));
  co_return co_await group_changed(std::move(state), found, std::move(group.group_id));
}

net::awaitable<Result<Groups>> groups_add(State state, params::GroupAddParams add) {
  auto op = [add](Store& store) { return store.add_to_group(add.group_id, add.thread_ids); };
  auto found = co_await state->with_store(std::move(op));
  co_return co_await group_changed(std::move(state), found, std::move(add.group_id));
}

net::awaitable<Result<Groups>> groups_remove(State state, params::ThreadIdParams thread) {
  auto op = [id = thread.thread_id](Store& store) { return store.remove_from_group(id); };
  ZAV_CO_TRY(co_await state->with_store(std::move(op)));
  co_return co_await groups_changed(std::move(state));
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
