#include "zav_import/hermes.hpp"

#include "zav_core/paths.hpp"

namespace zav_import::hermes {

namespace fs = std::filesystem;

HermesImporter HermesImporter::from_env() {
  return HermesImporter(zav_core::paths::home_dir() / ".hermes");
}

std::vector<fs::path> HermesImporter::paths() const { return {m_home, m_home / "profiles"}; }

zav_core::Status HermesImporter::scan(ScanCtx& /*ctx*/) const { return zav_core::ok(); }

zav_core::Result<std::vector<zav_protocol::live::TranscriptItem>> HermesImporter::transcript(
    const zav_protocol::types::Thread& /*thread*/) const {
  return not_available(kind(), "transcripts");
}

}  // namespace zav_import::hermes
