#include "zavd/drivers/driver.hpp"

#include "zav_import/util.hpp"
#include "zavd/drivers/codex.hpp"
#include "zavd/state/state.hpp"

#include <fmt/format.h>

namespace zavd::drivers {

namespace json = zav_protocol::json;
namespace types = zav_protocol::types;

zav_core::Result<DriverHandle> start_driver(DriverOptions options) {
  if (options.harness == types::Harness::codex) {
    return codex::start(std::move(options));
  }
  // Each harness's runner plugs in here as it is built; until then the
  // harness has none, like gemini, cursor and the plain shell.
  return zav_core::Error(
      fmt::format("{} has no structured driver yet", options.harness.wire_name()));
}

std::optional<uint64_t> compact_limit(const std::optional<CompactSource>& source) {
  if (!source || !source->state) {
    return std::nullopt;
  }
  return source->state->compact_limits().for_agent(source->agent_id);
}

std::string block_text(const json::Value& value) {
  if (value.is_string()) {
    return value.get<std::string>();
  }
  if (value.is_array()) {
    return zav_import::util::content_text(value);
  }
  if (value.is_object()) {
    const auto text = value.find("text");
    if (text != value.end() && text->is_string()) {
      return text->get<std::string>();
    }
  }
  return {};
}

std::string PartialTexts::append(uint64_t index, types::PartialKind kind, std::string_view piece) {
  for (auto& entry : m_entries) {
    if (entry.index == index && entry.kind == kind) {
      entry.text.append(piece);
      return entry.text;
    }
  }
  m_entries.push_back(Entry{index, kind, std::string(piece)});
  return m_entries.back().text;
}

}  // namespace zavd::drivers
