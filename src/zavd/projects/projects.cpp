/*
 * Checks a folder path, records it in the store as a project, and lists a project folder's top
 * level for a picker. Both coroutines split their work between two places: disk calls go through
 * the blocking runner and database calls through with_store. Creating goes disk first, then store,
 * so a path that fails its checks never reaches the store. Listing goes the other way, because the
 * stored root has to be looked up before list_dir can open it.
 */
#include "zavd/projects/projects.hpp"

#include "platform/fs.hpp"
#include "zav_core/fd.hpp"
#include "zav_core/paths.hpp"
#include "zav_core/utf8.hpp"
#include "zav_import/util.hpp"
#include "zav_store/store.hpp"
#include "zavd/state/state.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace zavd::projects {

namespace {

namespace types = zav_protocol::types;
using zav_core::Error;
using zav_core::Result;
using zav_core::store::Store;

// projects.create's checks on disk, blocking: the root to store for the
// folder at `path`, made first when asked.
Result<std::string> project_folder(const std::filesystem::path& path, bool create_folder) {
  const std::string shown = zav_core::paths::display(path);
  // The system would read a path with a NUL byte only up to it, which is
  // another folder; such a path names nothing.
  const bool nul = path.native().find('\0') != std::string::npos;
  struct stat st {};
  // The NUL test comes first so that stat never sees the cut-off path. stat follows links, so a
  // link to a folder passes as a folder.
  if (nul || ::stat(path.c_str(), &st) != 0) {
    if (!create_folder) {
      return Error::not_found(fmt::format("{} doesn't exist", shown));
    }
    std::error_code ec;
    // No system call ran for such a path, so the error is set by hand and takes the same "create"
    // message as a real failure.
    if (nul) {
      ec = std::make_error_code(std::errc::invalid_argument);
    } else {
      // Missing parents are made too. Only the error code decides, since the return value is also
      // false when the folder is already there.
      std::filesystem::create_directories(path, ec);
    }
    if (ec) {
      return Error(fmt::format("create {}: {}", shown, Error::os(ec.value()).message()));
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return Error::invalid(fmt::format("{} is a file, not a folder", shown));
  }
  // Trailing separators do not make another project; the root folder itself
  // keeps its one "/".
  std::string root = shown;
  // For example "/srv/app//" becomes "/srv/app", and "//" stops at "/".
  while (root.size() > 1 && root.ends_with('/')) {
    root.pop_back();
  }
  return root;
}

}  // namespace

boost::asio::awaitable<Result<types::Project>> create_project(
    std::shared_ptr<state::AppState> state, zav_protocol::params::ProjectCreateParams params) {
  const std::string_view trimmed = zav_core::utf8::trim(params.path);
  if (trimmed.empty()) {
    co_return Error::invalid("path is required");
  }
  // The home folder is expanded before the check for a leading "/", so "~/code" can pass while
  // "code" is refused.
  std::filesystem::path path = zav_import::util::expand_home(trimmed);
  if (!path.native().starts_with('/')) {
    co_return Error::invalid("use an absolute path or ~/…");
  }
  // The closure owns copies of the path and the flag, so it needs nothing from this coroutine
  // while it runs elsewhere.
  auto check = [path, create = params.create_folder] { return project_folder(path, create); };
  auto checked = co_await state->blocking().run(std::move(check));
  if (!checked.ok()) {
    co_return std::move(checked).error();
  }
  auto op = [root = std::move(*checked), name = std::move(params.name)](Store& store) {
    return store.create_project(root, name);
  };
  co_return co_await state->with_store(std::move(op));
}

boost::asio::awaitable<Result<types::ProjectFiles>> project_files(
    std::shared_ptr<state::AppState> state, std::string project_id) {
  // The id is copied, not moved, because the not-found message below still needs it.
  auto op = [id = project_id](Store& store) -> Result<std::vector<std::string>> {
    std::optional<std::string> root;
    auto looked = store.project_root(id, root);
    if (!looked.ok()) {
      return std::move(looked).error();
    }
    // A list of at most one: no optional text through a Result here.
    return root ? std::vector<std::string>{std::move(*root)} : std::vector<std::string>{};
  };
  auto found = co_await state->with_store(std::move(op));
  if (!found.ok()) {
    co_return std::move(found).error();
  }
  // An empty list means the store answered but knows no such project, which is kept apart from a
  // store failure.
  if (found->empty()) {
    co_return Error::not_found(fmt::format("no project {}", project_id));
  }
  auto job = [root = std::move(found->front())] { return list_dir(root, k_max_listed_files); };
  co_return co_await state->blocking().run(std::move(job));
}

// The whole folder is read and sorted before the cut, so max_entries bounds the answer and not the
// work, and the entries kept are the first in sorted order.
types::ProjectFiles list_dir(const std::string& root, size_t max_entries) {
  types::ProjectFiles out;
  out.root_path = root;
  // The system would open the path only up to the NUL, which is another folder, so the answer
  // stays at "does not exist".
  if (root.find('\0') != std::string::npos) {
    return out;
  }
  auto dir = zav_core::Dir::open(root);
  if (!dir.ok()) {
    return out;
  }
  out.exists = true;

  struct Listed {
    types::FileEntry entry;
    std::string key;  // the lower-cased name
  };
  std::vector<Listed> listed;
  while (const dirent* e = ::readdir(dir->get())) {
    const std::string_view raw = e->d_name;
    // This also drops the "." and ".." entries that readdir reports.
    if (raw.starts_with('.')) {
      continue;
    }
    Listed item;
    // The cleaned name is for display and sorting only. The status call below needs the raw bytes,
    // since a replaced byte would name another file.
    item.entry.name = zav_core::utf8::lossy(raw);
    struct stat st {};
    // The entry's own status: a link to a folder is not a folder here.
    if (::fstatat(dir->fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      item.entry.is_dir = S_ISDIR(st.st_mode);
      if (S_ISREG(st.st_mode)) {
        item.entry.size = static_cast<uint64_t>(st.st_size);
      }
      // Times before 1970 are left unset. Otherwise seconds and nanoseconds become milliseconds:
      // 12 s and 345,000,000 ns give 12345.
      const timespec modified = platform::modification_time(st);
      if (modified.tv_sec >= 0) {
        item.entry.modified_at =
            static_cast<int64_t>(modified.tv_sec) * 1000 + modified.tv_nsec / 1'000'000;
      }
    }
    item.key = zav_core::utf8::to_lower(item.entry.name);
    listed.push_back(std::move(item));
  }
  // Names that differ only in case have equal keys, and the stable sort keeps them in the order
  // they were read.
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.entry.is_dir != b.entry.is_dir) {
      return a.entry.is_dir;
    }
    return a.key < b.key;
  });
  // Exactly max_entries entries is not truncated: with a limit of 200, 200 gives false and 201
  // gives true.
  out.truncated = listed.size() > max_entries;
  for (size_t i = 0; i < listed.size() && i < max_entries; ++i) {
    out.entries.push_back(std::move(listed[i].entry));
  }
  return out;
}

}  // namespace zavd::projects
