#pragma once
// Closed enumerations shared by the wire, the store and the daemon. Each
// member has one wire name: its JSON form (a string) and, where the store
// keeps it, its stored text.
//
// Every enumeration is a `WireEnum` around a nested unscoped enum, so that
// members read as `Harness::claude`, the class converts to its `Kind` for
// `switch` and comparisons, and the class can carry its own parse and read
// functions. Members are numbered from 0 in declared order; `all` and
// `wire_names` list them in that order. The number never crosses the wire.
// A default-constructed value is the first member, so records holding one
// can be built field by field.
//
// Only the enumerations that arrive inside request params or the daemon's
// own files have `from_value`; the others are only ever written.

#include "protocol/json_value.hpp"
#include "protocol/value_read.hpp"
#include "zav_core/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace zav_protocol::types {

// The position of `text` among `names`, compared exactly; none otherwise.
std::optional<size_t> position_of(std::span<const std::string_view> names, std::string_view text);

// Whether an enumeration is ever read from a JSON value.
enum class WireReader : uint8_t { none, from_value };

// One enumeration, given `Names`: a struct holding `enum Kind : uint8_t`,
// its `wire_names` in declared order, and the `operator<<` that prints a
// member by its wire name. That operator has to be a friend of the struct
// that declares `Kind`, or printing a bare member (`SendMode::steer`) would
// not find it. An enumeration with functions of its own derives from its
// WireEnum; the others are aliases of it.
template <typename Names, WireReader reader = WireReader::none>
class WireEnum : public Names {
  // Not `Kind`: an alias of that name would hide the enumeration itself, which
  // `using enum Harness::Kind` needs to see.
  using K = typename Names::Kind;

 public:
  static constexpr std::array<K, Names::wire_names.size()> all = [] {
    std::array<K, Names::wire_names.size()> members{};
    for (size_t i = 0; i < members.size(); ++i) {
      members[i] = static_cast<K>(i);
    }
    return members;
  }();

  constexpr WireEnum() = default;
  constexpr WireEnum(K kind) : m_kind(kind) {}  // NOLINT: implicit by design
  constexpr operator K() const { return m_kind; }

  std::string_view wire_name() const { return Names::wire_names[m_kind]; }
  json::Value to_value() const { return json::Value(std::string(wire_name())); }

  // Exact and case-sensitive: another case, white space around the name and
  // the empty text give none.
  static std::optional<WireEnum> parse(std::string_view text) {
    if (auto position = position_of(Names::wire_names, text)) {
      return WireEnum(all[*position]);
    }
    return std::nullopt;
  }

  // The wire reader (see json::read_unit_variant).
  static zav_core::Result<WireEnum> from_value(const json::Value& value) requires(
      reader == WireReader::from_value) {
    ZAV_TRY_ASSIGN(size_t position, json::read_unit_variant(value, Names::wire_names));
    return WireEnum(all[position]);
  }

 private:
  K m_kind{};
};

// The command-line program behind a thread or agent. `parse` takes only these
// names: "Claude", and "cursor-agent" (a program name), give none.
struct HarnessNames {
  enum Kind : uint8_t { pi, hermes, claude, codex, gemini, cursor, antigravity, shell };
  static constexpr auto wire_names = std::to_array<std::string_view>(
      {"pi", "hermes", "claude", "codex", "gemini", "cursor", "antigravity", "shell"});
  friend std::ostream& operator<<(std::ostream& out, Kind kind) { return out << wire_names[kind]; }
};
using Harness = WireEnum<HarnessNames, WireReader::from_value>;

// The origin of imported records. Unlike Harness it has "varne", before
// "antigravity".
struct ImportSourceNames {
  enum Kind : uint8_t { pi, hermes, claude, codex, varne, antigravity };
  static constexpr auto wire_names =
      std::to_array<std::string_view>({"pi", "hermes", "claude", "codex", "varne", "antigravity"});
  friend std::ostream& operator<<(std::ostream& out, Kind kind) { return out << wire_names[kind]; }
};
using ImportSource = WireEnum<ImportSourceNames, WireReader::from_value>;

