#pragma once
// Projects on disk: checking a folder the owner adds as a project (making it
// when asked) and listing a project folder's top level for a file picker.
// The project rows themselves are the store's.
//
// `list_dir` blocks on the file system; the coroutines run their disk work on
// the blocking pool and their store work through `AppState::with_store`, and
// may run concurrently with each other.

#include "protocol/params.hpp"
#include "protocol/results.hpp"
#include "zav_core/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace zavd::state {
class AppState;
}

namespace zavd::projects {

// projects.create: checks the path ("~" expanded; it must then be absolute),
// makes the folder when asked, and records it as a project the owner added.
// The root stored has no trailing "/" (but "/" itself). Fails with kind
// invalid "path is required", "use an absolute path or ~/…" or "{path} is a
// file, not a folder"; kind not-found "{path} doesn't exist"; "create {path}:
// {error}" or the store's failure.
boost::asio::awaitable<zav_core::Result<zav_protocol::types::Project>> create_project(
    std::shared_ptr<state::AppState> state, zav_protocol::params::ProjectCreateParams params);

// projects.files lists this many entries at most.
inline constexpr size_t k_max_listed_files = 200;

// projects.files: `list_dir` of the project's folder with at most
// k_max_listed_files entries. Fails with kind not-found "no project {id}", or
// the store's failure.
boost::asio::awaitable<zav_core::Result<zav_protocol::types::ProjectFiles>> project_files(
    std::shared_ptr<state::AppState> state, std::string project_id);

// Blocking: the top level of folder `root` for a file picker, hidden entries
// left out, folders first, then by lower-cased name, at most `max_entries`
// of them in that order. Never fails: a folder that cannot be opened is
// `exists` false, and an entry whose status cannot be read is listed without
// details. `rootPath` is `root` as given.
zav_protocol::types::ProjectFiles list_dir(const std::string& root, size_t max_entries);

}  // namespace zavd::projects
