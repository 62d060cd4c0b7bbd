// Agent rows: reads, the owner's saves and deletes, the built-in coordinator
// and the compaction limits.

#include "zav_core/clock.hpp"
#include "zav_core/ulid.hpp"
#include "zav_store/rows.hpp"
#include "zav_store/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace zav_core::store {

using zav_protocol::params::AgentSaveParams;
using zav_protocol::types::Agent;
using zav_protocol::types::Harness;

namespace {

// Takes the same parameters in the same order as k_update_agent, so `save_agent` can bind one list
// to either. Here ?11 fills both times; the update sets only updated_at from it and leaves
// created_at alone.
constexpr std::string_view k_insert_agent =
    "INSERT INTO agents (id, name, harness, model, effort, role, instructions, cwd, autonomy, "
    "harness_profile, user_edited, created_at, updated_at, compact_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 1, ?11, ?11, ?12)";

// Every field is written, so an optional value left out clears its column.
constexpr std::string_view k_update_agent =
    "UPDATE agents SET name = ?2, harness = ?3, model = ?4, effort = ?5, role = ?6, "
    "instructions = ?7, cwd = ?8, autonomy = ?9, harness_profile = ?10, user_edited = 1, "
    "updated_at = ?11, compact_at = ?12 WHERE id = ?1";

// Refreshes only what the daemon decides for its built-in agent; the harness
// profile, limit and hidden flag are the owner's, and once the owner saved
// the agent nothing is refreshed at all.
constexpr std::string_view k_upsert_builtin =
    "INSERT INTO agents (id, name, harness, model, effort, role, instructions, cwd, autonomy, "
    "harness_profile, import_source, import_key, import_path, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, NULL, ?11, NULL, ?12, ?12) "
    "ON CONFLICT(import_key) DO UPDATE SET name = excluded.name, harness = excluded.harness, "
    "model = excluded.model, effort = excluded.effort, role = excluded.role, "
    "instructions = excluded.instructions, cwd = excluded.cwd, autonomy = excluded.autonomy, "
    "updated_at = excluded.updated_at "
    "WHERE agents.user_edited = 0";

// The column value of a compaction limit. SQLite integers are signed, and a
// limit that wrapped to a negative number would silently read back as none.
Status limit_column(const std::optional<uint64_t>& limit, std::optional<int64_t>& out) {
  // The largest limit accepted is 9223372036854775807; one more is an error. `out` is cleared
  // first, so a missing limit is bound as none.
  out.reset();
  if (limit) {
    if (*limit > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error(fmt::format("compaction limit {} is too large", *limit));
    }
    out = static_cast<int64_t>(*limit);
  }
  return ok();
}

}  // namespace

// Reads by position, in the order of k_agent_cols, so a change to that list must be made here too.
// On failure `a` may be partly filled and should not be used.
Status agent_from_row(const Statement& row, Agent& a) {
  ZAV_TRY(row.read(0, a.id));
  ZAV_TRY(row.read(1, a.name));
  std::string harness_text;
  ZAV_TRY(row.read(2, harness_text));
  std::optional<Harness> harness = Harness::parse(harness_text);
  // An unknown harness fails the row, and with it the whole of `list_agents`, which does not skip
  // rows.
  if (!harness) {
    return Error(fmt::format("unknown harness {}", harness_text));
  }
  a.harness = *harness;
  ZAV_TRY(row.read(3, a.model));
  ZAV_TRY(row.read(4, a.effort));
  ZAV_TRY(row.read(5, a.role));
  ZAV_TRY(row.read(6, a.instructions));
  ZAV_TRY(row.read(7, a.cwd));
  ZAV_TRY(row.read(8, a.autonomy));
  ZAV_TRY(row.read(9, a.harness_profile));
  ZAV_TRY(import_ref_from_row(row, 10, a.imported_from));
  std::optional<std::string> key;
  ZAV_TRY(row.read(11, key));
  // A missing key compares unequal, so an agent without one is not the coordinator.
  a.coordinator = key == k_coordinator_key;
  std::optional<int64_t> limit;
  ZAV_TRY(row.read(13, limit));
  a.compact_at.reset();
  // A negative stored value reads as no limit, while 0 is kept as a limit of 0.
  if (limit && *limit >= 0) {
    a.compact_at = static_cast<uint64_t>(*limit);
  }
  return ok();
}

