#pragma once
// The rows of codex's threads table as the state database's readers take
// them. Private to the codex importer's files.

#include <cstdint>
#include <optional>
#include <string>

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

// A row's update time in milliseconds: "updated_at_ms", else "updated_at"
// in seconds, else 0.
inline int64_t update_time(const std::optional<int64_t>& ms,
                           const std::optional<int64_t>& seconds) {
  return ms ? *ms : seconds ? *seconds * 1000 : 0;
}

}  // namespace zav_import::codex
