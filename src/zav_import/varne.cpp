#include "zav_import/varne.hpp"

#include "zav_core/paths.hpp"

#include <cstdlib>

namespace zav_import::varne {

namespace fs = std::filesystem;

VarneImporter VarneImporter::from_env() {
  const fs::path home = zav_core::paths::home_dir();
  VarneFolders folders;
  folders.app = home / k_app_folder;
  const char* claude = std::getenv("CLAUDE_CONFIG_DIR");
  folders.claude_projects = (claude != nullptr ? fs::path(claude) : home / ".claude") / "projects";
  const char* codex = std::getenv("CODEX_HOME");
  folders.codex_homes = {codex != nullptr ? fs::path(codex) : home / ".codex",
                         folders.app / "cli-engines/codex-home"};
  return VarneImporter(std::move(folders));
}

zav_core::Status VarneImporter::scan(ScanCtx& /*ctx*/) const { return zav_core::ok(); }

zav_core::Result<std::vector<zav_protocol::live::TranscriptItem>> VarneImporter::transcript(
    const zav_protocol::types::Thread& /*thread*/) const {
  return not_available(kind(), "transcripts");
}

}  // namespace zav_import::varne