// Agents hidden by `delete_agent` are left out here, though `get_agent` still finds them by id.
Result<std::vector<Agent>> Store::list_agents() {
  ZAV_TRY_ASSIGN(Statement stmt,
                 m_db.prepare(fmt::format("SELECT {} FROM agents WHERE hidden = 0 ORDER BY name",
                                          k_agent_cols)));
  std::vector<Agent> agents;
  while (true) {
    ZAV_TRY_ASSIGN(Statement::Step step, stmt.step());
    if (step == Statement::Step::done) {
      return agents;
    }
    ZAV_TRY(agent_from_row(stmt, agents.emplace_back()));
  }
}

// An unknown id is an empty optional, not an error; errors are kept for failing queries and
// unreadable rows.
Result<std::optional<Agent>> Store::get_agent(std::string_view id) {
  ZAV_TRY_ASSIGN(Statement stmt,
                 m_db.prepare(fmt::format("SELECT {} FROM agents WHERE id = ?1", k_agent_cols)));
  ZAV_TRY(stmt.bind(0, id));
  ZAV_TRY_ASSIGN(Statement::Step step, stmt.step());
  if (step == Statement::Step::done) {
    return std::optional<Agent>();
  }
  std::optional<Agent> agent(std::in_place);
  ZAV_TRY(agent_from_row(stmt, *agent));
  return agent;
}

// With an id this updates that agent and never creates one; without an id it inserts under a new
// ULID. The limit is checked before anything is written, so one that is too large changes nothing.
Result<Agent> Store::save_agent(const AgentSaveParams& a) {
  const int64_t now = m_clock->wall_ms();
  // A level above the maximum is lowered to it, not refused.
  const int64_t autonomy = std::min(a.autonomy, k_max_autonomy);
  std::optional<int64_t> limit;
  ZAV_TRY(limit_column(a.compact_at, limit));
  const std::string id = a.id ? *a.id : new_ulid(*m_clock);
  {
    ZAV_TRY_ASSIGN(Statement stmt, m_db.prepare(a.id ? k_update_agent : k_insert_agent));
    ZAV_TRY(stmt.bind_all(id, a.name, a.harness.wire_name(), a.model, a.effort, a.role,
                          a.instructions, a.cwd, autonomy, a.harness_profile, now, limit));
    ZAV_TRY(stmt.run());
  }
  // An UPDATE that matches no row still succeeds in SQLite, so the change count is what reveals an
  // unknown id. It must be read before another writing statement runs. Rows that match count even
  // when their values stay the same, so saving an agent unchanged is no error.
  if (a.id && m_db.changes() == 0) {
    return Error(fmt::format("no agent {}", id));
  }
  // Read back so that the caller gets what is stored, including the lowered autonomy and the
  // fields a save does not set, such as the import reference.
  ZAV_TRY_ASSIGN(std::optional<Agent> saved, get_agent(id));
  if (!saved) {
    return Error("agent vanished");
  }
  return std::move(*saved);
}

