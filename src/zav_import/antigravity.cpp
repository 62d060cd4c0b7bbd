#include "zav_import/antigravity.hpp"

#include "zav_core/paths.hpp"

namespace zav_import::antigravity {

AntigravityImporter AntigravityImporter::from_env() {
  return AntigravityImporter(zav_core::paths::home_dir() / ".gemini/antigravity-cli");
}

zav_core::Status AntigravityImporter::scan(ScanCtx& /*ctx*/) const { return zav_core::ok(); }

zav_core::Result<std::vector<zav_protocol::live::TranscriptItem>> AntigravityImporter::transcript(
    const zav_protocol::types::Thread& /*thread*/) const {
  return not_available(kind(), "transcripts");
}

zav_core::Result<std::optional<zav_protocol::live::ContextUsage>> AntigravityImporter::context(
    const zav_protocol::types::Thread& /*thread*/) const {
  return not_available(kind(), "context usage");
}

}  // namespace zav_import::antigravity
