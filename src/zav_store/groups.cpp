// Thread groups: named, pinnable lists the owner keeps by hand. The primary
// key of thread_group_members puts a thread in at most one group.

#include "zav_core/clock.hpp"
#include "zav_core/ulid.hpp"
#include "zav_core/utf8.hpp"
#include "zav_store/rows.hpp"
#include "zav_store/store.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace zav_core::store {

using zav_protocol::types::Group;

namespace {

// The name as stored: trimmed and cut to 60 code points; blank is refused.
Status group_name(std::string_view name, std::string& out) {
  out = utf8::cut(utf8::trim(name), k_max_name_chars);
  if (out.empty()) {
    return Error("a group needs a name");
  }
  return ok();
}

}  // namespace

// Runs two queries and joins them in memory: first the groups, pinned ones ahead and older before
// newer, then every member thread. A group without members stays in the result with an empty
// thread list.
Result<std::vector<Group>> Store::list_groups() {
  std::vector<Group> groups;
  {
    ZAV_TRY_ASSIGN(Statement stmt,
                   m_db.prepare("SELECT id, name, pinned, created_at FROM thread_groups "
                                "ORDER BY pinned DESC, created_at"));
    while (true) {
      ZAV_TRY_ASSIGN(Statement::Step step, stmt.step());
      if (step == Statement::Step::done) {
        break;
      }
      Group& g = groups.emplace_back();
      ZAV_TRY(stmt.read(0, g.id));
      ZAV_TRY(stmt.read(1, g.name));
      ZAV_TRY(stmt.read(2, g.pinned));
      ZAV_TRY(stmt.read(3, g.created_at));
    }
  }
  // The order covers the members of all groups together. Appending them in turn still leaves each
  // group's own list with the most recently updated thread first.
  ZAV_TRY_ASSIGN(Statement members,
                 m_db.prepare(fmt::format("SELECT m.group_id, {} FROM thread_group_members m "
                                          "JOIN threads t ON t.id = m.thread_id "
                                          "ORDER BY t.updated_at DESC",
                                          thread_cols("t"))));
  std::string group_id;
  while (true) {
    ZAV_TRY_ASSIGN(Statement::Step step, members.step());
    if (step == Statement::Step::done) {
      return groups;
    }
    ZAV_TRY(members.read(0, group_id));
    zav_protocol::types::Thread thread;
    // Column 0 holds the group id, so the thread's columns start at 1.
    ZAV_TRY(thread_from_row(members, 1, thread));
    // The thread is moved into the first match, so the loop must stop there. A member row whose
    // group is not in the list is dropped.
    for (Group& g : groups) {
      if (g.id == group_id) {
        g.threads.push_back(std::move(thread));
        break;
      }
    }
  }
}

Result<std::string> Store::create_group(std::string_view name, bool pinned) {
  std::string stored_name;
  ZAV_TRY(group_name(name, stored_name));
  std::string id = new_ulid(*m_clock);
  // ?4 fills both time columns, so a new group starts with updated_at equal to created_at.
  ZAV_TRY_ASSIGN(Statement stmt,
                 m_db.prepare("INSERT INTO thread_groups (id, name, pinned, created_at, "
                              "updated_at) VALUES (?1, ?2, ?3, ?4, ?4)"));
  ZAV_TRY(stmt.bind_all(id, stored_name, int64_t{pinned}, m_clock->wall_ms()));
  ZAV_TRY(stmt.run());
  return id;
}

// An absent argument is bound as NULL, and COALESCE then keeps the stored value. With no name and
// pinned = false, ?2 is NULL and ?3 is 0, so the name stays and the group is unpinned. updated_at
// moves even when both are absent.
Result<bool> Store::update_group(std::string_view id, const std::optional<std::string>& name,
                                 std::optional<bool> pinned) {
  std::optional<std::string> stored_name;
  if (name) {
    // emplace() makes an empty string for group_name to fill. A blank name returns its error here,
    // before anything is written.
    ZAV_TRY(group_name(*name, stored_name.emplace()));
  }
  std::optional<int64_t> pinned_column;
  if (pinned) {
    pinned_column = int64_t{*pinned};
  }
  ZAV_TRY_ASSIGN(Statement stmt,
                 m_db.prepare("UPDATE thread_groups SET name = COALESCE(?2, name), "
                              "pinned = COALESCE(?3, pinned), updated_at = ?4 WHERE id = ?1"));
  ZAV_TRY(stmt.bind_all(id, stored_name, pinned_column, m_clock->wall_ms()));
  ZAV_TRY(stmt.run());
  // SQLite counts matched rows even if their values stay the same, so false means that no group
  // has this id.
  return m_db.changes() > 0;
}

Result<bool> Store::delete_group(std::string_view id) {
  {
    ZAV_TRY_ASSIGN(Statement members,
                   m_db.prepare("DELETE FROM thread_group_members WHERE group_id = ?1"));
    ZAV_TRY(members.bind(0, id));
    ZAV_TRY(members.run());
  }
  // The group row goes last so that changes() reports on it and not on the memberships. Deleting
  // an empty group therefore still returns true, and an unknown id returns false.
  ZAV_TRY_ASSIGN(Statement group, m_db.prepare("DELETE FROM thread_groups WHERE id = ?1"));
  ZAV_TRY(group.bind(0, id));
  ZAV_TRY(group.run());
  return m_db.changes() > 0;
}

// Returns false, with nothing written, when the group does not exist. True means only that the
// group was found: ids skipped for naming no thread are not reported, and an empty list also gives
// true.
Result<bool> Store::add_to_group(std::string_view group_id,
                                 std::span<const std::string> thread_ids) {
  {
    ZAV_TRY_ASSIGN(Statement exists,
                   m_db.prepare("SELECT EXISTS (SELECT 1 FROM thread_groups WHERE id = ?1)"));
    ZAV_TRY(exists.bind(0, group_id));
    // SELECT EXISTS yields one row whether or not the group is there, so the answer is in the
    // value read, not in the step.
    ZAV_TRY(exists.step());
    bool found = false;
    ZAV_TRY(exists.read(0, found));
    if (!found) {
      return false;
    }
  }
  // Read once, so all threads added by one call share the same added_at.
  const int64_t now = m_clock->wall_ms();
  // The WHERE skips ids that name no thread instead of failing on the
  // foreign key; the upsert moves a thread out of the group it was in.
  ZAV_TRY_ASSIGN(
      Statement insert,
      m_db.prepare("INSERT INTO thread_group_members (thread_id, group_id, added_at) "
                   "SELECT ?1, ?2, ?3 WHERE EXISTS (SELECT 1 FROM threads WHERE id = ?1) "
                   "ON CONFLICT(thread_id) DO UPDATE SET group_id = excluded.group_id, "
                   "added_at = excluded.added_at"));
  // One prepared statement serves every id. An id listed twice just writes the same group and time
  // again.
  for (const std::string& thread_id : thread_ids) {
    ZAV_TRY(insert.bind_all(thread_id, group_id, now));
    ZAV_TRY(insert.run());
  }
  return true;
}

// No group id is needed, since a thread has one membership row at most. A thread that is in no
// group is not an error.
Status Store::remove_from_group(std::string_view thread_id) {
  ZAV_TRY_ASSIGN(Statement stmt,
                 m_db.prepare("DELETE FROM thread_group_members WHERE thread_id = ?1"));
  ZAV_TRY(stmt.bind(0, thread_id));
  return stmt.run();
}

}  // namespace zav_core::store
