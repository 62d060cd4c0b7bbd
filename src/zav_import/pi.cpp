#include "zav_import/pi.hpp"

#include "protocol/json_reader.hpp"
#include "zav_core/paths.hpp"
#include "zav_import/util.hpp"

#include <fstream>
#include <iterator>
#include <string>

namespace zav_import::pi {

namespace fs = std::filesystem;

fs::path PiImporter::agent_dir() const {
  if (m_agent_override) {
    return *m_agent_override;
  }
  if (auto env = util::env_text("PI_CODING_AGENT_DIR")) {
    return util::expand_home(*env);
  }
  return zav_core::paths::home_dir() / ".pi/agent";
}

std::optional<zav_protocol::json::Value> PiImporter::settings() const {
  std::ifstream in(settings_file(), std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::nullopt;
  }
  auto parsed = zav_protocol::json::parse(text);
  if (!parsed.ok()) {
    return std::nullopt;
  }
  return std::move(parsed).value();
}

fs::path PiImporter::session_dir() const {
  if (m_session_override) {
    return *m_session_override;
  }
  if (auto env = util::env_text("PI_CODING_AGENT_SESSION_DIR")) {
    return util::expand_home(*env);
  }
  if (auto json = settings(); json && json->is_object()) {
    const auto it = json->find("sessionDir");
    if (it != json->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return util::expand_home(it->get_ref<const std::string&>());
    }
  }
  return agent_dir() / "sessions";
}

std::vector<fs::path> PiImporter::paths() const { return {session_dir(), settings_file()}; }

zav_core::Status PiImporter::scan(ScanCtx& /*ctx*/) const { return zav_core::ok(); }

zav_core::Result<std::vector<zav_protocol::live::TranscriptItem>> PiImporter::transcript(
    const zav_protocol::types::Thread& /*thread*/) const {
  return not_available(kind(), "transcripts");
}

zav_core::Result<std::optional<zav_protocol::live::ContextUsage>> PiImporter::context(
    const zav_protocol::types::Thread& /*thread*/) const {
  return not_available(kind(), "context usage");
}

}  // namespace zav_import::pi
