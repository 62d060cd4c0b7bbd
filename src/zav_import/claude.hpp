#pragma once
// The claude importer: claude's session files below "projects" and its agent
// definitions in "agents", in claude's configuration folder.
//
// Each session file "projects/{project}/{session id}.jsonl" is one thread; a
// sub-agent's transcript "projects/{project}/{session id}/subagents/{agent}.jsonl"
// is a thread of its own, the child of its session. "settings.json" gives the
// owner's default claude agent and each "agents/{name}.md" one more agent.
// Transcripts and context usage are read from the thread's session file.
//
// Importer objects hold only their folder override and are immutable; every
// operation blocks on the file system, so call them on the blocking pool.
// `record_items` is pure and callable from any thread.

#include "protocol/json_value.hpp"
#include "protocol/live.hpp"
#include "zav_import/importer.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav_import::claude {

class ClaudeImporter final : public Importer {
 public:
  // Without an override the folder comes from the environment (see
  // `config_dir`), read afresh on every call.
  explicit ClaudeImporter(
      std::optional<std::filesystem::path> config_override = std::nullopt,
      std::shared_ptr<const zav_core::Environment> env = zav_core::process_environment())
      : Importer(std::move(env)), m_config_override(std::move(config_override)) {}

  // The override; else CLAUDE_CONFIG_DIR when set, valid UTF-8 and not empty,
  // with a leading "~" expanded; else ~/.claude.
  std::filesystem::path config_dir() const;

  ImportSource kind() const override { return ImportSource::claude; }
  // "projects", then "agents", in the configuration folder.
  std::vector<std::filesystem::path> paths() const override;
  // The session files, then the default agent, then the agent files. Fails
  // only when "projects" exists but cannot be listed ("read {folder}"); a bad
  // file is a warning and a skip.
  zav_core::Status scan(ScanCtx& ctx) const override;
  // Every record of the thread's session file through `record_items`, in
  // file order; a top-level session leaves out its side-conversation records.
  // Fails with "Claude thread has no session path", "open {path}" or a read
  // error.
  zav_core::Result<std::vector<zav_protocol::live::TranscriptItem>> transcript(
      const zav_protocol::types::Thread& thread) const override;
  // The same, parsing only what was appended since its last read.
  zav_core::Result<std::unique_ptr<GrowingTranscript>> growing_transcript(
      const zav_protocol::types::Thread& thread) const override;
  // The session file.
  std::vector<std::filesystem::path> data_files(
      const zav_protocol::types::Thread& thread) const override;
  // The usage of the session file's newest assistant record that reports
  // one; none when no record does.
  zav_core::Result<std::optional<zav_protocol::live::ContextUsage>> context(
      const zav_protocol::types::Thread& thread) const override;

 private:
  std::optional<std::filesystem::path> m_config_override;
};

// The last two components of `path` joined by "/" ("proj-a/4f2c.jsonl"), the
// name progress texts and warnings give a file.
std::string short_path(const std::filesystem::path& path);
// The same for a path's text.
std::string short_path_text(std::string_view text);

// Appends the transcript items of one claude record (a line of a session
// file, or a message a live claude session streams) to `out`: text, thinking
// and tool calls of an assistant record; tool results, then the text of a user
// record; API errors and compactions of a system record. Anything else, a
// malformed record included, adds nothing. Never fails; never touches the
// items already in `out`.
void record_items(const zav_protocol::json::Value& record,
                  std::vector<zav_protocol::live::TranscriptItem>& out);

// What an agent definition file's front matter gives.
struct AgentFrontmatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> model;

  friend bool operator==(const AgentFrontmatter&, const AgentFrontmatter&) = default;
};

// An agent definition file split into its front matter and its body.
struct AgentFile {
  AgentFrontmatter frontmatter;
  std::string body;

  friend bool operator==(const AgentFile&, const AgentFile&) = default;
};

// Splits `text`: leading byte-order marks, a first line "---", the YAML front
// matter up to the next line that starts with "---", the rest of that line,
// then the body. None when the first line is not "---", no closing line
// follows, or the front matter is unreadable (not a mapping; "name",
// "description" or "model" given twice or as a mapping or list).
std::optional<AgentFile> split_agent_file(std::string_view text);

}  // namespace zav_import::claude
