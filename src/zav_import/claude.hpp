#pragma once
// The claude importer: claude's session files below "projects" and its agent
// definitions in "agents", in claude's configuration folder.
//
// This build knows claude's folders but does not read them yet: the importer
// reports itself absent, so import runs skip it and the doctor still shows
// where it looks.

#include "zav_import/importer.hpp"

#include <filesystem>
#include <optional>
#include <vector>

namespace zav_import::claude {

class ClaudeImporter final : public Importer {
 public:
  // Without an override the folder comes from the environment (see
  // `config_dir`), read afresh on every call.
  explicit ClaudeImporter(std::optional<std::filesystem::path> config_override = std::nullopt)
      : m_config_override(std::move(config_override)) {}

  // The override; else CLAUDE_CONFIG_DIR when set, valid UTF-8 and not empty,
  // with a leading "~" expanded; else ~/.claude.
  std::filesystem::path config_dir() const;

  ImportSource kind() const override { return ImportSource::claude; }
  // "projects", then "agents", in the configuration folder.
  std::vector<std::filesystem::path> paths() const override;
  // Always false until claude's files can be read.
  bool present() const override { return false; }
  zav_core::Status scan(ScanCtx& ctx) const override;
  zav_core::Result<std::vector<zav_protocol::live::TranscriptItem>> transcript(
      const zav_protocol::types::Thread& thread) const override;
  zav_core::Result<std::optional<zav_protocol::live::ContextUsage>> context(
      const zav_protocol::types::Thread& thread) const override;

 private:
  std::optional<std::filesystem::path> m_config_override;
};

}  // namespace zav_import::claude
