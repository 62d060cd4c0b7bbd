#pragma once
// What an import scan hands the store, and what the store hands back.
//
// The importers fill `ImportedThread` and `ImportedAgent` from the harnesses'
// own files; `Store::apply_import` writes them. They live here rather than in
// the importers' library because the store cannot depend on it. Only the
// fields the store writes are here.

#include "protocol/types.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zav_core::store {

// One harness session as a scan found it.
struct ImportedThread {
  // The session's identity across runs ("codex:{}", "claude:{}/{}").
  std::string import_key;
  std::string import_path;
  // Changes whenever the session does; an equal stored one means unchanged.
  std::string fingerprint;
  std::string title;
  zav_protocol::types::Harness harness;
  std::string session_id;
  std::optional<std::string> session_path;
  std::optional<std::string> session_home;
  std::optional<std::string> session_profile;
  std::optional<std::string> cwd;
  // The folder whose project the thread belongs to; created on first sight.
  std::optional<std::string> project_root;
  std::optional<std::string> model;
  // The import key of the parent session, which may arrive in a later batch.
  std::optional<std::string> parent_key;
  std::optional<int64_t> message_count;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool automated = false;
  zav_protocol::types::ImportSource source;

  friend bool operator==(const ImportedThread&, const ImportedThread&) = default;
};

// One agent profile a harness keeps.
struct ImportedAgent {
  std::string import_key;
  std::string import_path;
  // A harness's default agent is "<harness> (default)", e.g. "codex (default)".
  std::string name;
  zav_protocol::types::Harness harness;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> role;
  std::optional<std::string> instructions;
  std::optional<std::string> cwd;
  std::optional<std::string> harness_profile;
  // Stored as given; only the owner's saves are capped at 3.
  uint8_t autonomy = 0;
  zav_protocol::types::ImportSource source;

  friend bool operator==(const ImportedAgent&, const ImportedAgent&) = default;
};

// What `apply_import` did with one ImportedThread. The numbers are fixed.
enum class ImportOutcome : uint8_t { added = 0, updated = 1, unchanged = 2 };

// Some of one scan's records, in the scan's order: a batch given in parts.
struct ImportPart {
  std::vector<ImportedThread> threads;
  std::vector<ImportedAgent> agents;
};

// Looks keys up by view: a scan tests every file's key without allocating it.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// Import key to stored fingerprint for one source's threads; a thread stored
// without a fingerprint maps to "".
using Fingerprints = std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>>;

// Rows whose import_source is one source.
struct SourceCounts {
  uint32_t threads = 0;
  uint32_t agents = 0;

  friend bool operator==(const SourceCounts&, const SourceCounts&) = default;
};

}  // namespace zav_core::store
