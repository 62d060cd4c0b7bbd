#pragma once
// The codex importer: codex's session index and rollout files in the owner's
// codex home (CODEX_HOME, else ~/.codex) and in the codex home that the varne
// terminal application keeps for the codex sessions it runs.
//
// This build knows codex's folders but does not read them yet: the importer
// reports itself absent, so import runs skip it and the doctor still shows
// where it looks.

#include "zav_import/importer.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav_import::codex {

// The codex home of varne's own codex sessions, below the home directory.
inline constexpr std::string_view k_varne_codex_home =
    "Library/Application Support/com.dresk.varne-terminal/cli-engines/codex-home";

struct CodexHome {
  std::filesystem::path path;
  // The home a resume command must set as CODEX_HOME; none for the owner's.
  std::optional<std::string> session_home;

  friend bool operator==(const CodexHome&, const CodexHome&) = default;
};

class CodexImporter final : public Importer {
 public:
  // `homes` must not be empty; the first is the owner's.
  explicit CodexImporter(std::vector<CodexHome> homes);

  // The owner's home: CODEX_HOME when set and not empty, taken as it is (no
  // "~" expansion), else ~/.codex. Then varne's codex home, unless it is the
  // same folder.
  static CodexImporter from_env();

  const std::vector<CodexHome>& homes() const { return m_homes; }
  // codex's configuration file, in the first home.
  std::filesystem::path config() const { return m_homes.front().path / "config.toml"; }

  ImportSource kind() const override { return ImportSource::codex; }
  // Every home, in order.
  std::vector<std::filesystem::path> paths() const override;
  // Always false until codex's files can be read.
  bool present() const override { return false; }
  zav_core::Status scan(ScanCtx& ctx) const override;
  zav_core::Result<std::vector<zav_protocol::live::TranscriptItem>> transcript(
      const zav_protocol::types::Thread& thread) const override;
  zav_core::Result<std::optional<zav_protocol::live::ContextUsage>> context(
      const zav_protocol::types::Thread& thread) const override;

 private:
  std::vector<CodexHome> m_homes;
};

}  // namespace zav_import::codex
