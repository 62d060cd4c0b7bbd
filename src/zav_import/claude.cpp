#include "zav_import/claude.hpp"

#include "zav_core/paths.hpp"
#include "zav_import/util.hpp"

namespace zav_import::claude {

namespace fs = std::filesystem;

fs::path ClaudeImporter::config_dir() const {
  if (m_config_override) {
    return *m_config_override;
  }
  if (auto env = util::env_text("CLAUDE_CONFIG_DIR")) {
    return util::expand_home(*env);
  }
  return zav_core::paths::home_dir() / ".claude";
}

std::vector<fs::path> ClaudeImporter::paths() const {
  const fs::path config = config_dir();
  return {config / "projects", config / "agents"};
}

zav_core::Status ClaudeImporter::scan(ScanCtx& /*ctx*/) const { return zav_core::ok(); }

zav_core::Result<std::vector<zav_protocol::live::TranscriptItem>> ClaudeImporter::transcript(
    const zav_protocol::types::Thread& /*thread*/) const {
  return not_available(kind(), "transcripts");
}

zav_core::Result<std::optional<zav_protocol::live::ContextUsage>> ClaudeImporter::context(
    const zav_protocol::types::Thread& /*thread*/) const {
  return not_available(kind(), "context usage");
}

}  // namespace zav_import::claude
