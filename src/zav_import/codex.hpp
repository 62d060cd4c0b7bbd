#pragma once
// The codex importer: codex's threads in the owner's codex home (CODEX_HOME,
// else ~/.codex) and in the codex home that the varne terminal application
// keeps for the codex sessions it runs.
//
// A codex home holds the state database "state_5.sqlite" (one row per thread,
// and the spawn edges of sub-agents), the rollout files below "sessions" (one
// JSON-lines file per thread), "config.toml" and the goals database
// "goals_1.sqlite". A scan prefers the state database and walks the rollout
// files only when a home has no usable one; either way a thread whose
// fingerprint is unchanged is passed over before its rollout is opened.
// Transcripts and context usage are read from the rollout file.
//
// A path that codex's data names (a row's rollout path, a thread's stored
// session path) is used only when it lies inside its codex home, or inside
// that home's "sessions" folder, which may itself be a link elsewhere.
//
// Importer objects hold only their homes and are immutable; every operation
// blocks on the file system, so call them on the blocking pool.

#include "protocol/json_value.hpp"
#include "protocol/live.hpp"
#include "zav_import/files.hpp"
#include "zav_import/importer.hpp"
#include "zav_import/line_parser.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav_import::codex {

// The codex home of varne's own codex sessions, below the home directory.
inline constexpr std::string_view k_varne_codex_home =
    "Library/Application Support/com.dresk.varne-terminal/cli-engines/codex-home";

// A thread without a name, title or first message.
inline constexpr std::string_view k_untitled = "Untitled Codex session";

struct CodexHome {
  std::filesystem::path path;
  // The home a resume command must set as CODEX_HOME; none for the owner's.
  std::optional<std::string> session_home;

  friend bool operator==(const CodexHome&, const CodexHome&) = default;
};

class CodexImporter final : public Importer {
 public:
  // `homes` must not be empty; the first is the owner's.
  explicit CodexImporter(
      std::vector<CodexHome> homes,
      std::shared_ptr<const zav_core::Environment> env = zav_core::process_environment());

  // The owner's home: CODEX_HOME when set and not empty, taken as it is (no
  // "~" expansion), else ~/.codex. Then varne's codex home, unless it is the
  // same folder.
  static CodexImporter from_env(
      std::shared_ptr<const zav_core::Environment> env = zav_core::process_environment());

  const std::vector<CodexHome>& homes() const { return m_homes; }
  // codex's configuration file, in the first home.
  std::filesystem::path config() const { return m_homes.front().path / "config.toml"; }

  ImportSource kind() const override { return ImportSource::codex; }
  // Every home, in order.
  std::vector<std::filesystem::path> paths() const override;
  // The default agent from config.toml, then each home's threads. Never
  // fails: every problem is a warning (and, for one thread, a skip).
  zav_core::Status scan(ScanCtx& ctx) const override;
  // The thread's rollout file as transcript items, in file order. Fails with
  // "codex thread {id} has no rollout path", with "{path} is outside {home}"
  // for a path outside every codex home, and with the file's errors.
  zav_core::Result<std::vector<zav_protocol::live::TranscriptItem>> transcript(
      const zav_protocol::types::Thread& thread) const override;
  // The same, parsing only what was appended since its last read.
  zav_core::Result<std::unique_ptr<GrowingTranscript>> growing_transcript(
      const zav_protocol::types::Thread& thread) const override;
  // The rollout file; for a thread read from the state database, that
  // database and its log too.
  std::vector<std::filesystem::path> data_files(
      const zav_protocol::types::Thread& thread) const override;
  // The usage of the rollout file's last token count; none without a
  // rollout path.
  zav_core::Result<std::optional<zav_protocol::live::ContextUsage>> context(
      const zav_protocol::types::Thread& thread) const override;

 private:
  // The thread's rollout file, checked to lie inside one of the homes.
  zav_core::Result<std::filesystem::path> rollout_of(
      const zav_protocol::types::Thread& thread) const;

  std::vector<CodexHome> m_homes;
};

