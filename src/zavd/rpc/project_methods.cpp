// Projects: the list, adding a folder, and a folder's top level for a file
// picker.

#include "protocol/params.hpp"
#include "zav_store/store.hpp"
#include "zavd/projects/projects.hpp"
#include "zavd/rpc/families.hpp"
#include "zavd/state/state.hpp"

#include <utility>
#include <vector>

namespace zavd::rpc {

namespace {

namespace params = zav_protocol::params;
namespace types = zav_protocol::types;
using zav_core::Result;
using zav_core::store::Store;

net::awaitable<Result<std::vector<types::Project>>> projects_list(State state) {
  // The lambda captures nothing, so it holds no reference into this coroutine's frame; the store
  // it reads is the one `with_store` hands it.
  auto op = [](Store& store) { return store.list_projects(); };
  co_return co_await state->with_store(std::move(op));
}

net::awaitable<Result<types::Project>> projects_create(State state,
                                                       params::ProjectCreateParams create) {
  // Neither argument is read again here, so both are moved on; an error comes back in the same
  // Result as a created project.
  co_return co_await projects::create_project(std::move(state), std::move(create));
}

net::awaitable<Result<types::ProjectFiles>> projects_files(State state,
                                                           params::ProjectFilesParams project) {
  co_return co_await projects::project_files(std::move(state), std::move(project.project_id));
}

}  // namespace

// Clients send these names exactly, case included, and a name may appear in one family only: a
// repeat aborts the process when the method table is built.
std::vector<Row> project_rows() {
  return {
      {"projects.list", &method<projects_list>},
      {"projects.create", &method<projects_create>},
      {"projects.files", &method<projects_files>},
  };
}

}  // namespace zavd::rpc