// Returns false when there is no such agent. One with an import key is hidden and keeps its row,
// its id and its threads' references; one without is removed for good, and its threads stay
// without an agent.
Result<bool> Store::delete_agent(std::string_view id) {
  std::optional<std::string> import_key;
  {
    ZAV_TRY_ASSIGN(Statement find, m_db.prepare("SELECT import_key FROM agents WHERE id = ?1"));
    ZAV_TRY(find.bind(0, id));
    ZAV_TRY_ASSIGN(Statement::Step step, find.step());
    if (step == Statement::Step::done) {
      return false;
    }
    ZAV_TRY(find.read(0, import_key));
  }
  // Built-in agents carry a key too, so they are hidden as well. Their refresh does not touch the
  // hidden flag and so does not bring them back.
  if (import_key) {
    // Kept, hidden: imports find agents by key and would otherwise add it
    // back on their next run.
    ZAV_TRY_ASSIGN(Statement hide, m_db.prepare("UPDATE agents SET hidden = 1 WHERE id = ?1"));
    ZAV_TRY(hide.bind(0, id));
    ZAV_TRY(hide.run());
    return m_db.changes() > 0;
  }
  // The threads' foreign key forbids removing an agent they still name.
  ZAV_TRY_ASSIGN(Statement detach,
                 m_db.prepare("UPDATE threads SET agent_id = NULL WHERE agent_id = ?1"));
  ZAV_TRY(detach.bind(0, id));
  ZAV_TRY(detach.run());
  ZAV_TRY_ASSIGN(Statement remove, m_db.prepare("DELETE FROM agents WHERE id = ?1"));
  ZAV_TRY(remove.bind(0, id));
  ZAV_TRY(remove.run());
  return m_db.changes() > 0;
}

// None when there is no coordinator row. The hidden flag is not tested, so a hidden coordinator is
// found too.
Status Store::coordinator_id(std::optional<std::string>& id) {
  id.reset();
  ZAV_TRY_ASSIGN(Statement stmt, m_db.prepare("SELECT id FROM agents WHERE import_key = ?1"));
  ZAV_TRY(stmt.bind(0, k_coordinator_key));
  ZAV_TRY_ASSIGN(Statement::Step step, stmt.step());
  if (step == Statement::Step::row) {
    ZAV_TRY(stmt.read(0, id));
  }
  return ok();
}

Status Store::upsert_builtin_agent(std::string_view import_key, const Agent& p) {
  // Made again at every start.
  const RelaxedSync relaxed(m_db);
  ZAV_TRY_ASSIGN(Statement stmt, m_db.prepare(k_upsert_builtin));
  // The new ULID is used only when the row is inserted. On a key conflict the id is not among the
  // refreshed columns, so threads naming the agent keep a valid reference.
  ZAV_TRY(stmt.bind_all(new_ulid(*m_clock), p.name, p.harness.wire_name(), p.model, p.effort,
                        p.role, p.instructions, p.cwd, int64_t{p.autonomy}, p.harness_profile,
                        import_key, m_clock->wall_ms()));
  return stmt.run();
}

// Acts only while the agent still has `old_model`, so any other choice stays and a second call
// with the same arguments normally finds nothing to do. Unlike the refresh above it does not test
// user_edited, so an agent the owner saved with the old model is changed too. Matching no row is
// success.
Status Store::replace_builtin_model(std::string_view import_key, std::string_view old_model,
                                    std::string_view new_model) {
  ZAV_TRY_ASSIGN(Statement stmt, m_db.prepare("UPDATE agents SET model = ?3, updated_at = ?4 "
                                              "WHERE import_key = ?1 AND model = ?2"));
  ZAV_TRY(stmt.bind_all(import_key, old_model, new_model, m_clock->wall_ms()));
  return stmt.run();
}

// Only a failing prepare is an error. A failing step ends the list with the limits gathered so
// far, and an unreadable or negative row is passed over, so one bad value does not cost the other
// agents their limits. Hidden agents are included.
Result<AgentCompactLimits> Store::agent_compact_limits() {
  ZAV_TRY_ASSIGN(Statement stmt,
                 m_db.prepare("SELECT id, compact_at FROM agents WHERE compact_at IS NOT NULL"));
  AgentCompactLimits limits;
  std::string id;
  int64_t tokens = 0;
  while (true) {
    Result<Statement::Step> step = stmt.step();
    if (!step.ok() || *step == Statement::Step::done) {
      return limits;
    }
    if (stmt.read(0, id).ok() && stmt.read(1, tokens).ok() && tokens >= 0) {
      // `id` is copied, not moved, as the next pass reads into it again.
      limits.push_back({id, static_cast<uint64_t>(tokens)});
    }
  }
}

}  // namespace zav_core::store