// ---- Scanning ----

// The keys of config.toml's top level that the default agent takes.
struct CodexConfig {
  std::optional<std::string> model;
  std::optional<std::string> effort;

  friend bool operator==(const CodexConfig&, const CodexConfig&) = default;
};

// Reads "model" and "model_reasoning_effort" from the lines before the first
// table header. Only quoted values count ("x" or 'x', up to the next same
// quote); an unquoted or unclosed value is none, and a later line of the same
// key replaces an earlier one.
CodexConfig parse_config(std::string_view text);

// Adds the threads of the state database at `db_path` in `home` to `ctx`.
// Fails when the database cannot be opened, has no threads table with "id"
// and "rollout_path" ("no usable threads table"), or its query cannot be
// prepared; a bad row is a warning and a skip.
zav_core::Status read_state_db(ScanCtx& ctx, const CodexHome& home,
                               const std::filesystem::path& db_path,
                               const zav_core::Environment& env);

// What the head of a rollout file tells.
struct RolloutHead {
  std::optional<std::string> session_id;
  std::optional<std::string> cwd;
  std::optional<int64_t> started_at;
  std::optional<std::string> parent_thread_id;
  std::optional<std::string> model;
  // The first user message that is neither blank nor injected context.
  std::optional<std::string> first_user_message;

  friend bool operator==(const RolloutHead&, const RolloutHead&) = default;
};

// Reads the head of the rollout at `path`, stopping once the session record,
// a model and a first user message are known. None when the file holds no
// session_meta record; fails with "open {path}" or a read error.
zav_core::Result<std::optional<RolloutHead>> read_rollout_head(const std::filesystem::path& path);
// The same from a rollout already open; fails with a read error.
zav_core::Result<std::optional<RolloutHead>> read_rollout_head(util::File file);

// Whether `text`, after leading white space, begins with one of the blocks
// codex injects as user messages ("<environment_context>", "# AGENTS.md", …).
// Such texts are never titles and never shown as user messages.
bool is_injected_context(std::string_view text);

// The non-empty string at "/subagent/thread_spawn/parent_thread_id" of a
// thread's source, else none.
std::optional<std::string> subagent_parent_id(const zav_protocol::json::Value& source);

// ---- Reading rollout lines ----

// One record of a rollout file as both readers see it. The views point into
// the parser's buffers and last until its next line.
struct RolloutLine {
  std::string_view type;
  // The record's "timestamp" when it is a string.
  std::optional<std::string_view> timestamp;
  // The JSON text of "payload", when there is one.
  std::optional<std::string_view> payload;
};

// Reads one line, trimmed of ASCII white space. False for an empty line, one
// that is not a JSON object, and one without a string "type".
bool read_rollout_line(util::LineParser& parser, std::string_view line, RolloutLine& out);

// The line's payload as a JSON value, null when it has none. False when the
// payload does not parse, which makes the whole line no JSON.
bool parse_payload(const RolloutLine& line, zav_protocol::json::Value& out);

// ---- Transcripts and goals ----

// Appends the transcript items of one rollout line to `out`. `model` is the
// model the latest turn context named, which the assistant items after it
// carry; a turn_context line updates it. A line that is no record, or a
// record no item comes from, adds nothing. Never fails.
void rollout_line_items(util::LineParser& parser, std::string_view line,
                        std::optional<std::string>& model,
                        std::vector<zav_protocol::live::TranscriptItem>& out);

// A string's text as it is; any other value as compact JSON.
std::string value_text(const zav_protocol::json::Value& value);

// The goal codex keeps for thread `thread_id` in "goals_1.sqlite" of `home`
// (else of the owner's codex home in `env`). None when the database or the row is
// missing or the status is unknown; fails when the database cannot be read,
// has no "thread_goals" table, or holds a value of the wrong type.
zav_core::Result<std::optional<zav_protocol::live::Goal>> goal(
    const std::optional<std::string>& home, const std::string& thread_id,
    const zav_core::Environment& env = *zav_core::process_environment());

}  // namespace zav_import::codex
