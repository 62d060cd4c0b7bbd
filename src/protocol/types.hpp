#pragma once
// Closed enumerations shared by the wire, the store and the daemon. Each
// member has one wire name: its JSON form and, where stored, its stored text.

#include <array>
#include <optional>
#include <string_view>

namespace zav_protocol::types {

// Where imported records come from. The numbers are declaration order and
// never cross the wire.
enum class ImportSource { pi, hermes, claude, codex, varne, antigravity };

inline constexpr std::array<ImportSource, 6> k_all_import_sources = {
    ImportSource::pi,    ImportSource::hermes, ImportSource::claude,
    ImportSource::codex, ImportSource::varne,  ImportSource::antigravity};

std::string_view wire_name(ImportSource source);

// Exact, case-sensitive match against the wire names; none otherwise.
std::optional<ImportSource> parse_import_source(std::string_view text);

}  // namespace zav_protocol::types
