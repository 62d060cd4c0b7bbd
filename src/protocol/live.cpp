#include "protocol/live.hpp"

#include <string>

namespace zav_protocol::live {

json::Value GoalStatus::to_value() const { return json::Value(std::string(wire_name())); }

std::optional<GoalStatus> GoalStatus::parse(std::string_view text) {
  // The wire names with their separators already dropped, in declared order.
  static constexpr std::array<std::string_view, 6> k_folded = {
      "active", "paused", "blocked", "usagelimited", "budgetlimited", "complete"};
  std::string folded;
  folded.reserve(text.size());
  for (char c : text) {
    if (c == '-' || c == '_') {
      continue;
    }
    // Only ASCII capitals: a locale-aware tolower could fold other bytes.
    folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  for (size_t i = 0; i < k_folded.size(); ++i) {
    if (k_folded[i] == folded) {
      return GoalStatus(all[i]);
    }
  }
  return std::nullopt;
}

}  // namespace zav_protocol::live
