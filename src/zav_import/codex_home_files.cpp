/*
 * Decides whether a name from codex's data stays inside one home, and takes the file's status
 * along the way. A name is first checked as text, then its folder is resolved through a cache and
 * compared with the real home and the real sessions folder. The file itself is examined last, and
 * only a link needs its target resolved and compared again. Folder resolution is recursive: each
 * folder builds on its cached parent, so the map can grow in the middle of a lookup.
 */
#include "zav_import/codex_home_files.hpp"

#include "platform/fs.hpp"
#include "zav_core/paths.hpp"
#include "zav_core/utf8.hpp"
#include "zav_import/util.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace zav_import::codex {

namespace fs = std::filesystem;
using zav_core::Error;
using zav_core::Result;
using zav_core::paths::display;

namespace {

// With a null buffer realpath allocates the result, which must be released with free, hence the
// deleter. None when some part of the path does not exist or cannot be resolved.
std::optional<std::string> real_path(const fs::path& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) {
    return std::nullopt;
  }
  return std::string(resolved.get());
}

// `path` is `folder` itself or lies below it (texts of resolved paths).
bool within(std::string_view path, std::string_view folder) {
  // The root needs its own case: it already ends in the slash that the test below expects after
  // the folder's text.
  if (folder == "/") {
    return true;
  }
  // The slash after the prefix keeps siblings out: "/h/codex2/a" starts with "/h/codex" but is not
  // below it.
  return path == folder ||
         (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

// A file's modification time in whole milliseconds, as fingerprints give it.
int64_t modified_ms(const struct stat& st) {
  // For example, 12 s and 345,678,901 ns give 12,345 ms. Times before 1970 become 0.
  const timespec modified = platform::modification_time(st);
  return modified.tv_sec < 0 ? 0 : int64_t{modified.tv_sec} * 1000 + modified.tv_nsec / 1'000'000;
}

}  // namespace

// The real paths are taken once, here, and depend on m_home being initialised first, as the
// declaration order ensures. One that does not resolve stays none and then matches nothing in
// inside().
HomeFiles::HomeFiles(fs::path home)
    : m_home(std::move(home)),
      m_real_home(real_path(m_home)),
      m_real_sessions(real_path(m_home / "sessions")) {}

Result<HomeFiles::Found> HomeFiles::find(std::string_view name) {
  ZAV_TRY_ASSIGN(std::string candidate, locate(name));
  return examine(std::move(candidate), name);
}

Result<std::string> HomeFiles::locate(std::string_view name) {
  const auto outside = [&] {
    return Error(fmt::format("{} is outside {}", zav_core::utf8::lossy(name), display(m_home)));
  };
  std::string candidate;
  std::string_view folder;
  if (plainly_below(name)) {
    // The common case, a plain absolute path below the home, is checked
    // without taking the path apart.
    candidate = std::string(name);
    // For "/h/codex/sessions/a.jsonl" the folder is "/h/codex/sessions". A slash is certain to be
    // found, since plainly_below accepts only absolute names.
    folder = name.substr(0, name.rfind('/'));
  } else {
    const fs::path given{std::string(name)};
    // A relative name is taken as relative to the home, not to the process's working folder.
    const fs::path joined = given.is_absolute() ? given : m_home / given;
    if (!lexically_below(joined)) {
      return outside();
    }
    candidate = joined.native();
    // The view points into candidate, so candidate must not change until the folder has been
    // resolved.
    folder = candidate;
    folder = folder.substr(0, folder.rfind('/'));
  }
  const auto real_dir = resolved_folder(folder);
  if (real_dir && !inside(*real_dir)) {
    return outside();
  }
  return candidate;
}

bool HomeFiles::plainly_inside(std::string_view name) {
  if (!plainly_below(name)) {
    return false;
  }
  const auto& real_dir = resolved_folder(name.substr(0, name.rfind('/')));
  return !real_dir || inside(*real_dir);
}

// Any lstat failure counts as missing, a denied permission included.
RolloutStatus HomeFiles::status_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return RolloutStatus{RolloutStatus::Kind::missing, 0, 0};
  }
  return status_from(st);
}

RolloutStatus HomeFiles::status_in(int folder, const char* name) {
  struct stat st {};
  // Without the no-follow flag a link would report its target's status and skip the check in
  // examine().
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return RolloutStatus{RolloutStatus::Kind::missing, 0, 0};
  }
  return status_from(st);
}

RolloutStatus HomeFiles::status_from(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    // The default kind is unknown, which makes examine() resolve the link and check where it
    // leads.
    return RolloutStatus{};
  }
  return RolloutStatus{RolloutStatus::Kind::file, modified_ms(st), int64_t{st.st_size}};
}

