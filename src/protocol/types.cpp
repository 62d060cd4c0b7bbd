#include "protocol/types.hpp"

#include "protocol/value_read.hpp"

#include <string>

namespace zav_protocol::types {

namespace {

template <typename E>
std::optional<E> parse_exact(std::string_view text) {
  if (auto position = position_of(E::wire_names, text)) {
    return E(E::all[*position]);
  }
  return std::nullopt;
}

template <typename E>
zav_core::Result<E> read_enumeration(const json::Value& value) {
  ZAV_TRY_ASSIGN(size_t position, json::read_unit_variant(value, E::wire_names));
  return E(E::all[position]);
}

json::Value name_value(std::string_view name) { return json::Value(std::string(name)); }

}  // namespace

std::optional<size_t> position_of(std::span<const std::string_view> names, std::string_view text) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) {
      return i;
    }
  }
  return std::nullopt;
}

json::Value Harness::to_value() const { return name_value(wire_name()); }
std::optional<Harness> Harness::parse(std::string_view text) { return parse_exact<Harness>(text); }
zav_core::Result<Harness> Harness::from_value(const json::Value& value) {
  return read_enumeration<Harness>(value);
}

json::Value ImportSource::to_value() const { return name_value(wire_name()); }
std::optional<ImportSource> ImportSource::parse(std::string_view text) {
  return parse_exact<ImportSource>(text);
}
zav_core::Result<ImportSource> ImportSource::from_value(const json::Value& value) {
  return read_enumeration<ImportSource>(value);
}

json::Value ThreadStatus::to_value() const { return name_value(wire_name()); }
ThreadStatus ThreadStatus::from_stored(std::string_view text) {
  // The store writes only wire names, so anything unrecognised is treated as
  // the resting state rather than failing the whole row.
  return parse_exact<ThreadStatus>(text).value_or(idle);
}

json::Value SendMode::to_value() const { return name_value(wire_name()); }
zav_core::Result<SendMode> SendMode::from_value(const json::Value& value) {
  return read_enumeration<SendMode>(value);
}

json::Value TerminalKind::to_value() const { return name_value(wire_name()); }
zav_core::Result<TerminalKind> TerminalKind::from_value(const json::Value& value) {
  return read_enumeration<TerminalKind>(value);
}

json::Value TerminalState::to_value() const { return name_value(wire_name()); }

json::Value CommandRun::to_value() const { return name_value(wire_name()); }
zav_core::Result<CommandRun> CommandRun::from_value(const json::Value& value) {
  return read_enumeration<CommandRun>(value);
}

json::Value QuestionKind::to_value() const { return name_value(wire_name()); }

json::Value LiveOwner::to_value() const { return name_value(wire_name()); }

json::Value PartialKind::to_value() const { return name_value(wire_name()); }

json::Value ServerKind::to_value() const { return name_value(wire_name()); }

}  // namespace zav_protocol::types