// Where a thread stands.
struct ThreadStatusNames {
  enum Kind : uint8_t { idle, running, needs_input, done, failed };
  static constexpr auto wire_names =
      std::to_array<std::string_view>({"idle", "running", "needs-input", "done", "failed"});
  friend std::ostream& operator<<(std::ostream& out, Kind kind) { return out << wire_names[kind]; }
};
class ThreadStatus : public WireEnum<ThreadStatusNames> {
 public:
  using WireEnum::WireEnum;
  // The store's status column: "running", "needs-input", "done" and "failed"
  // read as themselves; any other text, however odd, is idle.
  static ThreadStatus from_stored(std::string_view text);
};

// How a sent message joins the conversation: start a turn, add to the running
// turn, or queue it for after the turn.
struct SendModeNames {
  enum Kind : uint8_t { prompt, steer, follow_up };
  static constexpr auto wire_names =
      std::to_array<std::string_view>({"prompt", "steer", "follow-up"});
  friend std::ostream& operator<<(std::ostream& out, Kind kind) { return out << wire_names[kind]; }
};
using SendMode = WireEnum<SendModeNames, WireReader::from_value>;

// What a terminal runs: a login shell, a resumed harness session, or a given
// command line.
struct TerminalKindNames {
  enum Kind : uint8_t { shell, resume, command };
  static constexpr auto wire_names =
      std::to_array<std::string_view>({"shell", "resume", "command"});
  friend std::ostream& operator<<(std::ostream& out, Kind kind) { return out << wire_names[kind]; }
};
using TerminalKind = WireEnum<TerminalKindNames, WireReader::from_value>;

struct TerminalStateNames {
  enum Kind : uint8_t { running, exited };
  static constexpr auto wire_names = std::to_array<std::string_view>({"running", "exited"});
  friend std::ostream& operator<<(std::ostream& out, Kind kind) { return out << wire_names[kind]; }
};
using TerminalState = WireEnum<TerminalStateNames>;

// Where a slash command runs: in the chat through the driver, in the daemon
// itself, or typed into a terminal.
struct CommandRunNames {
  enum Kind : uint8_t { chat, native, terminal };
  static constexpr auto wire_names =
      std::to_array<std::string_view>({"chat", "native", "terminal"});
  friend std::ostream& operator<<(std::ostream& out, Kind kind) { return out << wire_names[kind]; }
};
using CommandRun = WireEnum<CommandRunNames, WireReader::from_value>;

// A pending question: pick an option, answer yes or no, type one line, or
// edit a longer text.
struct QuestionKindNames {
  enum Kind : uint8_t { select, confirm, input, editor };
  static constexpr auto wire_names =
      std::to_array<std::string_view>({"select", "confirm", "input", "editor"});
  friend std::ostream& operator<<(std::ostream& out, Kind kind) { return out << wire_names[kind]; }
};
using QuestionKind = WireEnum<QuestionKindNames>;

// Who holds a live session: nobody, the daemon's driver, or a terminal.
struct LiveOwnerNames {
  enum Kind : uint8_t { none, driver, terminal };
  static constexpr auto wire_names =
      std::to_array<std::string_view>({"none", "driver", "terminal"});
  friend std::ostream& operator<<(std::ostream& out, Kind kind) { return out << wire_names[kind]; }
};
using LiveOwner = WireEnum<LiveOwnerNames>;

// What a streamed partial text is: reply text, reasoning, or tool output.
struct PartialKindNames {
  enum Kind : uint8_t { assistant, thinking, tool };
  static constexpr auto wire_names =
      std::to_array<std::string_view>({"assistant", "thinking", "tool"});
  friend std::ostream& operator<<(std::ostream& out, Kind kind) { return out << wire_names[kind]; }
};
using PartialKind = WireEnum<PartialKindNames>;

// The kind of a listening process in the dev-server list.
struct ServerKindNames {
  enum Kind : uint8_t { dev, service, agent, app };
  static constexpr auto wire_names =
      std::to_array<std::string_view>({"dev", "service", "agent", "app"});
  friend std::ostream& operator<<(std::ostream& out, Kind kind) { return out << wire_names[kind]; }
};
using ServerKind = WireEnum<ServerKindNames>;

}  // namespace zav_protocol::types
