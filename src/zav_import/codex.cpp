#include "zav_import/codex.hpp"

#include "zav_core/paths.hpp"
#include "zav_import/util.hpp"

#include <cstdlib>

namespace zav_import::codex {

namespace fs = std::filesystem;

CodexImporter::CodexImporter(std::vector<CodexHome> homes) : m_homes(std::move(homes)) {}

CodexImporter CodexImporter::from_env() {
  const fs::path home = zav_core::paths::home_dir();
  const char* env = std::getenv("CODEX_HOME");
  std::vector<CodexHome> homes;
  homes.push_back(
      CodexHome{env != nullptr && *env != '\0' ? fs::path(env) : home / ".codex", std::nullopt});
  const fs::path varne = home / k_varne_codex_home;
  if (!util::same_path(varne, homes.front().path)) {
    homes.push_back(CodexHome{varne, zav_core::paths::display(varne)});
  }
  return CodexImporter(std::move(homes));
}

std::vector<fs::path> CodexImporter::paths() const {
  std::vector<fs::path> out;
  for (const auto& home : m_homes) {
    out.push_back(home.path);
  }
  return out;
}

zav_core::Status CodexImporter::scan(ScanCtx& /*ctx*/) const { return zav_core::ok(); }

zav_core::Result<std::vector<zav_protocol::live::TranscriptItem>> CodexImporter::transcript(
    const zav_protocol::types::Thread& /*thread*/) const {
  return not_available(kind(), "transcripts");
}

zav_core::Result<std::optional<zav_protocol::live::ContextUsage>> CodexImporter::context(
    const zav_protocol::types::Thread& /*thread*/) const {
  return not_available(kind(), "context usage");
}

}  // namespace zav_import::codex
