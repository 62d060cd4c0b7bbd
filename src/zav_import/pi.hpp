#pragma once
// The pi importer: pi's session files in its session folder and its
// settings.json in its agent folder.
//
// This build knows pi's folders but does not read the sessions yet: the
// importer reports itself absent, so import runs skip it and the doctor still
// shows where it looks.

#include "protocol/json_value.hpp"
#include "zav_import/importer.hpp"

#include <filesystem>
#include <optional>
#include <vector>

namespace zav_import::pi {

class PiImporter final : public Importer {
 public:
  // Unset overrides come from the environment (see `agent_dir` and
  // `session_dir`), read afresh on every call.
  explicit PiImporter(std::optional<std::filesystem::path> agent_dir_override = std::nullopt,
                      std::optional<std::filesystem::path> session_dir_override = std::nullopt)
      : m_agent_override(std::move(agent_dir_override)),
        m_session_override(std::move(session_dir_override)) {}

  // The override; else PI_CODING_AGENT_DIR when set, valid UTF-8 and not
  // empty, with a leading "~" expanded; else ~/.pi/agent.
  std::filesystem::path agent_dir() const;
  std::filesystem::path settings_file() const { return agent_dir() / "settings.json"; }
  // settings.json parsed whole; none when it cannot be read or is not JSON.
  std::optional<zav_protocol::json::Value> settings() const;
  // The override; else PI_CODING_AGENT_SESSION_DIR (as for the agent folder);
  // else the settings' non-empty string "sessionDir", "~" expanded; else
  // "sessions" in the agent folder.
  std::filesystem::path session_dir() const;

  ImportSource kind() const override { return ImportSource::pi; }
  // The session folder, then the settings file.
  std::vector<std::filesystem::path> paths() const override;
  // Always false until pi's sessions can be read.
  bool present() const override { return false; }
  zav_core::Status scan(ScanCtx& ctx) const override;
  zav_core::Result<std::vector<zav_protocol::live::TranscriptItem>> transcript(
      const zav_protocol::types::Thread& thread) const override;
  zav_core::Result<std::optional<zav_protocol::live::ContextUsage>> context(
      const zav_protocol::types::Thread& thread) const override;

 private:
  std::optional<std::filesystem::path> m_agent_override;
  std::optional<std::filesystem::path> m_session_override;
};

}  // namespace zav_import::pi
