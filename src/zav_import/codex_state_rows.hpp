#pragma once
// The rows of codex's threads table as the state database's reader takes
// them: the query's columns, their strict reading, and a changed row made
// into a thread record. Private to the codex importer's files. Nothing here
// keeps state: rows can be read and made on several threads at once, each
// statement and connection on one thread at a time.

#include "zav_core/environment.hpp"
#include "zav_core/result.hpp"
#include "zav_import/codex.hpp"
#include "zav_import/codex_home_files.hpp"
#include "zav_import/importer.hpp"
#include "zav_store/database.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zav_import::codex {

// One row of codex's threads table, converted strictly.
struct StateRow {
  std::string id;
  std::string rollout_path;
  std::optional<int64_t> created_at_ms;
  std::optional<int64_t> updated_at_ms;
  std::optional<int64_t> created_at;
  std::optional<int64_t> updated_at;
  std::optional<std::string> cwd;
  std::optional<std::string> title;
  std::optional<std::string> name;
  std::optional<std::string> first_user_message;
  std::optional<std::string> source;
  std::optional<std::string> model;
  std::optional<std::string> agent_nickname;
  std::optional<std::string> thread_source;
};

// The optional columns, in the query's order after id and rollout_path.
inline constexpr std::array<std::string_view, 12> k_optional_columns = {
    "created_at_ms", "updated_at_ms", "created_at",     "updated_at",
    "cwd",           "title",         "name",           "first_user_message",
    "source",        "model",         "agent_nickname", "thread_source"};

// The columns that tell whether a thread changed: the id, the rollout and
// the two update times (query positions 0, 1, 3 and 5). Fails with the
// first column of the wrong type.
zav_core::Status read_key_columns(const zav_core::store::Statement& q, StateRow& row);

// The rest, read only for a thread that changed; fails as the key columns do.
zav_core::Status read_other_columns(const zav_core::store::Statement& q, StateRow& row);

// A row's update time in milliseconds: "updated_at_ms", else "updated_at"
// in seconds, else 0.
inline int64_t update_time(const std::optional<int64_t>& ms,
                           const std::optional<int64_t>& seconds) {
  return ms ? *ms : seconds ? *seconds * 1000 : 0;
}

// "{rollout's fingerprint}:{updated}", or "db:{updated}" for a rollout that
// could not be examined.
std::string row_fingerprint(const HomeFiles::Found& rollout, int64_t updated);

// Child thread id to parent thread id. A missing or unreadable table gives
// what could be read, without a word.
std::map<std::string, std::string> spawn_edges(zav_core::store::Database& db);

// A changed row, read whole, as a thread record. Touches nothing shared, so
// rows can be made on several threads at once.
ImportedThread row_thread(const CodexHome& home, const std::string& import_path,
                          const std::map<std::string, std::string>& edges, StateRow row,
                          HomeFiles::Found rollout, std::string key, std::string fingerprint,
                          const zav_core::Environment& env);

}  // namespace zav_import::codex
