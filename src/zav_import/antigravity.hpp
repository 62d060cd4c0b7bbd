#pragma once
// The antigravity importer: the conversations of the antigravity command-line
// agent (`agy`) in ~/.gemini/antigravity-cli.
//
// The folder holds "settings.json" (its "model" becomes the one agent,
// "antigravity:default"), "conversation_summaries.db" with one row per
// conversation (one thread each, "antigravity:{id}"), and one database per
// conversation, "conversations/{id}.db", whose table `steps` holds each step
// as a Protocol Buffers message. Steps are read by field number alone,
// without a schema; the transcript and the context usage come from them.
//
// A conversation id names a file, so an id that cannot be one file name
// ("/", NUL, "." or "..") is a warning and a skipped row, never a path
// outside the folder.
//
// Databases are only read, through `util::open_db`. Everything here but the
// pure decoding functions blocks on the file system: call it on the blocking
// pool.

#include "zav_import/importer.hpp"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zav_import::antigravity {

class AntigravityImporter final : public Importer {
 public:
  explicit AntigravityImporter(
      std::filesystem::path root,
      std::shared_ptr<const zav_core::Environment> env = zav_core::process_environment())
      : Importer(std::move(env)), m_root(std::move(root)) {}
  // ~/.gemini/antigravity-cli.
  static AntigravityImporter from_env(
      std::shared_ptr<const zav_core::Environment> env = zav_core::process_environment());

  const std::filesystem::path& root() const { return m_root; }

  ImportSource kind() const override { return ImportSource::antigravity; }
  // The root folder alone.
  std::vector<std::filesystem::path> paths() const override { return {m_root}; }
  // The agent, then one thread per readable summary row. Fails only when the
  // summary database cannot be opened or queried; a root that is not a
  // folder gives nothing, a missing summary database the agent alone.
  zav_core::Status scan(ScanCtx& ctx) const override;
  // The conversation's steps as transcript items, in step order. Fails with
  // "antigravity conversation {path}" over the open error.
  zav_core::Result<std::vector<zav_protocol::live::TranscriptItem>> transcript(
      const zav_protocol::types::Thread& thread) const override;
  // The conversation file.
  std::vector<std::filesystem::path> data_files(
      const zav_protocol::types::Thread& thread) const override;
  // The usage of the newest model step that carries one; none without such a
  // step. Fails like `transcript`.
  zav_core::Result<std::optional<zav_protocol::live::ContextUsage>> context(
      const zav_protocol::types::Thread& thread) const override;

 private:
  std::filesystem::path m_root;
};

// One step of a conversation: its type and its Protocol Buffers payload.
using Step = std::pair<int64_t, std::string>;

// The steps of the thread's conversation database (its session path, else
// "conversations/{session id}.db" under `root`), in order. Rows of the wrong
// types are left out; a failure while stepping ends the list quietly.
zav_core::Result<std::vector<Step>> read_steps(const std::filesystem::path& root,
                                               const zav_protocol::types::Thread& thread,
                                               const zav_core::Environment& env);

// A model's slug from its display name: parentheses dropped, white space runs
// become "-", lower case ("Gemini 3 Pro (High)" gives "gemini-3-pro-high").
std::string model_slug(std::string_view name);

// A summary-table time (RFC 3339, a blank allowed between date and time, an
// offset required) in milliseconds since the epoch; none when it is not one.
std::optional<int64_t> parse_time(std::string_view text);

// ---- Protocol Buffers wire format, read without a schema ----

struct Field {
  enum class Kind { varint, bytes, fixed };

  uint64_t number = 0;
  Kind kind = Kind::varint;
  // The varint's value; 0 for the other kinds.
  uint64_t value = 0;
  // The bytes of a length-delimited field, inside the message split; empty
  // for the other kinds (fixed values are skipped, never used).
  std::string_view bytes;

  friend bool operator==(const Field&, const Field&) = default;
};

// The fields of `message` in the order they stand; none when the message is
// malformed anywhere (a varint over 10 bytes or cut short, field number 0, a
// length past the end, too few bytes for a fixed value, or the wire types 3,
// 4, 6 and 7), never the fields read before the fault.
std::optional<std::vector<Field>> split_fields(std::string_view message);

// The text at `path`: each number names the first length-delimited field of
// that number in the message reached so far. None when a split fails, a
// field is missing or the bytes reached are not UTF-8.
std::optional<std::string> string_at(std::string_view message,
                                     std::initializer_list<uint64_t> path);

// The first varint named by the last number of `path`, in the message that
// the numbers before it lead to (as in `string_at`). None for an empty path
// or when any step fails.
std::optional<uint64_t> varint_at(std::string_view message, std::initializer_list<uint64_t> path);

}  // namespace zav_import::antigravity
