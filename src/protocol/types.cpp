#include "protocol/types.hpp"

namespace zav_protocol::types {

std::string_view wire_name(ImportSource source) {
  switch (source) {
    case ImportSource::pi:
      return "pi";
    case ImportSource::hermes:
      return "hermes";
    case ImportSource::claude:
      return "claude";
    case ImportSource::codex:
      return "codex";
    case ImportSource::varne:
      return "varne";
    case ImportSource::antigravity:
      return "antigravity";
  }
  return "pi";  // unreachable: every member is listed above
}

std::optional<ImportSource> parse_import_source(std::string_view text) {
  for (ImportSource s : k_all_import_sources) {
    if (wire_name(s) == text) {
      return s;
    }
  }
  return std::nullopt;
}

}  // namespace zav_protocol::types
