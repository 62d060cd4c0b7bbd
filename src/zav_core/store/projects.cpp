/*
 * Maps a root folder to the id of its project row, adding the row on first use. The lookup comes
 * first; only a miss generates an id and derives a name, so a known root keeps its stored name.
 * Paths are handled purely as text: symbolic links and ".." are not resolved.
 */
#include "zav_core/store/projects.hpp"

#include "zav_core/clock.hpp"
#include "zav_core/paths.hpp"
#include "zav_core/ulid.hpp"
#include "zav_core/utf8.hpp"

#include <string>
#include <vector>

namespace zav_core::store {
namespace {

// The components of `path` with empty ones (repeated or trailing separators)
// and "." dropped, so "/a//b/./" and "/a/b" compare equal.
std::vector<std::string_view> components(std::string_view path) {
  // These views point into the caller's buffer, which must outlive them.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      slash = path.size();
    }
    std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") {
      out.push_back(part);
    }
    start = slash + 1;
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) {
  if (a == b) {
    return true;
  }
  // components() drops the leading slash, so without this check "a/b" would equal "/a/b".
  const bool a_rooted = a.starts_with('/');
  const bool b_rooted = b.starts_with('/');
  return a_rooted == b_rooted && components(a) == components(b);
}

}  // namespace

std::string project_name(std::string_view root) {
  if (root == "/private/tmp") {
    return "Temporary (/tmp)";
  }
  if (root == "/private/var/folders") {
    return "Temporary (system)";
  }
  if (same_path(root, paths::home_dir().native())) {
    return "~";
  }
  const std::vector<std::string_view> parts = components(root);
  constexpr std::string_view k_bundle = ".app";
  // Searching from the end lets the innermost bundle win: "/Apps/Foo.app/Contents" gives "Foo".
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (*it != ".." && it->ends_with(k_bundle) && utf8::valid(*it)) {
      return std::string(it->substr(0, it->size() - k_bundle.size()));
    }
  }
  // "/" has no components and ".." names no folder, so the whole path is shown instead.
  if (parts.empty() || parts.back() == "..") {
    return std::string(root);
  }
  return utf8::lossy(parts.back());
}

Result<std::string> ensure_project(Database& db, std::string_view root) {
  {
    ZAV_TRY_ASSIGN(Statement find, db.prepare("SELECT id FROM projects WHERE root_path = ?1"));
    ZAV_TRY(find.bind(0, root));
    ZAV_TRY_ASSIGN(Statement::Step step, find.step());
    if (step == Statement::Step::row) {
      std::string id;
      ZAV_TRY(find.read(0, id));
      return id;
    }
  }
  std::string id = new_ulid();
  ZAV_TRY_ASSIGN(Statement insert,
                 db.prepare("INSERT INTO projects (id, name, root_path, created_at, updated_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?4)"));
  // ?4 fills both time columns, so a new row's created_at and updated_at are equal.
  ZAV_TRY(insert.bind_all(id, project_name(root), root, now_ms()));
  ZAV_TRY(insert.run());
  return id;
}

}  // namespace zav_core::store
