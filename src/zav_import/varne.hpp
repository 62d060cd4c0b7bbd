#pragma once
// The varne importer: the chats and agent-team profiles of the varne terminal
// application, in its database varne.db. Its chats become claude threads and
// its profiles pi agents; the claude and codex folders are where varne's own
// harness sessions live, for reading their transcripts.
//
// This build knows varne's files but does not read them yet: the importer
// reports itself absent, so import runs skip it and the doctor still shows
// where it looks. Varne keeps no context usage, so `context` keeps the
// interface's default (none).

#include "zav_import/importer.hpp"

#include <filesystem>
#include <string_view>
#include <vector>

namespace zav_import::varne {

// varne's folder below the home directory.
inline constexpr std::string_view k_app_folder =
    "Library/Application Support/com.dresk.varne-terminal";

struct VarneFolders {
  std::filesystem::path app;
  std::filesystem::path claude_projects;
  std::vector<std::filesystem::path> codex_homes;

  friend bool operator==(const VarneFolders&, const VarneFolders&) = default;
};

class VarneImporter final : public Importer {
 public:
  explicit VarneImporter(VarneFolders folders) : m_folders(std::move(folders)) {}
  // The app folder in the home directory; claude's "projects" in
  // CLAUDE_CONFIG_DIR when set (taken as it is), else in ~/.claude; codex's
  // homes CODEX_HOME when set (else ~/.codex) and the app folder's
  // "cli-engines/codex-home".
  static VarneImporter from_env();

  const VarneFolders& folders() const { return m_folders; }
  std::filesystem::path database() const { return m_folders.app / "varne.db"; }

  ImportSource kind() const override { return ImportSource::varne; }
  // The database alone.
  std::vector<std::filesystem::path> paths() const override { return {database()}; }
  // Always false until varne's database can be read.
  bool present() const override { return false; }
  zav_core::Status scan(ScanCtx& ctx) const override;
  zav_core::Result<std::vector<zav_protocol::live::TranscriptItem>> transcript(
      const zav_protocol::types::Thread& thread) const override;

 private:
  VarneFolders m_folders;
};

}  // namespace zav_import::varne
