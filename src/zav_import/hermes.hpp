#pragma once
// The hermes importer: the sessions and profiles in hermes's folder ~/.hermes
// (HERMES_HOME does not apply: it names one profile, not the folder of all).
//
// Hermes keeps a default profile in its folder itself and named ones in its
// "profiles" subfolder. Each profile holds "config.yaml", "profile.yaml",
// "SOUL.md" and a SQLite database "state.db" with the tables `sessions` and
// `messages`. Every profile becomes one agent ("hermes:profile:{name}") and
// every visible session one thread ("hermes:{profile}:{session id}").
// Databases are only read, through `util::open_db`, and every column beyond
// the ids is optional, so older and newer hermes versions read alike.
//
// Beside the importer this module reads two things the hermes driver and the
// model catalogue need: whether hermes recorded a session's latest turn as
// failed, and which models the provider refused lately.
//
// Hermes keeps no context usage, so `context` keeps the interface's default
// (none). Everything here blocks on the file system: call it on the blocking
// pool.

#include "zav_import/importer.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zav_import::hermes {

class HermesImporter final : public Importer {
 public:
  explicit HermesImporter(
      std::filesystem::path home,
      std::shared_ptr<const zav_core::Environment> env = zav_core::process_environment())
      : Importer(std::move(env)), m_home(std::move(home)) {}
  // ~/.hermes.
  static HermesImporter from_env(
      std::shared_ptr<const zav_core::Environment> env = zav_core::process_environment());

  const std::filesystem::path& home() const { return m_home; }

  ImportSource kind() const override { return ImportSource::hermes; }
  // The home folder, then its "profiles".
  std::vector<std::filesystem::path> paths() const override;
  // One agent per profile and one thread per visible session. A profile whose
  // sessions cannot be read is a warning; the scan fails only when every
  // profile's database that was tried failed, with the last error. A folder
  // "profiles/default" is passed over with a warning: its agent and threads
  // would take the keys of the real default profile's.
  zav_core::Status scan(ScanCtx& ctx) const override;
  // The session's messages from "state.db" in the thread's session home (else
  // in the home folder), as hermes shows them. Fails with the database error,
  // or "no messages table"; there is no partial transcript.
  zav_core::Result<std::vector<zav_protocol::live::TranscriptItem>> transcript(
      const zav_protocol::types::Thread& thread) const override;
  // The profile's state database and its log.
  std::vector<std::filesystem::path> data_files(
      const zav_protocol::types::Thread& thread) const override;

 private:
  std::filesystem::path m_home;
};

// The folder of profile `name`: ~/.hermes for "" and "default", else
// ~/.hermes/profiles/{name}, "~" being the home directory of `env`.
std::filesystem::path profile_home(
    std::string_view name, const zav_core::Environment& env = *zav_core::process_environment());

// The text of a stored message content: hermes stores structured content as
// "\0json:" followed by JSON, whose text blocks are joined; any other content
// (no prefix, or a rest that is not JSON) is its own text.
std::string message_text(std::string_view content);

// Reads the sessions of one profile's "state.db" into `ctx`; a bad row is a
// warning and a skip. Fails when the database, its column lists or the query
// cannot be had, or with "no sessions table".
zav_core::Status read_sessions(ScanCtx& ctx, std::string_view profile,
                               const std::filesystem::path& folder,
                               const std::filesystem::path& database,
                               const zav_core::Environment& env);

// The owner-facing text of a failed turn, from the message text and the
// message's display metadata (a JSON object with "error" and
// "error_surface"), or none.
std::string failure_text(std::string_view text, const std::optional<std::string>& metadata);

// The failure text of the session's latest message when that is a failed turn
// recorded at or after `since_ms`; none otherwise (no messages included).
// Fails on a database that cannot be opened, a missing `messages` table, an
// unreadable row, or a profile name that is not a plain file name.
zav_core::Result<std::optional<std::string>> latest_turn_failure(
    std::string_view profile, std::string_view session_id, int64_t since_ms,
    const zav_core::Environment& env = *zav_core::process_environment());

// "{provider}:{model}" of each model that the provider refused as not
// supported in the latest 100 failed turns at or after `since_ms`. A
// database without the columns it needs gives the empty set; an unopenable
// database, a failing query or a bad profile name fail.
zav_core::Result<std::set<std::string>> rejected_models(
    std::string_view profile, int64_t since_ms,
    const zav_core::Environment& env = *zav_core::process_environment());

// Appends one "toolCall" item per element of the JSON array `tool_calls`
// (nothing when it is not one), each with time `ts`.
void tool_call_items(std::vector<zav_protocol::live::TranscriptItem>& items,
                     std::string_view tool_calls, std::optional<int64_t> ts);

}  // namespace zav_import::hermes
