#pragma once
// The antigravity importer: the conversations of the antigravity command-line
// agent (`agy`) in ~/.gemini/antigravity-cli.
//
// This build knows antigravity's folder but does not read it yet: the
// importer reports itself absent, so import runs skip it and the doctor still
// shows where it looks.

#include "zav_import/importer.hpp"

#include <filesystem>
#include <vector>

namespace zav_import::antigravity {

class AntigravityImporter final : public Importer {
 public:
  explicit AntigravityImporter(std::filesystem::path root) : m_root(std::move(root)) {}
  // ~/.gemini/antigravity-cli.
  static AntigravityImporter from_env();

  const std::filesystem::path& root() const { return m_root; }

  ImportSource kind() const override { return ImportSource::antigravity; }
  // The root folder alone.
  std::vector<std::filesystem::path> paths() const override { return {m_root}; }
  // Always false until antigravity's files can be read.
  bool present() const override { return false; }
  zav_core::Status scan(ScanCtx& ctx) const override;
  zav_core::Result<std::vector<zav_protocol::live::TranscriptItem>> transcript(
      const zav_protocol::types::Thread& thread) const override;
  zav_core::Result<std::optional<zav_protocol::live::ContextUsage>> context(
      const zav_protocol::types::Thread& thread) const override;

 private:
  std::filesystem::path m_root;
};

}  // namespace zav_import::antigravity
