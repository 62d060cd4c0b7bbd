/*
 * Reads a row of the threads table in two steps and turns it into a thread record. Both readers
 * take columns by their position in the SELECT that the state database's reader builds: id,
 * rollout_path, then k_optional_columns in order, so that list and the numbers here must change
 * together. The key columns come first because they and the rollout make the fingerprint, which
 * can settle whether a row changed before the rest is read. row_thread then joins the whole row,
 * the spawn edges and the found rollout.
 */
#include "zav_import/codex_state_rows.hpp"

#include "protocol/json_reader.hpp"
#include "zav_core/paths.hpp"
#include "zav_import/codex_internal.hpp"
#include "zav_import/util.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace zav_import::codex {

namespace json = zav_protocol::json;
using zav_core::Status;
using zav_core::paths::display;

namespace {

std::optional<std::string> title_of(const std::optional<std::string>& text) {
  return text ? util::title_from(*text) : std::nullopt;
}

// Takes the first of the three texts that title_from accepts, so a name that gives no title falls
// back to the title column; the nickname counts only when all three give none.
std::string row_title(const StateRow& row) {
  for (const auto* text : {&row.name, &row.title, &row.first_user_message}) {
    if (auto title = title_of(*text)) {
      return std::move(*title);
    }
  }
  if (auto nickname = title_of(row.agent_nickname)) {
    return "Subagent: " + *nickname;
  }
  return std::string(k_untitled);
}

bool row_automated(const StateRow& row, const std::optional<std::string>& cwd) {
  if (row.thread_source == "zav") {
    return false;
  }
  if (row.first_user_message &&
      starts_after_space(*row.first_user_message, k_system_instructions)) {
    return true;
  }
  if (!row.source || !cwd) {
    return false;
  }
  // The source may be a bare word or a JSON string: exec with or without its double quotes
  // compares the same once they are stripped.
  std::string_view source = *row.source;
  while (source.starts_with('"')) {
    source.remove_prefix(1);
  }
  while (source.ends_with('"')) {
    source.remove_suffix(1);
  }
  return source == "exec" && util::temp_root(*cwd).has_value();
}

}  // namespace

Status read_key_columns(const zav_core::store::Statement& q, StateRow& row) {
  ZAV_TRY(q.read(0, row.id));
  ZAV_TRY(q.read(1, row.rollout_path));
  ZAV_TRY(q.read(3, row.updated_at_ms));
  return q.read(5, row.updated_at);
}

Status read_other_columns(const zav_core::store::Statement& q, StateRow& row) {
  ZAV_TRY(q.read(2, row.created_at_ms));
  ZAV_TRY(q.read(4, row.created_at));
  ZAV_TRY(q.read(6, row.cwd));
  ZAV_TRY(q.read(7, row.title));
  ZAV_TRY(q.read(8, row.name));
  ZAV_TRY(q.read(9, row.first_user_message));
  ZAV_TRY(q.read(10, row.source));
  ZAV_TRY(q.read(11, row.model));
  ZAV_TRY(q.read(12, row.agent_nickname));
  return q.read(13, row.thread_source);
}

std::string row_fingerprint(const HomeFiles::Found& rollout, int64_t updated) {
  return rollout.fingerprint ? fmt::format("{}:{}", *rollout.fingerprint, updated)
                             : fmt::format("db:{}", updated);
}

std::map<std::string, std::string> spawn_edges(zav_core::store::Database& db) {
  std::map<std::string, std::string> out;
  auto q = db.prepare("SELECT child_thread_id, parent_thread_id FROM thread_spawn_edges");
  if (!q.ok()) {
    return out;
  }
  while (true) {
    auto step = q->step();
    if (!step.ok() || *step == zav_core::store::Statement::Step::done) {
      return out;
    }
    std::string child;
    std::string parent;
    if (q->read(0, child).ok() && q->read(1, parent).ok()) {
      // A child listed twice keeps the parent of the later row.
      out.insert_or_assign(std::move(child), std::move(parent));
    }
  }
}

ImportedThread row_thread(const CodexHome& home, const std::string& import_path,
                          const std::map<std::string, std::string>& edges, StateRow row,
                          HomeFiles::Found rollout, std::string key, std::string fingerprint,
                          const zav_core::Environment& env) {
  const int64_t updated = update_time(row.updated_at_ms, row.updated_at);
  ImportedThread thread = base_thread(home);
  thread.import_key = std::move(key);
  thread.import_path = import_path;
  thread.fingerprint = std::move(fingerprint);
  thread.title = row_title(row);
  std::optional<std::string> parent;
  // A parent named in the source wins over the spawn edges. A bare word such as exec is not JSON,
  // so its parse fails and the edges are asked.
  if (row.source) {
    if (auto source = json::parse(*row.source); source.ok()) {
      parent = subagent_parent_id(*source);
    }
  }
  if (!parent) {
    if (const auto it = edges.find(row.id); it != edges.end()) {
      parent = it->second;
    }
  }
  if (parent) {
    thread.parent_key = "codex:" + *parent;
  }
  set_cwd(thread, row.cwd, env);
  // Needs set_cwd to have run, since the check reads the record's folder and not the row's.
  thread.automated = row_automated(row, thread.cwd);
  const int64_t created = row.created_at_ms ? *row.created_at_ms
                          : row.created_at  ? *row.created_at * 1000
                                            : updated;
  thread.created_at = created;
  // With created_at 1700 and no update time, created is 1700000 and updated is 0; taking the
  // larger keeps the update from lying before the creation.
  thread.updated_at = std::max(updated, created);
  if (row.model && !row.model->empty()) {
    thread.model = std::move(row.model);
  }
  thread.session_id = std::move(row.id);
  thread.session_path = display(rollout.path);
  return thread;
}

}  // namespace zav_import::codex
