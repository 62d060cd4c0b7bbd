#pragma once
// The pi importer: pi's session files in its session folder and its
// settings.json in its agent folder.
//
// A session file lies directly in the session folder or in one of its
// subfolders; its first line is the session header, and each further line an
// entry (messages, model changes, names, compactions) that names its parent
// entry, so one file may hold several branches. The settings give the owner's
// default pi agent. Transcripts and context usage are read from the thread's
// session file.
//
// Importer objects hold only their folder overrides and are immutable; every
// operation blocks on the file system, so call them on the blocking pool.
// `message_items` and `model_label` are pure and callable from any thread.

#include "protocol/json_value.hpp"
#include "protocol/live.hpp"
#include "zav_import/importer.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav_import::pi {

class PiImporter final : public Importer {
 public:
  // Unset overrides come from the environment (see `agent_dir` and
  // `session_dir`), read afresh on every call.
  // Apart from the overrides' constructor: moving its defaulted empty
  // optionals made g++ 12 warn falsely in optimised sanitizer builds.
  PiImporter() = default;
  explicit PiImporter(
      std::optional<std::filesystem::path> agent_dir_override,
      std::optional<std::filesystem::path> session_dir_override = std::nullopt,
      std::shared_ptr<const zav_core::Environment> env = zav_core::process_environment())
      : Importer(std::move(env)),
        m_agent_override(std::move(agent_dir_override)),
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
  // The session files, then the default agent. Fails only when the session
  // folder exists but cannot be listed ("read {folder}"); a bad file is a
  // warning and a skip.
  zav_core::Status scan(ScanCtx& ctx) const override;
  // The items of the session's current branch (the chain of entries that
  // ends at the file's last line), in file order. Fails with "pi thread has
  // no session path", "open {path}" or a read error.
  zav_core::Result<std::vector<zav_protocol::live::TranscriptItem>> transcript(
      const zav_protocol::types::Thread& thread) const override;
  // The same, parsing only what was appended since its last read.
  zav_core::Result<std::unique_ptr<GrowingTranscript>> growing_transcript(
      const zav_protocol::types::Thread& thread) const override;
  // The session file.
  std::vector<std::filesystem::path> data_files(
      const zav_protocol::types::Thread& thread) const override;
  // The usage of the session file's newest assistant message that reports
  // one; none when no message does.
  zav_core::Result<std::optional<zav_protocol::live::ContextUsage>> context(
      const zav_protocol::types::Thread& thread) const override;

 private:
  std::optional<std::filesystem::path> m_agent_override;
  std::optional<std::filesystem::path> m_session_override;
};

// A session file's first line.
struct Header {
  std::string id;
  std::optional<std::string> timestamp;
  std::optional<std::string> cwd;
  std::optional<std::string> parent_session;

  friend bool operator==(const Header&, const Header&) = default;
};

// The header of the session file at `path`, read from its first line only.
// None when the line is no header: not a JSON object, "type" other than
// "session", "id" missing or empty, or a key of the wrong type. Fails with
// "open {path}" or a read error.
zav_core::Result<std::optional<Header>> read_header(const std::filesystem::path& path);

// "{provider}/{model}", or the model alone without a non-empty provider;
// none unless `model` is a non-empty string.
std::optional<std::string> model_label(const zav_protocol::json::Value& provider,
                                       const zav_protocol::json::Value& model);

// The id of the session a "parentSession" path names: that file's header id,
// else the part after the first "_" of the file name's stem (pi names files
// "{time}_{id}.jsonl"). A file is read only inside `session_folder`; "~" is
// the home directory of `env`.
std::optional<std::string> parent_session_id(std::string_view parent_session,
                                             const std::filesystem::path& session_folder,
                                             const zav_core::Environment& env);

// The text of a pi content value: a string as it is; for an array, its text
// blocks' texts and "[image]" for image blocks, one per line; else "".
std::string block_text(const zav_protocol::json::Value& content);

// The transcript items of one pi message (a session entry's "message", or a
// message a live pi process reports finished). `entry_id` names the call of a
// shell command the owner ran; `fallback_ts` is the time when the message
// carries none. Never fails; a malformed message gives fewer items.
std::vector<zav_protocol::live::TranscriptItem> message_items(
    const zav_protocol::json::Value& message, const std::optional<std::string>& entry_id,
    std::optional<int64_t> fallback_ts);

}  // namespace zav_import::pi