Result<HomeFiles::Found> HomeFiles::examine(std::string candidate, std::string_view name) const {
  const RolloutStatus status = status_of(candidate);
  // A missing file also leaves here: it is found, but its fingerprint is none.
  if (status.kind != RolloutStatus::Kind::unknown) {
    return Found{std::move(candidate), status.fingerprint()};
  }
  const auto target = real_path(candidate);
  if (!target) {
    return Found{std::move(candidate), std::nullopt};
  }
  // A link to the home or to its sessions folder itself is refused too, because inside() accepts
  // those two folders as well as what lies below them.
  if (!inside(*target) || *target == m_real_home || *target == m_real_sessions) {
    return Error(fmt::format("{} is outside {}", zav_core::utf8::lossy(name), display(m_home)));
  }
  auto fingerprint = util::file_fingerprint(candidate);
  return Found{std::move(candidate), fingerprint.ok()
                                         ? std::optional<std::string>(std::move(*fingerprint))
                                         : std::nullopt};
}

bool HomeFiles::plainly_below(std::string_view name) const {
  const std::string& home = m_home.native();
  // The size test comes before the index, so name[home.size()] is within range. It also rejects
  // the home itself and the home followed by a single slash.
  if (home.empty() || home.back() == '/' || !name.starts_with(home) ||
      name.size() <= home.size() + 1 || name[home.size()] != '/' || !name.starts_with('/')) {
    return false;
  }
  // The rest keeps its leading slash, so the patterns also catch a dot component directly after
  // the home. Names that merely contain dots, such as "..a", pass.
  const std::string_view rest = name.substr(home.size());
  return rest.find("//") == std::string_view::npos && rest.find("/./") == std::string_view::npos &&
         rest.find("/../") == std::string_view::npos && !rest.ends_with("/.") &&
         !rest.ends_with("/..") && !rest.ends_with('/');
}

// Compares component by component, skipping empty and "." parts on both sides, so "/h/./codex//a"
// is below "/h/codex". A ".." after the home's part is refused even if it would lead back inside.
bool HomeFiles::lexically_below(const fs::path& candidate) const {
  auto at = candidate.begin();
  for (const auto& part : m_home) {
    while (at != candidate.end() && (at->empty() || *at == ".")) {
      ++at;
    }
    if (part.empty() || part == ".") {
      continue;
    }
    if (at == candidate.end() || *at != part) {
      return false;
    }
    ++at;
  }
  // Stays false when nothing but empty or "." parts follow, which means the candidate is the home
  // itself.
  bool below = false;
  for (; at != candidate.end(); ++at) {
    if (*at == "..") {
      return false;
    }
    below = below || (!at->empty() && *at != ".");
  }
  return below;
}

bool HomeFiles::inside(const std::string& real) const {
  return (m_real_home && within(real, *m_real_home)) ||
         (m_real_sessions && within(real, *m_real_sessions));
}

// Failures are cached as well, so a folder that did not resolve is not tried again during this
// object's life.
const std::optional<std::string>& HomeFiles::resolved_folder(std::string_view folder) {
  if (m_last_folder != m_folders.end() && m_last_folder->first == folder) {
    return m_last_folder->second;
  }
  auto it = m_folders.find(std::string(folder));
  if (it == m_folders.end()) {
    std::optional<std::string> real = resolve(folder);
    // resolve() may itself have inserted the parents, so the iterator from the earlier find is
    // replaced here. An insertion can rehash the map and invalidate m_last_folder, which is why it
    // is set again right after.
    it = m_folders.emplace(std::string(folder), std::move(real)).first;
  }
  m_last_folder = it;
  return it->second;
}

// Once "/h/s/01" is cached, "/h/s/01/02" costs one lstat plus a join. Paths that cannot be built
// from parent and name, such as those ending in "..", go to realpath whole.
std::optional<std::string> HomeFiles::resolve(std::string_view folder) {
  const size_t slash = folder.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? folder : folder.substr(slash + 1);
  if (slash == std::string_view::npos || slash == 0 || name.empty() || name == "." ||
      name == "..") {
    return real_path(std::string(folder));
  }
  // A copy: resolving the parent may add to the map.
  std::optional<std::string> parent = resolved_folder(folder.substr(0, slash));
  if (!parent) {
    return std::nullopt;
  }
  const std::string text(folder);
  struct stat st {};
  if (::lstat(text.c_str(), &st) != 0) {
    return std::nullopt;
  }
  // A link may lead to a quite different place, so its target cannot be formed from the parent's
  // real path.
  if (S_ISLNK(st.st_mode)) {
    return real_path(text);
  }
  // Avoids a double slash below the root: "/" and "tmp" give "/tmp".
  if (*parent != "/") {
    *parent += '/';
  }
  *parent += name;
  return parent;
}

}  // namespace zav_import::codex
