#include "protocol/types.hpp"

namespace zav_protocol::types {

std::optional<size_t> position_of(std::span<const std::string_view> names, std::string_view text) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) {
      return i;
    }
  }
  return std::nullopt;
}

ThreadStatus ThreadStatus::from_stored(std::string_view text) {
  // The store writes only wire names, so anything unrecognised is treated as
  // the resting state rather than failing the whole row.
  return ThreadStatus(parse(text).value_or(idle));
}

}  // namespace zav_protocol::types
