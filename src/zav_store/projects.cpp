/*
 * Names project folders and keeps their rows in the projects table. Naming works on the path's
 * text alone, apart from looking up the home directory, and never touches the folder itself.
 * ensure_project finds or inserts the row for a root, and create_project builds on it, marks the
 * row as added by the owner and reads it back through list_projects, so both return a project in
 * the same form.
 */
#include "zav_store/projects.hpp"

#include "zav_core/clock.hpp"
#include "zav_core/paths.hpp"
#include "zav_core/ulid.hpp"
#include "zav_core/utf8.hpp"
#include "zav_store/store.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

namespace zav_core::store {
namespace {

// The components of `path` with empty ones (repeated or trailing separators)
// and "." dropped, so "/a//b/./" and "/a/b" compare equal.
std::vector<std::string_view> components(std::string_view path) {
  // The parts are views into `path`, so they live only as long as its storage.
  std::vector<std::string_view> out;
  size_t start = 0;
  // The bound includes path.size() so that an empty path or a trailing slash ends with one empty
  // part, which is dropped. For "/a/" the parts are "", "a" and "", leaving just "a".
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
  const bool a_rooted = a.starts_with('/');
  const bool b_rooted = b.starts_with('/');
  // "/a" and "a" have equal components, so the leading slash is compared separately. ".." is kept
  // as an ordinary component: "/a/../b" does not equal "/b".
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
  // Walks from the last component outwards, so "/X.app/Contents/Y.app/z" gives "Y". A bundle name
  // that is not valid UTF-8 is passed over and the search goes on.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (*it != ".." && it->ends_with(k_bundle) && utf8::valid(*it)) {
      return std::string(it->substr(0, it->size() - k_bundle.size()));
    }
  }
  if (parts.empty() || parts.back() == "..") {
    return std::string(root);
  }
  return utf8::lossy(parts.back());
}

Result<std::string> ensure_project(Database& db, const Clock& clock, std::string_view root) {
  {
    // The match is on exact text, without same_path, so "/a" and "/a/" are two projects.
    ZAV_TRY_ASSIGN(Statement find, db.prepare("SELECT id FROM projects WHERE root_path = ?1"));
    ZAV_TRY(find.bind(0, root));
    ZAV_TRY_ASSIGN(Statement::Step step, find.step());
    if (step == Statement::Step::row) {
      std::string id;
      ZAV_TRY(find.read(0, id));
      return id;
    }
  }
  std::string id = new_ulid(clock);
  ZAV_TRY_ASSIGN(Statement insert,
                 db.prepare("INSERT INTO projects (id, name, root_path, created_at, updated_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?4)"));
  // ?4 fills both time columns, so a new row starts with equal created_at and updated_at.
  ZAV_TRY(insert.bind_all(id, project_name(root), root, clock.wall_ms()));
  ZAV_TRY(insert.run());
  return id;
}

namespace {

// Listed: projects with a thread, or added by the owner. Two bands: those
// the owner works in (a thread that is not automated, or added by hand),
// then those only automations touch.
constexpr std::string_view k_list_projects =
    "SELECT p.id, p.name, p.root_path,\n"
    "  COUNT(t.id) FILTER (WHERE t.automated = 0),\n"
    "  COUNT(t.id) FILTER (WHERE t.automated = 1),\n"
    "  MAX(t.updated_at)\n"
    "FROM projects p LEFT JOIN threads t ON t.project_id = p.id\n"
    "GROUP BY p.id\n"
    "HAVING COUNT(t.id) > 0 OR p.user_added = 1\n"
    "ORDER BY COUNT(t.id) FILTER (WHERE t.automated = 0) = 0 AND p.user_added = 0,\n"
    "  COALESCE(MAX(t.updated_at), p.created_at) DESC, p.name";

}  // namespace

// The read indexes below follow the query's column order and must change with it. In its ORDER BY,
// false sorts first: a project with 0 manual and 3 automated threads goes to the second band,
// unless user_added is 1. A project without threads has NULL as its last activity and is sorted by
// created_at instead.
Result<std::vector<zav_protocol::types::Project>> Store::list_projects() {
  ZAV_TRY_ASSIGN(Statement stmt, m_db.prepare(k_list_projects));
  std::vector<zav_protocol::types::Project> projects;
  while (true) {
    ZAV_TRY_ASSIGN(Statement::Step step, stmt.step());
    if (step == Statement::Step::done) {
      return projects;
    }
    zav_protocol::types::Project& p = projects.emplace_back();
    ZAV_TRY(stmt.read(0, p.id));
    ZAV_TRY(stmt.read(1, p.name));
    ZAV_TRY(stmt.read(2, p.root_path));
    ZAV_TRY(stmt.read(3, p.thread_count));
    ZAV_TRY(stmt.read(4, p.automated_count));
    ZAV_TRY(stmt.read(5, p.last_activity_at));
  }
}

// An unknown id is not an error: the status is ok and `root` stays empty.
Status Store::project_root(std::string_view id, std::optional<std::string>& root) {
  root.reset();
  ZAV_TRY_ASSIGN(Statement stmt, m_db.prepare("SELECT root_path FROM projects WHERE id = ?1"));
  ZAV_TRY(stmt.bind(0, id));
  ZAV_TRY_ASSIGN(Statement::Step step, stmt.step());
  if (step == Statement::Step::row) {
    ZAV_TRY(stmt.read(0, root));
  }
  return ok();
}

Result<zav_protocol::types::Project> Store::create_project(std::string_view root,
                                                           const std::optional<std::string>& name) {
  ZAV_TRY_ASSIGN(std::string id, ensure_project(m_db, *m_clock, root));
  // A missing or blank name stays empty here and binds as NULL, so COALESCE keeps the stored name;
  // "  Foo " is saved as "Foo".
  std::optional<std::string> given;
  if (name) {
    const std::string_view trimmed = utf8::trim(*name);
    if (!trimmed.empty()) {
      given.emplace(trimmed);
    }
  }
  {
    // Has to run before list_projects, whose HAVING clause leaves out a project with no threads
    // until user_added is 1.
    ZAV_TRY_ASSIGN(Statement stmt,
                   m_db.prepare("UPDATE projects SET user_added = 1, name = COALESCE(?2, name), "
                                "updated_at = ?3 WHERE id = ?1"));
    ZAV_TRY(stmt.bind_all(id, given, m_clock->wall_ms()));
    ZAV_TRY(stmt.run());
  }
  ZAV_TRY_ASSIGN(std::vector<zav_protocol::types::Project> projects, list_projects());
  for (zav_protocol::types::Project& p : projects) {
    if (p.id == id) {
      // `p` is a reference into the vector, so without the move the project would be copied.
      return std::move(p);
    }
  }
  return Error("project vanished");
}

}  // namespace zav_core::store
