#pragma once
// Records of live sessions: what a running harness session reports about
// itself.

#include "protocol/json_value.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

namespace zav_protocol::live {

// Where a thread's goal stands. Same shape as the enumerations in
// protocol/types.hpp.
class GoalStatus {
 public:
  enum Kind : uint8_t { active, paused, blocked, usage_limited, budget_limited, complete };
  static constexpr std::array<Kind, 6> all = {active,        paused,         blocked,
                                              usage_limited, budget_limited, complete};
  static constexpr std::array<std::string_view, 6> wire_names = {
      "active", "paused", "blocked", "usage-limited", "budget-limited", "complete"};

  constexpr GoalStatus() = default;
  constexpr GoalStatus(Kind kind) : m_kind(kind) {}  // NOLINT: implicit by design
  constexpr operator Kind() const { return m_kind; }

  std::string_view wire_name() const { return wire_names[m_kind]; }
  json::Value to_value() const;
  // A goal state in whatever spelling a harness reports it: every '-' and '_'
  // is dropped and only the ASCII capitals A to Z are lowered before an exact
  // match, so "usageLimited", "USAGE_LIMITED" and "-blocked-" parse while
  // "usage limited" and the empty text do not.
  static std::optional<GoalStatus> parse(std::string_view text);

  friend std::ostream& operator<<(std::ostream& out, Kind kind) { return out << wire_names[kind]; }

 private:
  Kind m_kind{};
};

}  // namespace zav_protocol::live
